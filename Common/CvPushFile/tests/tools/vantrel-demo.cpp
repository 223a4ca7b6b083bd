// The demonstration of ./dev.sh demo: the common library carrying audit
// rows the way the system's main road will, on one host.
//
//   1. An audited machine's registry holds the collection agent's settings,
//      with the login and password enciphered under the installation's keys.
//   2. Four collection tasks run on the thread pool, one per database; each
//      writes a version-2 push file of audit rows.
//   3. The push files travel over CvFTP on 127.0.0.1 to a receiver that
//      stores them in a repository's archive directory.
//   4. The repository side opens each received file, checks its header and
//      bulk-copies its rows into a repository database (SQLite through
//      unixODBC).
//   5. The event log of the machine shows what the programs reported.
//
// The row contents are made up for the demonstration: the collection task
// that decodes real log records is built later.
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BulkCopy.h"
#include "CvFTP.h"
#include "CvPushFile.h"
#include "Des.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "ODBC.h"
#include "StrPool.h"
#include "StringUtil.h"
#include "ThreadPool.h"
#include "Win32/RegistryKey.h"

namespace {

const char* kServer = "AUDITSRV";
const char* kRepository = "AuditRepository";
const char* kDatabases[] = {"pubs", "Northwind", "payroll", "orders"};
// The collection tasks create their section under this tag and ImportFile opens it by the same
// one.
const char* kLogDataTag = "CSLD";
// With four databases a complete run imports 10000 rows.
const int kRowsPerDatabase = 2500;

std::string ExecutableDirectory() {
    char path[4096];
    // readlink writes no terminator, so one byte of the buffer is held back for the one added
    // below. If the link cannot be read, paths are taken relative to the current directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return std::filesystem::path(path).parent_path().string();
}

void Step(const char* title) { std::printf("\n== %s\n", title); }

// One audited change as the demonstration writes it: the row text that the
// repository stores.
std::string MakeRow(const char* database, int i) {
    static const char* kTables[] = {"authors", "titles", "employee", "sales"};
    static const char* kOperations[] = {"INSERT", "UPDATE", "DELETE"};
    char lsn[32];
    // Forty rows share one middle number, and the last part counts them from 1. Row 41 gives
    // 0000000e:0000012d:0002, and with it the table titles, the operation DELETE, before=287 and
    // after=288. The text has 22 characters and fits the buffer.
    std::snprintf(lsn, sizeof lsn, "%08x:%08x:%04x", 14u, 300u + static_cast<unsigned>(i / 40),
                  static_cast<unsigned>(i % 40 + 1));
    return std::string(lsn) + "|" + database + ".dbo." + kTables[i % 4] + "|" + kOperations[i % 3] + "|id=" +
           std::to_string(i) + "|before=" + std::to_string(i * 7) + "|after=" + std::to_string(i * 7 + 1);
}

// One unit of work for a pool thread. Each task writes its own file; only the list, its mutex and
// the failure counter are shared, and main must keep these alive until the pool is done.
struct CollectionTask : ITask {
    std::string directory;
    const char* database;
    IStringList* writtenFiles;  // shared by the tasks; added under `lock`
    std::mutex* lock;
    std::atomic<int>* failures;

    void RunTask() override {
        // The database name keeps the paths of tasks running at the same time apart.
        std::string path = directory + "/" + kServer + "_" + database + "_collect.tmp";
        CvPushFile file;
        SYSTEMTIME start, end;
        GetSystemTime(&start);
        // The chain stops at the first call that fails, so a section is created only in a file
        // that was opened and initialized.
        bool ok = file.OpenFile(path.c_str(), 1) &&
                  file.Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, kServer, database, kRepository) &&
                  file.SetAgentVersion(1, 0, 0, 0, 0) && file.CreateSection(kLogDataTag);
        // ok is part of the condition, so the first row that fails ends the loop and the closing
        // steps below are skipped.
        for (int i = 0; ok && i < kRowsPerDatabase; ++i) {
            std::string row = MakeRow(database, i);
            ok = file.WriteRowToSection(reinterpret_cast<const unsigned char*>(row.data()), 1,
                                        static_cast<DWORD>(row.size()));
        }
        GetSystemTime(&end);
        // The time range can be set only now, because its end is taken after the last row, and it
        // must be in place before the file is closed.
        ok = ok && file.CloseSection() && file.SetTimeRange(start, end) && file.CloseFile();
        if (!ok) {
            CvError("The push file of database %s could not be written: %s", database, path.c_str());
            // A failed task adds no path to the list. main finds out through this counter and
            // stops before the transfer.
            ++*failures;
            return;
        }
        CvInfo("Collected %d rows of database %s into %s.", kRowsPerDatabase, database, path.c_str());
        // The lock is taken only for the list, after the file is complete, so the tasks do not
        // wait for one another while they write.
        std::lock_guard<std::mutex> hold(*lock);
        writtenFiles->AddString(const_cast<char*>(path.c_str()));
    }
};

