// The demonstration of ./dev.sh demo: the stretch of the system's main road
// built so far, on one host.
//
//   1. The image builder of the SQL Server stand-in writes the files of an
//      audited database, Shop, from a script of transactions: its data file,
//      its log file and two log backups.
//   2. A stand-in SQL Server instance serves the database; the system's own
//      ODBC classes, through the "SQL Server" driver, read its files from
//      sysfiles, its users from sysusers and the server's @@version.
//   3. The log reader attaches the two log backups, reading the boot page of
//      the data file that sysfiles names, and walks the log forward, printing
//      every record; the walk is checked against the builder's manifest and
//      against a backward walk.
//   3b. CvServer runs inside the stand-in as its extended procedures. Rows
//      of Shop are changed with T-SQL over ODBC (an insert, an update, a
//      delete, a transaction rolled back, a checkpoint); the server logs
//      them into Shop's files. The log reader connects to the server,
//      attaches the online log of Shop through CvServer's log server (over
//      its named pipe, the attach's key sent first) and walks it, printing
//      the changes' records, checked against the manifest as it stands
//      after the changes.
//   3c. The audit path reads the same online log backward with its
//      before-image table and gives each change to Customers: its key, who
//      made it and when, and its changed columns before and after, checked
//      against the statements and the manifest; the rolled-back update is
//      not applied.
//   4. An audited machine's registry holds the collection agent's settings,
//      with the login and password enciphered under the installation's keys.
//   5. The event log of the machine shows what the programs reported.
//   6. The whole road on real processes, on a machine of its own: a live
//      image served by the stand-in with CvServer, changes made with plain
//      T-SQL by three logins (one of them trusted), cvaudit -ns and
//      cvrepagt -ns running, a "collect now" sent over the collection
//      agent's command link; cvaudit runs the collection task cvexport,
//      which writes the push file, sends it over CvFTP to cvrepagt, which
//      imports it into the repository database; then the repository's rows
//      as an administrator reads them, checked against the changes made,
//      and every process the step started stopped.
//
// Everything the steps print comes from the files, the reader and the
// repository.
#include <algorithm>
#include <arpa/inet.h>
#include <pwd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "records/browse.h"
#include "ByteIo.h"
#include "CSorbex.h"
#include "DB.h"
#include "Des.h"
#include "log/FileProxy.h"
#include "ImportHistoryStatus.h"
#include "ImageBuilder.h"
#include "LiveImage.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "ODBC.h"
#include "RoadRig.h"
#include "Sorbex.h"
#include "SorbexApi.h"
#include "log/SorbexFrame.h"
#include "log/SqlDateTime.h"
#include "StandinProcess.h"
#include "StrPool.h"
#include "StringUtil.h"
#include "ThreadPool.h"
#include "Win32/RegistryKey.h"
#include "log/logblock.h"
#include "log/vlog.h"

extern char** environ;

namespace {

const char* kServer = "AUDITSRV";
const char* kRepository = "AuditRepository";
const char* kLogin = "auditor";
// The log attach reads raw pages of the database: the server allows it to
// a member of sysadmin.
const char* kAuditLogin = "sa";
const char* kPassword = "s3cret;pwd";
const char* kApplication = "Vantrel demonstration";

// The audited database. VLFs of 10 KB hold four 512-byte blocks each, so
// the log runs over two VLFs; the checkpoint falls inside the transaction
// that is rolled back, so it lists that transaction as open. Customers
// existed before the log begins; step 3b changes its rows through the
// server.
const char* kImagedDatabase = "Shop";
const char kImageScript[] = R"(database Shop dbid=7 version=8
datafile pages=32
vlf size=10KB count=4
table Customers clustered=Id
column Customers Id int notnull
column Customers Name varchar(40) null
column Customers City varchar(40) null
time 2026-12-14T09:00:00
begin T1 name=NewOrder uid=1 spid=51
insert T1 object=1977058079 body=1000080001000000020000000000
insert T1 object=1977058079 body=1000080002000000030000000000
insert T1 object=2025058250 body=10000c0001000000e803000000000000
commit T1
time 2026-12-14T09:01:30
begin T2 name=PriceChange uid=2 spid=52
modify T2 object=2009058193 body=0100000002000000e8030000
checkpoint
modify T2 object=2009058193 body=0100000003000000d0070000
abort T2
backup log Shop_1.trn time=2026-12-14T09:05:00
time 2026-12-14T09:07:10
begin T3 name=Restock uid=1 spid=53
delete T3 object=1977058079 body=1000080002000000030000000000
insert T3 object=1977058079 body=1000080002000000050000000000
commit T3
time 2026-12-14T09:08:00
begin T4 name=NewOrder uid=1 spid=51
insert T4 object=1977058079 body=1000080003000000010000000000
commit T4
backup log Shop_2.trn time=2026-12-14T09:10:00
)";

std::string ExecutableDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return std::filesystem::path(path).parent_path().string();
}

void Step(const char* title) { std::printf("\n== %s\n", title); }

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string LsnText(const LSN& lsn) { return LsnToString(lsn); }

std::string TimeText(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

// The local time now, as TimeText writes a time.
std::string LocalTimeText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(local.tm_year + 1900);
    t.wMonth = static_cast<WORD>(local.tm_mon + 1);
    t.wDay = static_cast<WORD>(local.tm_mday);
    t.wHour = static_cast<WORD>(local.tm_hour);
    t.wMinute = static_cast<WORD>(local.tm_min);
    t.wSecond = static_cast<WORD>(local.tm_sec);
    t.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
    return TimeText(t);
}

// ---- Log records -------------------------------------------------------------

// One record of the walk, as the summary and the checks need it.
struct WalkedRecord {
    LSN lsn;
    uint8_t op;
    XactId xact;
};

// The files of the imaged database that sysfiles lists.
struct SysFile {
    int fileId = 0;
    std::string name, fileName;
    int size = 0, status = 0;
};

std::string ColumnText(ODBC::ResultSet& result, SQLUSMALLINT column) {
    char text[1024] = {0};
    SQLLEN indicator = 0;
    if (!result.GetData(column, SQL_C_CHAR, text, sizeof text, &indicator) || indicator == SQL_NULL_DATA) return "";
    return text;
}

int ColumnInt(ODBC::ResultSet& result, SQLUSMALLINT column) {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    if (!result.GetData(column, SQL_C_SLONG, &value, 0, &indicator) || indicator == SQL_NULL_DATA) return 0;
    return static_cast<int>(value);
}

// Runs a statement on a connection of the system's own DB class.
bool RunStatement(DB& db, const std::string& statement) {
    SQLHSTMT h = db.hstmt[0];
    SQLFreeStmt(h, SQL_CLOSE);
    const bool ok = db.SQLSuccess(SQLExecDirect(h, SqlText(statement.c_str()), SQL_NTS), h);
    while (ok && SQLMoreResults(h) == SQL_SUCCESS) {
    }
    SQLFreeStmt(h, SQL_CLOSE);
    return ok;
}

// The changes step 3b makes to Shop through the server, and the row
// operations the log then holds of them, in order.
struct Change {
    const char* sql;
    std::vector<const char*> rowOps;  // op of each row operation; "undo" for a compensation
};
const Change kChanges[] = {
    {"begin tran NewCustomers insert Customers values (1, 'Avery Lane', 'Leeds') "
     "insert Customers values (2, 'Brook Hale', 'York') commit",
     {"insert", "insert"}},
    {"update Customers set City = 'Bristol' where Id = 1", {"update"}},
    {"delete Customers where Id = 2", {"delete"}},
    {"begin tran Relocate update Customers set City = 'Nowhere' where Id = 1 rollback", {"update", "undo"}},
};

bool SameLsn(const SqlStandin::Image::Lsn& m, const LSN& w) {
    return m.seq == w.vlfNum && m.block == w.blockNum && m.slot == w.slotNum;
}

