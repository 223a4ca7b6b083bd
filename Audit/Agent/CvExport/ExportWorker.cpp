#include "ExportWorker.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <strings.h>
#include <vector>

#include "AuditJobConfiguration.h"
#include "BackupFiles.h"
#include "CommandLine.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DB.h"
#include "Driver.h"
#include "ExceptionReport.h"
#include "GapReport.h"
#include "ICvPushFile.h"
#include "LogDataExport.h"
#include "LogReader.h"
#include "Logger.h"
#include "Path.h"
#include "PushFileName.h"
#include "Reporting.h"
#include "RuntimeHelpers.h"
#include "SectionExports.h"
#include "SessionFilter.h"
#include "Sorbex.h"
#include "StringUtil.h"
#include "Version.h"

using CvExport::CDBTableEnumerator;
using CvExport::CEnumerator;

Mutex g_AttachLock;

namespace {

// Entries of the backup pool listing (a 64 KiB buffer of pointers).
constexpr uint32_t kBackupListCapacity = 16384;
constexpr DWORD kLsnTextSize = 27;

unsigned long ThreadId() { return static_cast<unsigned long>(pthread_self()); }

struct PushFileRelease {
    void operator()(ICvPushFile* f) const {
        if (f) f->Release();
    }
};
using PushFilePtr = std::unique_ptr<ICvPushFile, PushFileRelease>;

// The listed backup files, freed on every path.
struct BackupList {
    std::vector<char*> files = std::vector<char*>(kBackupListCapacity, nullptr);
    uint32_t count = 0;
    ~BackupList() { CleanupBackupFileArray(const_cast<const char**>(files.data()), count); }
};

void CompleteAsFailed(CAuditJobConfiguration* jobConfig, DWORD databaseId, ULONGLONG historyRowKey) {
    std::string text = GetLastErrorString();
    jobConfig->CollectionCompletion(0, databaseId, historyRowKey, text.c_str());
}

}  // namespace

void MendWindowStart(SYSTEMTIME& windowStart) {
    if (windowStart.wYear >= 1900) return;
    windowStart.wYear = 1900;
    windowStart.wMonth = 1;
    windowStart.wDay = 1;
    windowStart.wHour = 1;
    windowStart.wMinute = 1;
    windowStart.wSecond = 1;
}

int CollectModeFromText(const char* text, bool& known) {
    known = true;
    if (strcasecmp(text, "basetable") == 0) return kCollectBasetable;
    if (strcasecmp(text, "noreconst") == 0) return kCollectNoreconst;
    if (strcasecmp(text, "2phase") == 0) return kCollectTwoPhase;
    known = false;
    return kCollectBasetable;
}

std::string ServerHost(const std::string& server) { return server.substr(0, server.find('\\')); }

bool StartCollectionLogReader(DWORD cacheSize, ULONGLONG maxTempSpace) {
    Sbx_Initialize("CORVANE", "VANTREL", 0, cacheSize, maxTempSpace, 0);
    Sbx_SetStatusCallback(reinterpret_cast<SBX_STATUS_CALLBACK>(CLogReaderCallback));
    return true;
}

