// The re-import mode of the repository agent.
#include "CvImport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ConsoleSecret.h"
#include "CvExportSchema.h"
#include "DB.h"
#include "ICvPushFile.h"
#include "ImportHistoryStatus.h"
#include "Logger.h"
#include "RepositoryAgentConfig.h"
#include "RepositoryImportTarget.h"
#include "RepositoryMgr.h"
#include "RepositoryAgentMail.h"
#include "SrvObj.h"
#include "StringUtil.h"

// Accepts both separators because a stored path may use either one: "D:\in\a.dat" and "/in/a.dat"
// both give "a.dat". A string without a separator comes back unchanged, and one that ends in a
// separator gives an empty name, which FileAlreadyImported refuses beforehand.
std::string PushFileBaseName(const std::string& path) {
    const size_t last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// Printed after ParseCmdLine refuses the command line, so it follows the specific error message
// when there was one.
void Usage() {
    std::printf("CvImport \"datafile1\" \"datafile2\" \"datafile3\"...\n \n");
    std::printf("\t-S repServer \n");
    std::printf("\t-L login -P password \n");
    std::printf("\t-D repdb \n");
    std::printf("\t[-C] configuration db - default is Corvane\n");
    std::printf("\t[-notrunc] DANGEROUS may cause duplicate data\n");
    std::printf("\t[-noprompt]\n");
    std::printf("\t[-stoponerr] stop processing files if one file fails.\n");
    std::printf("\n");
    std::printf("datafile1 datafile2 datafile3...\n\n");
    std::printf("CvImport is used to (re)import audit data files into an Vantrel repository.\n");
    std::printf("Do not use commas or extra spaces between the data file names.\n\n");
    std::printf("The password is taken from the CVIMPORT_PASSWORD environment variable, or asked for when a login is "
                "given; -P shows it to other users of this machine.\n\n");
}

// Fills the options from the command line and returns false when the program must not go on.
// Arguments without a leading dash are collected as data files in the order given, and options may
// stand before, between or after them. An option given twice keeps its last value.
bool ParseCmdLine(int argc, char* argv[], CvImportOptions& options) {
    if (argc < 2) return false;
    // Starts from the defaults, so nothing a caller left in the structure survives the parse.
    options = CvImportOptions{};
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        // A lone "-" counts as a file name, because there is no letter after the dash to select an
        // option.
        if (argument[0] != '-' || argument[1] == '\0') {
            options.files.push_back(argument);
            continue;
        }
        // Only the first letter after the dash selects the case, whatever its capitalisation; the
        // rest of the argument is the value or the remainder of a word option.
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
        std::string value = argument + 2;
        char* valueText = argument + 2;
        // A value may be attached or separate: "-Ssrv" and "-S srv" both give "srv". A following
        // argument that begins with a dash is not taken as the value, so a password such as "-x1"
        // has to be attached, as in "-P-x1".
        if (value.empty() && i + 1 < argc && argv[i + 1][0] != '-') {
            value = argv[i + 1];
            // valueText follows the value to wherever it sits in argv, because the -P case must
            // overwrite those very bytes; value itself is a copy.
            valueText = argv[i + 1];
            ++i;
        }
        // The longest value accepted is kValueChars - 1 characters. File names do not reach this
        // check, because the branch above has already stored them.
        if (value.size() > CvImportOptions::kValueChars - 1) {
            // A password that is too long is reported by its option name, so that it is not echoed
            // to the console.
            if (letter == 'P') std::printf("Parameter value is too long '%s'\n", "-P");
            else std::printf("Parameter value is too long '%s'\n", value.c_str());
            return false;
        }
        switch (letter) {
        case 'C':
            if (value.empty()) {
                std::printf("No configuration database name specified after -C. Use corvane for Vantrel V2 and msdb "
                            "for V1,\n");
                return false;
            }
            options.configDb = value;
            break;
        case 'D':
            if (value.empty()) {
                std::printf("No repository database specified after -D.\n");
                return false;
            }
            options.database = value;
            break;
        case 'L':
            if (value.empty()) {
                std::printf("Login name not supplied after -L.\n");
                return false;
            }
            options.login = value;
            break;
        case 'P':
            if (value.empty()) {
                std::printf("Password not supplied after -P.\n");
                return false;
            }
            // The copy into options has to come before the two wipes below. Afterwards argv holds
            // "-P" alone for the attached form, or an empty string for the separate one.
            options.password = value;
            options.passwordOnCommandLine = true;
            // The argument's text is what other users see of the process.
            std::memset(valueText, 0, std::strlen(valueText));
            WipeString(value);
            break;
        case 'N':
            // Three options share the letter N, so the whole argument is compared, ignoring case;
            // a word that matches none of them is refused.
            if (strcasecmp(argument, "-noprompt") == 0) options.prompt = false;
            else if (strcasecmp(argument, "-notrunc") == 0) options.purge = false;
            else if (strcasecmp(argument, "-noimport") == 0) options.import = false;
            else {
                std::printf("unknown argument %s\n\n", argument);
                return false;
            }
            // A value taken for -n... was a file name.
            if (valueText != argument + 2) --i;
            break;
        case 'R':
            std::printf("-R option no longer supported.\n");
            return false;
        case 'S':
            // This has to be tested before the server name is taken: otherwise "-stoponerr" would
            // be read as -S with the server name "toponerr".
            if (strcasecmp(argument, "-stoponerr") == 0) {
                options.stopOnError = true;
                if (valueText != argument + 2) --i;
                break;
            }
            if (value.empty()) {
                std::printf("No repository servername specified after -S.\n");
                return false;
            }
            options.server = value;
            break;
        default:
            std::printf("unknown argument %s\n\n", argument);
            return false;
        }
    }
    // Checked after the loop because -S and -D may come anywhere on the line. Both are required,
    // while a login is not.
    if (options.server.empty() || options.database.empty()) {
        std::printf("Error: no destination repository server was specified. Use -S and -D.\n\n");
        return false;
    }
    if (options.configDb.empty()) options.configDb = "corvane";
    if (options.files.empty()) {
        std::printf("Error: no data files were specified\n\n");
        return false;
    }
    return true;
}