// The values of a row operation as the stand-in logged them: an insert's
// new row, a delete's old row, an update's changed columns.
std::string RowOpValues(const SqlStandin::Image::ImageManifest& m, const SqlStandin::Image::ManifestRowOp& op) {
    const SqlStandin::Image::ManifestTable* table = nullptr;
    for (const auto& t : m.tables)
        if (t.objectId == op.objectId) table = &t;
    std::string text;
    for (const auto& v : op.values) {
        std::string name = "col" + std::to_string(v.colid);
        if (table)
            for (const auto& c : table->columns)
                if (c.colid == v.colid) name = c.name;
        if (v.hasBefore && v.hasAfter && v.before == v.after) continue;
        text += (text.empty() ? "" : ", ") + name + " '" + (v.hasBefore ? v.before : v.after) + "'";
        if (v.hasBefore && v.hasAfter) text += " -> '" + v.after + "'";
    }
    return text;
}

// Detaches a handle's log and disconnects it as its scope ends.
struct DetachOnExit {
    CSorbex& handle;
    ~DetachOnExit() {
        handle.DetachLog();
        handle.Disconnect();
    }
};

// Step 3b: the online log of the database the stand-in serves, read
// through CvServer's log server as the collection task reads it, after
// rows of Shop were changed through the server.
SqlStandin::Image::ImageManifest ShowTheOnlineLog(const SqlStandin::Image::ImageManifest& manifest,
                                                  const std::string& imageDir, const std::string& work) {
    Step("3b. CvServer inside the stand-in; the log reader attaches the online log of Shop through its log server");
    {
        // The Server Components' key. The installation directory holds the
        // server components process under its installed name, CvS2.exe,
        // which CvServer starts beside the log server, and its alert texts.
        const std::string install = work + "/install";
        std::filesystem::create_directories(install);
        std::filesystem::create_symlink(ExecutableDirectory() + "/cvs2", install + "/CvS2.exe");
        // The trace packager that CvS2 runs for each finished SELECT trace file.
        std::filesystem::create_symlink(ExecutableDirectory() + "/cvpkgtrace", install + "/CvPkgTrace.exe");
        std::filesystem::copy_file(ExecutableDirectory() + "/CvAlertMsg.mc", install + "/CvAlertMsg.mc");
        Win32::RegistryKey components;
        components.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Server Components\\1.0", REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS);
        components.SetString("InstallDirectory", install.c_str());
        Win32::RegistryKey instance;
        instance.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Server Components\\1.0\\Instances\\MSSQLServer",
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    }
    // The installation's keys encipher the login and password that the log
    // attach passes to the server.
    CreateDesKeyFile(DesKeyFilePath());
    {
        DB db(kServer, "master", kAuditLogin, kPassword, kApplication);
        if (!db.isObjectReady()) throw CvAppException(("Cannot connect to the stand-in: " + std::string(db.GetSTMTError())).c_str());
        for (const char* procedure : {"xp_CvServer_Init", "xp_CvServer_LogAttach"})
            if (!RunStatement(db, std::string("EXEC sp_addextendedproc '") + procedure + "', '" + VANTREL_CVSERVER_LIBRARY + "'"))
                throw CvAppException(("sp_addextendedproc failed: " + std::string(db.GetSTMTError())).c_str());
        // CvS2 reads its settings from the configuration database, which
        // the collection's configuration script makes.
        if (!Road::RunScript(db, VANTREL_AUDITSERVERADD_SQL).empty())
            throw CvAppException(("auditserveradd.sql failed: " + std::string(db.GetSTMTError())).c_str());
        if (!RunStatement(db, "EXEC master..xp_CvServer_Init N'MSSQLSERVER', 0"))
            throw CvAppException(("xp_CvServer_Init failed: " + std::string(db.GetSTMTError())).c_str());
        std::printf("   %s registered as master..xp_CvServer_Init and master..xp_CvServer_LogAttach; components started\n",
                    FileName(VANTREL_CVSERVER_LIBRARY).c_str());
    }
    {
        // Plain T-SQL over ODBC: the server logs each change in Shop's log
        // as SQL Server does, and the checkpoint marks where the online log
        // is read up to.
        DB db(kServer, kImagedDatabase, kAuditLogin, kPassword, kApplication);
        if (!db.isObjectReady()) throw CvAppException(("Cannot connect to the stand-in: " + std::string(db.GetSTMTError())).c_str());
        std::printf("   changes to %s through the server (ODBC, as %s):\n", kImagedDatabase, kAuditLogin);
        for (const Change& change : kChanges) {
            if (!RunStatement(db, change.sql))
                throw CvAppException(("A change to Shop failed: " + std::string(db.GetSTMTError())).c_str());
            std::printf("     %s\n", change.sql);
        }
        if (!RunStatement(db, "checkpoint")) throw CvAppException(("checkpoint failed: " + std::string(db.GetSTMTError())).c_str());
        std::printf("     checkpoint\n");
        SQLHSTMT h = db.hstmt[0];
        std::string rows;
        if (db.SQLSuccess(SQLExecDirect(h, SqlText("select Id, Name, City from Customers order by Id"), SQL_NTS), h)) {
            char id[16], name[64], city[64];
            SQLLEN n1 = 0, n2 = 0, n3 = 0;
            SQLBindCol(h, 1, SQL_C_CHAR, id, sizeof id, &n1);
            SQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &n2);
            SQLBindCol(h, 3, SQL_C_CHAR, city, sizeof city, &n3);
            while (SQL_SUCCEEDED(SQLFetch(h))) rows += std::string(rows.empty() ? "" : ", ") + "(" + id + ", " + name + ", " + city + ")";
        }
        SQLFreeStmt(h, SQL_UNBIND);
        SQLFreeStmt(h, SQL_CLOSE);
        std::printf("   Customers now holds %s\n", rows.empty() ? "no rows" : rows.c_str());
    }
    // The words the collection task initialises the reader with.
    SorbexApi::Initialize("CORVANE", "VANTREL", 0, 0, 0, 0);
    std::printf("   connecting the log reader; its capture-state query belongs to a product this server lacks, so the\n"
                "   \"Could not find stored procedure\" error it logs below is expected, and the connect goes on\n");
    std::fflush(stdout);
    CSorbex handle;
    if (!handle.Connect(kServer, kAuditLogin, kPassword))
        throw CvAppException(("The log reader could not connect: " + SbxGetLastErrorMsg()).c_str());
    std::printf("   connected to %s as %s (two connections to master, the dictionary, the database list)\n", kServer,
                kAuditLogin);
    int32_t internal = 0, flag = 0, complete = 0;
    if (!handle.AttachVirtualLog(kImagedDatabase, 1, 0, 0, nullptr, &internal, &flag, &complete))
        throw CvAppException(("The online log could not be attached: " + SbxGetLastErrorMsg()).c_str());
    const DetachOnExit detach{handle};
    CVlog& vlog = *handle.GetCurrentVlog();
    std::printf("   attached over the %s; %s\n", handle.GetTransport() ? "named pipe" : "TCP connection",
                complete ? "the attached range is complete" : "the attached range has gaps");
    for (uint32_t i = 0; i < vlog.GetFileCount(); ++i)
        std::printf("   online log file %u: %s\n", i + 1, WideStringToTString(vlog.GetLogFile(i)->name).c_str());
    for (uint32_t i = 0; i < vlog.GetVlfCount(); ++i) {
        const VLF_ENTRY* vlf = vlog.GetVLF(i);
        std::printf("   VLF %u: %5u bytes at offset %llu of the file\n", vlf->vlfLsn.vlfNum, vlf->size,
                    static_cast<unsigned long long>(vlf->fileOffset));
    }
    LOG_SUMMARY summary;
    handle.GetLogSummary(&summary);
    std::printf("   summary: %d file, %llu bytes of VLFs, %llu bytes readable, first record %s, last checkpoint %s\n",
                summary.fileCount, static_cast<unsigned long long>(summary.allBytes),
                static_cast<unsigned long long>(summary.totalBytes), TimeText(summary.firstTime).c_str(),
                LsnText(summary.lastCkptLsn).c_str());
    if (!vlog.Rewind()) throw CvAppException(("The online log could not be positioned: " + SbxGetLastErrorMsg()).c_str());
    // The records of the changes, as the reader returns them.
    struct NewRecord {
        WalkedRecord record;
        uint32_t spid, objectId;
        std::string xactName;
        std::string decoded;  // the reader's decoding of a row operation's values
    };
    std::vector<WalkedRecord> walked;
    std::vector<NewRecord> changes;
    for (;;) {
        LOGREC_HDR record;
        int eof = 0;
        if (!handle.GetNextLogRecord(&record, 1, &eof))
            throw CvAppException(("The online log could not be read: " + SbxGetLastErrorMsg()).c_str());
        if (eof) break;
        walked.push_back({record.lsn, record.opcode, record.xactId});
        if (walked.size() <= manifest.records.size()) continue;
        changes.push_back({walked.back(), record.spid,
                           record.isUserRow ? ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset) : 0,
                           WideStringToTString(record.xactName), ""});
        // The whole rows of inserts and deletes, as the reader decodes them.
        if ((record.opcode != LOP_INSERT_ROWS && record.opcode != LOP_DELETE_ROWS) ||
            !handle.GetDecoding().DecodeData(record, 0))
            continue;
        std::string& text = changes.back().decoded;
        for (int32_t end = 0;;) {
            const char16_t* name = nullptr;
            const char* value = nullptr;
            if (!handle.GetDecoding().GetNextColumnData(handle.GetNoReconstructBlobs(), &name, &value, &end) || end ||
                name == nullptr)
                break;
            text += (text.empty() ? "" : ", ") + WideStringToTString(name) + " '" + (value ? value : "") + "'";
        }
    }
    // What the log holds now: the kept script, which the server appended
    // the changes to, built again.
    SqlStandin::Image::BuildOptions options;
    options.outputDir = work + "/after";
    SqlStandin::Image::ImageManifest after;
    std::string err;
    if (!SqlStandin::Image::BuildImage(SqlStandin::Testing::ReadFile(SqlStandin::Image::LiveScriptPath(imageDir, kImagedDatabase)),
                                       options, after, err))
        throw CvAppException(("The kept script does not build: " + err).c_str());

    std::printf("   the changes' records in the online log (values as the server logged them):\n");
    std::printf("     %-22s  %-13s  %-13s  %s\n", "LSN", "operation", "transaction", "details");
    int checkpoints = 0, wholeRows = 0, decodedAlike = 0;
    for (const NewRecord& c : changes) {
        char operation[kOpNameBytes];
        CSorbex::GetOpcodeName(c.record.op, operation);
        const bool inXact = c.record.xact.low != 0 || c.record.xact.high != 0;
        std::string details;
        if (c.record.op == LOP_BEGIN_XACT) {
            details = "\"" + c.xactName + "\", spid " + std::to_string(c.spid);
        } else if (c.record.op == LOP_BEGIN_CKPT) {
            details = checkpoints++ ? "the log attach's own checkpoint" : "the checkpoint statement";
        } else if (c.objectId) {
            std::string table = std::to_string(c.objectId);
            for (const auto& t : after.tables)
                if (t.objectId == c.objectId) table = t.name;
            details = table;
            for (const auto& op : after.rowOps)
                for (const auto& lsn : op.lsns)
                    if (SameLsn(lsn, c.record.lsn)) {
                        // A system table is not among the manifest's tables;
                        // its row operation names it.
                        if (details == std::to_string(c.objectId) && !op.table.empty()) details = op.table;
                        const std::string values = RowOpValues(after, op);
                        details += std::string(op.compensation ? " (undo) " : " ") + values;
                        if (c.record.op == LOP_INSERT_ROWS || c.record.op == LOP_DELETE_ROWS) {
                            ++wholeRows;
                            if (c.decoded == values) ++decodedAlike;
                        }
                    }
        }
        std::printf("     %-22s  %-13s  %-13s  %s\n", LsnToString(c.record.lsn), operation,
                    inXact ? XactIdToString(c.record.xact) : "-", details.c_str());

    }

    // The online log ends at the block of the boot page's last checkpoint;
    // the attach's own checkpoint may add its records behind it.
    const size_t common = std::min(walked.size(), after.records.size());
    bool same = common > manifest.records.size();
    for (size_t i = 0; same && i < common; ++i) {
        const auto& m = after.records[i];
        same = SameLsn(m.lsn, walked[i].lsn) && m.op == walked[i].op && m.xact.low == walked[i].xact.low &&
               m.xact.high == walked[i].xact.high;
    }
    for (size_t i = common; same && i < walked.size(); ++i)
        same = walked[i].op >= LOP_BEGIN_CKPT && walked[i].op <= LOP_END_CKPT;  // a checkpoint's records
    for (size_t i = common; same && i < after.records.size(); ++i)
        same = after.records[i].op >= LOP_BEGIN_CKPT && after.records[i].op <= LOP_END_CKPT;
    std::printf("   %zu records read from the online log up to its last checkpoint, %zu of them new: %s\n",
                walked.size(), changes.size(),
                same ? "the records of the manifest as it stands after the changes, in order"
                     : "NOT the manifest's records");
    if (!same) throw CvAppException("The online log's walk differs from the manifest after the changes.");

    // The row operations of Customers since the image: those the statements
    // sent, each with its records in the walk. The system-table changes that
    // go with them (sysindexes naming the table's first page) are in the
    // walk too, but are not the statements' own.
    std::vector<std::string> expected, logged;
    for (const auto& change : kChanges)
        for (const char* op : change.rowOps) expected.push_back(op);
    bool walkedAll = true;
    for (size_t i = manifest.rowOps.size(); i < after.rowOps.size(); ++i) {
        const auto& op = after.rowOps[i];
        if (op.table == "Customers") logged.push_back(op.compensation ? "undo" : op.op);
        for (const auto& lsn : op.lsns) {
            bool found = false;
            for (const NewRecord& c : changes) found = found || SameLsn(lsn, c.record.lsn);
            walkedAll = walkedAll && found;
        }
    }
    const bool held = logged == expected && walkedAll;
    std::printf("   check: the %zu row operations of Customers since the image are the statements' "
                "(insert, insert, update, delete, update and its undo): %s\n",
                logged.size(), held ? "yes, each record of them in the walk" : "NO");
    if (!held) throw CvAppException("The online log does not hold the changes made through the server.");
    std::printf("   check: the reader decodes the %d inserted and deleted rows (Sbx_DecodeData, column getters): %d of "
                "them with the values the server logged\n",
                wholeRows, decodedAlike);
    if (wholeRows == 0 || decodedAlike != wholeRows)
        throw CvAppException("The reader's decoding of the changed rows differs from what the server logged.");
    return after;
}