int PrepareForExport(CLogReader* logReader, ICvPushFile* pushFile, CAuditJobConfiguration* jobConfig,
                     const char* server, const char* database, const char* login, const char* password,
                     DWORD databaseId, const char* backupPool, const char* intermediateDirectory,
                     const char* repositoryName, int repositoryFirst, ULONGLONG& historyRowKey,
                     ULONGLONG& traceCutoffKey, char* startLsn, DWORD startLsnSize, char* endLsn,
                     DWORD endLsnSize, SYSTEMTIME& windowStart, SYSTEMTIME& windowEnd, int& inProgress) {
    historyRowKey = 0;
    traceCutoffKey = 0;
    inProgress = 0;
    const std::string agentMachine = GetComputerName();
    auto fail = [&]() {
        ReportError();
        CompleteAsFailed(jobConfig, databaseId, historyRowKey);
        return 0;
    };

    char modeText[64] = {};
    CollectMode mode = kCollectBasetable;
    if (!jobConfig->GetCollectionMode(databaseId, modeText, sizeof modeText)) {
        LastErrorString().Format("Failed to retrieve collection mode from database %s on server %s.  Using default.",
                                 database, server);
        ReportWarning();
    } else {
        bool known = true;
        mode = static_cast<CollectMode>(CollectModeFromText(modeText, known));
        if (!known) {
            LastErrorString().Format("Unknown collection mode '%s'.  Using default.", modeText);
            ReportWarning();
        }
    }
    CvDebug(mode == kCollectBasetable   ? "PrepareForExport(), %s, collection mode = basetable"
            : mode == kCollectNoreconst ? "PrepareForExport(), %s, collection mode = noreconstruct"
                                        : "PrepareForExport(), %s, collection mode = 2phase",
            database);

    ULONGLONG checkpointKey = 0;
    if (!jobConfig->GetLastCollectionStopPoint(databaseId, startLsn, startLsnSize, checkpointKey, windowStart,
                                               inProgress)) {
        LastErrorString().Format("Failed to determine end of last collection for server=%s database=%s.\n", server,
                                 database);
        ReportError();
        return 0;
    }
    if (inProgress) {
        LastErrorString().Format("Previous collection has not finished for audited server=%s, database=%s\n", server,
                                 database);
        ReportWarning();
        return 1;
    }
    const int started = jobConfig->StartCollection(databaseId, historyRowKey);
    if (started == CAuditJobConfiguration::kStartInProgress) {
        inProgress = 1;
        LastErrorString().Format("Previous collection has not finished for audited server=%s, database=%s\n", server,
                                 database);
        ReportWarning();
        return 1;
    }
    if (!started) {
        ReportError();
        return 0;
    }
    if (!jobConfig->CheckPointTraceFiles(databaseId, repositoryFirst, traceCutoffKey)) return fail();
    if (!logReader->Connect(server, login, password)) {
        std::string reason = logReader->GetErrorText();
        LastErrorString().Format("Failed to connect to Audited Server=%s, Login=%s\n%s", server, login,
                                 reason.c_str());
        return fail();
    }
    int noreconstBlobs = 0;
    jobConfig->GetNoreconstBlobs(noreconstBlobs);
    {
        BackupList backups;
        if (!GetBackupFiles(backupPool, backups.files.data(), kBackupListCapacity, backups.count)) {
            LastErrorString().Format("No backup files found in directory %s for database=%s on Audited Server=%s",
                                     backupPool, database, server);
            return fail();
        }
        int attached = 0;
        {
            MutexHolder hold(g_AttachLock);
            long internal = 0;
            int flag = 0;
            attached = logReader->Attach(database, 1, 1, backups.count, backups.files.data(), internal, flag, mode,
                                         noreconstBlobs);
        }
        if (!attached) {
            std::string reason = logReader->GetErrorText();
            LastErrorString().Format("Failed to attach to transaction log data for Database=%s on Audited "
                                     "Server=%s.\n%s\n",
                                     database, server, reason.c_str());
            return fail();
        }
    }
    std::string gapText = logReader->GetGapString();

    CEnumerator* cursor = jobConfig->GetEnumerator();
    if (!cursor) {
        LastErrorString().Format("Failed to enumerate audited tables in Database=%s on Audited Server=%s.\n",
                                 database, server);
        return fail();
    }
    uint32_t auditedTables = 0;
    for (;;) {
        std::vector<char> table(1024), key(1024), view(1024), excluded(1024), operations(1024);
        if (!jobConfig->EnumerateDatabaseTables(cursor, databaseId, table.data(), 1024, key.data(), 1024,
                                                view.data(), 1024, excluded.data(), 1024, operations.data(), 1024)) {
            LastErrorString().Format("Failed to enumerate audited tables in Database=%s on Audited Server=%s.\n",
                                     database, server);
            if (auto* tables = dynamic_cast<CDBTableEnumerator*>(cursor)) LastErrorString() += tables->GetErrorText();
            cursor->Release();
            return fail();
        }
        if (cursor->IsIdx(CEnumerator::kEnd)) break;
        ++auditedTables;
        AddAuditedTable(logReader, table.data(), key.data(), view.data(), operations.data());
    }
    cursor->Release();

    MendWindowStart(windowStart);
    if (!logReader->GetCheckPoint(windowEnd, endLsn)) {
        LastErrorString().Format("CvExport failed to get a checkpoint for Database=%s on Audited Server=%s.\n",
                                 database, server);
        return fail();
    }
    (void)endLsnSize;
    logReader->SetLogAddressRange(startLsn[0] ? startLsn : nullptr, endLsn);
    LSN rangeStart{};
    logReader->GetStartLSNRange(rangeStart);
    CvDebug("PrepareForExport(), %s, collection range %s - %s", database, startLsn, endLsn);
    ReportGapString(gapText, database, rangeStart);

    if (auditedTables > 0) {
        const char* position = mode == kCollectBasetable ? endLsn : startLsn;
        bool positioned = false;
        if (!position[0]) {
            CvDebug("PrepareForExport(), %s, set log position at beginning", database);
        } else {
            CvDebug("PrepareForExport(), %s, set log position %s", database, position);
            positioned = logReader->SetLogPosition(position) != 0;
            if (!positioned)
                logger.Log(LogWarning,
                           CvFormat("Failed to set start lsn (%s) for database '%s'. Rewinding to beginning of "
                                    "transaction log.  This may result in lost data.\n",
                                    position, database)
                               .c_str());
        }
        if (!positioned && !logReader->RewindLog()) {
            std::string reason = logReader->GetErrorText();
            LastErrorString().Format("Failed to set transaction log position for Database=%s on Audited Server=%s.\n%s",
                                     database, server, reason.c_str());
            return fail();
        }
    }

    SYSTEMTIME now{};
    GetLocalTime(&now);
    try {
        Path(intermediateDirectory).EnsureDirExists();
    } catch (const CvException& e) {
        LastErrorString().Format("Failed to find/create directory '%s' for data collection on Agent machine=%s.\n%s",
                                 intermediateDirectory, agentMachine.c_str(), e.GetMessage());
        return fail();
    }
    std::string fileName, reason;
    if (!MakePushFileName(intermediateDirectory, server, database, now, fileName, reason)) {
        LastErrorString().Format("Failed to create file for data collection, filename = %s from Agent machine=%s.\n%s\n",
                                 intermediateDirectory, agentMachine.c_str(), reason.c_str());
        return fail();
    }
    // The name as this machine's disk holds it (separators, drive letters).
    fileName = LocalDiskPath(TStringToWideString(fileName));
    if (!pushFile->OpenFile(fileName.c_str(), 1)) {
        LastErrorCode() = GetLastError();
        LastErrorString().Format("Failed to create file for data collection, filename = %s from Agent machine=%s.\n",
                                 fileName.c_str(), agentMachine.c_str());
        return fail();
    }
    if (!pushFile->Initialize(eCvPFMachineTypeDefault, eCvPFServerTypeDefault, server, database,
                              repositoryName)) {
        LastErrorCode() = GetLastError();
        LastErrorString().Format("Failed to initialize data collection file, filename = %s\n from Agent "
                                 "machine=%s.\nInput:%s,%s,%s\n",
                                 fileName.c_str(), agentMachine.c_str(), server, database, repositoryName);
        pushFile->DeleteFile();
        return fail();
    }
    const Corvane::Version& version = RunVersion();
    if (!pushFile->SetAgentVersion(version.GetMajor(), version.GetMinor(), version.GetBuild1(), version.GetBuild2(),
                                   version.GetBuild3())) {
        LastErrorString().Format("Failed to version stamp data collection file, filename = %s from Agent "
                                 "machine=%s.\n",
                                 fileName.c_str(), agentMachine.c_str());
        pushFile->DeleteFile();
        return fail();
    }
    pushFile->SetTimeRange(windowStart, windowEnd);
    pushFile->SetUniqueIdRange(startLsn, endLsn);
    if (!jobConfig->SetCollectionRange(historyRowKey, windowStart, windowEnd, startLsn, endLsn, traceCutoffKey,
                                       pushFile->GetPathAndFileName())) {
        std::string saved = GetLastErrorString();
        LastErrorString().Format("Failed to set collection history range for Database=%s, rowkey=%llu on Audited "
                                 "Server=%s from Agent machine=%s.\n",
                                 database, static_cast<unsigned long long>(historyRowKey), server,
                                 agentMachine.c_str());
        LastErrorString() += saved.c_str();
        pushFile->DeleteFile();
        return fail();
    }
    return 1;
}

