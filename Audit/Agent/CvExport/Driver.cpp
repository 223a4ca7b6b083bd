#include "Driver.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "AuditAgentConfiguration.h"
#include "AuditJobConfiguration.h"
#include "CommandLine.h"
#include "CvException.h"
#include "ExceptionReport.h"
#include "ExportMail.h"
#include "Logger.h"
#include "LoggingStartup.h"
#include "Reporting.h"
#include "RuntimeHelpers.h"
#include "log/SorbexRecords.h"
#include "StrPool.h"
#include "StringUtil.h"
#include "Version.h"
#include "Win32Error.h"

using CvExport::CEnumerator;

int g_bCollectFailed = 0;

namespace {

SYSTEMTIME g_StartTime;
std::string g_szMachineName;
Corvane::Version g_version;
std::unique_ptr<CThreadPool> g_ThreadPool;
std::deque<corvTLSStruct*> g_TLSData;  // every record queued in this run, in dispatch order

// What a queued task runs: clean per-thread report state, then the worker.
const CollectionHooks* g_hooks = nullptr;

unsigned int ExportTask(void* argument) {
    auto* record = static_cast<corvTLSStruct*>(argument);
    ClearLastError();
    unsigned int result = g_hooks->exportWorker(record);
    ClearLastError();
    return result;
}

bool SetupEmailConfig() {
    char host[260] = {}, sender[512] = {}, recipient[512] = {}, install[260] = {};
    DWORD port = 0;
    if (!CAuditAgentConfiguration::GetEmailSettings(host, sizeof host, port, sender, sizeof sender, recipient,
                                                    sizeof recipient))
        return false;
    if (!CAuditAgentConfiguration::GetInstallDir(install, sizeof install)) return false;
    std::string mailer = MailerPathIn(install);
    if (InitMailConfig(host, port, mailer.c_str(), sender, recipient)) {
        g_ReportViaEmail = 1;
    } else {
        LastErrorString().Format("Error initializing email notifications for mail server %s on port %d using email "
                                 "program %s.\nSystem Error:\n%s",
                                 host, (int)port, mailer.c_str(), "");
        ReportError();
    }
    return true;
}

bool SetVersion(const char* modulePath) {
    try {
        g_version.FromFile(TStringToWideString(modulePath).c_str());
        return true;
    } catch (const CvException& e) {
        LastErrorString().Format("CvExport encountered an exception in method %s of file %s(line:%d). Message:\n%s",
                                 "SetVersion", e.GetFile(), e.GetLine(), e.GetMessage());
        ReportError();
        return false;
    }
}

int StartExportThread(const std::string& database, DWORD databaseId, const std::string& backupPool,
                      const std::string& repositoryName, DWORD postAction, const std::string& postDirectory,
                      int repositoryFirst) {
    auto record = std::make_unique<corvTLSStruct>();
    {
        MutexHolder hold(record->lock);
        record->databaseId = databaseId;
        record->postProcessAction = postAction;
        record->repositoryFirst = repositoryFirst;
        record->backupPoolDirectory = backupPool;
        record->intermediateDirectory = g_run.intermediateFileDirectory;
        record->auditedServer = g_run.targetServer;
        record->repositoryName = repositoryName;
        record->databaseName = database;
        record->login = g_run.login;
        record->password = g_run.password;
        record->postProcessDirectory = postDirectory;
    }
    CvDebug("CvExport, StartExportThread() - Queuing collection task for '%s'", database.c_str());
    if (!g_ThreadPool->QueueTask(ExportTask, record.get())) {
        CvDebug("CvExport, StartExportThread() - g_ThreadPool->QueueTask failed for '%s'", database.c_str());
        LastErrorString() = "Failed to queue a collection task to the thread pool.";
        return 0;
    }
    g_TLSData.push_back(record.release());
    return 1;
}

void FreeTaskRecords() {
    for (corvTLSStruct* record : g_TLSData) {
        {
            MutexHolder hold(record->lock);
            if (record->failed) g_bCollectFailed = 1;
        }
        explicit_bzero(record->password.data(), record->password.size());
        delete record;
    }
    g_TLSData.clear();
}

int WaitForExportThreads() {
    if (g_TLSData.empty()) return 1;
    CvDebug("CvExport, WaitForExportThreads() - Calling g_ThreadPool->ShutdownOnEmptyQueue(TRUE)");
    if (!g_ThreadPool->ShutdownOnEmptyQueue(1)) {
        LastErrorString() = "Failure waiting on collection tasks";
        return 0;
    }
    CvDebug("CvExport, WaitForExportThreads() - Returned from g_ThreadPool->ShutdownOnEmptyQueue(TRUE)");
    g_bCollectFailed = 0;
    FreeTaskRecords();
    if (g_bCollectFailed) return 1;
    CAuditJobConfiguration job(g_run.auditConfigServer.c_str(), g_run.login.c_str(), g_run.password.c_str(),
                               g_run.configDatabase.c_str());
    if (job.TruncateEventData()) {
        CvDebug("Purging temporary Vantrel collection history earlier than %s on server %s.\n", ReportTime(g_StartTime),
                g_run.targetServer.c_str());
    } else {
        LastErrorString().Format("Error purging collection history older than %s after collection for Audited Server "
                                 "%s.\n",
                                 ReportTime(g_StartTime), g_run.targetServer.c_str());
        ReportError();
    }
    return 1;
}

// Waits for the tasks already queued and frees their records, so that the
// pool never goes while a worker still runs one of them.
void DrainPool() {
    if (g_ThreadPool) {
        g_ThreadPool->ShutdownOnEmptyQueue(1);
        g_ThreadPool.reset();
    }
    int failed = g_bCollectFailed;
    FreeTaskRecords();
    g_bCollectFailed = failed;  // tasks cut short by the error exit do not count
}

}  // namespace

