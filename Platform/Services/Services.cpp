/*
 * Carries out the service manager's operations on directories under a machine's root, with a copy
 * of each configuration in that machine's registry. Open comes first, since it sets the root and
 * machine name that the other operations build on. The operations that change a service take the
 * lock, load its configuration and ask Query for the state where it matters. Start spawns a host
 * process and waits for it to exit; later changes of state reach the manager through the status
 * file. Query, GetConfig and List take no lock and rely on files being replaced whole.
 */
#include "Services.h"

#include <crypt.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Accounts.h"
#include "Machine.h"
#include "WinRegistry.h"

extern char** environ;

namespace Platform {
namespace Services {

namespace {

// These are Win32 error numbers handed to callers as they stand, so the values are fixed and
// cannot be renumbered.
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kBadNetPath = 53;
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kServiceDisabled = 1058;
constexpr uint32_t kNoSuchService = 1060;
constexpr uint32_t kCannotAcceptControl = 1061;
constexpr uint32_t kNotActive = 1062;
constexpr uint32_t kInvalidAccount = 1057;
constexpr uint32_t kLogonFailed = 1069;
constexpr uint32_t kMarkedForDelete = 1072;
constexpr uint32_t kServiceExists = 1073;

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every change of a machine's services is made under its lock.
class ManagerLock {
public:
    // The flock belongs to this open of the file, so a second ManagerLock on the same root in the
    // same thread would wait forever. Helpers called under the lock, such as Query and Save, must
    // therefore not take it. O_CLOEXEC keeps a spawned host from inheriting the descriptor and
    // holding the lock on.
    explicit ManagerLock(const std::string& root) {
        Machine::MakeDirectories(root + "/services", 0700);
        m_fd = open((root + "/services/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) flock(m_fd, LOCK_EX);
    }
    ~ManagerLock() {
        // Closing the sole descriptor of this open file also releases the lock, so no separate
        // unlock is needed.
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // counts on it.
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;

private:
    int m_fd = -1;
};

// Writes beside the target and renames over it, so a reader finds either the old text or the new,
// not a half. A failure or a short write returns false before the rename and leaves the old file
// in place.
bool WriteWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close stands first in the condition so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

// A process that has ended but is not yet reaped (a zombie, as a host
// whose parent does not reap it may stay) counts as gone.
bool Alive(int pid) {
    // Signal 0 checks for the process without disturbing it, and EPERM means that it exists under
    // another user. Zero and negative ids are refused first because kill would take them as
    // process groups.
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state letter follows the last closing bracket. The command name before it may hold
    // brackets and blanks itself: in "12 (a) b) S 1" the search from the right finds the bracket
    // before " S".
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

// The local file of a program path as the machine sees it (X:\dir\file).
std::string ProgramFile(const std::string& root, const std::string& path) {
    // Turns "c:\WINNT\a.sys" into the path "/WINNT/a.sys" looked up under root/drives/C. Anything
    // without a drive letter and colon gives an empty string, which Start reports as a missing
    // file.
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return std::string();
    std::string rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    return Machine::ResolveIgnoringCase(root + "/drives/" + std::string(1, drive), rest);
}

// The account's hash of a password: the password hashed with the setting
// (method and salt) of the account's own hash, equal to it exactly when
// the password is right. Empty when the account has no hash.
std::string AccountHashOf(const Accounts::AccountId& id, const char* password) {
    Accounts::MachineAccounts accounts;
    if (id.system || !Accounts::Load(id.root, accounts)) return std::string();
    for (const Accounts::Password& p : accounts.passwords) {
        if (!Accounts::SameName(p.user, id.name)) continue;
        // crypt_r needs its work area zeroed before the first call, which the empty braces do.
        struct crypt_data data {};
        // A null password is hashed as the empty one. The stored hash is passed as the setting, so
        // method and salt are taken from it.
        const char* hash = crypt_r(password ? password : "", p.hash.c_str(), &data);
        // crypt_r may report failure by a null or by a string that starts with an asterisk; both
        // become the empty hash, which CheckLogon refuses.
        return hash && hash[0] != '*' ? std::string(hash) : std::string();
    }
    return std::string();
}

std::string HostProgram() {
    // A non-empty environment variable wins without any check of the path. Otherwise the search
    // starts from the directory of the binary that holds this very function, found through dladdr,
    // and then tries the bin directory next to it.
    if (const char* given = std::getenv("VANTREL_SERVICE_HOST"); given && *given) return given;
    Dl_info info;
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void*>(&HostProgram), &info) && info.dli_fname) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved)) {
            dir = resolved;
            dir = dir.substr(0, dir.find_last_of('/'));
        }
    }
    for (const std::string& candidate : {dir + "/vantrel-service-host", dir + "/../bin/vantrel-service-host"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // No candidate was executable, but a path is still returned, leaving it to Start to report the
    // failed spawn.
    return dir + "/vantrel-service-host";
}

}  // namespace

// The file holds state, program id, exit code and host id in that order: "4 812 0 809" is program
// 812 running under host 809. The deletion mark is not in it and comes from the configuration.
bool ReadStatus(const std::string& serviceDir, ServiceStatus& status, int& hostId) {
    std::ifstream in(serviceDir + "/status");
    // Parsing goes into locals so that a missing or short file returns false with the caller's
    // values untouched.
    unsigned state = kStopped, exitCode = 0;
    int pid = 0, host = 0;
    if (!(in >> state >> pid >> exitCode >> host)) return false;
    status.state = state;
    status.processId = pid;
    status.exitCode = exitCode;
    hostId = host;
    return true;
}

// The order of the fields must stay the one ReadStatus expects, as they carry no names.
bool WriteStatus(const std::string& serviceDir, const ServiceStatus& status, int hostId) {
    std::ostringstream out;
    out << status.state << " " << status.processId << " " << status.exitCode << " " << hostId << "\n";
    return WriteWhole(serviceDir + "/status", out.str());
}

namespace {

// The service's key under SYSTEM\\CurrentControlSet\\Services of the
// machine's registry, which Windows keeps beside its service database and
// which programs look at to learn whether a service is there.
std::u16string ServiceKeyPath(const std::string& name) {
    return u"SYSTEM\\CurrentControlSet\\Services\\" + Machine::Utf8ToUtf16(name);
}

void SetDword(Registry::HKEY key, const char16_t* name, uint32_t value) {
    Registry::RegSetValueExW(key, name, 0, Registry::REG_DWORD, reinterpret_cast<const uint8_t*>(&value),
                             sizeof value);
}

void SetText(Registry::HKEY key, const char16_t* name, uint32_t type, const std::string& value) {
    std::u16string wide = Machine::Utf8ToUtf16(value);
    // The size is in bytes and counts the closing zero: "abc" is stored as (3 + 1) * 2 = 8 bytes.
    Registry::RegSetValueExW(key, name, 0, type, reinterpret_cast<const uint8_t*>(wide.c_str()),
                             static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t)));
}

// Returns null when the machine's registry cannot be reached; otherwise the caller must close the
// key.
Registry::HKEY MachineRoot(const std::string& machine) {
    Registry::HKEY root = nullptr;
    std::u16string wide = Machine::Utf8ToUtf16(machine);
    if (Registry::RegConnectRegistryW(wide.c_str(), Registry::HKEY_LOCAL_MACHINE, &root) != 0) return nullptr;
    return root;
}

// Registry failures are not reported, because the configuration file is what Load reads and the
// key is a copy for other programs. Creating a key that exists opens it, so the same code serves a
// new service and a changed one.
void WriteServiceKey(const std::string& machine, const ServiceConfig& config) {
    Registry::HKEY root = MachineRoot(machine);
    if (!root) return;
    Registry::HKEY key = nullptr;
    if (Registry::RegCreateKeyExW(root, ServiceKeyPath(config.name).c_str(), 0, nullptr, 0, Registry::KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr) == 0) {
        SetDword(key, u"Type", config.type);
        SetDword(key, u"Start", config.startType);
        SetDword(key, u"ErrorControl", config.errorControl);
        SetText(key, u"ImagePath", Registry::REG_EXPAND_SZ, config.programPath);
        SetText(key, u"DisplayName", Registry::REG_SZ, config.displayName);
        if (config.type == kOwnProcess)
            SetText(key, u"ObjectName", Registry::REG_SZ, config.account.empty() ? "LocalSystem" : config.account);
        Registry::RegCloseKey(key);
    }
    Registry::RegCloseKey(root);
}

}  // namespace

// Errors are ignored here as well, so a key that is already absent does not matter.
void DeleteServiceKey(const std::string& machine, const std::string& name) {
    Registry::HKEY root = MachineRoot(machine);
    if (!root) return;
    Registry::RegDeleteKeyW(root, ServiceKeyPath(name).c_str());
    Registry::RegCloseKey(root);
}

uint32_t ServiceManager::Open(const char* machine) {
    Machine::MachineEntry entry;
    // The members are set only after the lookup succeeds, so a failed Open leaves an earlier one
    // in force.
    if (!Machine::FindMachine(machine, entry)) return kBadNetPath;
    m_root = entry.root;
    // The local machine may be given as null or empty, so its name is asked for instead of taken
    // from the entry.
    m_machine = Machine::IsLocal(machine) ? Machine::ComputerName() : entry.name;
    return 0;
}

// Names that differ only in case share one directory, which makes service names case-insensitive.
std::string ServiceManager::ServiceDir(const std::string& name) const { return m_root + "/services/" + Lower(name); }

uint32_t ServiceManager::Load(const std::string& name, Stored& stored) {
    // The name becomes part of a path, so separators and the two dot names are refused before they
    // could lead out of the services directory.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        return kNoSuchService;
    std::ifstream in(ServiceDir(name) + "/config");
    if (!in) return kNoSuchService;
    // Starting from a fresh record gives keys absent from the file their defaults instead of what
    // the caller had there.
    stored = Stored{};
    ServiceConfig& config = stored.config;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first blank splits the line, so "path C:\Program Files\x" keeps the blank in
        // its value. A line without a blank is a key with an empty value, and unknown keys are
        // skipped.
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "name") config.name = value;
        else if (key == "display") config.displayName = value;
        else if (key == "type") config.type = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "start") config.startType = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "error") config.errorControl = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "path") config.programPath = value;
        else if (key == "account") config.account = value;
        else if (key == "password") stored.passwordHash = value;
        else if (key == "marked") stored.marked = value == "1";
    }
    return 0;
}

