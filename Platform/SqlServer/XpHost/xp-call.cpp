// xp-call [--connect CONNECTION-STRING] PROCEDURE [ARGUMENT ...]
//
// Runs one procedure through the ODBC driver as "{? = call PROCEDURE(...)}",
// the arguments written as T-SQL constants (1, 'text', N'text', 0x0102,
// NULL), and prints what came back, one line each:
//   message <number> severity <severity> state <state>: <text>
//   columns <name>|<name>...
//   row <value>|<value>...          (NULL for a null value)
//   return <value>                  (or "return none" when none came)
// The connection defaults to the local default instance's master with
// integrated security. Exit code 0 when the call ran, 1 when it failed,
// 2 for bad usage or a connection that could not be made.
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr SQLSMALLINT kDiagSsSeverity = -1151;
constexpr SQLSMALLINT kDiagSsMsgState = -1150;

// Prints the diagnostic records of the handle, which are numbered from 1, until SQLGetDiagRec has
// no more to give. It must run before the next ODBC call on the same handle, because that call
// discards the records.
void PrintDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {}, text[4096] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length))) break;
        // Both start at 0, so a record for which the driver does not supply these fields prints
        // severity 0 and state 0.
        SQLINTEGER severity = 0, msgState = 0;
        SQLGetDiagField(type, handle, i, kDiagSsSeverity, &severity, SQL_IS_INTEGER, nullptr);
        SQLGetDiagField(type, handle, i, kDiagSsMsgState, &msgState, SQL_IS_INTEGER, nullptr);
        std::string message = reinterpret_cast<char*>(text);
        const std::string prefix = "[Microsoft][ODBC SQL Server Driver][SQL Server]";
        // A search limited to position 0 is a prefix test. Text that begins in another way, such
        // as a message of the driver manager, is printed whole.
        if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
        std::printf("message %d severity %d state %d: %s\n", static_cast<int>(native), static_cast<int>(severity),
                    static_cast<int>(msgState), message.c_str());
    }
}

int Usage() {
    std::fprintf(stderr, "usage: xp-call [--connect CONNECTION-STRING] PROCEDURE [ARGUMENT ...]\n");
    return 2;
}

}  // namespace

// The arguments go into the statement text just as typed, so the caller writes the quotes of a
// string constant. The return value is the only bound parameter.
int main(int argc, char** argv) {
    std::string connection = "DRIVER={SQL Server};SERVER=(local);Trusted_Connection=yes;DATABASE=master";
    int k = 1;
    // The option counts only in first place and with a value after it; from there on, the first
    // word is the procedure and the rest are its arguments.
    if (k + 1 < argc && std::strcmp(argv[k], "--connect") == 0) {
        connection = argv[k + 1];
        k += 2;
    }
    if (k >= argc) return Usage();
    std::string sql = std::string("{? = call ") + argv[k++];
    // Without arguments the parentheses are left out. The words xp_echo 1 NULL give {? = call
    // xp_echo(1, NULL)}, while xp_echo alone gives {? = call xp_echo}.
    if (k < argc) {
        sql += "(";
        for (int first = k; k < argc; ++k) sql += std::string(k > first ? ", " : "") + argv[k];
        sql += ")";
    }
    sql += "}";

    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The ODBC version has to be set on the environment before a connection handle can be
    // allocated from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connection.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        PrintDiagnostics(SQL_HANDLE_DBC, dbc);
        std::fprintf(stderr, "xp-call: cannot connect\n");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        return 2;
    }
    SQLHSTMT st = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    SQLINTEGER returnValue = 0;
    // Starts as null, so a call for which the driver never delivers a return value ends in "return
    // none" and not in a false 0.
    SQLLEN returnIndicator = SQL_NULL_DATA;
    // The driver keeps both addresses and writes to them later, so the variables must stay alive
    // until the last result has been taken.
    SQLBindParameter(st, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &returnValue, 0, &returnIndicator);
    rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
    bool failed = rc == SQL_ERROR;
    // The first pass handles the outcome of the execute itself, so its messages are printed even
    // when it failed. Later passes handle what SQLMoreResults reached, until it reports
    // SQL_NO_DATA.
    for (SQLRETURN more = rc; more != SQL_NO_DATA && more != SQL_INVALID_HANDLE;) {
        PrintDiagnostics(SQL_HANDLE_STMT, st);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(st, &columns);
        // A result without columns carries only messages or a row count, and fetching from it
        // would be an error.
        if (columns > 0) {
            std::string names;
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                SQLCHAR name[256] = {};
                SQLSMALLINT length = 0;
                SQLColAttribute(st, static_cast<SQLUSMALLINT>(c), SQL_DESC_NAME, name, sizeof name, &length, nullptr);
                names += std::string(c > 1 ? "|" : "") + reinterpret_cast<char*>(name);
            }
            std::printf("columns %s\n", names.c_str());
            while (SQL_SUCCEEDED(SQLFetch(st))) {
                std::string row;
                for (SQLSMALLINT c = 1; c <= columns; ++c) {
                    char value[8192] = {};
                    SQLLEN indicator = 0;
                    // Asking for SQL_C_CHAR makes the driver convert each column type to text;
                    // binary data arrives as hexadecimal digits. A null leaves the buffer empty
                    // and shows only in the indicator.
                    SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, value, sizeof value, &indicator);
                    row += std::string(c > 1 ? "|" : "") + (indicator == SQL_NULL_DATA ? "NULL" : value);
                }
                std::printf("row %s\n", row.c_str());
            }
        }
        more = SQLMoreResults(st);
        if (more == SQL_ERROR) failed = true;
    }
    // SQL Server sends the return value after the result sets, so it can be read only once the
    // loop above has used them up.
    if (returnIndicator == SQL_NULL_DATA)
        std::printf("return none\n");
    else
        std::printf("return %d\n", static_cast<int>(returnValue));
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return failed ? 1 : 0;
}
