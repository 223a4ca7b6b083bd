// The exports of the salvage (from released pages, from log and database
// backups, from backup data sets), of the dropped-table search and of the
// schema file of remote analysis.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "CSorbex.h"
#include "CodePage.h"
#include "ExportGuard.h"
#include "Sorbex.h"
#include "log/SorbexFrame.h"
#include "rows/dbobject.h"
#include "scripts/extract.h"
#include "records/filter.h"
#include "records/navigation.h"
#include "scripts/rollback.h"
#include "scripts/salvage.h"
#include "log/vlog.h"

namespace {

// The most characters of a data set's list of files.
constexpr size_t kMaxListChars = 256;
constexpr const char* kListTooLong = "The list of backup files is longer than 256 characters";

// The backup files: the tape-format files of a directory, or the names of
// a list separated by ';'. maxChars: the most characters the list may have
// (0: no bound); a longer list fails, where a cut one could drop a file.
int DataSetFiles(const char* list, std::vector<std::string>* files, size_t maxChars) {
    files->clear();
    std::string text = list ? list : "";
    if (maxChars != 0 && AnsiToUtf16(text).size() > maxChars) {
        SbxSetLastErrorMsg(kListTooLong);
        return 0;
    }
    struct stat st;
    if (!text.empty() && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ListBackupFiles(text.c_str(), files);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) files->push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return 1;
}

// The logs of a salvage from backups: a virtual log over the listed
// backups (beside the online log when the handle reads the online log), and
// two copies of it for the redo writer. The copies share the first log's
// backup-file proxies, which it frees when the salvage ends.
struct BackupLogs {
    std::unique_ptr<CVlog> main, second, third;
    BackupLogs() = default;
    BackupLogs(const BackupLogs&) = delete;
    BackupLogs& operator=(const BackupLogs&) = delete;
    ~BackupLogs() {
        second.reset();
        third.reset();
        if (main) main->ReleaseBackupProxies();
    }
    int Attach(CSorbex& h, const std::vector<const char16_t*>& names) {
        CVlog* current = h.GetCurrentVlog();
        main = std::make_unique<CVlog>(h.GetFileProxy(), current->GetRoot());
        main->SetDatabase(current->GetDatabase());
        if (!main->Attach(h.GetDatabaseName().c_str(), current->IsOnline(), 0, static_cast<uint32_t>(names.size()),
                          names.data()))
            return 0;
        for (auto* log : {&second, &third}) {
            *log = std::make_unique<CVlog>(h.GetFileProxy(), main.get());
            if (!(*log)->Clone(*main)) return 0;
        }
        return 1;
    }
};

// The rows of a dropped or truncated table rebuilt from database and log
// backups: the drop is found in a log over the listed backups (not the
// handle's attached range), then the redo writer loads the table from the
// newest full backup and its differentials and replays that log onto them
// up to the drop.
int32_t SalvageFromBackups(CSorbex& h, const SYSTEMTIME* time, const LSN& lsn, const char16_t* tableName,
                           uint32_t objectId, int32_t dropFlag, const char* scriptFile,
                           const std::vector<std::string>& files, int32_t stopOnError, int32_t blobs,
                           int32_t* expectedRows, int32_t* rowsWritten) {
    std::vector<std::u16string> wide;
    for (const std::string& f : files) wide.push_back(AnsiToUtf16(f));
    std::vector<const char16_t*> names;
    for (const std::u16string& w : wide) names.push_back(w.c_str());
    BackupLogs logs;
    if (!logs.Attach(h, names)) return 0;
    CSalvage salvage(h.GetFileProxy(), h.GetConnection(), h.GetDatabaseName().c_str(), h.GetDictionary(),
                     logs.main.get(), h.GetColumnCache());
    LSN end{};
    uint32_t id = 0;
    if (!salvage.PositionAtDrop(time, lsn, tableName, objectId, dropFlag, expectedRows, &end, &id)) return 0;
    const char16_t* header = nullptr;
    if (dropFlag && (header = salvage.GetDropTableUndoSql()) == nullptr) return 0;
    CFilter filter(h.GetDictionary(), nullptr);
    filter.AddTableId(static_cast<int32_t>(id));
    filter.SetUserDataOnly(1);
    filter.SetUserTablesOnly(1);
    CRollback writer(h.GetFileProxy(), h.GetConnection(), h.GetSecondConnection(), h.GetDatabaseName().c_str(),
                     h.GetDictionary(), logs.main.get(), logs.second.get(), logs.third.get());
    if (!writer.Initialize(&filter, h.GetColumnCache(), 1, stopOnError, blobs, 0)) return 0;
    const int ok = writer.RollforwardFromBackups(scriptFile, id, names.data(), static_cast<uint32_t>(names.size()),
                                                 &end, header);
    if (rowsWritten) *rowsWritten = static_cast<int32_t>(writer.GetRowsWritten());
    return ok;
}

}  // namespace