// Creates the global repository manager on the first call and returns 1 at once when it already
// exists. The global is set only after Initialize succeeds; on failure the unique_ptr destroys the
// manager and the global stays null, so a later call can try again.
int InitializeCvImport() {
    if (g_TheRepositoryMgr != nullptr) return 1;
    auto manager = std::make_unique<CAuditRepositoryMgr>();
    if (!manager->Initialize()) {
        CvError("Repository Manager Initialization failed\n");
        RepAgent::SendMail("Repository Manager Initialization failed\n", nullptr, nullptr);
        return 0;
    }
    g_TheRepositoryMgr = manager.release();
    return 1;
}

// Looks for an earlier import of a file with the same base name in this repository. The return
// value tells whether the lookup worked, and exists tells whether a row was found, so "not
// imported yet" is true with exists false. status and rowKey carry meaning only when exists is
// true.
bool FileAlreadyImported(const CvImportOptions& options, const char* file, DWORD repositoryId, bool& exists,
                         DWORD& status, ULONGLONG& rowKey) {
    exists = false;
    status = 0;
    rowKey = 0;
    const std::string path = file;
    // A path that ends in a separator has an empty base name, which could not identify a file in
    // the history.
    if (!path.empty() && (path.back() == '\\' || path.back() == '/')) {
        std::printf("Unexpected file string '%s'\n", file);
        return false;
    }
    const std::string base = PushFileBaseName(path);
    DB db(options.server.c_str(), options.configDb.c_str(), options.login.c_str(), options.password.c_str(),
          "Corvane Vantrel CvImport");
    if (!db.isObjectReady()) {
        std::printf("Error connecting to server: '%s'\n", db.GetSTMTError());
        return false;
    }
    // The rows of files of that base name: the name must be the whole last
    // component of the stored path, not merely its end.
    SQLHSTMT h = db.hstmt[1];
    SQLINTEGER id = static_cast<SQLINTEGER>(repositoryId);
    SQLLEN idLength = 0;
    // Binding has to come first, because SQLExecDirect reads id through the bound pointer.
    // Descending row keys put the newest history row first, which the fetch loop relies on.
    if (!db.SQLSuccess(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, &idLength),
                       h) ||
        !db.SQLSuccess(SQLExecDirect(h,
                                     SqlText("select status, rowkey, pushfilename from corvAuditRepHistory where "
                                             "repositoryid = ? and status <> 4 order by rowkey desc"),
                                     SQL_NTS),
                       h)) {
        std::printf("ODBC Error: '%s'\n", db.GetSTMTError());
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        return false;
    }
    // SQLFetch writes into these variables through the bindings below, so they must stay in scope
    // for the whole loop.
    SQLINTEGER rowStatus = 0;
    SQLBIGINT key = 0;
    char stored[1024] = {};
    SQLLEN statusLength = 0, keyLength = 0, storedLength = 0;
    if (!db.SQLSuccess(SQLBindCol(h, 1, SQL_C_SLONG, &rowStatus, 0, &statusLength), h)) {
        std::printf("Error binding to repository history status. ODBC Error: '%s'\n", db.GetSTMTError());
        return false;
    }
    if (!db.SQLSuccess(SQLBindCol(h, 2, SQL_C_SBIGINT, &key, 0, &keyLength), h) ||
        !db.SQLSuccess(SQLBindCol(h, 3, SQL_C_CHAR, stored, sizeof stored, &storedLength), h)) {
        std::printf("Error binding to repository history rowkey. ODBC Error: '%s'\n", db.GetSTMTError());
        return false;
    }
    bool ok = true;
    for (;;) {
        SQLRETURN rc = SQLFetch(h);
        // The end of the rows is tested before SQLSuccess, since running out of rows is the normal
        // way to learn that the file has no history and must not be reported as an error.
        if (rc == SQL_NO_DATA) break;
        if (!db.SQLSuccess(rc, h)) {
            std::printf("Error fetching repository history data.  ODBC Error: '%s'\n", db.GetSTMTError());
            ok = false;
            break;
        }
        // Comparing base names lets a file be recognised after it was moved to another folder. The
        // comparison respects case, and the loop stops at the first match: with matching rows 12
        // and 7, rowKey becomes 12.
        if (PushFileBaseName(stored) == base) {
            exists = true;
            status = static_cast<DWORD>(rowStatus);
            rowKey = static_cast<ULONGLONG>(key);
            break;
        }
    }
    // Reached after a match, at the end of the rows and after a fetch error alike. It closes the
    // cursor and drops the statement's pointers to this function's local variables.
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    return ok;
}

