// vantrel-machine COMMAND ARG...
//
// Inspects and edits a simulated machine, for tests and people. Paths are
// the system's: a drive-letter path (C:\dir) of this machine or an
// administrative share (\\MACHINE\C$\dir) of a machine of the machine map,
// looked up as the machine's file system finds them (without regard to
// case). Text is UTF-8.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CodePage.h"
#include "Cluster.h"
#include "Machine.h"
#include "Services.h"
#include "Path.h"

namespace {

const char kUsage[] =
    "usage: vantrel-machine name                  this computer's name\n"
    "       vantrel-machine root [MACHINE]        the machine's root directory\n"
    "       vantrel-machine path PATH             the local file of a path\n"
    "       vantrel-machine ls PATH               the names in a directory, directories with a trailing /\n"
    "       vantrel-machine cat PATH              a file's bytes\n"
    "       vantrel-machine put PATH              standard input into a file (directories are created)\n"
    "       vantrel-machine mkdir PATH            a directory and its missing parents\n"
    "       vantrel-machine rm PATH               a file or an empty directory\n"
    "       vantrel-machine busy PATH [CODE]      marks the file in use (Win32 CODE, 170 by default)\n"
    "       vantrel-machine free PATH             takes the in-use mark off the file\n"
    "       vantrel-machine inuse PATH            the Win32 code that replacing the file gives, or 0\n"
    "       vantrel-machine reg ARG...            the machine's registry (vantrel-reg ARG...)\n"
    "       vantrel-machine services [MACHINE]    the services: name, type, start type, state, process, account\n"
    "       vantrel-machine accounts MACHINE ARG...\n"
    "                                             the machine's accounts (vantrel-accounts -root ROOT ARG...)\n"
    "       vantrel-machine clusters              the clusters of the machine map, their nodes, groups, resources\n";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vantrel-machine: %s\n", what.c_str());
    std::exit(1);
}

std::string Disk(const std::string& path) { return LocalDiskPath(AnsiToUtf16(path)); }

// The machine root that a path of the system lies on.
std::string RootOf(const std::string& path) {
    std::string root = Platform::Machine::LocalRoot();
    if (path.size() > 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        std::string machine = path.substr(2, path.find_first_of("\\/", 2) - 2);
        if (!Platform::Machine::FindRoot(machine.c_str(), root)) Fail("no machine " + machine + " in the machine map");
    }
    return root;
}

bool IsMapped(const std::string& path, const std::string& disk) {
    return disk.rfind(RootOf(path) + "/drives/", 0) == 0;
}

std::string MappedDisk(const std::string& path) {
    std::string disk = Disk(path);
    if (!IsMapped(path, disk)) Fail("not a path of a simulated machine: " + path);
    return disk;
}

