// The frame every extended procedure of the library runs in (logging,
// exception guard, error messages to the caller) and the readers of
// procedure parameters.
#pragma once

#include <functional>

#include "CvTypes.h"
#include "XpOds.h"

class CDes;

namespace ServerComponents {
class ComponentManager;
}

// The process-wide manager: created by the library's attach, deleted by its
// detach; null between.
extern ServerComponents::ComponentManager* g_manager;

constexpr DBINT kXpMessageNumber = 20001;

// Runs the body under the frame: anything that escapes yields 1.
SRVRETCODE XPInvoke(const char* name, const std::function<SRVRETCODE(SRV_PROC*)>& body, SRV_PROC* handle);
SRVRETCODE XPInvokeCore(const char* name, const std::function<SRVRETCODE(SRV_PROC*)>& body, SRV_PROC* handle);

// The text as error 20001 of severity 15, then the done record; returns 1.
int XPSendError(SRV_PROC* handle, const char* text);
int XPFormatError(SRV_PROC* handle, const char* format, ...);
// The done record of a successful procedure.
void XPSendDone(SRV_PROC* handle);

bool XPGetParam(SRV_PROC* handle, int number, BYTE* type, DWORD* length, void* buffer, DWORD size, int* isNull);
// An int (type 0x26). Without isNull, a null value is refused.
bool XPGetIntParam(SRV_PROC* handle, int number, int* value, bool* isNull);
// A varchar into a buffer of `size` bytes: at most size - 1 bytes and a NUL.
bool XPGetStringParam(SRV_PROC* handle, int number, char* buffer, DWORD size, bool* isNull);
// An nvarchar, or a varchar converted from the ANSI code page, into a
// buffer of `count` wide characters, terminated.
bool XPGetUnicodeParam(SRV_PROC* handle, int number, char16_t* buffer, DWORD count, bool* isNull);
// A varbinary deciphered in place 8 bytes at a time (a remainder stays as
// it came), or a varchar taken as plain text, into `size` bytes.
bool XPGetEncryptedParam(SRV_PROC* handle, int number, char* buffer, DWORD size, CDes& des);

// False, after sending the message, when the manager is missing or, with
// `started`, when the components are not started.
bool Initialized(SRV_PROC* handle, bool started);

// A host name or host\instance name: letters, digits, '-', '_', '.' and
// at most one '\', neither first nor last.
bool IsValidServerName(const char16_t* name);