// Purges what an earlier import of the file loaded, so that importing it again does not duplicate
// rows. The data to delete is chosen by the source server, database and time range read from the
// file, not by rowKey, which serves only to mark the history row. The file must therefore still be
// readable.
bool TruncateByDataFile(CAuditRepositoryServerConfigDB* configDb, CvExportSchema* schema,
                        IImportRepository* repository, const char* file, ULONGLONG rowKey) {
    // The history row is marked before anything is deleted, so a purge that stops halfway does not
    // leave the row with its former status. The mark also stays when the file cannot be opened
    // afterwards.
    if (!configDb->SetHistoryStatus(rowKey, IMPORT_ABORTED)) {
        std::printf("Error setting old repository history status to IMPORT_ABORTED for audit data file '%s'.\n", file);
        return false;
    }
    ICvPushFile* pushFile = nullptr;
    if (!_AllocationCvPFInterface(&pushFile) || pushFile == nullptr) {
        std::printf("Could not allocate an CvPF interface");
        return false;
    }
    // From here on each exit has to call Release, and CloseFile as well once the open has
    // succeeded.
    if (!pushFile->OpenFile(file, 0)) {
        std::printf("Could not open audited data file '%s'\n", file);
        pushFile->Release();
        return false;
    }
    char server[260] = {}, database[260] = {};
    BYTE major = 0, minor = 0;
    WORD build1 = 0, build2 = 0, build3 = 0;
    SYSTEMTIME from{}, to{};
    // The values are read into local variables while the file is open, so it can be closed and
    // released before the purge starts.
    pushFile->GetSrcServerName(server, sizeof server);
    pushFile->GetSrcDatabaseName(database, sizeof database);
    pushFile->GetSourceVersion(major, minor, build1, build2, build3);
    pushFile->GetTimeRange(from, to);
    pushFile->CloseFile();
    pushFile->Release();
    std::printf("Purging the previous imported transactions  for audited database '%s:%s\n\tdate range "
                "%04d-%02d-%02d %02d:%02d:%02d.%03d to %04d-%02d-%02d %02d:%02d:%02d.%03d\n\tFile: %s\n\n",
                server, database, from.wYear, from.wMonth, from.wDay, from.wHour, from.wMinute, from.wSecond,
                from.wMilliseconds, to.wYear, to.wMonth, to.wDay, to.wHour, to.wMinute, to.wSecond, to.wMilliseconds,
                file);
    // Initialize has to succeed before TruncateRepository runs, and || skips the purge when it
    // does not. The schema object is shared by all files of the run, so it is initialized again
    // here with this file's version and time range.
    if (!schema->Initialize(repository, &from, &to, major, minor, build1, build2, build3) ||
        !schema->TruncateRepository(from, to, server, database)) {
        std::printf("Error purging old data from file '%s' for audited database '%s:%s'.  See application event log "
                    "for details.\n",
                    file, server, database);
        return false;
    }
    return true;
}