const Corvane::Version& RunVersion() { return g_version; }

int32_t CLogReaderCallback(STATUS* status) {
    if (!status || !status->message || !*status->message) return 1;
    switch (status->kind) {
        case kStatusError: logger.Log(LogError, status->message); break;
        case kStatusWarning: logger.Log(LogWarning, status->message); break;
        case kStatusInformation: logger.Log(LogInformation, status->message); break;
        default: break;
    }
    return 1;
}

int RunCollection(int argc, char** argv, const CollectionHooks& hooks) {
    g_hooks = &hooks;
    g_bCollectFailed = 0;
    ClearLastError();
    std::vector<std::string> repositories;
    std::unique_ptr<CAuditJobConfiguration> job;
    CEnumerator* cursor = nullptr;
    int exitCode = kExitStopped;

    auto errorExit = [&]() {
        exitCode = g_bCollectFailed ? kExitTaskFailed : kExitStopped;
        try {
            std::string copy = GetLastErrorString();
            LastErrorString().Format("Collection task exiting on error.  Target server = %s.  Return code = %d.\n"
                                     "Message:\n%s",
                                     g_run.targetServer.c_str(), exitCode, copy.c_str());
            ReportError();
            if (cursor) cursor->Release();
            cursor = nullptr;
            job.reset();
            DrainPool();
        } catch (...) {
        }
        return exitCode;
    };

    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return kExitStopped;
    std::string directory(path, (size_t)n);
    directory = directory.substr(0, directory.find_last_of('/') + 1);
    if (!InitializeLogging((directory + "Notelib.dll").c_str(), "CvExport", false)) return kExitStopped;
    try {
        SetupEmailConfig();
        if (!SetVersion(path)) {
            LastErrorString().Format("Initialization aborted.  Could not determine image version for %s", path);
            ReportError();
            return kExitStopped;
        }
        GetLocalTime(&g_StartTime);
        g_szMachineName = GetComputerName();
        if (!ParseCmdLine(argc, argv)) {
            Usage();
            ReportError();
            return kExitStopped;
        }
        if (!ValidateInput()) {
            ReportError();
            return kExitStopped;
        }
        LastErrorString().Format("Collection task starting.  Target server = %s\n", g_run.targetServer.c_str());
        ReportInfo();

        job = std::make_unique<CAuditJobConfiguration>(g_run.auditConfigServer.c_str(), g_run.login.c_str(),
                                                       g_run.password.c_str(), g_run.configDatabase.c_str());
        if (job->CheckConnection() != 0) {
            LastErrorString().Format("Could not connect to configuration database %s on Audited Server %s.\nDatabase "
                                     "reports error: %s\n",
                                     g_run.configDatabase.c_str(), g_run.targetServer.c_str(),
                                     job->ConnectionNativeErrorMsg());
            ReportError();
            return kExitStopped;
        }
        if (!job->VerifyAgent()) {
            LastErrorString().Format("Collection Agent mismatch.  Audited Server is assigned to a different agent "
                                     "machine.  Server = %s, Agent=%s",
                                     g_run.targetServer.c_str(), g_szMachineName.c_str());
            return errorExit();
        }
        char value[256];
        DWORD size = sizeof value;
        int threads = job->GetConfigVar("DegreeOfParallelism", value, size) ? std::atoi(value)
                                                                             : (int)kDefaultDegreeOfParallelism;
        size = sizeof value;
        ULONGLONG maxTempSpace = job->GetConfigVar("MaxTempSpace", value, size)
                                     ? (ULONGLONG)std::strtoll(value, nullptr, 10)
                                     : kDefaultMaxTempSpace;
        if (!hooks.startLogReader || !hooks.exportWorker) {
            LastErrorString() = "This build of CvExport does not contain the per-database collection worker, so it "
                                "cannot collect audit data; no database was collected.\n";
            return errorExit();
        }
        if (!hooks.startLogReader(g_run.cacheSize, maxTempSpace)) {
            LastErrorString() = "The log reader could not be started.\n";
            return errorExit();
        }
        cursor = job->GetEnumerator();
        if (!cursor) {
            LastErrorString().Format("Failed to enumerate export jobs for Audited Server %s.\n",
                                     g_run.auditConfigServer.c_str());
            return errorExit();
        }
        CvDebug("CvExport- main(), creating thread pool (thread count=%d)", threads);
        g_ThreadPool = std::make_unique<CThreadPool>(kTaskQueueSize, threads < 0 ? 0 : (DWORD)threads);
        if (!g_ThreadPool->isObjectReady()) {
            LastErrorCode() = ERROR_NOT_ENOUGH_MEMORY;
            LastErrorString() = CORV_ERR_ALLOCATION_FAILED;
            return errorExit();
        }
        for (;;) {
            char name[256] = {}, pool[260] = {}, host[260] = {}, repository[260] = {}, postDir[260] = {};
            DWORD databaseId = 0, postAction = 0;
            WORD port = 0;
            int auditOn = 0, inProgress = 0;
            if (!job->EnumerateDatabases(cursor, name, sizeof name, databaseId, pool, sizeof pool, postAction,
                                         postDir, sizeof postDir, host, sizeof host, port, repository,
                                         sizeof repository, auditOn, inProgress)) {
                std::string text = GetLastErrorString();
                LastErrorString().Format("Failed to enumerate audited databases on Audited Server %s.\n%s",
                                         g_run.targetServer.c_str(), text.c_str());
                return errorExit();
            }
            if (cursor->IsIdx(CEnumerator::kEnd)) break;
            if (!auditOn) continue;
            if (inProgress) {
                LastErrorString().Format("Previous collection has not finished for audited server=%s, database=%s\n",
                                         g_run.targetServer.c_str(), name);
                ReportWarning();
                LastErrorString() = "";
                continue;
            }
            int first = 0;
            bool seen = false;
            for (const std::string& r : repositories)
                if (r == repository) seen = true;
            if (!seen) {
                repositories.push_back(repository);
                first = 1;
            }
            if (!StartExportThread(name, databaseId, pool, repository, postAction, postDir, first)) {
                std::string text = GetLastErrorString();
                LastErrorString().Format("StartExportThread() failed, Audited Server = %s, Database = %s\n",
                                         g_run.targetServer.c_str(), name);
                LastErrorString() += text.c_str();
                return errorExit();
            }
        }
        cursor->Release();
        cursor = nullptr;
        job.reset();
        if (!WaitForExportThreads()) {
            std::string text = GetLastErrorString();
            LastErrorString().Format("Cleanup export threads failed, Audited Server = %s\n", g_run.targetServer.c_str());
            LastErrorString() += text.c_str();
            return errorExit();
        }
        g_ThreadPool.reset();
        LastErrorString().Format("Collection task exiting. Target server = %s\n", g_run.targetServer.c_str());
        ReportInfo();
        return g_bCollectFailed ? kExitTaskFailed : kExitSucceeded;
    } catch (const CvException& e) {
        LastErrorString().Format("CvExport encountered an exception in method %s of file %s(line:%d). Message:\n%s",
                                 "main", e.GetFile(), e.GetLine(), e.GetMessage());
    } catch (...) {
        LastErrorString().Format("CvExport encountered an exception in method %s of file %s(line:%d). Message:\n%s",
                                 "main", __FILE__, 1024, "unknown error");
    }
    return errorExit();
}