// What the audit of step 3c must find of each change step 3b sent, oldest
// first: the key and the changed columns' values, in the form RowOpValues
// gives them.
struct AuditedExpectation {
    const char* op;
    const char* key;
    const char* values;  // empty for a change that was rolled back
    bool applied;
};
const AuditedExpectation kAudited[] = {
    {"insert", "Id=1", "Id '1', Name 'Avery Lane', City 'Leeds'", true},
    {"insert", "Id=2", "Id '2', Name 'Brook Hale', City 'York'", true},
    {"update", "Id=1", "City 'Leeds' -> 'Bristol'", true},
    {"delete", "Id=2", "Id '2', Name 'Brook Hale', City 'York'", true},
    {"update", "Id=1", "", false},
};

// One change to Customers as the audit path gives it.
struct AuditedChange {
    LSN lsn;
    std::string op, xactName, key, values, who, when;
    XactId xact;
    bool undo = false;    // written while its transaction rolled back
    bool applied = true;  // its transaction was not rolled back
    int status = 1;       // of Sbx_Audit_GetNextLogRecord: 0 when applied to the before-image table
    std::string logged;   // the values the server logged for it, from the manifest
};

// The key (Sbx_GetNextKeyData: "Id=1") or the row's values
// (Sbx_GetNextColumnData: "Id '1', Name ..." as RowOpValues writes them).
std::string AuditValues(CSorbex* h, bool key) {
    auto next = key ? Sbx_GetNextKeyData : Sbx_GetNextColumnData;
    std::string text;
    for (int32_t eof = 0;;) {
        const char16_t* name = nullptr;
        const char* value = nullptr;
        if (!next(&name, &value, &eof, h) || eof || name == nullptr) break;
        const std::string v = value ? value : "";
        text += (text.empty() ? "" : ", ") + WideStringToTString(name) + (key ? "=" + v : " '" + v + "'");
    }
    return text;
}

