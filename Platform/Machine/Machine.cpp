#include "Machine.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits.h>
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

std::string ComputerName() {
    std::string name = LocalName();
    size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (name.size() > 15) name.resize(15);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

namespace {
const char* SkipMachinePrefix(const char* name) {
    while (*name == '\\' || *name == '/') ++name;
    return name;
}
}  // namespace

bool IsLocal(const char* name) {
    if (!name) return true;
    name = SkipMachinePrefix(name);
    if (!*name || (name[0] == '.' && !name[1])) return true;
    if (strcasecmp(name, "localhost") == 0 || strcmp(name, "127.0.0.1") == 0) return true;
    return strcasecmp(name, LocalName().c_str()) == 0 || strcasecmp(name, ComputerName().c_str()) == 0;
}

std::string ResolveIgnoringCase(const std::string& base, const std::string& relative) {
    std::string resolved = base;
    bool exists = true;  // false once a name was not found: the rest is new
    size_t p = 0;
    while (p < relative.size()) {
        if (relative[p] == '/') {
            resolved.push_back('/');
            ++p;
            continue;
        }
        size_t end = relative.find('/', p);
        if (end == std::string::npos) end = relative.size();
        std::string name = relative.substr(p, end - p);
        p = end;
        if (exists && name != "." && name != "..") {
            struct stat st;
            std::string exact = resolved + name;
            if (lstat(exact.c_str(), &st) != 0) {
                exists = false;
                // Of several names that differ only in case (which a
                // Windows machine cannot have) the first in byte order.
                std::string found;
                if (DIR* dir = opendir(resolved.empty() ? "." : resolved.c_str())) {
                    while (dirent* entry = readdir(dir)) {
                        if (strcasecmp(entry->d_name, name.c_str()) == 0 &&
                            (found.empty() || std::strcmp(entry->d_name, found.c_str()) < 0))
                            found = entry->d_name;
                    }
                    closedir(dir);
                }
                if (!found.empty()) {
                    name = found;
                    exists = true;
                }
            }
        }
        resolved += name;
    }
    return resolved;
}

std::string InUseListPath(const std::string& machineRoot) { return machineRoot + "/files-in-use"; }

namespace {
// The same file, by device and inode, or by the text when it is missing.
bool SameFile(const std::string& a, const struct stat& bInfo, bool bExists, const std::string& b) {
    struct stat aInfo;
    if (bExists && stat(a.c_str(), &aInfo) == 0) return aInfo.st_dev == bInfo.st_dev && aInfo.st_ino == bInfo.st_ino;
    return a == b;
}

// True when a process of this host other than this one has the file open
// or runs it.
bool OpenByAnotherProcess(const struct stat& target) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    std::string self = std::to_string(getpid());
    bool found = false;
    while (!found) {
        dirent* entry = readdir(proc);
        if (!entry) break;
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])) || self == entry->d_name) continue;
        std::string base = std::string("/proc/") + entry->d_name;
        struct stat st;
        if (stat((base + "/exe").c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            found = true;
            break;
        }
        DIR* fds = opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            if (stat((base + "/fd/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
                st.st_ino == target.st_ino && S_ISREG(st.st_mode)) {
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}
}  // namespace

uint32_t FileInUseError(const std::string& machineRoot, const std::string& localPath) {
    struct stat target;
    bool exists = stat(localPath.c_str(), &target) == 0;
    std::ifstream list(InUseListPath(machineRoot));
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t blank = line.find(' ');
        if (blank == std::string::npos || line[0] == '#') continue;
        char* end = nullptr;
        unsigned long code = std::strtoul(line.c_str(), &end, 10);
        if (end != line.c_str() + blank || code == 0 || code > 0xFFFFFFFFul) continue;
        if (SameFile(line.substr(blank + 1), target, exists, localPath)) return static_cast<uint32_t>(code);
    }
    if (exists && S_ISREG(target.st_mode) && OpenByAnotherProcess(target)) return 32;
    return 0;
}

std::string ReadOnlySharesPath(const std::string& machineRoot) { return machineRoot + "/readonly-shares"; }

bool IsReadOnlyShare(const std::string& machineRoot, char drive) {
    std::ifstream list(ReadOnlySharesPath(machineRoot));
    std::string line;
    while (std::getline(list, line)) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        if (std::toupper(static_cast<unsigned char>(line[p])) == std::toupper(static_cast<unsigned char>(drive)))
            return true;
    }
    return false;
}

