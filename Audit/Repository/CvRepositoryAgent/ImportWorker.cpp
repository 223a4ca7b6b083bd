// The import pool's tasks: the import of one push file section by section
// with its verification and the closing of its history row, and the
// truncation of a repository before a time.
//
// The verification counts the corvtransactions rows of exactly the
// activity ids this import handed out. An import beside it into the same
// repository (a restore next to the pool's worker, or another process)
// reserves id blocks of its own, which may lie between two blocks of this
// import; counting the whole window from the first to the last id would
// take its rows for this import's.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "CvException.h"
#include "CvExportSchema.h"
#include "CvFormat.h"
#include "ICvPushFile.h"
#include "ImportHistoryStatus.h"
#include "RepositoryAgentMail.h"
#include "RepositoryImportTarget.h"
#include "RepositoryMgr.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "Win32Error.h"

namespace {

// The same text goes to the log and into a mail, so a caller passes one finished message and must
// not log it again itself.
void LogAndMail(LogSeverity severity, const std::string& text) {
    logger.Log(severity, text.c_str(), __FILE__, __LINE__);
    RepAgent::SendMail(text.c_str(), nullptr, nullptr);
}

// The import's view of its repository: every call goes to the repository
// object; the activity ids handed out are kept as runs of consecutive ids.
class RecordingImportTarget final : public IImportRepository {
public:
    // The wrapper is a local of ImportWorker, so its life ends with that scope and not with a
    // reference count.
    explicit RecordingImportTarget(CRepository* repository) : m_target(repository) {}

    // Counting goes to the inner target. A Release that brings that count down never deletes this
    // wrapper.
    uint32_t AddRef() override { return m_target.AddRef(); }
    uint32_t Release() override { return m_target.Release(); }
    // An id is recorded only after the repository has really given it, so a failed call leaves the
    // runs as they were. An id equal to the last run's end extends that run, and any other id
    // opens a new one: 100, 101, 102, 200 become [100,103) and [200,201).
    int GetNextTid(uint64_t& tid) override {
        if (!m_target.GetNextTid(tid)) return 0;
        if (!m_runs.empty() && m_runs.back().second == tid) ++m_runs.back().second;
        else m_runs.emplace_back(tid, tid + 1);
        return 1;
    }
    // The ids from here on are passed through unrecorded, because the verification counts by
    // activity id alone.
    int GetNextUserId(uint32_t& id) override { return m_target.GetNextUserId(id); }
    int GetNextLoginId(uint32_t& id) override { return m_target.GetNextLoginId(id); }
    int GetNextDomainId(uint32_t& id) override { return m_target.GetNextDomainId(id); }
    int GetNextHostId(uint32_t& id) override { return m_target.GetNextHostId(id); }
    int GetNextAppId(uint32_t& id) override { return m_target.GetNextAppId(id); }
    int GetNextOwnerId(uint32_t& id) override { return m_target.GetNextOwnerId(id); }
    int GetNextSessionId(uint64_t& id) override { return m_target.GetNextSessionId(id); }
    const char* GetDatabase() override { return m_target.GetDatabase(); }
    int GetServerLogin(std::string& server, std::string& login, std::string& password) override {
        return m_target.GetServerLogin(server, login, password);
    }
    int CheckSessionRange(uint32_t key, const SYSTEMTIME& start, const SYSTEMTIME& end) override {
        return m_target.CheckSessionRange(key, start, end);
    }

