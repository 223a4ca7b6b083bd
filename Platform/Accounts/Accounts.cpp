#include "Accounts.h"

#include <crypt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Machine.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Platform {
namespace Accounts {

std::string AccountsPath(const std::string& machineRoot) { return machineRoot + "/accounts"; }

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool HasUser(const MachineAccounts& accounts, const std::string& user) {
    for (const std::string& u : accounts.users)
        if (SameName(u, user)) return true;
    return false;
}

bool HasGroup(const MachineAccounts& accounts, const std::string& group) {
    for (const std::string& g : accounts.groups)
        if (SameName(g, group)) return true;
    return false;
}

bool Load(const std::string& machineRoot, MachineAccounts& accounts) {
    accounts = MachineAccounts{};
    const std::string path = AccountsPath(machineRoot);
    std::ifstream in(path);
    if (!in) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
        if (errno == 0) errno = EACCES;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t blank = line.find(' ');
        const std::string word = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (word == "deny") accounts.deny = true;
        else if (rest.empty()) continue;
        else if (word == "domain") accounts.domain = rest;
        else if (word == "controller") accounts.controllerOf = rest;
        else if (word == "user") accounts.users.push_back(rest);
        else if (word == "group") accounts.groups.push_back(rest);
        else if (word == "password" || word == "right") {
            const size_t second = rest.find(' ');
            if (second == std::string::npos) continue;
            if (word == "password") accounts.passwords.push_back(Password{rest.substr(0, second), rest.substr(second + 1)});
            else accounts.rights.push_back(Right{rest.substr(0, second), rest.substr(second + 1)});
        } else if (word == "member") {
            const size_t second = rest.find(' ');
            if (second == std::string::npos) continue;
            accounts.members.push_back(Member{rest.substr(0, second), rest.substr(second + 1)});
        }
    }
    return true;
}

bool Save(const std::string& machineRoot, const MachineAccounts& accounts) {
    std::ostringstream out;
    out << "# Accounts of this simulated machine (vantrel-accounts edits them).\n";
    if (!accounts.domain.empty()) out << "domain " << accounts.domain << "\n";
    if (!accounts.controllerOf.empty()) out << "controller " << accounts.controllerOf << "\n";
    if (accounts.deny) out << "deny\n";
    for (const std::string& u : accounts.users) out << "user " << u << "\n";
    for (const std::string& g : accounts.groups) out << "group " << g << "\n";
    for (const Member& m : accounts.members) out << "member " << m.group << " " << m.account << "\n";
    for (const Password& p : accounts.passwords) out << "password " << p.user << " " << p.hash << "\n";
    for (const Right& r : accounts.rights) out << "right " << r.right << " " << r.account << "\n";
    const std::string path = AccountsPath(machineRoot);
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        if (!file) return false;
        file << out.str();
        if (!file.flush()) return false;
    }
    if (chmod(temporary.c_str(), 0600) != 0) return false;
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool SetPassword(MachineAccounts& accounts, const std::string& user, const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return false;
    struct crypt_data data {};
    const char* hash = crypt_r(password.c_str(), setting, &data);
    if (!hash || hash[0] == '*') return false;
    for (Password& p : accounts.passwords)
        if (SameName(p.user, user)) {
            p.hash = hash;
            return true;
        }
    accounts.passwords.push_back(Password{user, hash});
    return true;
}

bool CheckPassword(const MachineAccounts& accounts, const std::string& user, const std::string& password) {
    for (const Password& p : accounts.passwords) {
        if (!SameName(p.user, user)) continue;
        struct crypt_data data {};
        const char* hash = crypt_r(password.c_str(), p.hash.c_str(), &data);
        return hash && hash[0] != '*' && p.hash == hash;
    }
    return false;
}

bool HasRight(const MachineAccounts& accounts, const std::string& right, const std::string& account) {
    for (const Right& r : accounts.rights)
        if (SameName(r.right, right) && SameName(r.account, account)) return true;
    return false;
}

void AddRight(MachineAccounts& accounts, const std::string& right, const std::string& account) {
    if (!HasRight(accounts, right, account)) accounts.rights.push_back(Right{right, account});
}

namespace {

bool IsSystemName(const std::string& account) {
    return account.empty() || SameName(account, "LocalSystem") || SameName(account, ".\\LocalSystem") ||
           SameName(account, "NT AUTHORITY\\SYSTEM") || SameName(account, "SYSTEM");
}

// The machine of the local map that is a controller of the domain.
bool FindController(const std::string& domain, std::string& name, std::string& root) {
    std::vector<Machine::MachineEntry> entries;
    Machine::ReadMap(Machine::LocalRoot(), entries);
    entries.insert(entries.begin(), Machine::MachineEntry{Machine::ComputerName(), "", Machine::LocalRoot()});
    for (const Machine::MachineEntry& m : entries) {
        MachineAccounts accounts;
        if (Load(m.root, accounts) && SameName(accounts.controllerOf, domain)) {
            name = m.name;
            root = m.root;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t LookupAccountName(const char* machine, const std::string& account, AccountId& id) {
    id = AccountId{};
    Machine::MachineEntry entry;
    if (!Machine::FindMachine(machine, entry)) return 53;
    std::string machineName = Machine::IsLocal(machine) ? Machine::ComputerName() : entry.name;
    if (IsSystemName(account)) {
        id.system = true;
        id.authority = "NT AUTHORITY";
        id.name = "SYSTEM";
        return 0;
    }
    MachineAccounts accounts;
    if (!Load(entry.root, accounts)) return 5;
    if (accounts.deny) return 5;
    const size_t slash = account.find('\\');
    std::string authority = slash == std::string::npos ? std::string() : account.substr(0, slash);
    std::string name = slash == std::string::npos ? account : account.substr(slash + 1);
    if (name.empty()) return 1332;
    std::string root = entry.root;
    if (authority.empty() || authority == "." || SameName(authority, machineName)) {
        // A controller's own users are its domain's.
        authority = accounts.controllerOf.empty() ? machineName : accounts.controllerOf;
    } else if (SameName(authority, accounts.domain) || SameName(authority, accounts.controllerOf)) {
        std::string controller;
        if (!SameName(authority, accounts.controllerOf) && !FindController(authority, controller, root)) return 1332;
        if (!Load(root, accounts)) return 5;
    } else {
        return 1332;
    }
    for (const std::string& u : accounts.users) {
        if (!SameName(u, name)) continue;
        id.authority = authority;
        id.name = u;
        id.root = root;
        return 0;
    }
    return 1332;
}

bool LogonUser(const std::string& domain, const std::string& user, const std::string& password) {
    std::string machine, root = Machine::LocalRoot();
    if (!domain.empty() && domain != ".") {
        Machine::MachineEntry entry;
        std::string controller;
        if (Machine::FindMachine(domain.c_str(), entry)) root = entry.root;
        else if (!FindController(domain, controller, root)) return false;
    }
    MachineAccounts accounts;
    if (!Load(root, accounts) || accounts.deny || !HasUser(accounts, user)) return false;
    return CheckPassword(accounts, user, password);
}

}  // namespace Accounts
}  // namespace Platform
