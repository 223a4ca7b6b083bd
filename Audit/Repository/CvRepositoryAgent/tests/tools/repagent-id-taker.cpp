// Takes numbers from one repository as an importer of its own would, and
// prints them: `repagent-id-taker SERVER REPOSITORY COUNT` (VANTREL_MACHINE_ROOT
// and ODBCSYSINI as the test sets them; the login is sa/secret). Prints
// one line per number, "<kind> <number>", and exits 0, or 1 after a failure.
#include <cstdio>
#include <cstdlib>

#include "DB.h"
#include "Repository.h"
#include "SrvObj.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: repagent-id-taker SERVER REPOSITORY COUNT\n");
        return 1;
    }
    DB::SetOdbcDriver("SQL Server");
    int count = std::atoi(argv[3]);
    CGhostSrvObj* server = new CGhostSrvObj(argv[1], "sa", "secret", "corvane", "SQL");
    int rc = 1;
    if (server->Initialize()) {
        CGhostRepository repository(argv[2], 0, 1, "", server, 0);
        if (repository.IsOnline()) {
            rc = 0;
            for (int i = 0; i < count && rc == 0; ++i) {
                ULONGLONG tid = 0, key = 0, session = 0;
                DWORD login = 0;
                if (!repository.GetNextTid(tid) || !repository.GetNextKeyId(key) ||
                    !repository.GetNextSessionId(session) || !repository.GetNextLoginId(login)) {
                    rc = 1;
                    break;
                }
                std::printf("tid %llu\nkey %llu\nsession %llu\nlogin %u\n", static_cast<unsigned long long>(tid),
                            static_cast<unsigned long long>(key), static_cast<unsigned long long>(session), login);
            }
        }
    }
    server->Shutdown();
    server->Release();
    return rc;
}