// Each value takes one line, so a line break inside one would read back as another key; Create and
// ChangeConfig refuse such values beforehand. The registry is touched only once the file has been
// replaced.
uint32_t ServiceManager::Save(const ServiceConfig& config, const std::string& passwordHash, bool marked) {
    std::ostringstream out;
    out << "name " << config.name << "\ndisplay " << config.displayName << "\ntype " << config.type << "\nstart "
        << config.startType << "\nerror " << config.errorControl << "\npath " << config.programPath << "\naccount "
        << config.account << "\npassword " << passwordHash << "\nmarked " << (marked ? 1 : 0) << "\n";
    if (!WriteWhole(ServiceDir(config.name) + "/config", out.str())) return kAccessDenied;
    WriteServiceKey(m_machine, config);
    return 0;
}

// Two sets of accounts may be involved: the right to log on as a service is looked up on the
// machine that runs the service, the password where the account itself is held.
uint32_t ServiceManager::CheckLogon(const ServiceConfig& config, const std::string& passwordHash) {
    Accounts::AccountId id;
    if (Accounts::LookupAccountName(m_machine.c_str(), config.account, id) != 0) return kLogonFailed;
    if (id.system) return 0;
    Accounts::MachineAccounts policy;
    if (!Accounts::Load(m_root, policy) || !Accounts::HasRight(policy, Accounts::kServiceLogonRight, id.Qualified()))
        return kLogonFailed;
    Accounts::MachineAccounts holder;
    if (!Accounts::Load(id.root, holder)) return kLogonFailed;
    // The first entry for the user decides. Once the account's hash changes, the stored one no
    // longer matches and starts fail with 1069 until ChangeConfig is given the password again.
    for (const Accounts::Password& p : holder.passwords)
        if (Accounts::SameName(p.user, id.name)) return !passwordHash.empty() && p.hash == passwordHash ? 0 : kLogonFailed;
    return kLogonFailed;
}

