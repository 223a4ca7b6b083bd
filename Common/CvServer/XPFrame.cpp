#include "XPFrame.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AcpConversion.h"
#include "ComponentManager.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Des.h"
#include "Logger.h"

ServerComponents::ComponentManager* g_manager = nullptr;

namespace {

constexpr BYTE kTypeInt = SRVINTN;
constexpr BYTE kTypeVarChar = SRVBIGVARCHAR;
constexpr BYTE kTypeNVarChar = SRVNVARCHAR;
constexpr BYTE kTypeVarBinary = SRVBIGVARBINARY;

// The parameter's type; false, after sending `refusal` (with the number),
// when the parameter exists and its type is neither `one` nor `other`.
bool ParamType(SRV_PROC* handle, int number, BYTE& type, BYTE one, BYTE other, const char* refusal) {
    uint32_t max = 0, length = 0;
    int isNull = 0;
    if (srv_paraminfo(handle, number, &type, &max, &length, nullptr, &isNull) == XP_SUCCEED && type != one &&
        type != other) {
        XPFormatError(handle, refusal, number);
        return false;
    }
    return true;
}

const char kIntegerRefusal[] = "This procedure requires an integer for parameter #%d.";
const char kStringRefusal[] = "This procedure requires a string for parameter #%d.";

}  // namespace

void XPSendDone(SRV_PROC* handle) { srv_senddone(handle, SRV_DONE_MORE, 0, 0); }

int XPSendError(SRV_PROC* handle, const char* text) {
    CvDebug("Reporting error to stored procedure caller:  '%s'", text);
    srv_sendmsg(handle, SRV_MSG_ERROR, kXpMessageNumber, 15, 1, nullptr, 0, 0, text, SRV_NULLTERM);
    srv_senddone(handle, SRV_DONE_MORE | SRV_DONE_ERROR, 0, 0);
    return 1;
}

int XPFormatError(SRV_PROC* handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = CvVFormat(format, args);
    va_end(args);
    return XPSendError(handle, text.c_str());
}

SRVRETCODE XPInvokeCore(const char* name, const std::function<SRVRETCODE(SRV_PROC*)>& body, SRV_PROC* handle) {
    CvDebug("Entering %s", name);
    SRVRETCODE rc;
    try {
        rc = body(handle);
    } catch (const CvException& e) {
        rc = XPFormatError(handle,
                           "The following error occurred in %s and was not handled: %s\n\nPlease contact Corvane "
                           "technical support.",
                           name, e.GetMessage());
    } catch (...) {
        rc = XPFormatError(handle,
                           "An unexpected exception occurred in %s and was not handled. Please contact Corvane "
                           "technical support.",
                           name);
    }
    CvDebug("Leaving %s", name);
    return rc;
}

SRVRETCODE XPInvoke(const char* name, const std::function<SRVRETCODE(SRV_PROC*)>& body, SRV_PROC* handle) {
    try {
        return XPInvokeCore(name, body, handle);
    } catch (...) {
        // Only the reporting itself can fail here (no memory for the text).
        logger.Log(LogError, "An exception escaped the extended procedure frame.");
        return 1;
    }
}

bool XPGetParam(SRV_PROC* handle, int number, BYTE* type, DWORD* length, void* buffer, DWORD size, int* isNull) {
    std::memset(buffer, 0, size);
    uint32_t max = 0, first = 0;
    if (srv_paraminfo(handle, number, type, &max, &first, nullptr, isNull) != XP_SUCCEED) {
        CvDebug("Error processing stored procedure parameters:  srv_paraminfo() failed.");
        XPSendError(handle, "Error processing stored procedure parameters.");
        return false;
    }
    if (first > size) {
        XPFormatError(handle, "Parameter #%d is too long.", number);
        return false;
    }
    uint32_t second = 0;
    if (srv_paraminfo(handle, number, type, &max, &second, static_cast<uint8_t*>(buffer), isNull) != XP_SUCCEED) {
        CvDebug("Error processing stored procedure parameters.  srv_paraminfo() failed.");
        XPSendError(handle, "Error processing stored procedure parameters.");
        return false;
    }
    if (second != first) {
        CvDebug(
            "Error processing stored procedure parameters.  Parameter length changed between srv_paraminfo "
            "calls.");
        XPSendError(handle, "Error processing stored procedure parameters.");
        return false;
    }
    *length = first;
    return true;
}

bool XPGetIntParam(SRV_PROC* handle, int number, int* value, bool* isNull) {
    if (isNull) *isNull = false;
    BYTE type = 0;
    if (!ParamType(handle, number, type, kTypeInt, kTypeInt, kIntegerRefusal)) return false;
    int32_t data = 0;
    DWORD length = 0;
    int null = 0;
    if (!XPGetParam(handle, number, &type, &length, &data, sizeof data, &null)) return false;
    if (null) {
        if (!isNull) {
            XPFormatError(handle, kIntegerRefusal, number);
            return false;
        }
        *isNull = true;
        data = 0;
    }
    *value = data;
    return true;
}