std::string AuditModifiedValues(CSorbex* h) {
    std::string text;
    for (int32_t eof = 0;;) {
        const char16_t* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        uint32_t length = 0;
        if (!Sbx_GetNextModifyData(&name, &length, &before, &after, &eof, h) || eof || name == nullptr) break;
        const std::string b = before ? before : "", a = after ? after : "";
        if (b == a) continue;
        text += (text.empty() ? "" : ", ") + WideStringToTString(name) + " '" + b + "' -> '" + a + "'";
    }
    return text;
}

// Step 3c: the audit path over the same online log, read backward from its
// end with the before-image table, as the collection task reads it: each
// change to Customers with its key, who made it and when, and its changed
// columns before and after, checked against the statements of step 3b and
// the manifest of the kept script.
void AuditTheOnlineLog(const SqlStandin::Image::ImageManifest& manifest, const SqlStandin::Image::ImageManifest& after,
                       const std::string& changesFrom, const std::string& changesTo) {
    Step("3c. The audit path on the online log of Shop: each change with its key, who, when, before and after");
    uint32_t customers = 0;
    for (const auto& t : after.tables)
        if (t.name == "Customers") customers = t.objectId;
    CSorbex handle;
    if (!handle.Connect(kServer, kAuditLogin, kPassword))
        throw CvAppException(("The log reader could not connect: " + SbxGetLastErrorMsg()).c_str());
    CSorbex* h = &handle;
    int32_t internal = 0, flag = 0, complete = 0;
    if (!Sbx_Audit_Attach(kImagedDatabase, 1, 0, nullptr, 0, &internal, &flag, &complete, h))
        throw CvAppException(("The online log could not be attached for auditing: " + std::string(Sbx_GetErrorTxt(h))).c_str());
    const DetachOnExit detach{handle};
    std::printf("   attached for auditing (Sbx_Audit_Attach); read backward from the end of the log\n");

    // Newest first, as the audit path reads.
    std::vector<AuditedChange> changes;
    std::vector<XactId> aborted;
    auto isAborted = [&](const XactId& x) {
        for (const auto& a : aborted)
            if (a.low == x.low && a.high == x.high) return true;
        return false;
    };
    for (int guard = 0;; ++guard) {
        if (guard > 100000) throw CvAppException("The audit read does not reach the start of the log.");
        LOGREC_HDR r{};
        int32_t eof = 0, status = -1;
        if (!Sbx_Audit_GetNextLogRecord(&r, 1, &eof, &status, nullptr, h))
            throw CvAppException(("The audit read failed: " + std::string(Sbx_GetErrorTxt(h))).c_str());
        if (eof) break;
        if (r.opcode == LOP_ABORT_XACT) aborted.push_back(r.xactId);
        if (!r.isUserRow || ByteIo::GetU32(r.rowLocator + kRowLocatorObjectIdOffset) != customers) continue;
        const SqlStandin::Image::ManifestRowOp* op = nullptr;
        for (size_t i = manifest.rowOps.size(); i < after.rowOps.size(); ++i)
            for (const auto& lsn : after.rowOps[i].lsns)
                if (SameLsn(lsn, r.lsn)) op = &after.rowOps[i];
        if (op == nullptr) continue;  // a change of the image, before step 3b
        AuditedChange c;
        c.lsn = r.lsn;
        c.xact = r.xactId;
        c.status = status;
        c.undo = (r.flagBits & 1) != 0;
        c.applied = !isAborted(r.xactId);
        c.op = r.opcode == LOP_INSERT_ROWS ? "insert" : r.opcode == LOP_DELETE_ROWS ? "delete" : "update";
        c.xactName = WideStringToTString(r.xactName);
        const char16_t* user = Sbx_GetUidName(r.uid, h);
        c.who = (user ? WideStringToTString(user) : "uid " + std::to_string(r.uid)) + ", spid " + std::to_string(r.spid);
        c.when = TimeText(r.time);
        c.logged = RowOpValues(after, *op);
        if (c.applied) {
            if (r.opcode == LOP_INSERT_ROWS && (ByteIo::GetU16(r.body + 26) & 1)) {
                // An update logged as a delete and an insert: decoded as one change.
                LOGREC_HDR partner{};
                int32_t notFound = 0;
                if (!Sbx_Audit_GetInsDelPartner(&r, &partner, &notFound, h) || notFound)
                    throw CvAppException(("The delete of an update pair was not found: " + std::string(Sbx_GetErrorTxt(h))).c_str());
                if (!Sbx_Audit_DecodeKey(&r, status, h))
                    throw CvAppException(("Sbx_Audit_DecodeKey failed: " + std::string(Sbx_GetErrorTxt(h))).c_str());
                c.key = AuditValues(h, true);
                if (!Sbx_Audit_DecodeData2(&partner, &r, h))
                    throw CvAppException(("Sbx_Audit_DecodeData2 failed: " + std::string(Sbx_GetErrorTxt(h))).c_str());
                c.values = AuditModifiedValues(h);
                c.op = "update";
            } else {
                if (!Sbx_Audit_DecodeKey(&r, status, h))
                    throw CvAppException(("Sbx_Audit_DecodeKey failed at " + LsnText(r.lsn) + ": " +
                                          std::string(Sbx_GetErrorTxt(h))).c_str());
                c.key = AuditValues(h, true);
                if (!Sbx_Audit_DecodeData(&r, status, h))
                    throw CvAppException(("Sbx_Audit_DecodeData failed at " + LsnText(r.lsn) + ": " +
                                          std::string(Sbx_GetErrorTxt(h))).c_str());
                c.values = c.op == "update" ? AuditModifiedValues(h) : AuditValues(h, false);
            }
        } else if (r.opcode != LOP_INSERT_ROWS && r.opcode != LOP_DELETE_ROWS && !c.undo &&
                   Sbx_Audit_DecodeKey(&r, 1, h)) {
            // The key of a rolled-back update comes from its own record.
            c.key = AuditValues(h, true);
        }
        changes.push_back(c);
    }
    std::reverse(changes.begin(), changes.end());

    std::printf("   %-22s  %-6s  %-8s  %-14s  %-16s  %-23s  %s\n", "LSN", "op", "key", "transaction", "who", "when",
                "changed columns (before -> after)");
    for (const AuditedChange& c : changes) {
        const std::string values = !c.applied ? std::string(c.undo ? "its undo, " : "") + "rolled back, not applied"
                                              : c.values;
        std::printf("   %-22s  %-6s  %-8s  %-14s  %-16s  %-23s  %s\n", LsnToString(c.lsn),
                    c.op.c_str(), c.key.c_str(), c.xactName.c_str(), c.who.c_str(), c.when.c_str(), values.c_str());
    }

    // The checks: the changes the statements made, in order, with their
    // keys and values; the rolled-back update (and its undo) not applied.
    std::vector<const AuditedChange*> kept;
    const AuditedChange* undo = nullptr;
    for (const AuditedChange& c : changes) {
        if (c.undo) undo = &c;
        else kept.push_back(&c);
    }
    const size_t expectedCount = sizeof kAudited / sizeof kAudited[0];
    std::string failure;
    if (kept.size() != expectedCount)
        failure = std::to_string(kept.size()) + " changes audited, " + std::to_string(expectedCount) + " made";
    for (size_t i = 0; failure.empty() && i < expectedCount; ++i) {
        const AuditedExpectation& e = kAudited[i];
        const AuditedChange& c = *kept[i];
        const std::string at = " at " + LsnText(c.lsn);
        if (c.op != e.op) failure = "the operation is " + c.op + ", not " + e.op + at;
        else if (c.applied != e.applied) failure = std::string(e.applied ? "a change shows as rolled back" : "the rolled-back change shows as applied") + at;
        else if (c.key != e.key) failure = "the key is '" + c.key + "', not '" + e.key + "'" + at;
        else if (e.applied && c.values != e.values) failure = "the values are \"" + c.values + "\", not the statement's \"" + e.values + "\"" + at;
        else if (e.applied && c.values != c.logged) failure = "the values are \"" + c.values + "\", the server logged \"" + c.logged + "\"" + at;
        else if (e.applied && c.status != 0) failure = "the change was not applied to the before-image table" + at;
        else if (!e.applied && c.status != 1) failure = "the rolled-back change was applied to the before-image table" + at;
        else if (c.who != kept[0]->who) failure = "the change was made by " + c.who + ", the others by " + kept[0]->who + at;
        else if (c.when < changesFrom || c.when > changesTo)
            failure = "the change's time " + c.when + " is outside the time step 3b ran (" + changesFrom + " to " + changesTo + ")" + at;
    }
    if (failure.empty() && (undo == nullptr || undo->applied || undo->status != 1 || undo->xact.low != kept.back()->xact.low ||
                            undo->xact.high != kept.back()->xact.high))
        failure = "the undo of the rolled-back update is not found with its transaction, not applied";
    if (failure.empty() && kept.back()->xactName != "Relocate")
        failure = "the rolled-back change's transaction is \"" + kept.back()->xactName + "\", not \"Relocate\"";
    std::printf("   check: the %zu changes of Customers the statements made, with their keys and the values sent "
                "and logged; the update of Relocate and its undo rolled back, not applied: %s\n",
                expectedCount, failure.empty() ? "yes" : ("NO, " + failure).c_str());
    if (!failure.empty()) throw CvAppException(("The audit of the online log differs from the changes made: " + failure).c_str());
}

