#include "Accounts.h"

#include <strings.h>
#include <unistd.h>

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
        else if (word == "member") {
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
    const std::string path = AccountsPath(machineRoot);
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        if (!file) return false;
        file << out.str();
        if (!file.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace Accounts
}  // namespace Platform
