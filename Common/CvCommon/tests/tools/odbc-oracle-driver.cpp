// Prints the Oracle driver that the ODBC classes choose from the odbcinst.ini
// named by ODBCSYSINI, then the Oracle connection string built with it (or
// the reason there is none).
#include <cstdio>

#include "ODBC.h"

int main() {
    ODBC::Environment env;
    const char* driver = ODBC::GetMostRecentOracleDriver(env);
    std::printf("driver=%s\n", driver ? driver : "(none)");
    DBMSINFO info = {DBMS_ORACLE};
    char out[1024];
    try {
        ODBC::BuildConnectionString("server", "orcl", "scott", "tiger", nullptr, info, out, sizeof out);
        std::printf("%s\n", out);
    } catch (const CvException& e) {
        std::printf("%s\n", e.GetMessage());
    }
    return 0;
}