// Steps 1 to 3c. The stand-in instance stays up for the repository of step 7.
void ShowTheLog(const std::string& work, const std::string& machineRoot, SqlStandin::Testing::StandinProcess& server) {
    Step("1. An audited database: the image builder writes its files from a script of transactions");
    const std::string imageDir = work + "/image";
    {
        std::printf("   script:\n");
        std::istringstream lines(kImageScript);
        for (std::string line; std::getline(lines, line);) std::printf("     %s\n", line.c_str());
    }
    SqlStandin::Image::BuildOptions options;
    options.outputDir = imageDir;
    SqlStandin::Image::ImageManifest manifest;
    std::string err;
    if (!SqlStandin::Image::BuildLiveImage(kImageScript, options, manifest, err))
        throw CvAppException(("The image builder failed: " + err).c_str());
    std::printf("   files written into %s:\n", imageDir.c_str());
    auto showFile = [](const std::string& path, const char* what) {
        std::printf("     %-16s %8lld bytes  %s\n", FileName(path).c_str(), FileSize(path), what);
    };
    showFile(manifest.dataPath, "data file");
    showFile(manifest.logPath, "log file");
    for (const auto& backup : manifest.backups) showFile(backup.path, "log backup");
    showFile(manifest.descriptionPath, "database description (system tables of the stand-in)");
    showFile(manifest.manifestPath, "manifest (every record written)");
    showFile(SqlStandin::Image::LiveScriptPath(imageDir, kImagedDatabase),
             "the script, kept: the server appends the changes it logs");

    Step("2. The SQL Server stand-in serves the database; sysfiles read over ODBC (\"SQL Server\" driver)");
    const std::string initPath = work + "/instance.init";
    // The login's password reaches the server through its environment, never
    // through a file or a command line.
    std::string init = "servername " + std::string(kServer) + "\nversion 8\nport 0\ndescription image/" +
                       FileName(manifest.descriptionPath) + "\ndatabase " + kRepository + "\nlogin " + kLogin +
                       " env:VANTREL_DEMO_PASSWORD " + kImagedDatabase + "\nlogin " + kAuditLogin +
                       " env:VANTREL_DEMO_PASSWORD master\n";
    // The trusted login under which the server components process (CvS2)
    // connects: a machine administrator, as the service account is, so its
    // alerts trace may be created.
    if (const passwd* user = getpwuid(getuid())) init += "login-os " + std::string(user->pw_name) + " sysadmin\n";
    if (!SqlStandin::Testing::WriteFile(initPath, init)) throw CvAppException("The instance script could not be written.");
    setenv("VANTREL_DEMO_PASSWORD", kPassword, 1);
    const bool started = server.Start(work + "/instance", machineRoot, initPath, 30000, work + "/instance.log");
    unsetenv("VANTREL_DEMO_PASSWORD");
    if (!started) throw CvAppException(("The SQL Server stand-in did not start: " + server.Error()).c_str());
    std::printf("   instance %s ready on 127.0.0.1:%d (pid %d, %.2f s to start), databases %s and %s\n", kServer,
                server.Port(), static_cast<int>(server.Pid()), server.StartSeconds(), kImagedDatabase, kRepository);

    DBMSINFO sqlServer{DBMS_SQLSERVER};
    std::vector<SysFile> files;
    std::map<int, std::string> users;
    {
        ODBC::Connection connection(kServer, kImagedDatabase, kLogin, kPassword, kApplication, sqlServer);
        std::printf("   connected to %s as %s, database %s\n", kServer, kLogin, kImagedDatabase);
        {
            ODBC::Statement query(connection);
            query.ExecDirect("select @@version");
            ODBC::ResultSet result(query);
            if (result.Fetch()) {
                std::string version = ColumnText(result, 1);
                version = version.substr(0, version.find('\n'));
                while (!version.empty() && (version.back() == ' ' || version.back() == '\t')) version.pop_back();
                std::printf("   @@version: %s\n", version.c_str());
            }
        }
        {
            ODBC::Statement query(connection);
            query.ExecDirect("select fileid, rtrim(name), rtrim(filename), size, status from sysfiles order by fileid");
            ODBC::ResultSet result(query);
            while (result.Fetch()) {
                SysFile f;
                f.fileId = ColumnInt(result, 1);
                f.name = ColumnText(result, 2);
                f.fileName = ColumnText(result, 3);
                f.size = ColumnInt(result, 4);
                f.status = ColumnInt(result, 5);
                files.push_back(f);
            }
        }
        {
            ODBC::Statement query(connection);
            query.ExecDirect("select uid, name from sysusers");
            ODBC::ResultSet result(query);
            while (result.Fetch()) users[ColumnInt(result, 1)] = ColumnText(result, 2);
        }
    }
    std::printf("   sysfiles of %s:\n     fileid  name         pages  kind  filename\n", kImagedDatabase);
    const SysFile* dataFile = nullptr;
    for (const SysFile& f : files) {
        // sysfiles.status 0x40: a log file.
        const bool log = (f.status & 0x40) != 0;
        if (!log && f.fileId == 1) dataFile = &f;
        std::printf("     %-6d  %-11s  %5d  %-4s  %s\n", f.fileId, f.name.c_str(), f.size, log ? "log" : "data",
                    f.fileName.c_str());
    }
    if (dataFile == nullptr) throw CvAppException("sysfiles names no primary data file.");

    Step("3. The log reader attaches the two log backups and walks the log forward");
    // The boot page of the data file gives the reader the last backup and
    // checkpoint LSNs; the backups are those the image builder wrote.
    CLocalFileProxy dataProxy(TStringToWideString(dataFile->fileName.c_str()));
    auto root = std::make_unique<CVlog>(&dataProxy);
    CVlog& vlog = *root;
    if (!vlog.ReadBootPage()) throw CvAppException(("The boot page could not be read: " + SbxGetLastErrorMsg()).c_str());
    auto lsnOrNone = [](const LSN& lsn) { return IsNullLsn(lsn) ? std::string("(none)") : LsnText(lsn); };
    std::printf("   boot page of %s: last log backup %s, last database backup %s, last checkpoint %s\n",
                FileName(dataFile->fileName).c_str(), lsnOrNone(vlog.GetLastBackupLsn()).c_str(),
                lsnOrNone(vlog.GetLastDBBackupLsn()).c_str(), lsnOrNone(vlog.GetLastCkptLsn()).c_str());
    std::vector<std::u16string> backupNames;
    for (const auto& backup : manifest.backups) backupNames.push_back(TStringToWideString(backup.path.c_str()));
    std::vector<const char16_t*> names;
    for (const auto& name : backupNames) names.push_back(name.c_str());
    if (!vlog.AttachBackups(kImagedDatabase, static_cast<uint32_t>(names.size()), names.data()))
        throw CvAppException(("The log backups could not be attached: " + SbxGetLastErrorMsg()).c_str());
    for (uint32_t i = 0; i < vlog.GetFileCount(); ++i) {
        const VLOG_FILE* file = vlog.GetLogFile(i);
        std::printf("   file %u: %s, first LSN %s\n", i + 1, FileName(WideStringToTString(file->name)).c_str(),
                    LsnText(file->firstLsn).c_str());
    }
    for (uint32_t i = 0; i < vlog.GetVlfCount(); ++i) {
        const VLF_ENTRY* vlf = vlog.GetVLF(i);
        std::printf("   VLF %u from file %d: %5u bytes, first LSN %s, at offset %llu of the virtual log\n",
                    vlf->vlfLsn.vlfNum, vlf->file + 1, vlf->size, LsnText(vlf->firstLsn).c_str(),
                    static_cast<unsigned long long>(vlf->logicalOffset));
    }
    LOG_FIGURES figures{};
    vlog.GetLogFigures(&figures);
    std::printf("   %s; %llu bytes of log from %s to %s\n",
                vlog.IsContiguous() ? "contiguous, no gap between the backups" : "NOT contiguous",
                static_cast<unsigned long long>(figures.totalBytes), TimeText(vlog.GetFirstTime()).c_str(),
                TimeText(vlog.GetEndTime()).c_str());
    for (const std::string& gap : vlog.GetGaps()) std::printf("   gap: %s\n", gap.c_str());

    // The reader's browsing handle walks the log: each record comes as the
    // reader's public record, with its transaction's user, process, time
    // and name from the transaction table.
    CSorbex browser;
    if (!browser.AttachBrowsing(std::move(root)))
        throw CvAppException(("The log could not be browsed: " + SbxGetLastErrorMsg()).c_str());
    struct Detach {
        CSorbex& handle;
        ~Detach() { handle.DetachBrowsing(); }
    } detach{browser};
    auto walk = [&](bool forward, bool print, std::vector<WalkedRecord>& out) {
        browser.SetBrowseDirection(forward ? 0 : 1);
        CVlog* current = browser.GetCurrentVlog();
        if (!(forward ? current->Rewind() : current->PositionAtEnd()))
            throw CvAppException(("The log could not be positioned: " + SbxGetLastErrorMsg()).c_str());
        for (;;) {
            LOGREC_HDR record;
            int eof = 0;
            if (!browser.GetNextLogRecord(&record, 1, &eof))
                throw CvAppException(("The log could not be read: " + SbxGetLastErrorMsg()).c_str());
            if (eof) break;
            const XactId xact = record.xactId;
            out.push_back({record.lsn, record.opcode, xact});
            if (!print) continue;
            char operation[kOpNameBytes];
            CSorbex::GetOpcodeName(record.opcode, operation);
            const bool inXact = xact.low != 0 || xact.high != 0;
            std::string details;
            if (record.opcode == LOP_BEGIN_XACT) {
                auto user = users.find(record.uid);
                details = "\"" + WideStringToTString(record.xactName) + "\" user " + std::to_string(record.uid) +
                          (user != users.end() ? " (" + user->second + ")" : "") + ", spid " +
                          std::to_string(record.spid) + ", " + TimeText(record.time);
            } else if (record.endTime.wYear != 0) {
                details = TimeText(record.endTime);
            } else if (record.isUserRow) {
                details = "object " + std::to_string(ByteIo::GetU32(record.rowLocator + kRowLocatorObjectIdOffset)) +
                          " of \"" + WideStringToTString(record.xactName) + "\", user " + std::to_string(record.uid);
            }
            std::printf("     %-22s  %-13s  %-13s  %s\n", LsnToString(record.lsn), operation,
                        inXact ? XactIdToString(xact) : "-", details.c_str());
        }
    };
    std::printf("\n     %-22s  %-13s  %-13s  %s\n", "LSN", "operation", "transaction", "details");
    std::vector<WalkedRecord> walked;
    walk(true, true, walked);
    std::set<std::pair<uint16_t, uint32_t>> transactions;
    std::set<std::pair<uint32_t, uint32_t>> blocks;
    int committed = 0, aborted = 0, checkpoints = 0;
    for (const WalkedRecord& w : walked) {
        const uint32_t vlfNum = w.lsn.vlfNum, blockNum = w.lsn.blockNum;
        blocks.insert({vlfNum, blockNum});
        const uint16_t high = w.xact.high;
        const uint32_t low = w.xact.low;
        if (low != 0 || high != 0) transactions.insert({high, low});
        if (w.op == LOP_COMMIT_XACT) ++committed;
        if (w.op == LOP_ABORT_XACT) ++aborted;
        if (w.op == LOP_BEGIN_CKPT) ++checkpoints;
    }
    const int open = static_cast<int>(transactions.size()) - committed - aborted;
    std::printf("\n   %zu records in %zu log blocks; %zu transactions: %d committed, %d rolled back, %d open at the "
                "end of the log; %d checkpoint%s\n",
                walked.size(), blocks.size(), transactions.size(), committed, aborted, open, checkpoints,
                checkpoints == 1 ? "" : "s");

    // The builder's manifest is what was written: the walk must match it.
    bool same = walked.size() == manifest.records.size();
    for (size_t i = 0; same && i < walked.size(); ++i) {
        const auto& m = manifest.records[i];
        const WalkedRecord& w = walked[i];
        same = m.lsn.seq == w.lsn.vlfNum && m.lsn.block == w.lsn.blockNum && m.lsn.slot == w.lsn.slotNum &&
               m.op == w.op && m.xact.low == w.xact.low && m.xact.high == w.xact.high;
    }
    std::printf("   check: the image builder's manifest lists %zu records; the walk %s\n", manifest.records.size(),
                same ? "matches it record for record (LSN, operation, transaction)" : "DIFFERS from it");
    if (!same) throw CvAppException("The reader's walk differs from the image builder's manifest.");
    std::vector<WalkedRecord> backward;
    walk(false, false, backward);
    bool reverse = backward.size() == walked.size();
    for (size_t i = 0; reverse && i < backward.size(); ++i)
        reverse = CompareLsn(walked[walked.size() - 1 - i].lsn, backward[i].lsn) == 0;
    std::printf("   check: the backward walk from the end returns %zu records, %s\n", backward.size(),
                reverse ? "the forward walk in reverse" : "NOT the forward walk in reverse");
    if (!reverse) throw CvAppException("The backward walk differs from the forward walk.");

    // A filtered walk: the user-data rows of one table and their commits.
    browser.FilterUserData(1);
    browser.GetFilter()->AddTableId(1977058079);
    std::vector<WalkedRecord> filtered;
    browser.SetBrowseDirection(0);
    if (!browser.GetCurrentVlog()->Rewind())
        throw CvAppException(("The log could not be positioned: " + SbxGetLastErrorMsg()).c_str());
    std::printf("   user-data rows of object 1977058079 and the commits of their transactions:\n");
    for (;;) {
        LOGREC_HDR record;
        int eof = 0;
        if (!browser.GetNextLogRecord(&record, 0, &eof))
            throw CvAppException(("The log could not be read: " + SbxGetLastErrorMsg()).c_str());
        if (eof) break;
        char operation[kOpNameBytes];
        CSorbex::GetOpcodeName(record.opcode, operation);
        const XactId xact = record.xactId;
        std::printf("     %-22s  %-13s  %-13s  \"%s\", spid %u\n", LsnToString(record.lsn), operation,
                    XactIdToString(xact), WideStringToTString(record.xactName).c_str(), record.spid);
    }

    // The server logs its local time; the audit's times fall in this span.
    const std::string changesFrom = LocalTimeText();
    const SqlStandin::Image::ImageManifest after = ShowTheOnlineLog(manifest, imageDir, work);
    AuditTheOnlineLog(manifest, after, changesFrom, LocalTimeText());
}

