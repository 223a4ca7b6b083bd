// The repository configuration functions: the configuration tables, a
// repository's row in them, and the scripts that create tables.
#include <cstdio>
#include <string>

#include "AcpConversion.h"
#include "CErrorMsg.h"
#include "CKtLog.h"
#include "CRunScript.h"
#include "DB.h"
#include "OdbcApi.h"
#include "Stowkeep.h"

namespace {

// Limits that AddRepToConfig checks before it binds anything. They are compared with the size of
// the narrow text, so they count bytes.
constexpr size_t kRepositoryNameChars = 1023;
constexpr size_t kArchiveDirChars = 259;
// Every row written here starts with the same last transaction id.
constexpr const char* kInsertRepository =
    "insert into [corvauditreprepositories] ([repositoryname], [databasename], [status], [retainvalue], "
    "[archivedir], [version], [lasttid]) values (?, ?, ?, ?, ?, ?, 99999999999)";

// Every function here shares this one statement. The three calls close an open cursor, drop the
// column buffers and drop the parameter addresses. Those addresses are mostly locals of the
// calling function, so the statement is reset before that function returns.
void ResetStatement(DB* db) {
    SQLFreeStmt(db->hstmt[0], SQL_CLOSE);
    SQLFreeStmt(db->hstmt[0], SQL_UNBIND);
    SQLFreeStmt(db->hstmt[0], SQL_RESET_PARAMS);
}

// Call it before ResetStatement: a further ODBC call on the handle discards the diagnostics of the
// failed one.
void PrintOdbcError(DB* db) { std::printf("ODBC error: %s\n", db->GetSTMTError()); }

// Runs one statement text on the main statement; 1 on success.
int Execute(DB* db, const std::string& text) {
    // Values for question marks in the text are read during this call, so parameters must be bound
    // before it.
    SQLHSTMT h = db->hstmt[0];
    return db->SQLSuccess(SQLExecDirect(h, SqlText(text.c_str()), SQL_NTS), h);
}

int UseDatabase(DB* db, const char* database) {
    return Execute(db, "use " + QuoteName(database ? database : ""));
}

// A reset statement on the configuration database; 0 after printing the
// error.
int SelectConfigDatabase(DB* db, const char* configDb) {
    // The first reset frees the statement from whatever used it last, the second leaves it clean
    // for the caller's parameters. The error is printed between them, while it is still there.
    ResetStatement(db);
    int ok = UseDatabase(db, configDb);
    if (!ok) PrintOdbcError(db);
    ResetStatement(db);
    return ok;
}

// This text is the key of a repository's row, so adding, finding and deleting must all build it
// here. Server "SRV\I" and database "db1" give "SRV\I:db1"; null counts as empty.
std::string RepositoryName(const char* server, const char* database) {
    return std::string(server ? server : "") + ":" + (database ? database : "");
}

// A text parameter in UTF-16, as the repository name is passed.
struct WideParameter {
    std::u16string text;
    SQLLEN length = 0;

