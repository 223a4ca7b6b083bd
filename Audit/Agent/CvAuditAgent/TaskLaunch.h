// The launch of one collection run: the collection task CvExport started as
// a process of its own, in its own session and process group, from an
// argument vector (never a text that something splits again), and left to
// itself. Its standard output and error go to the agent's task output (the
// agent's log); a thread of the agent reaps it when it ends, so no zombie
// stays. The run reports only through the collection history; the agent
// keeps only a count of each server's tasks that are running and whether one
// has ended since it last looked, so that a run that ended without
// completing its history row (a task killed in its run) is known.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "CvTypes.h"

namespace CvAudit {

// The longest command line, in characters, as the quoted text form counts.
constexpr size_t kMaxCmdLine = 1024;

// What a launch needs of an audited server.
struct TaskTarget {
    std::string server;
    std::string configurationDatabase;
    std::string platform;
};

// The eight fields, one argument each: the task path, the server, its
// configuration database, the server again, the platform, the queue
// directory without one trailing separator, the cache size in decimal, and
// the extra text.
std::vector<std::string> BuildCvExportArguments(const char* taskPath, const TaskTarget& target,
                                                const char* queueDirectory, DWORD cacheSize, const char* extra);
// The same fields as one text, each in double quotes, separated by blanks,
// for the log. 1 when written; 0 without a buffer or a size, or when the
// line would not fit the buffer or kMaxCmdLine.
int BuildCvExportCmdLine(const char* taskPath, const TaskTarget& target, const char* queueDirectory,
                         DWORD cacheSize, const char* extra, char* buffer, DWORD bufferSize);

// Where started tasks write their standard output and error: appended to
// this file; an empty path leaves them the agent's own.
void SetTaskOutputFile(const std::string& path);

// 1 when the process was created (its id in *pid when given), 0 otherwise
// (logged). A null extra text is an empty one.
int SpawnTask(const TaskTarget& target, const char* taskPath, const char* queueDirectory, DWORD cacheSize,
              const char* extra, pid_t* pid = nullptr);

// The tasks of a server started by this process that have not ended yet.
int RunningTasks(const std::string& server);
// true once after a task of the server has ended, when none of its tasks is
// running any more: a history row still collecting then belongs to no live
// task of this agent.
bool TakeEndedTasks(const std::string& server);
// Counts a task of the server ended again (its runs could not be looked at).
void MarkTasksEnded(const std::string& server);

}  // namespace CvAudit