// Keeps the names of completely received files. Both methods that touch the list take the mutex,
// so main can ask while transfers are still reported from another thread.
class ArchiveCallback : public ICvFTPServerParentCallback {
public:
    DWORD RRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD WRQCallback(CvFTPSession*, char*, char*) override { return 0; }
    DWORD ReceiveCompleteCallback(CvFTPSession*, char* fileName, DWORD flag) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // A transfer reported with flag 0 is left out, so the number printed after the transfers
        // counts only those reported with a nonzero flag.
        if (flag) m_received.push_back(fileName);
        return 0;
    }
    DWORD SendCompleteCallback(CvFTPSession*, char*, DWORD) override { return 0; }
    // Returns a copy, which the caller can use after the mutex is released.
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_received;
};

// A text column value for bulk copy: a 4-byte length followed by the bytes.
struct TextCell {
    // The length must stay directly in front of the data: the column is bound with a 4-byte length
    // prefix at the start of this struct.
    int32_t length;
    char data[512];
    void Set(const std::string& s) {
        // Text longer than 512 bytes is cut to 512. No terminator is added, since the length says
        // where the text ends.
        length = static_cast<int32_t>(s.size() < sizeof data ? s.size() : sizeof data);
        std::memcpy(data, s.data(), static_cast<size_t>(length));
    }
};

// Copies one push file into the repository table and returns the number of rows, or -1 when the
// file or its section cannot be opened or a row cannot be read. An empty section gives 0, which
// the caller does not treat as a failure.
int ImportFile(ODBC::blkConnection& connection, const std::string& path) {
    CvPushFile file;
    if (!file.OpenFile(path.c_str(), 0)) return -1;
    char server[260] = {0}, database[260] = {0}, repository[260] = {0};
    file.GetSrcServerName(server, sizeof server);
    file.GetSrcDatabaseName(database, sizeof database);
    file.GetDestRepositoryName(repository, sizeof repository);
    DWORD rows = 0;
    int notFound = 0;
    // A file without the log data section is refused just like one whose section cannot be opened.
    if (!file.OpenSection(kLogDataTag, rows, notFound) || notFound) return -1;

    ODBC::blkStatement copy(connection, "main", "corvAuditRows", 500);
    TextCell serverCell, databaseCell, rowCell;
    // Bind receives the addresses of the cells, not their values, so the cells must stay in place
    // until the copy is done. Server and database are filled once for the whole file, and only
    // rowCell changes between calls of Execute.
    copy.Bind("SrcServer", SQLCHARACTER, &serverCell, SQL_VARLEN_DATA, 4, nullptr, 0);
    copy.Bind("SrcDatabase", SQLCHARACTER, &databaseCell, SQL_VARLEN_DATA, 4, nullptr, 0);
    copy.Bind("RowText", SQLCHARACTER, &rowCell, SQL_VARLEN_DATA, 4, nullptr, 0);
    serverCell.Set(server);
    databaseCell.Set(database);
    unsigned char buffer[65536];
    int imported = 0;
    while (true) {
        DWORD length = 0, type = 0;
        int end = 0;
        if (!file.ReadNextRowFromSection(buffer, sizeof buffer, length, type, end)) return -1;
        // The end is reported by a successful call that carries no row, so it must be tested
        // before the buffer is used.
        if (end) break;
        // The length is passed because the buffer holds no terminator; bytes of a longer earlier
        // row may still lie behind the current one.
        rowCell.Set(std::string(reinterpret_cast<char*>(buffer), length));
        copy.Execute();
        ++imported;
    }
    // Finishes the bulk copy after the last row, before the count is reported.
    copy.Done();
    file.CloseFile();
    std::printf("   %-28s from %s/%s for %s: %d rows imported\n", std::filesystem::path(path).filename().c_str(),
                server, database, repository, imported);
    return imported;
}

}  // namespace