// Step 6: the road on real processes.
const char kRoadImage[] = R"(database Shop dbid=7 version=8
datafile pages=64
vlf size=64KB count=4
time 2026-12-16T09:00:00
table Customers clustered=Id
column Customers Id int notnull
column Customers Name varchar(40) null
column Customers City varchar(40) null
)";

struct RoadStatement {
    const char* login;
    const char* sql;
};
const RoadStatement kRoadStatements[] = {
    {"clerk", "begin tran NewCustomers insert Customers values (1, 'Avery Lane', 'Leeds') "
              "insert Customers values (2, 'Brook Hale', 'York') commit"},
    {"clerk", "update Customers set City = 'Bristol' where Id = 1"},
    {"teller", "insert Customers values (3, 'Cole Marsh', 'Hull')"},
    {"teller", "update Customers set Name = 'Cole Marsh-Reed', City = 'Selby' where Id = 3"},
    {"teller", "delete Customers where Id = 2"},
    {"clerk", "begin tran Relocate update Customers set City = 'Nowhere' where Id = 1 rollback"},
    {"batchsvc", "insert Customers values (4, 'Dale Finch', 'Ripon')"},
    // Reads of the audited table: the untrusted login's reaches the
    // repository, the trusted login's does not.
    {"teller", "select Name, City from Customers where Id = 3"},
    {"batchsvc", "select count(*) from Customers"},
};

