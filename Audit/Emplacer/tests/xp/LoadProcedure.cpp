// A library that plays CvServer's xp_CvServer_Load for the tests of the
// unload, installed as CvServer.dll in an instance's Binn folder. Each call
// reads the file named by EMPLACER_TEST_LOAD_CONTROL: "STATUS" returns that
// status, "STATUS NUMBER" first sends an error message with that number.
// Attach and detach append a line to the file named by
// EMPLACER_TEST_LOAD_JOURNAL.
#include <cstdio>
#include <cstdlib>

#include "XpOds.h"

namespace {

void Journal(const char* line) {
    const char* path = std::getenv("EMPLACER_TEST_LOAD_JOURNAL");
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
    Journal("attach");
    return 1;
}

void __XpDetach() { Journal("detach"); }

SRVRETCODE xp_CvServer_Load(SRV_PROC* p) {
    int status = 0, number = 0;
    if (const char* path = std::getenv("EMPLACER_TEST_LOAD_CONTROL")) {
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fscanf(f, "%d %d", &status, &number) < 1) status = 0;
            std::fclose(f);
        }
    }
    if (number != 0) {
        srv_sendmsg(p, SRV_MSG_ERROR, number, 15, 1, nullptr, 0, 0, "Stopping the components failed.", SRV_NULLTERM);
        srv_senddone(p, SRV_DONE_MORE | SRV_DONE_ERROR, 0, 0);
    } else {
        srv_senddone(p, SRV_DONE_MORE, 0, 0);
    }
    return status;
}

}  // extern "C"
