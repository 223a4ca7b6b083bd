// A procedure library for the host's tests. Attach and detach append a
// line to the file named by XP_TEST_JOURNAL; XP_TEST_REFUSE makes the
// attach refuse the load.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "XpOds.h"

namespace {

int g_attached = 0;  // set by the attach entry; a fresh load starts at 0

void Journal(const char* line) {
    const char* path = std::getenv("XP_TEST_JOURNAL");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

}  // namespace

extern "C" {

uint32_t __GetXpVersion() { return ODS_VERSION; }

int __XpAttach() {
    if (std::getenv("XP_TEST_REFUSE")) return 0;
    ++g_attached;
    Journal("attach");
    return 1;
}

void __XpDetach() {
    Journal("detach");
    --g_attached;
}

// One message per parameter, "<n> type=<hex> max=<m> len=<l> null=<0|1>",
// then one result set (n int4, data varbinary) with a row per parameter;
// returns the parameter count.
SRVRETCODE xp_echo(SRV_PROC* p) {
    int count = srv_rpcparams(p);
    for (int n = 1; n <= count; ++n) {
        uint8_t type = 0;
        uint32_t max = 0, len = 0;
        int isNull = 0;
        srv_paraminfo(p, n, &type, &max, &len, nullptr, &isNull);
        char text[100];
        std::snprintf(text, sizeof text, "%d type=%02x max=%u len=%u null=%d", n, type, max, len, isNull);
        srv_sendmsg(p, SRV_MSG_INFO, 0, 0, 0, nullptr, 0, 0, text, SRV_NULLTERM);
    }
    if (count > 0) {
        int32_t number = 0;
        char data[8000];
        srv_describe(p, 1, "n", SRV_NULLTERM, SRVINT4, 4, SRVINT4, 4, &number);
        srv_describe(p, 2, "data", SRV_NULLTERM, SRVBIGVARBINARY, 8000, SRVBIGVARBINARY, 0, data);
        for (int n = 1; n <= count; ++n) {
            number = n;
            uint32_t len = 0;
            int isNull = 0;
            srv_paraminfo(p, n, nullptr, nullptr, &len, reinterpret_cast<uint8_t*>(data), &isNull);
            srv_setcoldata(p, 2, isNull ? nullptr : data);
            srv_setcollen(p, 2, static_cast<int>(len));
            srv_sendrow(p);
        }
    }
    srv_senddone(p, SRV_DONE_MORE | SRV_DONE_COUNT, 0, count > 0 ? count : 0);
    return count;
}

// An error message as an extended procedure reports one.
SRVRETCODE xp_fail(SRV_PROC* p) {
    srv_sendmsg(p, SRV_MSG_ERROR, 20001, 15, 1, nullptr, 0, 0, "xp_fail went wrong", SRV_NULLTERM);
    srv_senddone(p, SRV_DONE_MORE | SRV_DONE_ERROR, 0, 0);
    return 1;
}

// The attach count of this load.
SRVRETCODE xp_attached(SRV_PROC* p) {
    srv_senddone(p, SRV_DONE_MORE, 0, 0);
    return g_attached;
}

}  // extern "C"