uint32_t ServiceManager::Create(const ServiceConfig& config, const char* password) {
    if (config.name.empty() || config.name.find_first_of("/\\\n") != std::string::npos || config.name == "." ||
        config.name == ".." || config.programPath.find('\n') != std::string::npos ||
        config.displayName.find('\n') != std::string::npos || config.account.find('\n') != std::string::npos)
        return kInvalidName;
    ManagerLock lock(m_root);
    Stored existing;
    // Looking under the lock keeps two callers from both finding the name free. A marked service
    // still occupies its name, with an error of its own.
    if (Load(config.name, existing) == 0) return existing.marked ? kMarkedForDelete : kServiceExists;
    Accounts::AccountId id;
    // The account must exist, but its password is not judged here: a wrong one is hashed and
    // stored, and shows up at the first start.
    if (Accounts::LookupAccountName(m_machine.c_str(), config.account, id) != 0) return kInvalidAccount;
    if (!Machine::MakeDirectories(ServiceDir(config.name), 0700)) return kAccessDenied;
    if (uint32_t error = Save(config, AccountHashOf(id, password), false)) return error;
    // The first status is "1 0 0 0": stopped, with no program, exit code or host.
    return WriteStatus(ServiceDir(config.name), ServiceStatus{}, 0) ? 0 : kAccessDenied;
}