// Runs the whole re-import: options, password, repository manager, server, configuration database
// and repository id, then the files one by one. A failure before the loop ends the run with its
// own exit code; inside the loop a failed purge or import ends it only with -stoponerr.
int CvImportMain(int argc, char* argv[]) {
    CvImportOptions options;
    if (!ParseCmdLine(argc, argv, options)) {
        Usage();
        return kCvImportUsage;
    }
    // The password comes from -P first, then from the environment variable, and is asked for only
    // when a login was given without either. A variable that is set but empty still counts as
    // given, so no question is asked.
    if (options.passwordOnCommandLine) {
        std::printf("Warning: a password given with -P can be seen by other users of this machine. Set "
                    "CVIMPORT_PASSWORD instead.\n");
    } else if (const char* fromEnvironment = std::getenv("CVIMPORT_PASSWORD")) {
        options.password = fromEnvironment;
    } else if (!options.login.empty()) {
        ReadHiddenLine("Password: ", options.password, CvImportOptions::kValueChars - 1);
    }
    // Clears the password on each return below this point. It cannot be cleared sooner, because
    // FileAlreadyImported opens a new connection with it for each file. wipe is declared after
    // options, so it is destroyed first and its reference is still valid.
    struct Wipe {
        std::string& password;
        ~Wipe() { WipeString(password); }
    } wipe{options.password};
    if (!InitializeCvImport()) return kCvImportNoStart;
    CAuditRepositoryMgr* manager = g_TheRepositoryMgr;

    AutoRef<CSrvObj> server = AutoRef<CSrvObj>::Adopt(new CGhostSrvObj(
        options.server.c_str(), options.login.c_str(), options.password.c_str(), options.configDb.c_str(), "SQL"));
    if (!server) {
        std::printf("Error initializing repository server object '%s' using login '%s' to database '%s'\n",
                    options.server.c_str(), options.login.c_str(), options.configDb.c_str());
        return kCvImportFailed;
    }
    // The cast is valid because the object was created as a CGhostSrvObj just above.
    if (!static_cast<CGhostSrvObj*>(server.get())->Initialize()) {
        std::printf("Error connecting to repository server'%s' using login '%s' to database '%s'\n",
                    options.server.c_str(), options.login.c_str(), options.configDb.c_str());
        return kCvImportNoStart;
    }
    // Repositories are looked up as "server:database", so -S SQL01 -D Audit gives "SQL01:Audit".
    // The name must match the registered one, or the run ends with kCvImportNotRegistered.
    const std::string name = options.server + ":" + options.database;
    // configDb comes from this object and is used by the purges in the loop, so it stays in scope
    // until the function ends.
    BorrowedConfigDB borrowed(server.get());
    CAuditRepositoryServerConfigDB* configDb = borrowed.get();
    if (configDb == nullptr) {
        std::printf("Error connecting to configuration database on repository server '%s' using login '%s' to "
                    "database '%s'\n",
                    options.server.c_str(), options.login.c_str(), options.configDb.c_str());
        std::printf("Import failed.\n\n");
        return kCvImportFailed;
    }
    DWORD repositoryId = 0;
    if (!configDb->GetRepositoryID(name.c_str(), repositoryId)) {
        std::printf("Repository '%s' is not registered on repository server '%s'\n", name.c_str(),
                    options.server.c_str());
        std::printf("Import failed.\n\n");
        return kCvImportNotRegistered;
    }
    std::unique_ptr<CGhostRepository> ghost(
        new CGhostRepository(name.c_str(), 0, repositoryId, "", server.get(), 1));
    AutoRef<CRepository> repository(ghost.get());
    // Declared before the schema, which holds a reference to it.
    RepositoryImportTarget target(ghost.get());
    // One schema serves the purges of the whole run. The import itself goes through the manager,
    // which is not handed this object.
    auto schema = std::make_unique<CvExportSchema>();

    for (const std::string& file : options.files) {
        if (file.empty()) continue;
        bool exists = false;
        DWORD status = 0;
        ULONGLONG rowKey = 0;
        // When the history cannot be read the file is skipped, since importing it unchecked could
        // load its rows a second time.
        if (!FileAlreadyImported(options, file.c_str(), repositoryId, exists, status, rowKey)) continue;
        if (exists) {
            std::printf("File '%s' already exists in the repository '%s' with a status of '%d'.\n\n", file.c_str(),
                        options.database.c_str(), static_cast<int>(status));
            if (options.prompt) {
                std::printf("Do you want to re import this file (Y/N): ");
                // The question has no line break, so without the flush it might not appear before
                // fgets waits for input.
                std::fflush(stdout);
                char answer[64] = {};
                // Only the first character counts, so "yes" is accepted. An empty line or the end
                // of input means no, which keeps an unattended run from purging by accident.
                if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'Y' && answer[0] != 'y')) {
                    std::printf("\tskipping\n");
                    continue;
                }
            }
            // Only a file with a history row is purged. With -notrunc the earlier data stays and
            // the import adds to it.
            if (options.purge &&
                !TruncateByDataFile(configDb, schema.get(), &target, file.c_str(), rowKey)) {
                std::printf("Skipping file '%s' after error purging previously imported data.\n", file.c_str());
                if (options.stopOnError) {
                    std::printf("Import failed.\n\n");
                    return kCvImportFailed;
                }
                continue;
            }
        }
        // With -noimport the run ends here for each file, after the purge: "-noimport -noprompt"
        // removes the earlier data of the listed files and loads nothing.
        if (!options.import) continue;
        std::printf("\nStarting import of file '%s'\n", file.c_str());
        std::fflush(stdout);
        if (manager->ImportPushFile(file.c_str(), server, repository)) {
            std::printf("Import complete.\n");
        } else {
            std::printf("Failed to import '%s'.  Check application event log.\n", file.c_str());
            // Without -stoponerr the loop goes on to the next file, and the failure shows in the
            // printed message but not in the exit code.
            if (options.stopOnError) {
                std::printf("Import failed.\n\n");
                return kCvImportFailed;
            }
        }
        std::fflush(stdout);
    }
    schema->Flush();
    // Destroys the schema while target and ghost, which it may still refer to, are alive.
    schema.reset();
    std::printf("All imports complete.\n");
    return kCvImportDone;
}
