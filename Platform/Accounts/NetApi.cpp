#include "NetApi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Machine.h"

namespace Platform {
namespace NetApi {

namespace {

using Accounts::MachineAccounts;
using Accounts::SameName;

struct KnownMachine {
    std::string name;
    std::string root;
};

std::vector<KnownMachine> AllMachines() {
    std::vector<KnownMachine> machines{{Machine::LocalName(), Machine::LocalRoot()}};
    std::vector<Machine::MachineEntry> entries;
    if (Machine::ReadMap(Machine::LocalRoot(), entries))
        for (const Machine::MachineEntry& e : entries)
            if (!Machine::IsLocal(e.name.c_str())) machines.push_back({e.name, e.root});
    return machines;
}

std::string Narrow(const char16_t* text) {
    if (!text) return {};
    return Machine::Utf16ToUtf8(text, std::char_traits<char16_t>::length(text));
}

// A block holding the records and their names, freed with NetApiBufferFree.
template <typename Record>
uint8_t* Pack(const std::vector<std::string>& names, Record (*make)(const char16_t*)) {
    std::vector<std::u16string> wide;
    size_t bytes = sizeof(Record) * names.size();
    for (const std::string& n : names) {
        wide.push_back(Machine::Utf8ToUtf16(n));
        bytes += (wide.back().size() + 1) * sizeof(char16_t);
    }
    uint8_t* block = static_cast<uint8_t*>(std::calloc(1, bytes ? bytes : 1));
    if (!block) return nullptr;
    Record* records = reinterpret_cast<Record*>(block);
    char16_t* text = reinterpret_cast<char16_t*>(block + sizeof(Record) * names.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
        records[i] = make(text);
        text += wide[i].size() + 1;
    }
    return block;
}

// The machine a server name stands for; null or empty is the local one.
uint32_t OpenServer(const char16_t* serverName, MachineAccounts& accounts, std::string& name) {
    std::string server = Narrow(serverName);
    while (!server.empty() && (server[0] == '\\' || server[0] == '/')) server.erase(0, 1);
    Machine::MachineEntry entry;
    if (!Machine::FindMachine(server.c_str(), entry)) return ERROR_BAD_NETPATH;
    name = Machine::IsLocal(server.c_str()) ? Machine::LocalName() : entry.name;
    const std::string root = Machine::IsLocal(server.c_str()) ? Machine::LocalRoot() : entry.root;
    if (!Accounts::Load(root, accounts)) return ERROR_ACCESS_DENIED;
    if (accounts.deny) return ERROR_ACCESS_DENIED;
    return NERR_Success;
}

void Split(const std::string& account, std::string& domain, std::string& user) {
    const size_t slash = account.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = account;
    } else {
        domain = account.substr(0, slash);
        user = account.substr(slash + 1);
    }
}

// The global groups of a domain user, asked of the domain's first controller.
bool DomainGroupsOf(const std::string& domain, const std::string& user, std::vector<std::string>& groups) {
    for (const KnownMachine& m : AllMachines()) {
        MachineAccounts accounts;
        if (!Accounts::Load(m.root, accounts) || !SameName(accounts.controllerOf, domain)) continue;
        if (accounts.deny || !Accounts::HasUser(accounts, user)) return false;
        for (const Accounts::Member& member : accounts.members)
            if (SameName(member.account, user) && Accounts::HasGroup(accounts, member.group))
                groups.push_back(member.group);
        return true;
    }
    return false;
}

}  // namespace

uint32_t NetApiBufferFree(void* buffer) {
    std::free(buffer);
    return NERR_Success;
}

uint32_t NetServerEnum(const char16_t* serverName, uint32_t level, uint8_t** buffer, uint32_t,
                       uint32_t* entriesRead, uint32_t* totalEntries, uint32_t serverType, const char16_t* domain,
                       uint32_t*) {
    if (!buffer || !entriesRead || !totalEntries) return 87;  // ERROR_INVALID_PARAMETER
    *buffer = nullptr;
    *entriesRead = *totalEntries = 0;
    if (level != 101) return 124;  // ERROR_INVALID_LEVEL
    if (serverName && *serverName && !Machine::IsLocal(Narrow(serverName).c_str())) return ERROR_BAD_NETPATH;
    MachineAccounts local;
    Accounts::Load(Machine::LocalRoot(), local);
    const std::string wanted = domain ? Narrow(domain) : local.domain;
    bool domainKnown = false;
    std::vector<std::string> names;
    for (const KnownMachine& m : AllMachines()) {
        MachineAccounts accounts;
        if (!Accounts::Load(m.root, accounts)) continue;
        const bool member = SameName(accounts.domain, wanted) || SameName(accounts.controllerOf, wanted);
        if (!wanted.empty() && member) domainKnown = true;
        if (serverType & SV_TYPE_DOMAIN_CTRL) {
            if (!wanted.empty() && SameName(accounts.controllerOf, wanted)) names.push_back(m.name);
        } else if (serverType & (SV_TYPE_WORKSTATION | SV_TYPE_SERVER)) {
            if (!wanted.empty() && member) names.push_back(m.name);
        }
    }
    if (!domainKnown) return ERROR_NO_BROWSER_SERVERS_FOUND;
    *buffer = Pack<SERVER_INFO_101>(names, [](const char16_t* n) {
        SERVER_INFO_101 r{};
        r.sv101_platform_id = 500;
        r.sv101_name = n;
        r.sv101_version_major = 5;
        return r;
    });
    if (!*buffer) return 8;  // ERROR_NOT_ENOUGH_MEMORY
    *entriesRead = *totalEntries = static_cast<uint32_t>(names.size());
    return NERR_Success;
}

uint32_t NetUserGetGroups(const char16_t* serverName, const char16_t* userName, uint32_t level, uint8_t** buffer,
                          uint32_t, uint32_t* entriesRead, uint32_t* totalEntries) {
    if (!buffer || !entriesRead || !totalEntries || !userName) return 87;
    *buffer = nullptr;
    *entriesRead = *totalEntries = 0;
    if (level != 0) return 124;
    MachineAccounts accounts;
    std::string name;
    if (const uint32_t status = OpenServer(serverName, accounts, name)) return status;
    const std::string user = Narrow(userName);
    if (!Accounts::HasUser(accounts, user)) return NERR_UserNotFound;
    std::vector<std::string> groups;
    for (const Accounts::Member& m : accounts.members)
        if (SameName(m.account, user) && Accounts::HasGroup(accounts, m.group)) groups.push_back(m.group);
    *buffer = Pack<GROUP_USERS_INFO_0>(groups, [](const char16_t* n) { return GROUP_USERS_INFO_0{n}; });
    if (!*buffer) return 8;
    *entriesRead = *totalEntries = static_cast<uint32_t>(groups.size());
    return NERR_Success;
}

uint32_t NetUserGetLocalGroups(const char16_t* serverName, const char16_t* userName, uint32_t level,
                               uint32_t flags, uint8_t** buffer, uint32_t, uint32_t* entriesRead,
                               uint32_t* totalEntries) {
    if (!buffer || !entriesRead || !totalEntries || !userName) return 87;
    *buffer = nullptr;
    *entriesRead = *totalEntries = 0;
    if (level != 0) return 124;
    MachineAccounts accounts;
    std::string machineName;
    if (const uint32_t status = OpenServer(serverName, accounts, machineName)) return status;
    std::string domain, user;
    Split(Narrow(userName), domain, user);
    // A local account, or an account of a domain whose controller knows it.
    std::vector<std::string> globalGroups;
    const bool local = domain.empty() || SameName(domain, machineName);
    if (local) {
        if (!Accounts::HasUser(accounts, user)) return NERR_UserNotFound;
    } else if (!DomainGroupsOf(domain, user, globalGroups)) {
        return NERR_UserNotFound;
    }
    const std::string whole = local ? user : domain + "\\" + user;
    std::vector<std::string> groups;
    for (const std::string& group : accounts.groups) {
        bool member = false;
        for (const Accounts::Member& m : accounts.members) {
            if (!SameName(m.group, group)) continue;
            if (SameName(m.account, whole) || (local && SameName(m.account, machineName + "\\" + user)))
                member = true;
            if ((flags & LG_INCLUDE_INDIRECT) && !local)
                for (const std::string& g : globalGroups)
                    if (SameName(m.account, domain + "\\" + g)) member = true;
        }
        if (member) groups.push_back(group);
    }
    *buffer = Pack<LOCALGROUP_USERS_INFO_0>(groups, [](const char16_t* n) { return LOCALGROUP_USERS_INFO_0{n}; });
    if (!*buffer) return 8;
    *entriesRead = *totalEntries = static_cast<uint32_t>(groups.size());
    return NERR_Success;
}

}  // namespace NetApi
}  // namespace Platform