    // [first, end) runs of the ids handed out, in the order they came.
    const std::vector<std::pair<uint64_t, uint64_t>>& Runs() const { return m_runs; }

private:
    RepositoryImportTarget m_target;
    // Half-open runs, added to by GetNextTid and never trimmed. They must live until the
    // verification at the end of ImportWorker has summed over them.
    std::vector<std::pair<uint64_t, uint64_t>> m_runs;
};

// Whole seconds as "DD hh:mm:ss.mmm".
std::string Duration(int64_t seconds) {
    SYSTEMTIME t{};
    TicksToSYSTEMTIME(seconds, t);
    // Under one day the tick conversion gives day 0.
    char text[kSysTimeNoYearTextSize];
    // The returned std::string is built before `text` goes out of scope, so the caller never holds
    // a pointer into the local buffer.
    return SysTimeToTCHARNoYear(text, t);
}

// The caller passes its own __FILE__ and __LINE__. Taken in here, they would name this line for
// every failure.
std::string SourcePlace(const char* file, int line) { return CvFormat("%s(%d)", file, line); }

// Owns the record of a task: destroyed on every way out.
struct ItemOwner {
    // Raw owning pointer. Nothing may use the item once the owner has gone out of scope, and no
    // one else may delete it.
    RepMgrWorkItem* item;
    ~ItemOwner() { delete item; }
};

}  // namespace

// Copies one section into the schema, row by row. It returns 0 when the section cannot be opened
// or a read fails, and 1 when the end was reached or the file has no such section. Rows the schema
// refuses are logged and passed over, so a result of 1 does not mean that each row went in.
int DoDataImport(CRepository* /*repository*/, ICvPushFile* file, const char* tag, CvExportSchema* schema,
                 uint32_t serverId, uint32_t databaseId) {
    schema->CleanCache(serverId, databaseId);
    DWORD rowCount = 0;
    int notFound = 0;
    if (!file->OpenSection(tag, rowCount, notFound)) {
        CvError("OpenSection() failed, type = %s\n", tag);
        return 0;
    }
    // A section missing from the file is not an error. The caller goes on as if it had been empty.
    if (notFound) return 1;
    // One buffer serves all rows of the section, and its size is handed to each read as the limit.
    // A row's bytes are overwritten by the next read, so InsertRow has to be done with them when
    // it returns.
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        DWORD length = 0, rowType = 0;
        int end = 0;
        if (!file->ReadNextRowFromSection(buffer.data(), static_cast<DWORD>(buffer.size()), length, rowType, end)) {
            CvError("ReadNextRowFromSection() failed, type = %s\n", tag);
            return 0;
        }
        // The end flag is tested before the row is used, since the read that reports the end
        // brings no row to insert.
        if (end) break;
        // A refused row costs just itself: the warning gives its section, row number and offset,
        // and the loop goes on with the next one.
        if (!schema->InsertRow(buffer.data(), rowType, length, serverId, databaseId)) {
            LONGLONG offset = 0;
            file->GetCurrentSectionOffset(offset);
            CvWarning("Section: %s, Row: %d, Offset: %I64d, InsertRow() failed, type = %d\n", tag,
                      static_cast<int>(file->GetCurrentSectionRow()), offset, static_cast<int>(rowType));
        }
    }
    // Reached only when the section was read to its end. The two error returns above leave without
    // this cleaning and flush.
    schema->CleanCache(serverId, databaseId);
    schema->Flush();
    return 1;
}