uint32_t ServiceManager::Query(const std::string& name, ServiceStatus& status) {
    Stored stored;
    if (uint32_t error = Load(name, stored)) return error;
    int host = 0;
    status = ServiceStatus{};
    if (!ReadStatus(ServiceDir(name), status, host)) status = ServiceStatus{};
    // A host that is gone leaves its service stopped, whatever it wrote last.
    if (stored.config.type == kOwnProcess && status.state != kStopped && !Alive(host)) {
        // Drivers are left out of this check because they run with host id 0, which Alive takes as
        // gone. Only the answer is corrected; the file stays as it is and the exit code is kept.
        status.state = kStopped;
        status.processId = 0;
    }
    status.markedForDelete = stored.marked;
    return 0;
}

uint32_t ServiceManager::GetConfig(const std::string& name, ServiceConfig& config) {
    Stored stored;
    uint32_t error = Load(name, stored);
    if (!error) config = stored.config;
    return error;
}

// The order of the checks decides which error a caller sees: a running service that has since been
// disabled answers 1056, not 1058. The lock is held until the host exits, so other changes on this
// machine wait meanwhile.
uint32_t ServiceManager::Start(const std::string& name) {
    ManagerLock lock(m_root);
    Stored stored;
    if (uint32_t error = Load(name, stored)) return error;
    if (stored.marked) return kMarkedForDelete;
    ServiceStatus status;
    if (uint32_t error = Query(name, status)) return error;
    if (status.state != kStopped) return kServiceAlreadyRunning;
    if (stored.config.startType == kDisabled) return kServiceDisabled;
    std::string program = ProgramFile(m_root, stored.config.programPath);
    struct stat st;
    if (program.empty() || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kFileNotFound;
    std::string dir = ServiceDir(name);
    // A driver has no process, so recording it as running with host id 0 is the whole start. It
    // needs neither a logon nor an executable file.
    if (stored.config.type == kKernelDriver) {
        ServiceStatus running;
        running.state = kRunning;
        return WriteStatus(dir, running, 0) ? 0 : kAccessDenied;
    }
    if (uint32_t error = CheckLogon(stored.config, stored.passwordHash)) return error;
    if (access(program.c_str(), X_OK) != 0) return kAccessDenied;

    // The host reports back (by its own exit) once the program runs or
    // could not be started, and lives on detached from this process.
    std::string host = HostProgram();
    std::vector<std::string> args = {host, m_root, m_machine, dir, program};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) return kFileNotFound;
    int wstatus = 0;
    // A signal may interrupt the wait, which is then taken up again.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int hostId = 0;
    if (!ReadStatus(dir, status, hostId)) return kFileNotFound;
    // The host leaves the Win32 code of a failed start in the status file; 2 stands in when it
    // left none.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return status.exitCode ? status.exitCode : kFileNotFound;
    return 0;
}