// What the repository must hold of them: the committed changes of the
// untrusted logins, each once.
Road::RepositoryChange Expected(const char* login, const char* op, const char* key,
                                std::map<std::string, std::pair<std::string, std::string>> columns) {
    Road::RepositoryChange c;
    c.table = "Customers";
    c.key = key;
    c.operation = op;
    c.login = login;
    c.columns = std::move(columns);
    return c;
}

void RunTheRoad(const std::string& work) {
    Step("6. The whole road on real processes: cvaudit -ns, cvrepagt -ns, a collect now, the repository's rows");
    const auto started = std::chrono::steady_clock::now();
    Road::RigOptions o;
    o.work = work + "/road";
    std::filesystem::create_directories(o.work);
    o.binDir = ExecutableDirectory();
    o.cvserver = VANTREL_ROAD_CVSERVER;
    o.auditScript = VANTREL_ROAD_AUDITSERVERADD_SQL;
    o.repServerScript = VANTREL_ROAD_REPSERVERADD_SQL;
    o.repositoryScript = VANTREL_ROAD_REPOSITORY_SQL;
    o.imageScript = kRoadImage;
    o.database = "Shop";
    o.auditedTables = {{"Customers", "Id"}};
    o.trustedLogins = {"batchsvc"};
    o.logins = {{"clerk", "Shop"}, {"teller", "Shop"}, {"batchsvc", "Shop"}};
    // The collection agent's monitor queues finished push files every
    // second rather than every 30 (VANTREL_AGENT_TIMINGS); nothing else is
    // changed.
    o.monitorCycleMs = 1000;
    o.shortWaits = false;
    Road::Rig rig(o);
    if (!rig.Start()) throw CvAppException(("The road did not come up: " + rig.Error()).c_str());
    std::printf("   on a machine of its own (%s/machine): the audited instance %s with Shop imaged and CvServer\n"
                "   loaded (pid %d), the repository instance %s with corvane and reprepo (pid %d), cvrepagt -ns\n"
                "   (pid %d) behind a loopback relay on port %u, cvaudit -ns (pid %d)\n",
                o.work.c_str(), Road::Rig::kAudited, static_cast<int>(rig.AuditedInstance().Pid()),
                Road::Rig::kRepositoryServer, static_cast<int>(rig.RepositoryInstance().Pid()),
                static_cast<int>(rig.RepositoryAgent().Pid()), static_cast<unsigned>(rig.TransferRelay().Port()),
                static_cast<int>(rig.CollectionAgent().Pid()));
    std::printf("   Shop audited (basetable), Customers keyed by Id; batchsvc is a trusted login\n");
    if (std::string e = rig.AuditReads("Customers", "INSERT;UPDATE;DELETE;SELECT"); !e.empty())
        throw CvAppException(("SELECT auditing did not start: " + e).c_str());
    std::printf("   Customers' operation filter holds SELECT: CvS2 inside the audited instance runs its SELECT trace,\n"
                "   packaged by cvpkgtrace at each collection run\n");

    const std::string from = LocalTimeText();
    std::map<std::string, std::unique_ptr<DB>> sessions;
    for (const RoadStatement& s : kRoadStatements) {
        auto& db = sessions[s.login];
        if (!db) db = rig.Connect(s.login, "Order Entry");
        if (!db->isObjectReady()) throw CvAppException(("Cannot log in as " + std::string(s.login)).c_str());
        if (std::string e = Road::Exec(*db, s.sql); !e.empty()) throw CvAppException(e.c_str());
        std::printf("   %-8s %s\n", s.login, s.sql);
    }
    {
        auto admin = rig.Connect("sa");
        if (std::string e = Road::Exec(*admin, "checkpoint"); !e.empty()) throw CvAppException(e.c_str());
        std::printf("   %-8s checkpoint\n", "sa");
    }
    const std::string to = LocalTimeText();

    std::string refused;
    for (int i = 0; i < 240 && !(refused = rig.CollectNow()).empty(); ++i) usleep(250000);
    if (!refused.empty()) throw CvAppException(("collect now: " + refused).c_str());
    std::printf("   collect now (command 6, \"%s\") over the command link: acknowledged\n", Road::Rig::kAudited);
    std::string why;
    bool settled = false;
    for (int i = 0; i < 1200 && !(settled = rig.Settled(why, 0)); ++i) usleep(100000);
    if (!settled) throw CvAppException(("The push file did not reach the repository: " + why).c_str());
    for (const Road::HistoryRow& r : rig.CollectionHistory())
        std::printf("   collection history: %s, status %d (transferred)\n", FileName(r.file).c_str(), r.status);
    for (const Road::HistoryRow& r : rig.ImportHistory())
        std::printf("   import history:     %s, status %d (%s)\n", FileName(r.file).c_str(), r.status,
                    ImportHistoryStatusText(static_cast<DWORD>(r.status)));

    std::string error;
    std::vector<Road::RepositoryChange> held = rig.RepositoryChanges(error);
    if (!error.empty()) throw CvAppException(error.c_str());
    // Oldest first, as the changes were made.
    std::stable_sort(held.begin(), held.end(), [](const Road::RepositoryChange& a, const Road::RepositoryChange& b) {
        return a.time != b.time ? a.time < b.time : a.activity > b.activity;
    });
    std::printf("   the repository's rows (reprepo: corvtransactions with corvtranstables, corvtables, corvkeys,\n"
                "   corvsessions, corvlogins and corvdetails), as an administrator reads them:\n");
    std::printf("     %-15s %-6s %-7s %-8s %-23s  %s\n", "table", "key", "op", "login", "time",
                "columns (before -> after)");
    std::vector<Road::RepositoryChange> applied;
    int rolledBack = 0;
    for (const Road::RepositoryChange& c : held) {
        if (c.operation != "insert" && c.operation != "update" && c.operation != "delete") continue;
        std::string columns;
        for (const auto& [name, values] : c.columns) {
            auto shown = [](const std::string& v) { return v == "NULL" || v.empty() ? std::string("-") : "'" + v + "'"; };
            if (values.first == values.second) continue;
            columns += (columns.empty() ? "" : ", ") + name + " " + shown(values.first) + " -> " + shown(values.second);
        }
        if (!c.aborted.empty()) {
            ++rolledBack;
            columns = "rolled back: the log record only, no key or values";
        } else {
            applied.push_back(c);
        }
        std::printf("     %-15s %-6s %-7s %-8s %-23s  %s\n", c.table == "NULL" ? "-" : c.table.c_str(),
                    c.key == "NULL" ? "-" : c.key.c_str(), c.operation.c_str(), c.login.c_str(), c.time.c_str(),
                    columns.c_str());
    }

    const std::vector<Road::RepositoryChange> expected = {
        Expected("clerk", "insert", "1", {{"Id", {"", "1"}}, {"Name", {"", "Avery Lane"}}, {"City", {"", "Leeds"}}}),
        Expected("clerk", "insert", "2", {{"Id", {"", "2"}}, {"Name", {"", "Brook Hale"}}, {"City", {"", "York"}}}),
        Expected("clerk", "update", "1", {{"City", {"Leeds", "Bristol"}}}),
        Expected("teller", "insert", "3", {{"Id", {"", "3"}}, {"Name", {"", "Cole Marsh"}}, {"City", {"", "Hull"}}}),
        Expected("teller", "update", "3", {{"Name", {"Cole Marsh", "Cole Marsh-Reed"}}, {"City", {"Hull", "Selby"}}}),
        Expected("teller", "delete", "2", {{"Id", {"2", ""}}, {"Name", {"Brook Hale", ""}}, {"City", {"York", ""}}}),
    };
    std::multiset<std::string> want, got;
    for (const auto& c : expected) want.insert(c.login + " " + Road::Signature(c));
    for (const auto& c : applied) got.insert(c.login + " " + Road::Signature(c));
    std::string failure;
    for (const std::string& w : want)
        if (got.count(w) != want.count(w)) failure += "\n     expected once, held " + std::to_string(got.count(w)) + " times: " + w;
    for (const std::string& g : got)
        if (!want.count(g)) failure += "\n     held but not made: " + g;
    for (const auto& c : applied)
        if (c.time < from || c.time > to) failure += "\n     time " + c.time + " outside the changes' span " + from + " - " + to;
    if (rolledBack == 0) failure += "\n     the rolled-back update left no rolled-back row";
    std::printf("   check: the repository holds the %zu committed changes of clerk and teller, each once, with its\n"
                "   key, login, time and columns before and after; the update of Relocate only as rolled back; the\n"
                "   trusted login's insert not at all: %s\n",
                expected.size(), failure.empty() ? "yes" : ("NO" + failure).c_str());
    const std::vector<Road::RepositoryRead> reads = rig.RepositoryReads(error);
    if (!error.empty()) throw CvAppException(error.c_str());
    std::printf("   the reads the repository holds (corvtransactions of operation 50 with corvtracedetails and\n"
                "   corvtranstables):\n");
    for (const Road::RepositoryRead& r : reads) {
        std::string tables;
        for (const std::string& t : r.tables) tables += (tables.empty() ? "" : ", ") + t;
        std::printf("     %-8s %-23s %-40s tables: %s\n", r.login.c_str(), r.time.c_str(), r.text.c_str(),
                    tables.c_str());
    }
    const bool readHeld = reads.size() == 1 && reads[0].login == "teller" &&
                          reads[0].text == "select Name, City from Customers where Id = 3" &&
                          reads[0].tables.size() == 1 && reads[0].time >= from && reads[0].time <= to;
    std::printf("   check: teller's read is held once with its login, time, text and table; batchsvc's not at all: %s\n",
                readHeld ? "yes" : "NO");
    rig.StopAll();
    std::printf("   stopped: cvaudit, cvrepagt, the relay and both stand-in instances (%.1f s for this step)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!failure.empty()) throw CvAppException("The repository differs from the changes made.");
    if (!readHeld) throw CvAppException("The repository does not hold the audited read as it was made.");
}

// Removes the working directory when the demonstration ends, whichever way.
struct WorkDirectory {
    std::string path;
    ~WorkDirectory() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    WorkDirectory work;
    work.path = (std::filesystem::temp_directory_path() / "vantrel-demo-XXXXXX").string();
    if (!mkdtemp(work.path.data())) {
        std::perror("mkdtemp");
        work.path.clear();
        return 1;
    }
    std::string machineRoot = work.path + "/machine";
    std::string intermediate = work.path + "/intermediate";
    std::string archive = work.path + "/archive";
    std::filesystem::create_directories(intermediate);
    std::filesystem::create_directories(archive);
    setenv("VANTREL_MACHINE_ROOT", machineRoot.c_str(), 1);
    setenv("VANTREL_MACHINE_NAME", kServer, 1);
    if (!std::getenv("ODBCSYSINI")) setenv("ODBCSYSINI", (ExecutableDirectory() + "/../etc").c_str(), 1);
    std::ofstream(work.path + "/odbc.ini").flush();
    setenv("ODBCINI", (work.path + "/odbc.ini").c_str(), 1);
    setenv("VANTREL_STANDIN_BIN", (ExecutableDirectory() + "/sqlserver-standin").c_str(), 0);

    std::printf("Vantrel demonstration: from an audited database's log to the repository, on one host\n");
    std::printf("(working directory %s)\n", work.path.c_str());

    if (!InitializeLogging("Notelib.dll", "CvDemo", true)) {
        std::fprintf(stderr, "The event log could not be opened.\n");
        return 1;
    }
    logger.SetStdoutThreshold(LogOff);  // the demonstration prints its own lines
    logger.SetStderrThreshold(LogWarning);
    logger.SetDebugOutputThreshold(LogOff);

    // Stopped before the working directory goes (declared after it).
    SqlStandin::Testing::StandinProcess server;
    auto fail = [&](const char* message) {
        CvError("The demonstration failed: %s", message);
        std::fprintf(stderr, "FAILED: %s\n", message);
        if (server.Pid() > 0 || !server.LogPath().empty()) {
            std::string log = server.Log();
            if (!log.empty()) std::fprintf(stderr, "SQL Server stand-in log:\n%s", log.c_str());
        }
        server.Stop();
        logger.Close();
        return 1;
    };
    try {
        ShowTheLog(work.path, machineRoot, server);

        Step("4. Collection agent settings in the registry, credentials enciphered");
        // The installation's keys, made for the log attach of step 3b.
        DesKeys keys = LoadInstallationDesKeys();
        // The log attach reads raw pages: the collection's login is a sysadmin.
        std::string encLogin = DesEncrypt(kAuditLogin, &keys.login);
        std::string encPassword = DesEncrypt(kPassword, &keys.password);
        {
            Win32::RegistryKey target;
            target.Create(HKEY_LOCAL_MACHINE,
                          u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\AUDITSRV",
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
            target.SetValue("Data2", REG_BINARY, encLogin.data(), static_cast<DWORD>(encLogin.size()));
            target.SetValue("Data1", REG_BINARY, encPassword.data(), static_cast<DWORD>(encPassword.size()));
            target.SetString("Repository", kRepository);
            target.SetString("ConfigurationDB", "corvane");
            target.SetString("ServerPlatform", "SQL Server");
        }
        Win32::RegistryKey settings;
        settings.Open(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Vantrel\\1.0\\CollectionAgent\\TargetServers\\AUDITSRV",
                      KEY_READ);
        BYTE stored[64];
        DWORD type = 0, size = sizeof stored;
        settings.QueryValue("Data2", &type, stored, &size);
        std::string readLogin = DesDecrypt(std::string(reinterpret_cast<char*>(stored), size), &keys.login);
        size = sizeof stored;
        settings.QueryValue("Data1", &type, stored, &size);
        std::string readPassword = DesDecrypt(std::string(reinterpret_cast<char*>(stored), size), &keys.password);
        std::printf("   Data2 (login) stored as %s, reads back as '%s'\n", ConvertBytesToHex(encLogin).c_str(),
                    readLogin.c_str());
        std::printf("   Data1 (password) stored as %s, reads back %s\n", ConvertBytesToHex(encPassword).c_str(),
                    readPassword == kPassword ? "intact (not shown)" : "DIFFERENT");
        const std::string repositoryName = settings.QueryString("Repository", false);
        std::printf("   repository for this server: %s\n", repositoryName.c_str());

    } catch (const CvException& e) {
        return fail(e.GetMessage());
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    const int stopped = server.Stop();
    std::printf("\n   SQL Server stand-in stopped (%s)\n",
                WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0 ? "clean exit" : "did not exit cleanly");

    Step("5. The machine's event log");
    std::fflush(stdout);
    std::string command = "'" + ExecutableDirectory() + "/eventlog' --root '" + machineRoot + "'";
    int status = std::system(command.c_str());
    try {
        RunTheRoad(work.path);
    } catch (const CvException& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.GetMessage());
        logger.Close();
        return 1;
    }
    logger.Close();
    return status == 0 ? 0 : 1;
}
