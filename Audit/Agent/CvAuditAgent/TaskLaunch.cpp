#include "TaskLaunch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Logger.h"
#include "Path.h"
#include "StringUtil.h"

extern char** environ;

namespace CvAudit {

namespace {

std::mutex g_outputLock;
std::string g_outputFile;  // guarded by g_outputLock

std::string QueueWithoutSeparator(const char* queueDirectory) {
    std::string queue = queueDirectory ? queueDirectory : "";
    if (!queue.empty() && (queue.back() == '\\' || queue.back() == '/')) queue.pop_back();
    return queue;
}

struct ServerTasks {
    int running = 0;
    bool ended = false;
};
std::mutex g_tasksLock;
std::map<std::string, ServerTasks>& Tasks() {  // guarded by g_tasksLock
    static auto* tasks = new std::map<std::string, ServerTasks>();
    return *tasks;
}

// Waits for the task on a thread of its own, so that it leaves no zombie,
// and counts it ended.
void Reap(pid_t pid, const std::string& server) {
    std::thread([pid, server] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            CvWarning("Collection task %d for server %s ended by signal %d\n", static_cast<int>(pid), server.c_str(),
                      WTERMSIG(status));
        std::lock_guard<std::mutex> hold(g_tasksLock);
        ServerTasks& tasks = Tasks()[server];
        if (tasks.running > 0) --tasks.running;
        tasks.ended = true;
    }).detach();
}

}  // namespace

std::vector<std::string> BuildCvExportArguments(const char* taskPath, const TaskTarget& target,
                                                const char* queueDirectory, DWORD cacheSize, const char* extra) {
    return {taskPath ? taskPath : "",
            target.server,
            target.configurationDatabase,
            target.server,
            target.platform,
            QueueWithoutSeparator(queueDirectory),
            std::to_string(cacheSize),
            extra ? extra : ""};
}

int BuildCvExportCmdLine(const char* taskPath, const TaskTarget& target, const char* queueDirectory,
                         DWORD cacheSize, const char* extra, char* buffer, DWORD bufferSize) {
    if (!buffer || !bufferSize) return 0;
    buffer[0] = '\0';
    std::string line;
    for (const std::string& field : BuildCvExportArguments(taskPath, target, queueDirectory, cacheSize, extra)) {
        if (!line.empty()) line += ' ';
        line += '"' + field + '"';
    }
    if (line.size() > kMaxCmdLine || line.size() >= bufferSize) return 0;
    return StrCopy(buffer, bufferSize, line) ? 1 : 0;
}

void SetTaskOutputFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_outputLock);
    g_outputFile = path;
}

int SpawnTask(const TaskTarget& target, const char* taskPath, const char* queueDirectory, DWORD cacheSize,
              const char* extra, pid_t* pid) {
    if (pid) *pid = 0;
    if (!taskPath || !*taskPath || !queueDirectory || target.server.empty()) {
        CvError("Bad Parameter\n");
        return 0;
    }
    if (!extra) extra = "";
    char line[kMaxCmdLine + 1];
    if (!BuildCvExportCmdLine(taskPath, target, queueDirectory, cacheSize, extra, line, sizeof line)) {
        CvError("BuildCvExportCmdLine() failed\n");
        return 0;
    }
    std::vector<std::string> arguments = BuildCvExportArguments(taskPath, target, queueDirectory, cacheSize, extra);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string output;
    {
        std::lock_guard<std::mutex> hold(g_outputLock);
        output = g_outputFile;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own, so that a signal to the agent's group (a stop
    // from the terminal) does not end a run.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // No descriptor of the agent but the three standard ones is inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    // Counted before the spawn, so that a task that ends at once is never
    // counted ended before it was counted running.
    {
        std::lock_guard<std::mutex> hold(g_tasksLock);
        ++Tasks()[target.server].running;
    }
    // The install directory is a path of this machine (a drive letter, as
    // the console writes it): the program is that file of its disk.
    const std::string program = LocalDiskPath(TStringToWideString(taskPath));
    int rc = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> hold(g_tasksLock);
            --Tasks()[target.server].running;
        }
        CvError("CreateProcess() failed\n%s\n", std::strerror(rc));
        return 0;
    }
    CvDebug("Started collection task %d: %s\n", static_cast<int>(child), line);
    if (pid) *pid = child;
    Reap(child, target.server);
    return 1;
}

int RunningTasks(const std::string& server) {
    std::lock_guard<std::mutex> hold(g_tasksLock);
    auto it = Tasks().find(server);
    return it == Tasks().end() ? 0 : it->second.running;
}

bool TakeEndedTasks(const std::string& server) {
    std::lock_guard<std::mutex> hold(g_tasksLock);
    auto it = Tasks().find(server);
    if (it == Tasks().end() || it->second.running > 0 || !it->second.ended) return false;
    it->second.ended = false;
    return true;
}

void MarkTasksEnded(const std::string& server) {
    std::lock_guard<std::mutex> hold(g_tasksLock);
    Tasks()[server].ended = true;
}

}  // namespace CvAudit