    bool Set(const std::string& narrow) {
        // Leaves room for one UTF-16 unit per byte and one more, so the buffer is not empty even
        // for an empty name. It is then cut to the units written.
        text.assign(narrow.size() + 1, u'\0');
        unsigned out = 0;
        if (!ConvertAcpToUtf16(text.data(), static_cast<unsigned>(text.size()), &out, narrow.data(),
                               static_cast<unsigned>(narrow.size())))
            return false;
        text.resize(out);
        // ODBC wants the length in bytes: the nine units of "SRV\I:db1" give 18.
        length = static_cast<SQLLEN>(out * sizeof(char16_t));
        return true;
    }
    // ODBC keeps the addresses of text and length and reads them at execution, so this object must
    // stay alive and unchanged until then. An empty text is bound with size 1, because 0 is no
    // valid size for a variable-length parameter; the length of 0 still says that it is empty.
    int Bind(DB* db, SQLUSMALLINT number) {
        SQLHSTMT h = db->hstmt[0];
        const SQLULEN size = text.empty() ? 1 : text.size();
        return db->SQLSuccess(SQLBindParameter(h, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, size, 0,
                                               text.data(), length, &length),
                              h);
    }
};

// The length belongs to the caller because ODBC reads it, like the text, only when the statement
// runs. The text must not be null, since its length is counted here.
int BindText(DB* db, SQLUSMALLINT number, const char* text, SQLLEN& length) {
    SQLHSTMT h = db->hstmt[0];
    length = static_cast<SQLLEN>(std::char_traits<char>::length(text));
    const SQLULEN size = length == 0 ? 1 : static_cast<SQLULEN>(length);
    return db->SQLSuccess(SQLBindParameter(h, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                           const_cast<char*>(text), length, &length),
                          h);
}

// Takes a reference so that the address bound is the caller's variable, which must live until the
// statement has run.
int BindNumber(DB* db, SQLUSMALLINT number, DWORD& value) {
    SQLHSTMT h = db->hstmt[0];
    return db->SQLSuccess(
        SQLBindParameter(h, number, SQL_PARAM_INPUT, SQL_C_ULONG, SQL_INTEGER, 0, 0, &value, 0, nullptr), h);
}

// Connects to `connectDatabase` and runs the script with %DATABASE% as
// `database`, through the script runner that every part of the system
// uses. With `makeDatabase` the connection is to master and the database
// is created when missing and used before the script runs. 1 when the
// script ran to its end.
int RunScriptOn(const char* server, const char* database, bool makeDatabase, const char* login,
                const char* password, const char* script) {
    // Without a script nothing is connected or created, and 0 comes back with no message.
    if (script == nullptr || *script == '\0') return 0;
    const std::string name = database ? database : "";
    // The recorder is built on the log and the runner on the recorder, so they are declared in
    // this order and destroyed in the reverse.
    CKtLog log;
    CErrorMsg recorder(log);
    CRunScript runner(recorder);
    if (!runner.Connect(server, makeDatabase ? "master" : name.c_str(), login, password)) {
        std::printf("ODBC error: %s\n", recorder.UserText().c_str());
        return 0;
    }
    if (makeDatabase) {
        // The name goes into SQL: only a regular identifier is taken.
        if (!CRunScript::IsIdentifier(name)) {
            std::printf("Error: invalid database name '%s'\n", name.c_str());
            return 0;
        }
        CKtdbConnect& connection = *runner.Connection();
        // Creation has to come first, as the second statement switches to the database. The first
        // also holds the name inside a quoted SQL text, where QuoteName does not help; the
        // identifier check above keeps a quote from ending that text early.
        for (const std::string& statement :
             {"if not exists (select name from master..sysdatabases where name = '" + name + "') create database " +
                  QuoteName(name),
              "use " + QuoteName(name)}) {
            connection.ResetStatement();
            if (!OdbcSucceeded(connection.ExecDirect(statement))) {
                std::printf("ODBC error: %s\n", connection.GetErrorText().c_str());
                return 0;
            }
        }
        connection.ResetStatement();
    }
    runner.SetDatabase(name.c_str());
    // The console's owner of the tables the shipped scripts create.
    runner.SetKeyword(ScriptKeywords::kOwner, "dbo");
    if (!runner.OpenScript(script)) {
        std::printf("Error: failed to open script file '%s', last error: %x\n", script, recorder.ErrorCode());
        return 0;
    }
    if (!runner.Run()) {
        std::printf("ODBC error: %s\n", recorder.UserText().c_str());
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

// The return value is 1 on every path, so the answer is in *exists alone. A null or unready
// connection, a failed switch of database and a failed probe all leave it 0, and nothing is
// printed.
int CheckServerForRepConfig(DB* db, const char* configDb, int* exists) {
    if (exists) *exists = 0;
    if (db == nullptr || !db->isObjectReady()) return 1;
    ResetStatement(db);
    if (!UseDatabase(db, configDb)) return 1;
    // Each probe names a column, so a table that lacks it counts as absent just like a missing
    // table. No row is fetched; it is enough that the statement runs. The reset before each probe
    // closes the cursor the previous select left open.
    for (const char* probe : {"select [repositoryid] from [corvauditreprepositories]",
                              "select [rowkey] from [corvauditrephistory]",
                              "select [optionname] from [corvauditrepconfigvars]"}) {
        ResetStatement(db);
        if (!Execute(db, probe)) {
            ResetStatement(db);
            return 1;
        }
    }
    ResetStatement(db);
    if (exists) *exists = 1;
    return 1;
}

int CreateRepConfigTables(const char* server, const char* database, const char* login, const char* password,
                          const char* script) {
    // The configuration database may not exist yet: it is made over master.
    return RunScriptOn(server, database, true, login, password, script);
}

// Connects straight to the database, which must therefore exist already; only the configuration
// variant above creates one.
int CreateRepositoryTables(const char* server, const char* database, const char* login, const char* password,
                           const char* script) {
    return RunScriptOn(server, database, false, login, password, script);
}

// Here the return value tells an error from an answer: 0 means the question could not be settled,
// 1 with *exists at 0 means there is no such row.
int CheckForRepInConfig(DB* db, const char* server, const char* configDb, const char* database, int* exists) {
    if (exists) *exists = 0;
    if (db == nullptr || !SelectConfigDatabase(db, configDb)) return 0;
    WideParameter name;
    if (!name.Set(RepositoryName(server, database))) {
        std::printf("Error: the repository name '%s' cannot be converted\n", RepositoryName(server, database).c_str());
        return 0;
    }
    SQLHSTMT h = db->hstmt[0];
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    // The parameter is bound before the select runs and the column before the fetch. The chain
    // stops at the first failure, so the error printed below belongs to that step.
    int ok = name.Bind(db, 1) &&
             Execute(db, "select [repositoryid] from [corvauditreprepositories] where [repositoryname] = ?") &&
             db->SQLSuccess(SQLBindCol(h, 1, SQL_C_LONG, &id, sizeof id, &indicator), h);
    if (!ok) {
        PrintOdbcError(db);
        ResetStatement(db);
        return 0;
    }
    SQLRETURN rc = SQLFetch(h);
    // No row is a normal answer and is told apart from a failed fetch before the error check. The
    // id itself is not used; that a row came back is enough.
    if (rc == SQL_NO_DATA) {
        ResetStatement(db);
        return 1;
    }
    if (!db->SQLSuccess(rc, h)) {
        PrintOdbcError(db);
        ResetStatement(db);
        return 0;
    }
    ResetStatement(db);
    if (exists) *exists = 1;
    return 1;
}

// Does not look for an existing row of the same name; CheckForRepInConfig answers that. Null texts
// are stored as empty ones, and a name or folder over its limit is refused with a message before
// anything is bound.
int AddRepToConfig(DB* db, const char* server, const char* configDb, DWORD status, const char* database,
                   DWORD retain, const char* archiveDir, const char* version) {
    if (db == nullptr || !SelectConfigDatabase(db, configDb)) return 0;
    const std::string name = RepositoryName(server, database);
    const std::string folder = archiveDir ? archiveDir : "";
    if (name.size() > kRepositoryNameChars) {
        std::printf("Error: the repository name '%s' is longer than %zu characters\n", name.c_str(),
                    kRepositoryNameChars);
        return 0;
    }
    if (folder.size() > kArchiveDirChars) {
        std::printf("Error: the archive folder '%s' is longer than %zu characters\n", folder.c_str(),
                    kArchiveDirChars);
        return 0;
    }
    const std::string databaseName = database ? database : "";
    const std::string versionText = version ? version : "";
    // The addresses of these lengths and values are handed to ODBC and read when the insert runs,
    // so they stay separate variables that last until the statement is reset.
    SQLLEN nameLength = 0, databaseLength = 0, folderLength = 0, versionLength = 0;
    DWORD statusValue = status, retainValue = retain;
    // The numbers follow the question marks of kInsertRepository: 1 name, 2 database, 3 status, 4
    // retain value, 5 archive folder, 6 version. A change to the column list must be made here as
    // well.
    int ok = BindText(db, 1, name.c_str(), nameLength) && BindText(db, 2, databaseName.c_str(), databaseLength) &&
             BindNumber(db, 3, statusValue) && BindNumber(db, 4, retainValue) &&
             BindText(db, 5, folder.c_str(), folderLength) && BindText(db, 6, versionText.c_str(), versionLength) &&
             Execute(db, kInsertRepository);
    if (!ok) PrintOdbcError(db);
    ResetStatement(db);
    return ok ? 1 : 0;
}

// Takes the repository's database before the configuration database, the other way round from
// AddRepToConfig and CheckForRepInConfig. All are plain texts, so the compiler does not notice a
// swap.
int DeleteRepFromConfig(DB* db, const char* server, const char* database, const char* configDb) {
    if (db == nullptr || !SelectConfigDatabase(db, configDb)) return 0;
    const std::string name = RepositoryName(server, database);
    SQLLEN nameLength = 0;
    // ODBC 3 reports a delete that matches no row as SQL_NO_DATA, so the result for an unknown
    // repository rests on how SQLSuccess takes that code.
    int ok = BindText(db, 1, name.c_str(), nameLength) &&
             Execute(db, "delete from [corvauditreprepositories] where [repositoryname] = ?");
    if (!ok) PrintOdbcError(db);
    ResetStatement(db);
    return ok ? 1 : 0;
}

}  // extern "C"
