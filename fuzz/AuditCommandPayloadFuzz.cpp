// The collection agent's command payloads: the first byte chooses the
// separator (':' or NUL), the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AuditCommandSet.h"
#include "QuietLogger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::SilenceLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const DWORD length = static_cast<DWORD>(size - 1);
    std::string server, database;
    CvAudit::SplitCommandNames(text, length, data[0] % 2 ? ':' : '\0', server, database);
    if (server.size() + database.size() > length) std::abort();
    if (server.find('\0') != std::string::npos || database.find('\0') != std::string::npos) std::abort();
    return 0;
}
