/*
 * Carries out the restore utility's two jobs, listing the archive files of a time range and
 * rebuilding a repository from them, and turns the outcome into an exit code. CvRestoreMain parses
 * the options, settles the destination password and finds the installation directory before either
 * job starts. A restore first makes sure that the destination repository exists, then checks the
 * archive for missing files, and only then hands over the restore request. The options object is
 * passed along read-only from there, and progress and errors go to standard output.
 */
#include "CvRestore.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DB.h"
#include "Path.h"
#include "ConsoleSecret.h"
#include "StrPool.h"
#include "Stowkeep.h"
#include "Win32/RegistryKey.h"

namespace {

constexpr const char16_t* kProductKey = u"Software\\Corvane\\Vantrel\\1.0";
// Longest registry value accepted, counted before it is turned into a local path.
constexpr size_t kMaxInstallDir = 260;

void PrintRange(const char* heading, const RestoreOptions& options) {
    const SYSTEMTIME& s = options.start;
    const SYSTEMTIME& e = options.end;
    std::printf("%s:\n\tRepository  = %s:%s\n\ttimerange = %04d-%02d-%02d %02d:%02d:%02d.%03d to "
                "%04d-%02d-%02d %02d:%02d:%02d.%03d\n",
                heading, options.srcServer.c_str(), options.srcDatabase.c_str(), s.wYear, s.wMonth, s.wDay, s.wHour,
                s.wMinute, s.wSecond, s.wMilliseconds, e.wYear, e.wMonth, e.wDay, e.wHour, e.wMinute, e.wSecond,
                e.wMilliseconds);
}

void PrintNames(IStringList* list) {
    for (DWORD i = 0; i < list->count(); ++i) std::printf("\t%s\n", list->at(i));
}

// Owns the two lists that ListArchiveFiles hands out, so each early return releases them. Either
// may still be null after a failed call.
struct Lists {
    IStringList* present = nullptr;
    IStringList* missing = nullptr;
    ~Lists() {
        if (present) present->Release();
        if (missing) missing->Release();
    }
};

// The answer to the missing-files question: its first character, the rest
// of the line discarded; 0 at the end of the input.
int ReadAnswer() {
    // The question ends without a newline, so it could stay in the buffer while the program waits
    // for input.
    std::fflush(stdout);
    int answer = std::getchar();
    if (answer == EOF) return 0;
    // Swallows the rest of the line, so that typing "abort" counts as one answer, 'a', and leaves
    // nothing for a later read. An empty line returns the newline itself.
    for (int c = answer; c != '\n' && c != EOF;) c = std::getchar();
    return answer;
}

}  // namespace

void PrintBanner() {
    const std::string rule = "/" + std::string(72, '-') + "/";
    std::string title = "/ Corvane Vantrel CvRestore: restore repository utility.";
    // The slash added next makes 74 characters, the width of the rule: 72 dashes between two
    // slashes.
    title.resize(73, ' ');
    title += "/";
    std::printf("%s\n%s\n/%s/\n%s\n", rule.c_str(), title.c_str(), std::string(72, ' ').c_str(), rule.c_str());
}

// Returns false for a missing key, a missing, empty or overlong value, or an exception from the
// registry classes. The output is assigned only after those checks, so a failure leaves it as it
// was.
bool ReadInstallDirectory(std::string& directory) {
    try {
        Win32::RegistryKey product;
        if (!product.OpenIfExists(Win32::RegistryKey(HKEY_LOCAL_MACHINE), kProductKey, KEY_READ))
            return false;
        std::string value;
        if (!product.QueryString("InstallDirectory", &value, true) || value.empty() || value.size() > kMaxInstallDir)
            return false;
        directory = LocalDiskPath(std::u16string(value.begin(), value.end()));
    } catch (const std::exception&) {
        return false;
    }
    // Callers append script names directly: "/opt/x" must become "/opt/x/" to give
    // "/opt/x/repserveradd.sql".
    if (directory.back() != '/') directory += '/';
    return true;
}

// Makes sure that the destination has a configuration database, a row for the repository in it and
// the repository's tables, creating what is absent. The row is written before the tables, so a
// failure to create the tables has to take it back.
bool CreateDestinationRepository(const std::string& server, const std::string& database, const std::string& login,
                                 const std::string& password, const std::string& installDir) {
    // Connects to master, because the configuration database may not exist yet on this server.
    DB master(server.c_str(), "master", login.c_str(), password.c_str(), "Corvane CvRestore");
    if (!master.isObjectReady()) {
        std::printf("ODBC Error: %s", master.GetSTMTError());
        return false;
    }
    int exists = 0;
    CheckServerForRepConfig(&master, kRestoreConfigDb, &exists);
    if (!exists && !CreateRepConfigTables(server.c_str(), kRestoreConfigDb, login.c_str(), password.c_str(),
                                          (installDir + "repserveradd.sql").c_str()))
        return false;
    int registered = 0;
    if (!CheckForRepInConfig(&master, server.c_str(), kRestoreConfigDb, database.c_str(), &registered)) return false;
    // An existing row counts as a finished repository: nothing is created, and the restore goes
    // into what is there.
    if (registered) return true;
    if (!AddRepToConfig(&master, server.c_str(), kRestoreConfigDb, kGhostStatus, database.c_str(), 0, nullptr,
                        kGhostVersion))
        return false;
    if (CreateRepositoryTables(server.c_str(), database.c_str(), login.c_str(), password.c_str(),
                               (installDir + "viewrows.sql").c_str()))
        return true;
    // The undo script's result is not looked at, because the function fails either way. The row
    // must go as well: if it stayed, the next run would find the repository registered, skip
    // creating its tables and report success.
    CreateRepositoryTables(server.c_str(), database.c_str(), login.c_str(), password.c_str(),
                           (installDir + "viewrowsundo.sql").c_str());
    DeleteRepFromConfig(&master, server.c_str(), database.c_str(), kRestoreConfigDb);
    return false;
}

