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
//   password USER HASH     the user's password as a salted hash (yescrypt)
//   right RIGHT ACCOUNT    the local policy gives ACCOUNT (AUTHORITY\NAME,
//                          as AccountId::Qualified names it) the RIGHT
// The file holds password hashes, so it is written readable by its owner
// only.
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

struct Password {
    std::string user;
    std::string hash;
};

struct Right {
    std::string right;
    std::string account;
};

struct MachineAccounts {
    std::string domain;
    std::string controllerOf;
    std::vector<std::string> users;
    std::vector<std::string> groups;
    std::vector<Member> members;
    std::vector<Password> passwords;
    std::vector<Right> rights;
    bool deny = false;
};

// The right to log on as a service.
constexpr char kServiceLogonRight[] = "SeServiceLogonRight";

std::string AccountsPath(const std::string& machineRoot);
// A missing file is a machine without accounts. False with errno set when
// the file exists but cannot be read.
bool Load(const std::string& machineRoot, MachineAccounts& accounts);
// Writes the file whole (through a temporary file and a rename).
bool Save(const std::string& machineRoot, const MachineAccounts& accounts);

bool SameName(const std::string& a, const std::string& b);
bool HasUser(const MachineAccounts& accounts, const std::string& user);
bool HasGroup(const MachineAccounts& accounts, const std::string& group);

// Sets the user's password hash (a fresh salt each time); false when the
// system's hashing fails.
bool SetPassword(MachineAccounts& accounts, const std::string& user, const std::string& password);
// True when the user has a password hash and the password matches it.
bool CheckPassword(const MachineAccounts& accounts, const std::string& user, const std::string& password);
bool HasRight(const MachineAccounts& accounts, const std::string& right, const std::string& account);
void AddRight(MachineAccounts& accounts, const std::string& right, const std::string& account);

// An account as the machine that holds it names it.
struct AccountId {
    bool system = false;     // the local system account, which needs no password
    std::string authority;   // the holding machine's name, or the domain's
    std::string name;        // the user's name as that machine writes it
    std::string root;        // the machine root whose accounts hold it
    std::string Qualified() const { return authority + "\\" + name; }
};

// Looks an account name up as `machine` (null or empty: this computer)
// sees it: "LocalSystem" (also ".\LocalSystem", "NT AUTHORITY\SYSTEM" or
// empty) is the system account; "NAME", ".\NAME" and "MACHINE\NAME" are
// the machine's own users; "DOMAIN\NAME" a user of the machine's domain,
// held by the domain's controller. 0, or the Win32 error: 1332 for a name
// that maps to no account, 53 for a machine the machine map does not know,
// 5 when the machine refuses look-ups.
uint32_t LookupAccountName(const char* machine, const std::string& account, AccountId& id);

// The logon check of a user: `domain` names the machine or domain that
// holds the account (empty or ".": this computer). True when the password
// is the account's.
bool LogonUser(const std::string& domain, const std::string& user, const std::string& password);

}  // namespace Accounts
}  // namespace Platform