// Runs one import from opening the file to closing its history row. The return value does not tell
// success: a reported failure returns 0 like a good import, and 1 stands for an exception. The
// outcome goes through ImportCallback, which also gives back the repository's import lock, so each
// way out after the parameter checks has to pass through it.
unsigned CAuditRepositoryMgr::ImportWorker(void* argument) {
    auto* item = static_cast<RepMgrWorkItem*>(argument);
    if (item == nullptr) {
        CvError("Bad Parameter\n");
        return 0;
    }
    if (item->manager == nullptr || !item->repository) {
        CvError("Bad Parameter\n");
        return 0;
    }
    // From here the item is deleted on every return and on an exception. Manager and repository
    // are taken out of it into locals for the rest of the run.
    ItemOwner owner{item};
    CAuditRepositoryMgr* manager = item->manager;
    AutoRef<CRepository> repository = item->repository;
    ICvPushFile* file = nullptr;
    // Holds a reference to the pointer variable, not its value, so it sees the interface that is
    // allocated further down. It is declared before the schema and the target and is therefore
    // destroyed after them.
    struct FileOwner {
        ICvPushFile*& file;
        ~FileOwner() {
            if (file) file->Release();
        }
    } fileOwner{file};
    // Declared before the schema, which holds a reference to it.
    RecordingImportTarget target(repository.get());
    std::unique_ptr<CvExportSchema> schema;
    std::string detail;
    bool opened = false;
    // Can be called more than once: `opened` is cleared after the close, and a call before a
    // successful OpenFile does nothing. The error returns and the path after the outer handlers
    // both rely on that.
    auto closeFile = [&]() {
        if (opened) file->CloseFile();
        opened = false;
    };
    try {
        manager->diagWriteToDiagnositicLog(LogInformation,
                                           CvFormat("Importing data file.\n\tRepository: %s:%s\n\tFile: %s\n",
                                                    repository->GetServerName(), repository->GetDatabase(),
                                                    item->pushFile)
                                               .c_str());
        // The failures from here to the first section share one pattern: log and mail, close the
        // file if it is open, report IMPORT_FAILED through ImportCallback, return. A new early
        // return has to do the same, or the repository stays locked and the history row open.
        if (!_AllocationCvPFInterface(&file) || file == nullptr) {
            detail = CvFormat("CvPF interface allocation failurye, %s", SourcePlace(__FILE__, __LINE__).c_str());
            LogAndMail(LogError, detail);
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        if (!file->OpenFile(item->pushFile, 0)) {
            detail = CvFormat("Failed to open file, %s\n GetLastError=%d", EscapeControlCharacters(item->pushFile).c_str(),
                              errno);
            LogAndMail(LogError, detail);
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        opened = true;
        schema = std::make_unique<CvExportSchema>();
        // The same key with which ImportCallback later closes the history row.
        schema->SetImportId(item->rowKey);
        // Zeroed, so the names are empty texts if the file supplies none.
        char sourceServer[260] = {}, sourceDatabase[256] = {};
        BYTE major = 0, minor = 0;
        WORD build1 = 0, build2 = 0, build3 = 0;
        SYSTEMTIME from{}, to{};
        file->GetSrcServerName(sourceServer, sizeof sourceServer);
        file->GetSrcDatabaseName(sourceDatabase, sizeof sourceDatabase);
        file->GetSourceVersion(major, minor, build1, build2, build3);
        file->GetTimeRange(from, to);
        if (!schema->Initialize(&target, &from, &to, major, minor, build1, build2, build3)) {
            LogAndMail(LogError, CvFormat("Import Schema initialization failed, %s,%s\n", repository->GetServerName(),
                                          repository->GetDatabase()));
            closeFile();
            detail = CvFormat("Initialization failure, %s", SourcePlace(__FILE__, __LINE__).c_str());
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        // The clock starts after opening and initialization, so the reported load time does not
        // include them.
        const int64_t started = GetCurrentHighResCounter();
        // Names and path can hold control characters. The escaped copies are for messages, while
        // the schema gets the unescaped names.
        const std::string shownServer = EscapeControlCharacters(sourceServer);
        const std::string shownDatabase = EscapeControlCharacters(sourceDatabase);
        const std::string shownPath = EscapeControlCharacters(item->pushFile);
        uint32_t serverId = 0, databaseId = 0;
        // Yields the two ids under which all following sections are filed, so it has to succeed
        // before any section is read.
        if (!schema->InsertSrcServerAndDB(sourceServer, sourceDatabase, serverId, databaseId)) {
            LogAndMail(LogError, CvFormat("Failed to import the source server, %s and database, %s from file %s",
                                          shownServer.c_str(), shownDatabase.c_str(), shownPath.c_str()));
            closeFile();
            detail = CvFormat("Server and database name import failure, %s", SourcePlace(__FILE__, __LINE__).c_str());
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        if (!schema->Prepare_SessionAndTableData()) {
            LogAndMail(LogError, CvFormat("Failed during import preparation. Import file=%s", shownPath.c_str()));
            closeFile();
            detail = CvFormat("ODBC data binding failure, %s", SourcePlace(__FILE__, __LINE__).c_str());
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        // Remembers that some section failed. A failed section does not stop the ones after it; it
        // lowers the final status to IMPORT_COMPLETE_WITH_ERRORS if the row count still agrees.
        bool failed = false;
        const char* repositoryDatabase = repository->GetDatabase();
        manager->diagWriteToDiagnositicLog(
            LogInformation, CvFormat("REPAGT:         Importing %s session data\n", shownDatabase.c_str()).c_str());
        // A nonzero answer means that the repository already holds the sessions of this range, and
        // the CSLI section is then left unread. The other sections are imported regardless.
        if (!repository->CheckSessionRange(serverId, from, to)) {
            // A range is recorded as imported only when its sessions are in:
            // a failed section is imported again by the next import of it.
            if (DoDataImport(repository.get(), file, "CSLI", schema.get(), serverId, databaseId)) {
                repository->IncludeSessionRange(serverId, from, to);
            } else {
                LogAndMail(LogError, CvFormat("Failed importing session data, %s to %s, file = %s\n",
                                              shownDatabase.c_str(), repositoryDatabase, shownPath.c_str()));
                failed = true;
            }
        }
        if (!DoDataImport(repository.get(), file, "CSSO", schema.get(), serverId, databaseId)) {
            LogAndMail(LogError, CvFormat("Failed to import table data, %s to %s, file = %s\n", shownDatabase.c_str(),
                                          repositoryDatabase, shownPath.c_str()));
            failed = true;
        }
        // The session and table phase is closed before the log phase is prepared, so the two sets
        // of bindings are never in use together.
        schema->UnPrepare_SessionAndTableData();
        if (!schema->Prepare_LogData()) {
            LogAndMail(LogError, CvFormat("Failed preparing for log data import, %s,%s\n", shownServer.c_str(),
                                          repositoryDatabase));
            closeFile();
            detail = CvFormat("ODBC data binding failure, %s", SourcePlace(__FILE__, __LINE__).c_str());
            manager->ImportCallback(IMPORT_FAILED, detail, item);
            return 0;
        }
        manager->diagWriteToDiagnositicLog(
            LogInformation, CvFormat("REPAGT:         Importing %s log data\n", shownDatabase.c_str()).c_str());
        // Imported in this order. Each failure text is used as a format with exactly three
        // strings: source database, repository database and file path. A new entry must keep those
        // three places.
        static const struct {
            const char* tag;
            const char* failure;
        } kLogSections[] = {
            {"CSLD", "Failed to import transaction log data, %s to %s, file = %s\n"},
            {"CSET", "Failed to import DDL activity data, %s to %s, file = %s\n"},
            {"CSSE", "Failed to import query activity data, %s to %s, file = %s\n"},
        };
        for (const auto& section : kLogSections) {
            if (!DoDataImport(repository.get(), file, section.tag, schema.get(), serverId, databaseId)) {
                LogAndMail(LogError,
                           CvFormat(section.failure, shownDatabase.c_str(), repositoryDatabase, shownPath.c_str()));
                failed = true;
            }
        }
        schema->Finalize();
        closeFile();
        // Taken after Finalize and the close but before the count below, so the total leaves out
        // the time of the verification.
        const int64_t total = GetCurrentHighResCounter() - started;

        // One count per run, added up. With runs [100,103) and [200,201) the ids 103 to 199, which
        // may belong to another import, are never asked for.
        uint64_t counted = 0;
        for (const auto& [first, end] : target.Runs()) counted += schema->getTransTableCount(first, end);
        const uint64_t sent = schema->TransactionRowCount();
        DWORD status;
        // Agreement decides first. With 500 rows sent and 498 counted the import is IMPORT_FAILED
        // even if no section failed; with 500 and 500 a failed section still gives
        // IMPORT_COMPLETE_WITH_ERRORS. An import that sent no rows and took no ids compares 0 with
        // 0 and passes.
        if (counted == sent) {
            detail = CvFormat("Import verified: all %I64d imported rows are accounted for.", sent);
            status = failed ? IMPORT_COMPLETE_WITH_ERRORS : IMPORT_COMPLETE;
        } else {
            detail = CvFormat("Row count mismatch: %I64d rows out of %I64d imported are accounted for.", counted, sent);
            LogAndMail(LogError, detail);
            status = IMPORT_FAILED;
        }
        manager->ImportCallback(status, detail, item);

        // The history row is closed by now. This inner try keeps an exception in the diagnostics
        // from reaching the outer handlers, which would call ImportCallback again and report a
        // finished import as failed.
        try {
            const int64_t frequency = GetHighResFrequency();
            ImporterCache* cache = schema->Cache();
            const bool counting = schema->Frequency() != 0;
            std::string text = CvFormat("REPAGT: Importing completion for %s\n\nLOAD DIAGNOSTICS:\n-----------------\n",
                                        shownDatabase.c_str());
            // Duration wants whole seconds. The total is in counter units and is therefore divided
            // by the frequency below: 65,000,000 units at 10,000,000 per second give 6, the
            // fraction being dropped. A frequency of 0 yields 0 instead of a division by zero.
            auto seconds = [](uint64_t s) { return Duration(static_cast<int64_t>(s)); };
            text += CvFormat("Total load time - %s\nsession load time - %s\nsession records loaded = %I64d\nsession "
                             "update time - %s\nsession records updated - %I64d\nsession select time - %s\nsession "
                             "records selected - %I64d\nsession flush time - %s\nsession records flushed - %I64d\n",
                             Duration(frequency ? total / frequency : 0).c_str(),
                             seconds(cache ? cache->diagSessionLoadTime() : 0).c_str(),
                             static_cast<uint64_t>(counting && cache ? cache->RecordsLoaded() : 0),
                             seconds(0).c_str(), static_cast<uint64_t>(0), seconds(0).c_str(),
                             static_cast<uint64_t>(0),
                             seconds(cache ? cache->diagSessionLoadTimeFlushing() : 0).c_str(),
                             static_cast<uint64_t>(counting && cache ? cache->RecordsFlushed() : 0));
            text += "\n-----------------\n";
            manager->diagWriteToDiagnositicLog(LogInformation, text.c_str());
        } catch (const CvWin32Exception& e) {
            CvError("Unhandled Win32 Exception in CAuditRepositoryMgr::ImportWorker()\n\n%s\n", e.GetMessage());
            return 1;
        } catch (const CvException& e) {
            CvError("Application Exception in CAuditRepositoryMgr::ImportWorker()\n\n%s\n", e.GetMessage());
            return 1;
        } catch (...) {
            CvError("Unhandled exception in CAuditRepositoryMgr::ImportWorker()\n");
            return 1;
        }
        return 0;
    } catch (const CvWin32Exception& e) {
        // The mail and the history row get a general text here, and the exception's own message
        // goes to the log.
        RepAgent::SendMail("Unhandled Exception during data import. See event log for details.", nullptr, nullptr);
        manager->ImportCallback(IMPORT_FAILED, "Unexpected Exception\n", item);
        CvError("Unhandled Win32 Exception in CAuditRepositoryMgr::ImportWorker()\n\n%s\n", e.GetMessage());
    } catch (const CvException& e) {
        // Here the exception's message itself goes into both the mail and the history row.
        detail = CvFormat("Import failed: %s", e.GetMessage());
        RepAgent::SendMail(detail.c_str(), nullptr, nullptr);
        manager->ImportCallback(IMPORT_FAILED, detail, item);
    } catch (...) {
        RepAgent::SendMail("Unhandled Exception during data import. See event log for details.", nullptr, nullptr);
        manager->ImportCallback(IMPORT_FAILED, "Unexpected Exception\n", item);
    }
    // Reached only from the outer handlers, since the paths inside the try have returned. The file
    // may still be open at this point.
    closeFile();
    return 1;
}

// Returns 0 when the truncation is done, 1 when it was refused or failed, and 2 after an
// exception. It closes no history row and does not call ImportCallback.
unsigned CAuditRepositoryMgr::TruncateWorker(void* argument) {
    auto* item = static_cast<RepMgrWorkItem*>(argument);
    if (item == nullptr || item->manager == nullptr || !item->repository) {
        CvError("Bad Parameter\n");
        return 1;
    }
    ItemOwner owner{item};
    // A plain pointer is enough: the item holds its reference and lives until the owner is
    // destroyed at the end of the function. The same holds for the reference to the truncation
    // time.
    CRepository* repository = item->repository.get();
    try {
        const SYSTEMTIME& t = item->truncationTime;
        std::string text = CvFormat("Truncating repository %s, truncate time = %04d-%02d-%02d %02d:%02d:%02d.%03d\n",
                                    repository->GetDatabase(), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                    t.wSecond, t.wMilliseconds);
        CvInfo("%s", text.c_str());
        item->manager->diagWriteToDiagnositicLog(LogInformation, text.c_str());
        // The target before the schema, which holds a reference to it.
        RepositoryImportTarget target(repository);
        CvExportSchema schema;
        // There is no push file here, so the schema gets an empty time range and a fixed version
        // 2.0.
        SYSTEMTIME none{};
        if (!schema.Initialize(&target, &none, &none, 2, 0, 0, 0, 0)) {
            LogAndMail(LogError, CvFormat("Failure to initialize repository schema, %s:%s\n",
                                          repository->GetServerName(), repository->GetDatabase()));
            return 1;
        }
        if (schema.TruncateRepository(t)) {
            text = CvFormat("Truncation of repository %s has completed.", repository->GetDatabase());
            CvInfo("%s", text.c_str());
            item->manager->diagWriteToDiagnositicLog(LogInformation, text.c_str());
            return 0;
        }
        LogAndMail(LogError, CvFormat("Repository truncation failed, %s:%s\n", repository->GetServerName(),
                                      repository->GetDatabase()));
        return 1;
    } catch (const CvWin32Exception& e) {
        RepAgent::SendMail(CvFormat("Truncate failed: %s", e.GetMessage()).c_str(), nullptr, nullptr);
    } catch (...) {
        RepAgent::SendMail("Truncate failed: unexpected exception", nullptr, nullptr);
    }
    return 2;
}

// Ends an import whatever its outcome: gives back the import lock, then stores status, detail text
// and current activity id in the history row named by the item's key. Returns 1 only when that row
// was closed.
int CAuditRepositoryMgr::ImportCallback(DWORD status, const std::string& detail, const RepMgrWorkItem* item) {
    if (item == nullptr) {
        CvError("Bad Parameter\n");
        return 0;
    }
    if (item->manager == nullptr) {
        CvError("Bad Object\n");
        return 0;
    }
    CRepository* repository = item->repository.get();
    // Done before the steps that can return early, so a config database that cannot be reached
    // does not leave the repository locked. The next import may therefore begin before this
    // history row is closed.
    repository->ImportUnLock();
    AutoRef<CSrvObj> server = AutoRef<CSrvObj>::Adopt(repository->GetServer());
    int closed = 0;
    {
        // The inner block limits how long the config database is borrowed: it ends before the
        // result is logged.
        BorrowedConfigDB configDb(server.get());
        if (configDb.get() == nullptr) {
            CvError("pServer->AllocateConfigDB() failed\n");
            return 0;
        }
        ULONGLONG currentTid = 0;
        repository->GetCurrentTid(currentTid);
        // The status is translated into its archived form here, so callers pass the plain IMPORT_
        // values.
        closed = configDb.get()->ImportCompletion(repository->GetRepId(), currentTid, ArchivedImportStatus(status),
                                                  detail.c_str(), item->rowKey);
    }
    if (!closed) {
        CvError("ImportCompletion() failed\n");
        return 0;
    }
    CvInfo("Import completion.\n\tRepository: %s:%s\n\tFile name: %s\n", repository->GetServerName(),
           repository->GetDatabase(), EscapeControlCharacters(item->pushFile).c_str());
    return 1;
}