int ListArchive(const RestoreOptions& options) {
    PrintRange("-- Listing archive files", options);
    std::printf("\n");
    Lists lists;
    if (!ListArchiveFiles(options.srcServer.c_str(), options.srcDatabase.c_str(), &options.start, &options.end,
                          &lists.present, &lists.missing))
        return kRestoreFailed;
    // A call that succeeds but leaves a list null is still a failure, and the counts below need
    // both lists.
    if (!lists.present || !lists.missing) {
        std::printf("Error retrieving file lists\n");
        return kRestoreFailed;
    }
    std::printf("-- Files present in the archive ----\n");
    PrintNames(lists.present);
    if (lists.missing->count() != 0) {
        std::printf("-- Files not present in the archive ----\n");
        PrintNames(lists.missing);
    }
    return kRestoreDone;
}

// The destination is prepared before the archive is checked, so a user who ends at the question
// leaves a registered repository behind, and a later run reuses it.
int RestoreArchive(const RestoreOptions& options, const std::string& installDir) {
    PrintRange("-- Restoring archive files", options);
    std::printf("\tDestination Repository: %s:%s\n\n", options.destServer.c_str(), options.destDatabase.c_str());
    std::printf("\t\t- Creating ghost repository\n");
    if (!CreateDestinationRepository(options.destServer, options.destDatabase, options.destLogin,
                                     options.destPassword, installDir)) {
        std::printf("ERROR: Failed to create ghost repository!!\n");
        return kRestoreFailed;
    }
    std::printf("\t\t- Checking archive file list\n");
    DWORD presentCount = 0;
    {
        // The inner block releases both lists before the restore request is made; only the number
        // of present files is kept.
        Lists lists;
        if (!ListArchiveFiles(options.srcServer.c_str(), options.srcDatabase.c_str(), &options.start, &options.end,
                              &lists.present, &lists.missing) ||
            !lists.present || !lists.missing) {
            std::printf("ERROR: listing files\n");
            return kRestoreFailed;
        }
        if (lists.missing->count() != 0) {
            std::printf("\nThere are %u files not present in the archive directory that are needed for "
                        "restoration\n",
                        lists.missing->count());
            std::printf("Type C to continue, A to abort, or L to list the missing files: ");
            const int answer = ReadAnswer();
            // L prints the names and then ends the run like an abort, so the user can fetch the
            // files and start again.
            if (answer == 'L' || answer == 'l') PrintNames(lists.missing);
            // No answer at all (the end of the input) ends as an abort does.
            if (answer == 0 || answer == 'A' || answer == 'a' || answer == 'L' || answer == 'l')
                return kRestoreNotConfirmed;
        } else {
            std::printf("\t\t- All archived data files are present\n");
        }
        presentCount = lists.present->count();
    }
    std::printf("\t\t- Restoring %u archived data files\n", presentCount);
    if (!RestoreRepository(options.srcServer.c_str(), options.srcDatabase.c_str(), &options.start, &options.end,
                           options.destServer.c_str(), options.destDatabase.c_str(), options.destLogin.c_str(),
                           options.destPassword.c_str())) {
        std::printf("ERROR: restoring repository\n");
        return kRestoreFailed;
    }
    std::printf("\t\t- RESTORATION IN PROGRESS.  Monitor restoration progress from the Import History view under "
                "the %s repository server. \n",
                options.destServer.c_str());
    std::printf("\t\t- CvRestore is exiting\n");
    // Done means that the request was accepted. The restore itself goes on elsewhere after this
    // program exits, as the message above tells the user.
    return kRestoreDone;
}

// Returns one of the CvRestoreExit codes. Options are checked before the password is asked for, so
// a mistyped command line does not cost the user a prompt.
int CvRestoreMain(int argc, char** argv) {
    PrintBanner();
    RestoreOptions options;
    if (!ParseRestoreOptions(argc, argv, options)) return kRestoreUsage;
    if (options.restore) {
        // The password comes from the first source that applies: /DestPwd, then /Prompt, then the
        // environment variable. With none of them it stays empty. A plain listing needs no
        // destination password and skips all this.
        if (options.passwordOnCommandLine) {
            std::printf("Warning: a password given with /DestPwd can be seen by other users of this machine. Use "
                        "/Prompt or set %s instead.\n",
                        kDestPasswordVariable);
        } else if (options.prompt) {
            if (!ReadHiddenLine("Password: ", options.destPassword)) {
                std::printf("Cannot read the password: standard input is not a terminal\n");
                return kRestoreUsage;
            }
        } else if (const char* fromEnvironment = std::getenv(kDestPasswordVariable)) {
            options.destPassword = fromEnvironment;
        }
    }
    std::string installDir;
    // Required for a listing too, although only the restore uses the directory for its scripts.
    if (!ReadInstallDirectory(installDir)) {
        std::printf("Cannot read the Vantrel installation directory from the registry on this machine\n");
        return kRestoreUsage;
    }
    int result = kRestoreDone;
    if (options.list) result = ListArchive(options);
    if (options.restore) {
        int restored = RestoreArchive(options, installDir);
        // Both jobs may be asked for, and the restore runs even after a failed listing. The first
        // failure decides the exit code: listing 2 and restore 0 give 2, listing 0 and restore 3
        // give 3.
        if (result == kRestoreDone) result = restored;
    }
    std::fflush(stdout);
    return result;
}
