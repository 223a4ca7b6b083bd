// The narrow (ANSI) view of registry values over the registry of the
// simulated machines, which keeps text as UTF-16: what the platform's "A"
// functions give a program. String data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) is passed in the ANSI code page and sized in narrow bytes,
// NULs included as the caller gives them; other data passes as it is
// stored. Results are Win32 error codes (0 for success); a buffer smaller
// than the data gives 234 and the size needed.
#pragma once

#include <string>

#include "RegistryKey.h"

LONG RegQueryValueAnsi(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegSetValueAnsi(HKEY key, const char* name, DWORD type, const void* data, DWORD dataSize);

// The UTF-16 units of stored string data: size bytes, low byte first.
std::u16string RegistryUnits(const BYTE* bytes, DWORD size);