int Ls(const std::string& path) {
    std::string disk = MappedDisk(path);
    DIR* dir = opendir(disk.c_str());
    if (!dir) Fail(path + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (stat((disk + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return 0;
}

int Cat(const std::string& path) {
    std::ifstream in(MappedDisk(path), std::ios::binary);
    if (!in) Fail(path + ": " + std::strerror(errno));
    std::cout << in.rdbuf();
    return 0;
}

int Put(const std::string& path) {
    std::string disk = MappedDisk(path);
    std::string parent = disk.substr(0, disk.find_last_of('/'));
    if (!Platform::Machine::MakeDirectories(parent, 0755)) Fail(path + ": " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::ofstream out(disk, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size()))) Fail(path + ": cannot write");
    return 0;
}

int Busy(const std::string& path, unsigned long code) {
    std::string disk = MappedDisk(path);
    std::string list = Platform::Machine::InUseListPath(RootOf(path));
    std::vector<std::string> lines;
    {
        std::ifstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            if (blank != std::string::npos && line.substr(blank + 1) == disk) continue;
            lines.push_back(line);
        }
    }
    if (code) lines.push_back(std::to_string(code) + " " + disk);
    std::ofstream out(list, std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    if (!out) Fail(list + ": cannot write");
    return 0;
}

// Runs a tool that lies beside this one.
[[noreturn]] void ExecSibling(const char* argv0, const char* name, const std::vector<std::string>& arguments) {
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    std::string tool = dir.substr(0, dir.find_last_of('/') + 1) + name;
    std::vector<std::string> copies = arguments;
    std::vector<char*> args{tool.data()};
    for (std::string& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    execv(tool.c_str(), args.data());
    Fail(tool + ": " + std::strerror(errno));
}

int ListServices(const char* machine) {
    Platform::Services::ServiceManager scm;
    if (scm.Open(machine) != 0) Fail("no such machine");
    static const char* const states[] = {"?", "stopped", "start-pending", "stop-pending", "running"};
    for (const std::string& name : scm.List()) {
        Platform::Services::ServiceConfig config;
        Platform::Services::ServiceStatus status;
        if (scm.GetConfig(name, config) != 0 || scm.Query(name, status) != 0) continue;
        std::printf("%s\t%s\t%u\t%s%s\t%d\t%s\n", name.c_str(),
                    config.type == Platform::Services::kKernelDriver ? "driver" : "own-process", config.startType,
                    status.state <= 4 ? states[status.state] : "?", status.markedForDelete ? ",marked-for-delete" : "",
                    status.processId, config.account.empty() ? "LocalSystem" : config.account.c_str());
    }
    return 0;
}

int ListClusters() {
    std::vector<Platform::Cluster::ClusterInfo> clusters;
    if (!Platform::Cluster::Load(Platform::Machine::LocalRoot(), clusters)) Fail(std::strerror(errno));
    for (const auto& c : clusters) {
        std::printf("cluster %s\n", c.name.c_str());
        for (const std::string& n : c.nodes) std::printf("  node %s\n", n.c_str());
        for (const auto& g : c.groups) {
            std::printf("  group %s\n", g.name.c_str());
            for (const std::string& r : g.resources) {
                const auto* resource = c.FindResource(r);
                std::printf("    resource %s (%s)\n", r.c_str(), resource ? resource->type.c_str() : "");
                if (resource)
                    for (const auto& p : resource->properties)
                        std::printf("      %s=%s\n", p.first.c_str(), p.second.c_str());
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = argv[1];
    if (command == "name" && argc == 2) {
        std::printf("%s\n", Platform::Machine::ComputerName().c_str());
        return 0;
    }
    if (command == "root" && argc <= 3) {
        std::string root;
        if (!Platform::Machine::FindRoot(argc == 3 ? argv[2] : nullptr, root)) Fail("no such machine");
        std::printf("%s\n", root.c_str());
        return 0;
    }
    if (command == "reg") ExecSibling(argv[0], "vantrel-reg", std::vector<std::string>(argv + 2, argv + argc));
    if (command == "services" && argc <= 3) return ListServices(argc == 3 ? argv[2] : nullptr);
    if (command == "clusters" && argc == 2) return ListClusters();
    if (command == "accounts" && argc >= 4) {
        std::string root;
        if (!Platform::Machine::FindRoot(argv[2], root)) Fail("no such machine");
        std::vector<std::string> args{"-root", root};
        args.insert(args.end(), argv + 3, argv + argc);
        ExecSibling(argv[0], "vantrel-accounts", args);
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string path = argv[2];
    if (command == "path" && argc == 3) {
        std::printf("%s\n", Disk(path).c_str());
        return 0;
    }
    if (command == "ls" && argc == 3) return Ls(path);
    if (command == "cat" && argc == 3) return Cat(path);
    if (command == "put" && argc == 3) return Put(path);
    if (command == "mkdir" && argc == 3) {
        if (!Platform::Machine::MakeDirectories(MappedDisk(path), 0755)) Fail(path + ": " + std::strerror(errno));
        return 0;
    }
    if (command == "rm" && argc == 3) {
        if (remove(MappedDisk(path).c_str()) != 0) Fail(path + ": " + std::strerror(errno));
        return 0;
    }
    if (command == "busy" && argc <= 4) {
        unsigned long code = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 170;
        if (code == 0) Fail("the code must be a Win32 error code");
        return Busy(path, code);
    }
    if (command == "free" && argc == 3) return Busy(path, 0);
    if (command == "inuse" && argc == 3) {
        std::printf("%u\n", Platform::Machine::FileInUseError(RootOf(path), MappedDisk(path)));
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
