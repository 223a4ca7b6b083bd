// The accounts of one simulated Windows machine, kept in its machine root
// in the file "accounts": its users, its groups and their members, the
// domain it belongs to, and the domain it is a domain controller of. The
// network-management look-ups (NetApi.h) answer from these files, across
// the machines of the local machine map.
//
// File: one statement a line, fields separated by one blank, the last field
// the rest of the line; empty lines and lines starting with '#' skipped.
//   domain NAME            the machine belongs to the domain NAME
//   controller NAME        the machine is a domain controller of NAME
//   user NAME              an account of the machine (of the domain on a controller)
//   group NAME             a group: global on a controller, local elsewhere
//   member GROUP ACCOUNT   ACCOUNT (a user, or DOMAIN\NAME) is a member of GROUP
//   deny                   every account look-up on the machine is refused
// Names compare without regard to case.
#pragma once

#include <string>
#include <vector>

namespace Platform {
namespace Accounts {

struct Member {
    std::string group;
    std::string account;
};

struct MachineAccounts {
    std::string domain;
    std::string controllerOf;
    std::vector<std::string> users;
    std::vector<std::string> groups;
    std::vector<Member> members;
    bool deny = false;
};

std::string AccountsPath(const std::string& machineRoot);
// A missing file is a machine without accounts. False with errno set when
// the file exists but cannot be read.
bool Load(const std::string& machineRoot, MachineAccounts& accounts);
// Writes the file whole (through a temporary file and a rename).
bool Save(const std::string& machineRoot, const MachineAccounts& accounts);

bool SameName(const std::string& a, const std::string& b);
bool HasUser(const MachineAccounts& accounts, const std::string& user);
bool HasGroup(const MachineAccounts& accounts, const std::string& group);

}  // namespace Accounts
}  // namespace Platform
