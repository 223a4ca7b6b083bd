// sqlserver-standin --instance DIR [--init SCRIPT] [--init-only]
//
// Serves one stand-in SQL Server instance: applies the instance script
// when one is given (InitScript.h), then listens on DIR/sql.sock and on
// 127.0.0.1:<port>, publishes the instance file for the driver, prints
// "ready port=N socket=PATH" and serves until SIGTERM or SIGINT.
#include "Instance.h"
#include "Processes.h"
#include "InitScript.h"
#include "Log.h"
#include "LoggedChanges.h"
#include "Machine.h"
#include "Network.h"
#include "Protocol.h"
#include "Server.h"
#include "Session.h"
#include "Setup.h"
#include "SystemTables.h"
#include "XpProcedures.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace SqlStandin;

namespace {

// SQL Server holds its databases' files open while it serves them: the
// files of every database that exist at the start are opened here (the
// others when a session first opens their database).
void OpenDatabaseFiles(const std::string& instanceDir) {
    std::vector<Catalog::DatabaseEntry> databases;
    std::string err;
    if (!Catalog::ListDatabases(instanceDir, databases, err)) return;
    for (const Catalog::DatabaseEntry& d : databases) {
        sqlite3* db = Catalog::OpenDatabaseFile(d.path, false, err);
        if (!db) continue;
        Engine::HoldDatabaseFiles(db, "main");
        sqlite3_close(db);
    }
}

int Usage() {
    std::fprintf(stderr, "usage: sqlserver-standin --instance DIR [--init SCRIPT] [--init-only]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string instanceDir;
    std::string scriptPath;
    bool initOnly = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--instance" && k + 1 < argc)
            instanceDir = argv[++k];
        else if (a == "--init" && k + 1 < argc)
            scriptPath = argv[++k];
        else if (a == "--init-only")
            initOnly = true;
        else
            return Usage();
    }
    if (instanceDir.empty() || (initOnly && scriptPath.empty())) return Usage();

    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken through a signalfd by the accept loop;
    // blocked before any thread starts, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        Server::LogError("cannot block SIGTERM/SIGINT: %s", std::strerror(errno));
        return 1;
    }
    Server::Fd stopFd(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (stopFd.Get() < 0) {
        Server::LogError("signalfd: %s", std::strerror(errno));
        return 1;
    }

    if (!Platform::Machine::MakeDirectories(instanceDir, 0700)) {
        Server::LogError("cannot create the instance folder %s: %s", instanceDir.c_str(), std::strerror(errno));
        return 1;
    }
    char resolved[PATH_MAX];
    if (realpath(instanceDir.c_str(), resolved) == nullptr) {
        Server::LogError("cannot resolve %s: %s", instanceDir.c_str(), std::strerror(errno));
        return 1;
    }
    instanceDir = resolved;
    // The folder holds the databases and the socket: its owner only.
    if (chmod(instanceDir.c_str(), 0700) != 0) {
        Server::LogError("cannot set the mode of %s: %s", instanceDir.c_str(), std::strerror(errno));
        return 1;
    }

    std::string err;
    Server::InstanceLock lock;
    if (!lock.Acquire(instanceDir, err)) {
        Server::LogError("%s", err.c_str());
        return 1;
    }
    if (!scriptPath.empty()) {
        Server::InitScript script;
        if (!Server::ReadInitScript(scriptPath, script, err) ||
            !Server::ApplyInitScript(instanceDir, script, err)) {
            // The parser's errors start with the script's name already.
            if (err.rfind(scriptPath, 0) != 0) err = scriptPath + ": " + err;
            Server::LogError("%s", err.c_str());
            return 1;
        }
        if (initOnly) return 0;
    }

    Catalog::InstanceConfig config;
    if (!Catalog::LoadInstanceConfig(instanceDir, config, err)) {
        Server::LogError("no instance in %s (%s); create one with --init SCRIPT", instanceDir.c_str(), err.c_str());
        return 1;
    }
    std::string instanceFile = Wire::InstanceFilePath(Platform::Machine::LocalRoot(), config.name);
    if (instanceFile.empty()) {
        Server::LogError("the instance name '%s' cannot name a file", config.name.c_str());
        return 1;
    }

    // Every database served from an image is recovered before a client
    // can use it; one that cannot be is named here and left unopened.
    for (const std::string& failed : Engine::RecoverLiveDatabases(instanceDir))
        Server::LogError("database %s cannot be recovered and is not opened", failed.c_str());
    OpenDatabaseFiles(instanceDir);
    // Sessions of an earlier run of the server are gone.
    if (!Catalog::ResetProcesses(instanceDir, err)) {
        Server::LogError("cannot list the server's processes in sysprocesses: %s", err.c_str());
        return 1;
    }
    Server::StandinServer server(instanceDir);
    if (!server.Listen(config.port, err) || !server.Publish(instanceFile, err)) {
        Server::LogError("%s", err.c_str());
        server.Shutdown();
        return 1;
    }
    // The startup procedures run before the instance reports itself ready.
    std::vector<std::string> startup;
    // A T-SQL startup procedure runs in master on a session of its own,
    // with the rights of its owner (sa).
    auto runTsql = [&](const std::string& name, int32_t& status, std::string& messages) {
        Engine::Session session(instanceDir, config, 1, "sa", "master");
        if (!session.Ok()) {
            messages = "; " + session.OpenError();
            return false;
        }
        std::string quoted = "[";
        for (char c : name) quoted += c == ']' ? std::string("]]") : std::string(1, c);
        Wire::ExecRequest request;
        request.sql = "{? = call " + quoted + "]}";
        request.params.resize(1);
        request.params[0].output = true;
        Wire::BatchReply reply = session.Execute(request);
        for (const Wire::Result& r : reply.results)
            for (const Wire::Diag& d : r.diags) messages += "; " + std::to_string(d.native) + ": " + d.message;
        for (const Wire::Diag& d : reply.diags) messages += "; " + std::to_string(d.native) + ": " + d.message;
        status = reply.returnValue.kind == Wire::ValueKind::Int ? static_cast<int32_t>(reply.returnValue.i) : 0;
        return !reply.failed;
    };
    Xp::RunStartupProcedures(instanceDir, startup, runTsql);
    for (const std::string& line : startup) Server::LogInfo("%s", line.c_str());
    std::printf("ready port=%d socket=%s\n", server.Port(), server.SocketPath().c_str());
    std::fflush(stdout);
    Server::LogInfo("instance %s serves %s on port %d", config.name.c_str(), instanceDir.c_str(), server.Port());

    server.Serve(stopFd.Get());
    server.Shutdown();
    Xp::ServerHost().UnloadAll();
    Server::LogInfo("instance %s stopped", config.name.c_str());
    return 0;
}