bool XPGetStringParam(SRV_PROC* handle, int number, char* buffer, DWORD size, bool* isNull) {
    if (isNull) *isNull = false;
    BYTE type = 0;
    if (!ParamType(handle, number, type, kTypeVarChar, kTypeVarChar, kStringRefusal)) return false;
    DWORD length = 0;
    int null = 0;
    if (!XPGetParam(handle, number, &type, &length, buffer, size - 1, &null)) return false;
    buffer[length] = 0;
    if (null && isNull) *isNull = true;
    return true;
}

bool XPGetUnicodeParam(SRV_PROC* handle, int number, char16_t* buffer, DWORD count, bool* isNull) {
    if (isNull) *isNull = false;
    BYTE type = 0;
    if (!ParamType(handle, number, type, kTypeNVarChar, kTypeVarChar, kStringRefusal)) return false;
    int null = 0;
    DWORD length = 0;
    if (type == kTypeNVarChar) {
        // One byte beyond the buffer lets an odd count be told apart from a
        // long one.
        std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[count * 2 + 1]);
        if (!bytes) {
            CvDebug("Error processing stored procedure parameters:  malloc() failed.");
            XPSendError(handle, "Error processing stored procedure parameters.");
            return false;
        }
        if (!XPGetParam(handle, number, &type, &length, bytes.get(), count * 2 + 1, &null)) return false;
        if (length % 2 != 0) {
            XPFormatError(handle,
                          "Error processing parameter #%d:  number of bytes should be even for Unicode string "
                          "parameter.",
                          number);
            return false;
        }
        if (length / 2 + 1 > count) {
            XPFormatError(handle, "Parameter #%d is too long.", number);
            return false;
        }
        std::memcpy(buffer, bytes.get(), length);
        buffer[length / 2] = 0;
    } else {
        // A narrow character becomes at most one UTF-16 unit from at least
        // one byte, so count * 3 bytes hold every text that could fit.
        DWORD size = count * 3;
        std::unique_ptr<char[]> narrow(new (std::nothrow) char[size + 1]);
        if (!narrow) {
            CvDebug("Error processing stored procedure parameters:  malloc() failed.");
            XPSendError(handle, "Error processing stored procedure parameters.");
            return false;
        }
        if (!XPGetParam(handle, number, &type, &length, narrow.get(), size, &null)) return false;
        unsigned written = 0;
        if (length > 0 && !ConvertAcpToUtf16(buffer, count, &written, narrow.get(), length)) {
            XPFormatError(handle, "Error converting parameter #%d to Unicode characters.", number);
            return false;
        }
        buffer[written] = 0;
    }
    if (null && isNull) *isNull = true;
    return true;
}

bool XPGetEncryptedParam(SRV_PROC* handle, int number, char* buffer, DWORD size, CDes& des) {
    BYTE type = 0;
    if (!ParamType(handle, number, type, kTypeVarBinary, kTypeVarChar, kStringRefusal)) return false;
    DWORD length = 0;
    int null = 0;
    if (!XPGetParam(handle, number, &type, &length, buffer, size, &null)) return false;
    if (type == kTypeVarBinary && length >= 8) {
        // The blocks are deciphered where they lie; an aligned copy keeps
        // the word access of the cipher lawful.
        DWORD blocks = length / 8;
        std::unique_ptr<DWORD[]> words(new DWORD[blocks * 2]);
        std::memcpy(words.get(), buffer, blocks * 8);
        des.DES(words.get(), static_cast<int>(blocks));
        std::memcpy(buffer, words.get(), blocks * 8);
        volatile DWORD* wipe = words.get();
        for (DWORD i = 0; i < blocks * 2; ++i) wipe[i] = 0;
    }
    return true;
}

bool Initialized(SRV_PROC* handle, bool started) {
    if (!g_manager) {
        XPSendError(handle, "Basic initialization of CvServer.dll failed.");
        return false;
    }
    if (started && !g_manager->IsReady()) {
        XPSendError(handle, "Corvane Server Components are not started.");
        return false;
    }
    return true;
}

bool IsValidServerName(const char16_t* name) {
    if (!name || !*name) return false;
    int slashes = 0;
    size_t n = 0;
    for (const char16_t* p = name; *p; ++p, ++n) {
        char16_t c = *p;
        bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                     c == u'_' || c == u'.';
        if (c == u'\\') {
            if (++slashes > 1 || p == name || p[1] == 0) return false;
        } else if (!plain) {
            return false;
        }
    }
    return n > 0;
}