SBX_API int32_t Sbx_SalvageTableData(const SYSTEMTIME* time, uint32_t lsnVlf, uint32_t lsnBlock, uint32_t lsnSlot,
                                     const char16_t* tableName, int32_t objectId, int32_t dropFlag,
                                     const char* scriptFile, const char* backupFiles, int32_t stopOnError,
                                     int32_t blobs, int32_t* expectedRows, int32_t* rowsWritten, CSorbex* hSbx) {
    if (expectedRows) *expectedRows = 0;
    if (rowsWritten) *rowsWritten = 0;
    return ConnectedExport("Sbx_SalvageTableData", hSbx, [&](CSorbex& h) -> int32_t {
        const LSN lsn{lsnVlf, lsnBlock, static_cast<uint16_t>(lsnSlot)};
        uint32_t id = static_cast<uint32_t>(objectId);
        // A truncated table is still in the dictionary: its name gives its id.
        if (id == 0 && !dropFlag && tableName != nullptr && tableName[0] != 0) {
            char type = 0;
            if (h.GetDictionary() == nullptr ||
                !h.GetDictionary()->GetObjectIdByName(h.GetDatabaseName().c_str(), tableName, &id, &type))
                return 0;
        }
        std::vector<std::string> files;
        if (backupFiles != nullptr && backupFiles[0] != 0) {
            if (!DataSetFiles(backupFiles, &files, 0)) return 0;
            if (!files.empty())
                return SalvageFromBackups(h, time, lsn, tableName, id, dropFlag, scriptFile, files, stopOnError, blobs,
                                          expectedRows, rowsWritten);
        }
        CSalvage salvage(h.GetFileProxy(), h.GetConnection(), h.GetDatabaseName().c_str(), h.GetDictionary(),
                         h.GetCurrentVlog(), h.GetColumnCache());
        return salvage.SalvageTable(scriptFile, time, lsn, tableName, id, dropFlag ? 1 : 0, stopOnError, blobs,
                                    expectedRows, rowsWritten);
    });
}

SBX_API int32_t Sbx_GetDroppedId(const SYSTEMTIME* time, const char16_t* tableName, int32_t* objectId, int32_t* value,
                                 CSorbex* hSbx) {
    if (objectId) *objectId = 0;
    if (value) *value = 0;
    return ConnectedExport("Sbx_GetDroppedId", hSbx, [&](CSorbex& h) -> int32_t {
        CVlog* log = h.GetCurrentVlog();
        // The search reads from the time on, even into the log before the
        // last backup that the range otherwise starts at.
        const int startAtBackup = log->GetStartAtBackupLsn();
        log->ResetStart(0);
        int ok = time != nullptr && IsTimeSet(*time) ? log->SetTimePosition(*time) : log->Rewind();
        uint32_t id = 0;
        int found = 0;
        if (ok) {
            CSalvage salvage(h.GetFileProxy(), h.GetConnection(), h.GetDatabaseName().c_str(), h.GetDictionary(), log,
                             h.GetColumnCache());
            ok = salvage.FindDroppedObjectId(tableName, &id, &found);
        }
        if (startAtBackup != 0) log->ResetStart(startAtBackup);
        if (objectId) *objectId = found ? static_cast<int32_t>(id) : 0;
        if (value) *value = found;
        return ok;
    });
}

SBX_API int32_t Sbx_SalvageTableDataFromDataSet(const char16_t* tableName, int32_t objectId, const char* dataSetFiles,
                                                const char* scriptFile, int32_t stopOnError, int32_t blobs,
                                                int32_t* expectedRows, int32_t* rowsWritten, CSorbex* hSbx) {
    if (expectedRows) *expectedRows = 0;
    if (rowsWritten) *rowsWritten = 0;
    return ConnectedExport("Sbx_SalvageTableDataFromDataSet", hSbx, [&](CSorbex& h) -> int32_t {
        std::u16string name(tableName ? tableName : u"");
        // A table given by its id alone is named by the dictionary, without
        // its owner.
        if (name.empty() && objectId != 0 && h.GetDictionary() != nullptr) {
            char type = 0;
            int found = 0;
            const char16_t* full = h.GetDictionary()->GetObjectName(static_cast<uint32_t>(objectId), &type, &found);
            if (found && full != nullptr) {
                name = full;
                const size_t dot = name.find(u'.');
                if (dot != std::u16string::npos && dot + 1 < name.size()) name = name.substr(dot + 1);
            }
        }
        std::vector<std::string> files;
        if (!DataSetFiles(dataSetFiles, &files, kMaxListChars)) return 0;
        std::vector<const char*> names;
        for (const std::string& f : files) names.push_back(f.c_str());
        try {
            CSalvage salvage(h.GetDatabaseName().c_str(), names.data(), static_cast<uint32_t>(names.size()),
                             h.GetDictionary(), h.GetColumnCache(), h.GetConnection());
            return salvage.SalvageFromDataSet(scriptFile, name.c_str(), stopOnError, blobs, rowsWritten);
        } catch (const CvAppException& e) {
            SbxSetLastErrorMsg(e.GetMessage());
            return 0;
        }
    });
}

SBX_API int32_t Sbx_ExtractRemote(const char* fileName, int32_t keepExisting, CSorbex* hSbx) {
    return ConnectedExport("Sbx_ExtractRemote", hSbx,
                           [&](CSorbex& h) -> int32_t { return h.ExtractRemote(fileName, keepExisting); });
}

SBX_API int32_t Sbx_ExtractToSql(const char* server, const char* database, const char* login, const char* password,
                                 const char* baseName, int32_t withDetails, int32_t append, int32_t stopOnError,
                                 int32_t reconstructUpdates, int32_t skipAborted, int32_t* count, CSorbex* hSbx) {
    if (count) *count = 0;
    return RunExport<int32_t>("Sbx_ExtractToSql", 0, StatusBookkeeping::EndOperation, GuardText::ExportName,
                              [&]() -> int32_t {
                                  return CSorbex::FromHandle(hSbx).ExtractToSql(server, database, login, password,
                                                                                baseName, withDetails, append,
                                                                                stopOnError, reconstructUpdates,
                                                                                skipAborted, count);
                              });
}