std::string DeleteAtRestartPath(const std::string& machineRoot) { return machineRoot + "/delete-at-restart"; }

bool ScheduleDeleteAtRestart(const std::string& machineRoot, const std::string& localPath) {
    std::ofstream list(DeleteAtRestartPath(machineRoot), std::ios::app);
    list << localPath << "\n";
    list.flush();
    if (!list) {
        if (errno == 0) errno = EIO;
        return false;
    }
    return true;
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

std::string MapPath(const std::string& machineRoot) { return machineRoot + "/machines.map"; }

bool ReadMap(const std::string& machineRoot, std::vector<MachineEntry>& entries) {
    entries.clear();
    std::ifstream in(MapPath(machineRoot));
    if (!in) {
        if (errno == ENOENT) return true;
        return false;
    }
    const char* blanks = " \t\r";
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find_first_not_of(blanks);
        if (p == std::string::npos || line[p] == '#') continue;
        MachineEntry entry;
        size_t end = line.find_first_of(blanks, p);
        if (end == std::string::npos) continue;
        entry.name = line.substr(p, end - p);
        p = line.find_first_not_of(blanks, end);
        if (p == std::string::npos) continue;
        end = line.find_first_of(blanks, p);
        if (end == std::string::npos) continue;
        entry.address = line.substr(p, end - p);
        p = line.find_first_not_of(blanks, end);
        if (p == std::string::npos) continue;
        size_t last = line.find_last_not_of(blanks);
        entry.root = line.substr(p, last + 1 - p);
        if (entry.root[0] != '/') entry.root = machineRoot + "/" + entry.root;
        entries.push_back(std::move(entry));
    }
    return true;
}

bool FindMachine(const char* name, MachineEntry& machine) {
    if (IsLocal(name)) {
        machine = MachineEntry{LocalName(), std::string(), LocalRoot()};
        return true;
    }
    const char* wanted = SkipMachinePrefix(name);
    std::vector<MachineEntry> entries;
    if (!ReadMap(LocalRoot(), entries)) {
        errno = ENOENT;
        return false;
    }
    for (MachineEntry& entry : entries) {
        if (strcasecmp(entry.name.c_str(), wanted) == 0 || entry.address == wanted) {
            machine = std::move(entry);
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

bool FindRoot(const char* name, std::string& root) {
    MachineEntry machine;
    if (!FindMachine(name, machine)) return false;
    root = machine.root;
    return true;
}

namespace {
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}
}  // namespace

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) { return Utf16ToUtf8(text.data(), text.size()); }

std::u16string Utf8ToUtf16(const char* text, size_t n) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    std::u16string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
        char32_t c = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool good = extra > 0;
        for (size_t k = 1; good && k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) good = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed.
        if (good && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
                     c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            good = false;
        if (!good) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        AppendUtf16(out, c);
        i += extra + 1;
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) { return Utf8ToUtf16(text.data(), text.size()); }

uint32_t ExpandEnvironmentStringsW(const char16_t* text, char16_t* buffer, uint32_t size) {
    if (!text || (!buffer && size > 0)) {
        errno = EINVAL;
        return 0;
    }
    std::u16string out;
    const char16_t* p = text;
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        const char16_t* close = p + 1;
        while (*close && *close != u'%') ++close;
        if (!*close || close == p + 1) {
            // A lone '%' or "%%": kept, and the scan goes on after the first.
            out.push_back(*p++);
            continue;
        }
        std::string name = Utf16ToUtf8(p + 1, static_cast<size_t>(close - (p + 1)));
        const char* value = name.find('=') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
        if (value) {
            out += Utf8ToUtf16(value, std::strlen(value));
            p = close + 1;
        } else {
            // An unknown name stays; its closing '%' may open the next one.
            out.append(p, close);
            p = close;
        }
    }
    uint32_t needed = static_cast<uint32_t>(out.size() + 1);
    if (needed <= size) {
        out.copy(buffer, out.size());
        buffer[out.size()] = 0;
    }
    return needed;
}

}  // namespace Machine
}  // namespace Platform
