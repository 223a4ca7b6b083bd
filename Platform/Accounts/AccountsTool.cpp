// vantrel-accounts: edits the accounts of a simulated machine.
//   vantrel-accounts [-root DIR] COMMAND [ARGUMENTS]
// Commands: domain NAME, controller NAME, user NAME, group NAME,
// member GROUP ACCOUNT, remove-member GROUP ACCOUNT, remove-user NAME,
// remove-group NAME, deny on|off, password USER (the password is read as
// one line from standard input), right RIGHT ACCOUNT, remove-right RIGHT
// ACCOUNT, list. Without -root the local machine's root is edited.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Machine.h"

using namespace Platform;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vantrel-accounts [-root DIR] domain NAME | controller NAME | user NAME | group NAME |\n"
                 "       member GROUP ACCOUNT | remove-member GROUP ACCOUNT | remove-user NAME |\n"
                 "       remove-group NAME | deny on|off | password USER (from standard input) |\n"
                 "       right RIGHT ACCOUNT | remove-right RIGHT ACCOUNT | list\n");
    return 1;
}

void AddName(std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (Accounts::SameName(n, name)) return;
    names.push_back(name);
}

void RemoveName(std::vector<std::string>& names, const std::string& name) {
    for (auto it = names.begin(); it != names.end();)
        it = Accounts::SameName(*it, name) ? names.erase(it) : it + 1;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    std::string root = Machine::LocalRoot();
    if (at + 1 < argc && std::strcmp(argv[at], "-root") == 0) {
        root = argv[at + 1];
        at += 2;
    }
    if (at >= argc) return Usage();
    const std::string command = argv[at++];
    std::vector<std::string> args(argv + at, argv + argc);
    Accounts::MachineAccounts accounts;
    if (!Accounts::Load(root, accounts)) {
        std::fprintf(stderr, "vantrel-accounts: cannot read %s: %s\n", Accounts::AccountsPath(root).c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (command == "list" && args.empty()) {
        if (!accounts.domain.empty()) std::printf("domain %s\n", accounts.domain.c_str());
        if (!accounts.controllerOf.empty()) std::printf("controller %s\n", accounts.controllerOf.c_str());
        if (accounts.deny) std::printf("deny\n");
        for (const std::string& u : accounts.users) std::printf("user %s\n", u.c_str());
        for (const std::string& g : accounts.groups) std::printf("group %s\n", g.c_str());
        for (const Accounts::Member& m : accounts.members)
            std::printf("member %s %s\n", m.group.c_str(), m.account.c_str());
        // Hashes are not shown.
        for (const Accounts::Password& p : accounts.passwords) std::printf("password %s\n", p.user.c_str());
        for (const Accounts::Right& r : accounts.rights) std::printf("right %s %s\n", r.right.c_str(), r.account.c_str());
        return 0;
    }
    if ((command == "right" || command == "remove-right") && args.size() == 2) {
        if (args[0].find(' ') != std::string::npos || args[0].empty() || args[1].empty()) return Usage();
        auto& rights = accounts.rights;
        for (auto it = rights.begin(); it != rights.end();)
            it = (Accounts::SameName(it->right, args[0]) && Accounts::SameName(it->account, args[1])) ? rights.erase(it)
                                                                                                        : it + 1;
        if (command == "right") Accounts::AddRight(accounts, args[0], args[1]);
    } else if (command == "password" && args.size() == 1) {
        if (!Accounts::HasUser(accounts, args[0]) || args[0].find(' ') != std::string::npos) {
            std::fprintf(stderr, "vantrel-accounts: no user %s on this machine\n", args[0].c_str());
            return 1;
        }
        std::string password;
        std::getline(std::cin, password);
        if (!Accounts::SetPassword(accounts, args[0], password)) {
            std::fprintf(stderr, "vantrel-accounts: the password could not be hashed\n");
            return 2;
        }
    } else if ((command == "member" || command == "remove-member") && args.size() == 2) {
        if (args[0].find(' ') != std::string::npos) {
            std::fprintf(stderr, "vantrel-accounts: a group name holds no blank\n");
            return 1;
        }
        auto& members = accounts.members;
        for (auto it = members.begin(); it != members.end();)
            it = (Accounts::SameName(it->group, args[0]) && Accounts::SameName(it->account, args[1]))
                     ? members.erase(it)
                     : it + 1;
        if (command == "member") {
            if (!Accounts::HasGroup(accounts, args[0])) {
                std::fprintf(stderr, "vantrel-accounts: no group %s on this machine\n", args[0].c_str());
                return 1;
            }
            members.push_back(Accounts::Member{args[0], args[1]});
        }
    } else if (args.size() == 1 && !args[0].empty() && args[0].find('\n') == std::string::npos) {
        if (command == "domain") accounts.domain = args[0];
        else if (command == "controller") accounts.controllerOf = args[0];
        else if (command == "user") AddName(accounts.users, args[0]);
        else if (command == "group") {
            if (args[0].find(' ') != std::string::npos) {
                std::fprintf(stderr, "vantrel-accounts: a group name holds no blank\n");
                return 1;
            }
            AddName(accounts.groups, args[0]);
        } else if (command == "remove-user") RemoveName(accounts.users, args[0]);
        else if (command == "remove-group") RemoveName(accounts.groups, args[0]);
        else if (command == "deny" && (args[0] == "on" || args[0] == "off")) accounts.deny = args[0] == "on";
        else return Usage();
    } else {
        return Usage();
    }
    if (!Machine::MakeDirectories(root, 0755) || !Accounts::Save(root, accounts)) {
        std::fprintf(stderr, "vantrel-accounts: cannot write %s: %s\n", Accounts::AccountsPath(root).c_str(),
                     std::strerror(errno));
        return 2;
    }
    return 0;
}
