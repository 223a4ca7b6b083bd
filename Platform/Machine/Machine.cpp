#include "Machine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace Machine {

std::string LocalRoot() {
    const char* root = std::getenv("VANTREL_MACHINE_ROOT");
    if (root && *root) return root;
    if (geteuid() == 0) return "/var/lib/vantrel/machine";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.vantrel/machine";
}

std::string LocalName() {
    const char* name = std::getenv("VANTREL_MACHINE_NAME");
    if (name && *name) return name;
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

bool IsLocal(const char* name) {
    if (!name) return true;
    while (*name == '\\' || *name == '/') ++name;
    if (!*name || (name[0] == '.' && !name[1])) return true;
    if (strcasecmp(name, "localhost") == 0 || strcmp(name, "127.0.0.1") == 0) return true;
    return strcasecmp(name, LocalName().c_str()) == 0;
}

bool MakeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash), mode)) return false;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return true;
}

}  // namespace Machine
}  // namespace Platform
