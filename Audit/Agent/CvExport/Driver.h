// The collection task's run: start-up, the configuration database checks,
// one task per audited database on the thread pool, the wait, the purge of
// old event data and the exit code (0 all succeeded, 2 a task failed, 1 the
// run ended before or during the dispatch or the wait).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "CvTypes.h"
#include "Mutex.h"
#include "ThreadPool.h"
#include "Version.h"

struct STATUS;

// One queued database: made and filled by the driver under its lock, read
// by the task, which sets the failure mark under the same lock; freed by the
// driver after the wait.
struct corvTLSStruct {
    std::string backupPoolDirectory;
    DWORD postProcessAction = 0;
    std::string postProcessDirectory;
    int repositoryFirst = 0;
    std::string auditedServer;
    std::string databaseName;
    std::string login;
    std::string password;
    DWORD databaseId = 0;
    std::string repositoryName;
    std::string intermediateDirectory;
    int failed = 0;  // 1 when the database's collection failed
    Mutex lock;      // guards the record while it is filled and the failure mark
};

// What the run needs that lies outside this program's part: the log
// reader's start-up and the per-database task. A run without them refuses
// to collect.
struct CollectionHooks {
    // Once per process, before any task: the log reader with its cache and
    // temporary-space limit and the status callback. False stops the run.
    bool (*startLogReader)(DWORD cacheSize, ULONGLONG maxTempSpace) = nullptr;
    // The per-database work; it sets record->failed under record->lock.
    unsigned int (*exportWorker)(corvTLSStruct* record) = nullptr;
};

// Exit codes.
constexpr int kExitSucceeded = 0;
constexpr int kExitStopped = 1;
constexpr int kExitTaskFailed = 2;

constexpr DWORD kDefaultDegreeOfParallelism = 4;
constexpr ULONGLONG kDefaultMaxTempSpace = 1073741824ull;
constexpr DWORD kTaskQueueSize = 1024;

// The whole run of main; the exit code.
int RunCollection(int argc, char** argv, const CollectionHooks& hooks);

// The log reader's status callback: 1000 is logged as an error, 1001 as a
// warning, 1002 as information, as text; always 1 (never cancels).
int32_t CLogReaderCallback(STATUS* status);

// The program's own file version, read at start-up; stamped into every push file.
const Corvane::Version& RunVersion();

// Set after the wait when any task record carries its failure mark.
extern int g_bCollectFailed;