int main() {
    // Line buffering keeps the output in step with stderr even when stdout goes to a pipe or a
    // file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string work = (std::filesystem::temp_directory_path() / "vantrel-demo-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards work holds the name of the new
    // directory.
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string machineRoot = work + "/machine";
    std::string intermediate = work + "/intermediate";
    std::string archive = work + "/archive";
    std::filesystem::create_directories(intermediate);
    std::filesystem::create_directories(archive);
    // The environment is set before logging starts and before the registry, ODBC or the thread
    // pool are used, while no task of the pool can be reading it.
    setenv("VANTREL_MACHINE_ROOT", machineRoot.c_str(), 1);
    setenv("VANTREL_MACHINE_NAME", kServer, 1);
    // A directory chosen by the caller is kept; otherwise the one beside the executable's
    // directory is used.
    if (!std::getenv("ODBCSYSINI")) setenv("ODBCSYSINI", (ExecutableDirectory() + "/../etc").c_str(), 1);
    // Creates an empty file, so the user's own ODBC data sources play no part. The connection
    // below names its driver directly and needs no entry.
    std::ofstream(work + "/odbc.ini").flush();
    setenv("ODBCINI", (work + "/odbc.ini").c_str(), 1);

    std::printf("Vantrel demonstration: audit rows from collection to repository on one host\n");
    std::printf("(working directory %s)\n", work.c_str());

    if (!InitializeLogging("Notelib.dll", "CvDemo", true)) {
        std::fprintf(stderr, "The event log could not be opened.\n");
        return 1;
    }
    logger.SetStdoutThreshold(LogOff);  // the demonstration prints its own lines
    logger.SetStderrThreshold(LogWarning);
    logger.SetDebugOutputThreshold(LogOff);

    try {
        Step("1. Collection agent settings in the registry, credentials enciphered");
        // The key file must exist before the keys are loaded from it.
        CreateDesKeyFile(DesKeyFilePath());
        DesKeys keys = LoadInstallationDesKeys();
        std::string login = "auditor", password = "s3cret;pwd";
        // Login and password have a key each, so the values read back must be deciphered with the
        // key that matches their kind.
        std::string encLogin = DesEncrypt(login, &keys.login);
        std::string encPassword = DesEncrypt(password, &keys.password);
        {
            Win32::RegistryKey target;
            target.Create(HKEY_LOCAL_MACHINE,
                          u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\AUDITSRV",
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
            // Data2 holds the login and Data1 the password; the reading side below must keep to
            // the same pairing. The size is passed because enciphered bytes may include zeros.
            target.SetValue("Data2", REG_BINARY, encLogin.data(), static_cast<DWORD>(encLogin.size()));
            target.SetValue("Data1", REG_BINARY, encPassword.data(), static_cast<DWORD>(encPassword.size()));
            target.SetString("Repository", kRepository);
        }
        Win32::RegistryKey settings;
        settings.Open(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\AUDITSRV",
                      KEY_READ);
        BYTE stored[64];
        DWORD type = 0, size = sizeof stored;
        settings.QueryValue("Data2", &type, stored, &size);
        std::string readLogin = DesDecrypt(std::string(reinterpret_cast<char*>(stored), size), &keys.login);
        // QueryValue replaced size with the length of the login, so the full capacity has to be
        // restored before the next call.
        size = sizeof stored;
        settings.QueryValue("Data1", &type, stored, &size);
        std::string readPassword = DesDecrypt(std::string(reinterpret_cast<char*>(stored), size), &keys.password);
        std::printf("   Data2 (login) stored as %s, reads back as '%s'\n", ConvertBytesToHex(encLogin).c_str(),
                    readLogin.c_str());
        // The stored bytes are shown in hex, but the deciphered password is only compared and
        // never printed.
        std::printf("   Data1 (password) stored as %s, reads back %s\n", ConvertBytesToHex(encPassword).c_str(),
                    readPassword == password ? "intact (not shown)" : "DIFFERENT");
        std::printf("   repository for this server: %s\n", settings.QueryString("Repository", false).c_str());

        Step("2. Collection: one task per database on the thread pool, each writing a push file");
        // The list's one reference is the demonstration's own, released at
        // the end of the scope whatever happens.
        std::unique_ptr<CvStringList, void (*)(CvStringList*)> writtenList(new CvStringList,
                                                                          [](CvStringList* l) { l->Release(); });
        CvStringList* written = writtenList.get();
        // The mutex and the counter are declared outside the pool's scope, so they outlive the
        // pool whose tasks hold pointers to them.
        std::mutex lock;
        std::atomic<int> failures{0};
        {
            CThreadPool pool(1024, 4);
            for (const char* database : kDatabases) {
                auto* task = new CollectionTask;
                task->directory = intermediate;
                task->database = database;
                task->writtenFiles = written;
                task->lock = &lock;
                task->failures = &failures;
                // The task is deleted here only if the queue refuses it; once queued, it is left
                // to the pool and must not be touched again. A refusal counts as a failure.
                if (!pool.QueueTask(task)) {
                    delete task;
                    ++failures;
                }
            }
            // The list is read below without the mutex, which relies on the tasks having finished
            // by the end of this scope.
            pool.ShutdownOnEmptyQueue(1);
        }
        for (DWORD i = 0; i < written->count(); ++i) {
            struct stat st;
            stat(written->at(i), &st);
            std::printf("   %-40s %8lld bytes\n", written->at(i), static_cast<long long>(st.st_size));
        }
        // Covers both tasks that failed and tasks that could not be queued, so no incomplete set
        // of files is transferred.
        if (failures) throw CvAppException("A collection task failed; see the event log.");

        Step("3. Transfer over CvFTP to the repository agent's archive directory (127.0.0.1)");
        ArchiveCallback callback;
        // Port 0 lets the system pick a free port, so the run does not clash with another program.
        // The callback is declared before the server and therefore outlives it.
        CvFTPServer server(0, htonl(INADDR_LOOPBACK), archive.c_str(), &callback);
        if (!server.Initialize()) throw CvAppException("The CvFTP receiver could not start.");
        unsigned short port = 0;
        // The port is known only after Initialize, and the sessions below need it to connect.
        server.getAddress(nullptr, &port);
        std::printf("   receiver listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        for (DWORD i = 0; i < written->count(); ++i) {
            // Each file gets a session of its own, stopped before the result is looked at, so a
            // failed transfer does not leave it running.
            CvFTPSession session;
            session.Initialize(static_cast<unsigned short>(0));
            if (!session.Connect("127.0.0.1", port)) throw CvAppException("Cannot connect to the receiver.");
            int sent = session.Put(written->at(i), kRepository, nullptr);
            session.Stop();
            std::printf("   sent %-40s %s\n", std::filesystem::path(written->at(i)).filename().c_str(),
                        sent ? "verified by the receiver" : session.GetLastMessage());
            if (!sent) throw CvAppException("A transfer failed.");
        }
        // The receiver is shut down before its list is counted and before the archive directory is
        // read.
        server.Shutdown(1);
        std::printf("   the receiver reports %zu files complete\n", callback.Received().size());

        Step("4. Import: each archived push file bulk-copied into the repository database");
        std::string repositoryFile = work + "/repository.db";
        ODBC::blkConnection connection(("DRIVER={SQLite3};DATABASE=" + repositoryFile).c_str());
        {
            // The scope ends this statement before the connection is used for the bulk copies.
            ODBC::Statement create(connection);
            create.ExecDirect("create table corvAuditRows (SrcServer text, SrcDatabase text, RowText text)");
        }
        int total = 0;
        // The directory is read in no particular order, which changes only the order of the
        // printed lines. Each entry is treated as a push file, so one that is not stops the run.
        for (const auto& entry : std::filesystem::directory_iterator(archive)) {
            int imported = ImportFile(connection, entry.path().string());
            if (imported < 0) throw CvAppException("A push file could not be imported.");
            total += imported;
        }
        ODBC::Statement query(connection);
        // The row text starts with zero-padded hex numbers, so its smallest value is the row made
        // for i = 0, which begins with 0000000e:0000012c:0001.
        query.ExecDirect(
            "select SrcDatabase, count(*), min(RowText) from corvAuditRows group by SrcDatabase order by 1");
        ODBC::ResultSet result(query);
        std::printf("   repository %s now holds:\n", repositoryFile.c_str());
        while (result.Fetch()) {
            // The buffers are cleared for each row, so no text of the row before can remain in
            // them.
            char database[128] = {0}, first[512] = {0};
            SQLINTEGER count = 0;
            SQLLEN indicator = 0;
            result.GetData(1, SQL_C_CHAR, database, sizeof database, &indicator);
            // The buffer length is 0 because ODBC ignores it for a fixed-size type such as
            // SQL_C_SLONG.
            result.GetData(2, SQL_C_SLONG, &count, 0, &indicator);
            result.GetData(3, SQL_C_CHAR, first, sizeof first, &indicator);
            std::printf("     %-10s %6d rows, e.g. %s\n", database, static_cast<int>(count), first);
        }
        CvInfo("Imported %d audit rows into repository %s.", total, kRepository);
        std::printf("   %d rows in all\n", total);
    } catch (const CvException& e) {
        // Leaving here skips step 5 and the removal of the working directory, so the files remain
        // under the path printed at the start.
        CvError("The demonstration failed: %s", e.GetMessage());
        std::fprintf(stderr, "FAILED: %s\n", e.GetMessage());
        return 1;
    }

    Step("5. The machine's event log");
    // The child process writes to the same output, so text still held here must go out first to
    // keep the order.
    std::fflush(stdout);
    // The quotes keep the shell from splitting a path that contains spaces.
    std::string command = "'" + ExecutableDirectory() + "/eventlog' --root '" + machineRoot + "'";
    int status = std::system(command.c_str());
    // The logger is closed before the working directory, which holds the machine's root, is
    // removed.
    logger.Close();
    std::error_code ec;
    // With the error code a failed removal does not throw, and the exit status depends only on the
    // event log command.
    std::filesystem::remove_all(work, ec);
    return status == 0 ? 0 : 1;
}