uint32_t ServiceManager::Stop(const std::string& name) {
    ManagerLock lock(m_root);
    Stored stored;
    if (uint32_t error = Load(name, stored)) return error;
    ServiceStatus status;
    int host = 0;
    if (uint32_t error = Query(name, status)) return error;
    if (status.state == kStopped) return kNotActive;
    std::string dir = ServiceDir(name);
    if (stored.config.type == kKernelDriver) return WriteStatus(dir, ServiceStatus{}, 0) ? 0 : kAccessDenied;
    if (status.state != kRunning) return kCannotAcceptControl;
    ServiceStatus current;
    // Query does not hand out the host id, so the file is read again, which also keeps the program
    // id for the rewrite.
    ReadStatus(dir, current, host);
    current.state = kStopPending;
    // Stop pending is written before the signal is sent. The other way round, this write could
    // replace the stopped state that the host had already reported.
    WriteStatus(dir, current, host);
    // The host ended after Query looked, so there is nothing left to stop.
    if (kill(host, SIGTERM) != 0 && errno == ESRCH) return kNotActive;
    return 0;
}

uint32_t ServiceManager::Delete(const std::string& name) {
    ManagerLock lock(m_root);
    Stored stored;
    if (uint32_t error = Load(name, stored)) return error;
    if (stored.marked) return kMarkedForDelete;
    ServiceStatus status;
    if (uint32_t error = Query(name, status)) return error;
    // A stopped service goes at once, directory first; if that fails the registry key stays.
    if (status.state == kStopped) {
        std::error_code ec;
        std::filesystem::remove_all(ServiceDir(name), ec);
        if (ec) return kAccessDenied;
        DeleteServiceKey(m_machine, stored.config.name);
        return 0;
    }
    // Goes when it stops: the host removes it then.
    return Save(stored.config, stored.passwordHash, true);
}

uint32_t ServiceManager::ChangeConfig(const std::string& name, uint32_t startType, const char* account,
                                      const char* password) {
    ManagerLock lock(m_root);
    Stored stored;
    if (uint32_t error = Load(name, stored)) return error;
    if (stored.marked) return kMarkedForDelete;
    // 0xFFFFFFFF leaves the start type alone. Nothing is saved before the end, so a valid start
    // type given with an unknown account changes nothing.
    if (startType != 0xFFFFFFFFu) {
        if (startType > kDisabled) return 87;
        stored.config.startType = startType;
    }
    if (account) {
        if (std::strchr(account, '\n')) return kInvalidName;
        Accounts::AccountId id;
        if (Accounts::LookupAccountName(m_machine.c_str(), account, id) != 0) return kInvalidAccount;
        stored.config.account = account;
        // Account and hash change together, since a hash is of use only with the account it was
        // made for.
        stored.passwordHash = AccountHashOf(id, password);
    }
    return Save(stored.config, stored.passwordHash, false);
}

std::vector<std::string> ServiceManager::List() {
    std::vector<std::string> names;
    DIR* dir = opendir((m_root + "/services").c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir)) {
        std::string entry = e->d_name;
        // Skips the lock file along with the two directory entries.
        if (entry == "." || entry == ".." || entry[0] == '.') continue;
        ServiceConfig config;
        // The directory name is in lower case, so the name as created is taken from the
        // configuration. Entries without a readable one are left out.
        if (GetConfig(entry, config) == 0) names.push_back(config.name);
    }
    closedir(dir);
    // readdir promises no order. The sort goes by bytes, so "Zeta" comes before "alpha".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Services
}  // namespace Platform