unsigned int ExportWorker(corvTLSStruct* record) {
    std::string agentMachine;
    try {
        StructuredExceptionTranslator translator;
        agentMachine = GetComputerName();
        if (!record) {
            LastErrorString().Format("ExportWorker is missing all required information, Per database collection "
                                     "EXITING, TID = %lx\n",
                                     ThreadId());
            ReportWarning();
            return 1;
        }
        if (record->backupPoolDirectory.empty() || record->databaseName.empty() || record->auditedServer.empty() ||
            record->intermediateDirectory.empty()) {
            LastErrorString().Format("ExportWorker missing required information. Per database collection EXITING, "
                                     "TID = %lx\n",
                                     ThreadId());
            ReportError();
            return 1;
        }
    } catch (const CvException& e) {
        LastErrorString().Format("CvExport encountered an exception in method %s of file %s(line:%d). Message:\n%s",
                                 "ExportWorker initialization", e.GetFile(), e.GetLine(), e.GetMessage());
        ReportError();
        return 1;
    } catch (...) {
        LastErrorString().Format("CvExport encountered an exception in method %s of file %s(line:%d). Message:\n%s",
                                 "ExportWorker initialization", __FILE__, 128, "unknown error");
        ReportError();
        return 1;
    }

    StructuredExceptionTranslator translator;
    const char* server = record->auditedServer.c_str();
    const char* database = record->databaseName.c_str();
    const DWORD databaseId = record->databaseId;
    std::unique_ptr<CAuditJobConfiguration> jobConfig;
    std::unique_ptr<CLogReader> logReader;
    PushFilePtr pushFile;
    ULONGLONG historyRowKey = 0;
    bool completed = false;
    auto setFailed = [&](int failed) {
        MutexHolder hold(record->lock);
        record->failed = failed;
    };
    try {
        try {
            jobConfig = std::make_unique<CAuditJobConfiguration>(server, record->login.c_str(),
                                                                 record->password.c_str(),
                                                                 g_run.configDatabase.c_str());
            logReader = std::make_unique<CLogReader>("mssql");
            ICvPushFile* raw = nullptr;
            if (!_AllocationCvPFInterface(&raw) || !raw) throw std::bad_alloc();
            pushFile.reset(raw);
        } catch (const std::bad_alloc&) {
            LastErrorString() = CORV_ERR_ALLOCATION_FAILED;
            ReportError();
            return 1;
        }
        Corvane::Version version;
        if (!jobConfig->GetServerVersion(version)) {
            LastErrorString().Format("Failed to determine server version for server %s.\n", server);
            ReportError();
            return 1;
        }
        if (version.GetMajor() != 2 || version.GetMinor() != 3) {
            std::string found = WideStringToTString(version.ToString());
            LastErrorString().Format("Version is not current for server %s.  Expected version=%s  Found version=%s\n",
                                     server, "V2.3", found.c_str());
            ReportError();
            return 1;
        }
        DWORD status = 0;
        if (!jobConfig->GetServerStatus(status)) {
            LastErrorString().Format("Collection failed to determine server status for %s\n", server);
            ReportError();
            return 1;
        }
        if (status != 0) {
            LastErrorString().Format("Collection failed because server %s does not have a status of ONLINE.  "
                                     "Status = %d.",
                                     server, static_cast<int>(status));
            ReportError();
            return 1;
        }

        ULONGLONG traceCutoffKey = 0;
        char startLsn[kLsnTextSize] = {}, endLsn[kLsnTextSize] = {};
        SYSTEMTIME windowStart{}, windowEnd{};
        int inProgress = 0;
        if (!PrepareForExport(logReader.get(), pushFile.get(), jobConfig.get(), server, database,
                              record->login.c_str(), record->password.c_str(), databaseId,
                              record->backupPoolDirectory.c_str(), record->intermediateDirectory.c_str(),
                              record->repositoryName.c_str(), record->repositoryFirst, historyRowKey,
                              traceCutoffKey, startLsn, sizeof startLsn, endLsn, sizeof endLsn, windowStart,
                              windowEnd, inProgress)) {
            setFailed(1);
            completed = true;
            return 1;
        }
        if (inProgress) return 1;

        // The failure ending of the steps after the preparation.
        auto failEnding = [&]() {
            ReportError();
            pushFile->DeleteFile();
            CompleteAsFailed(jobConfig.get(), databaseId, historyRowKey);
            completed = true;
            setFailed(1);
            return 1u;
        };
        auto connection = std::make_unique<DB>(server, g_run.configDatabase.c_str(), record->login.c_str(),
                                               record->password.c_str(), kCollectionAppName);
        if (!connection->isObjectReady()) {
            LastErrorString().Format("Connection failure: %s,%s,%s,%s\n\n%s", server, g_run.configDatabase.c_str(),
                                     record->login.c_str(), "****", connection->GetSTMTError());
            return failEnding();
        }
        auto filter = std::make_unique<sessFilter>();
        {
            char precedence[32] = {};
            DWORD size = sizeof precedence;
            const bool trustedFirst = jobConfig->GetConfigVar("TrustFilterPrecedence", precedence, size) &&
                                      strcasecmp(precedence, "trusted") == 0;
            const std::string host = ServerHost(record->auditedServer);
            CvDebug("strServerHost == %s", host.c_str());
            filter->Initialize(connection.get(), g_run.configDatabase, databaseId, host, !trustedFirst);
        }

        const std::string names =
            CvFormat("Audited server=%s, Database=%s, Agent machine=%s\n", server, database, agentMachine.c_str());
        if (!DoLogDataExport(logReader.get(), pushFile.get(), *filter, windowStart, windowEnd)) {
            std::string left = GetLastErrorString();
            LastErrorString().Format("Log data collection failed, %s", names.c_str());
            LastErrorString() += left.c_str();
            return failEnding();
        }
        if (!DoSessionDataExport(pushFile.get(), windowStart, windowEnd, connection.get())) {
            LastErrorString().Format("Session data collection failed, Audited server=%s, Database=%s, Agent "
                                     "Machine=%s\n",
                                     server, database, agentMachine.c_str());
            return failEnding();
        }
        if (!DoSchemaExport(pushFile.get(), connection.get(), database, databaseId, windowStart, windowEnd)) {
            LastErrorString().Format("Schema data collection failed, Audited server=%s, Database=%s, Agent "
                                     "Machine=%s\n",
                                     server, database, agentMachine.c_str());
            return failEnding();
        }
        if (!DoEventTraceExport(pushFile.get(), databaseId, windowStart, windowEnd, connection.get(),
                                record->repositoryFirst)) {
            LastErrorString().Format("DDL data and security event collection failed, Audited server=%s, "
                                     "Database=%s, Agent Machine=%s\n",
                                     server, database, agentMachine.c_str());
            return failEnding();
        }
        if (!DoSelectExport(pushFile.get(), databaseId, traceCutoffKey, jobConfig.get(), *filter,
                            record->repositoryFirst)) {
            LastErrorString().Format("Select data collection failed, Audited server=%s, Database=%s, Agent "
                                     "Machine=%s\n",
                                     server, database, agentMachine.c_str());
            return failEnding();
        }
        const char* writtenPath = pushFile->GetPathAndFileName();
        const std::string written = writtenPath ? writtenPath : "";
        if (!pushFile->CloseFile()) {
            LastErrorCode() = GetLastError();
            LastErrorString().Format("Failed to close the intermediate file, Database=%s, FileName=%s, Agent "
                                     "Machine=%s\n",
                                     database, pushFile->GetFileName(), agentMachine.c_str());
            return failEnding();
        }
        if (jobConfig->CollectionCompletion(1, databaseId, historyRowKey, nullptr) ==
            CAuditJobConfiguration::kCompletionTaken) {
            // Its range and its audit data files are collected again by the
            // next run.
            if (!written.empty()) unlink(written.c_str());
            completed = true;
            setFailed(1);
            return 1;
        }
        completed = true;
        jobConfig->ClearTraceFiles(databaseId, record->repositoryFirst, traceCutoffKey);
        setFailed(0);

        filter.reset();
        connection.reset();
        try {
            if (!logReader->DisconnectWithBackupRenaming(record->postProcessDirectory.c_str(),
                                                         static_cast<int>(record->postProcessAction))) {
                LastErrorString().Format("Collection post processing failed for database '%s'", database);
                ReportWarning();
            }
        } catch (const CvWin32Exception& e) {
            LastErrorString().Format("An exception occurred during the collection post processing at %s(%d)\n %s",
                                     e.GetFile(), e.GetLine(), e.GetMessage());
            ReportError();
        } catch (const CvAppException& e) {
            LastErrorString().Format("An application exception occurred during the collection post processing at "
                                     "%s(%d)\n %s",
                                     e.GetFile(), e.GetLine(), e.GetMessage());
            ReportError();
        } catch (...) {
            LastErrorString() = "An unhandled exception occurred during the collection post processing.";
            ReportError();
        }
        pushFile.reset();
        logReader.reset();
        jobConfig.reset();
        return 0;
    } catch (const CvException& e) {
        if (jobConfig && !completed) {
            LastErrorString().Format("CvExport encountered an exception in method '%s' of file '%s'(line:%d) while "
                                     "collecting Audited server=%s, Database=%s on Agent machine=%s. The collection "
                                     "history has been updated. Message:\n%s",
                                     "ExportWorker", e.GetFile(), e.GetLine(), server, database, agentMachine.c_str(),
                                     e.GetMessage());
            CompleteAsFailed(jobConfig.get(), databaseId, historyRowKey);
            setFailed(1);
        } else {
            LastErrorString().Format("CvExport encountered an exception in method '%s' of file '%s'(line:%d). "
                                     "Collection history could not be updated. Message:\n%s",
                                     "ExportWorker", e.GetFile(), e.GetLine(), e.GetMessage());
        }
        ReportError();
        return 1;
    } catch (...) {
        if (jobConfig && !completed) {
            LastErrorString().Format("CvExport encountered an exception in method '%s' while collecting Audited "
                                     "server=%s, Database=%s on Agent machine=%s. The collection history has been "
                                     "updated.",
                                     "ExportWorker", server, database, agentMachine.c_str());
            CompleteAsFailed(jobConfig.get(), databaseId, historyRowKey);
            setFailed(1);
        } else {
            LastErrorString().Format("CvExport encountered an exception in method '%s'. Collection history could not "
                                     "be updated.",
                                     "ExportWorker");
        }
        ReportError();
        return 1;
    }
}
