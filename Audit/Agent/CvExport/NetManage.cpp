#include "NetManage.h"

#include "AcpConversion.h"
#include "Logger.h"
#include "Machine.h"
#include "NetApi.h"

namespace corvNetManage {

namespace {

using namespace Platform::NetApi;

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::u16string Wide(const std::string& text) { return Platform::Machine::Utf8ToUtf16(text); }

void Split(const std::u16string& text, std::u16string& domain, std::u16string& name) {
    const size_t slash = text.find(u'\\');
    if (slash == std::u16string::npos) {
        domain.clear();
        name = text;
    } else {
        domain = text.substr(0, slash);
        name = text.substr(slash + 1);
    }
}

// Frees a network-management buffer on every path.
struct NetBuffer {
    uint8_t* data = nullptr;
    ~NetBuffer() {
        if (data) NetApiBufferFree(data);
    }
    void Free() {
        if (data) NetApiBufferFree(data);
        data = nullptr;
    }
};

std::u16string ComputerName() {
    std::u16string name = Wide(Platform::Machine::LocalName());
    if (name.size() > 259) name.resize(259);
    return name;
}

}  // namespace

Domain::Domain(const std::string& name, bool isComputer)
    : m_localComputerName(ComputerName()), m_domainName(Wide(name)), m_computer(isComputer) {
    CvDebug(u"corvNetManage::Domain(), domain name '%s'", m_domainName.c_str());
    CvDebug(u"corvNetManage::Domain(), local computer name '%s'", m_localComputerName.c_str());
    if (m_computer || SameText(m_domainName, m_localComputerName)) {
        m_computer = true;
        m_controller = u"\\\\" + m_domainName;
        CvDebug(u"corvNetManage::Domain: initializing domain object as local computer '%ls'", m_domainName.c_str());
        return;
    }
    CvDebug(u"corvNetManage::Domain: Looking up domain controller for domain '%ls'", m_domainName.c_str());
    NetBuffer buffer;
    uint32_t read = 0, total = 0;
    const uint32_t status = NetServerEnum(nullptr, 101, &buffer.data, MAX_PREFERRED_LENGTH, &read, &total,
                                          SV_TYPE_DOMAIN_CTRL, m_domainName.c_str(), nullptr);
    if (status == ERROR_MORE_DATA) throw Exception("NetServerEnum failed. Unexpected return value.", 234);
    if (status != NERR_Success) {
        buffer.Free();
        CvDebug("NetServerEnum(%s) failed, check local host names, ret = %d", name.c_str(), static_cast<int>(status));
        // Perhaps a computer of the local domain rather than a domain.
        uint32_t computersRead = 0, computersTotal = 0;
        const uint32_t second = NetServerEnum(nullptr, 101, &buffer.data, MAX_PREFERRED_LENGTH, &computersRead,
                                              &computersTotal, SV_TYPE_WORKSTATION | SV_TYPE_SERVER, nullptr,
                                              nullptr);
        bool found = second == ERROR_MORE_DATA;
        if (second == NERR_Success && buffer.data) {
            const auto* servers = reinterpret_cast<const SERVER_INFO_101*>(buffer.data);
            for (uint32_t i = 0; i < computersRead && !found; ++i)
                found = servers[i].sv101_name && SameText(servers[i].sv101_name, m_domainName);
        }
        if (found) {
            m_computer = true;
            m_controller = u"\\\\" + m_domainName;
            return;
        }
        CvDebug("NetServerEnum failed. ret=%d", static_cast<int>(status));
        throw Exception("NetServerEnum failed", status);
    }
    if (total == 0 || read == 0 || !buffer.data) throw Exception("No domain controller found", 0);
    const auto* servers = reinterpret_cast<const SERVER_INFO_101*>(buffer.data);
    m_controller = u"\\\\" + std::u16string(servers[0].sv101_name ? servers[0].sv101_name : u"");
    CvDebug(u"corvNetManage::Domain: The domain controller for domain '%ls' is '%ls'", m_domainName.c_str(),
            m_controller.c_str());
}

bool Domain::checkGroupMemebership(const std::string& group, const std::string& user) const {
    const std::u16string wideGroup = Wide(group), wideUser = Wide(user);
    std::u16string userDomain, userName, groupDomain, groupName;
    Split(wideUser, userDomain, userName);
    Split(wideGroup, groupDomain, groupName);
    CvDebug(u"corvNetManage::Domain: Querying dc '%ls' for group membership of user '%ls'", m_controller.c_str(),
            wideUser.c_str());
    const char16_t* server = m_controller == u"\\\\" ? nullptr : m_controller.c_str();
    NetBuffer buffer;
    uint32_t read = 0, total = 0;
    if (!m_computer) {
        if (!SameText(groupDomain, m_domainName)) return false;
        const uint32_t status =
            NetUserGetGroups(server, userName.c_str(), 0, &buffer.data, MAX_PREFERRED_LENGTH, &read, &total);
        if (status != NERR_Success) throw Exception("NetUserGetGroups failed", status);
        const auto* groups = reinterpret_cast<const GROUP_USERS_INFO_0*>(buffer.data);
        for (uint32_t i = 0; i < read; ++i) {
            const std::u16string name = groups[i].grui0_name ? groups[i].grui0_name : u"";
            CvDebug(u"corvNetManage::Domain: group %d: %ls", static_cast<int>(i), name.c_str());
            if (SameText(name, groupName)) {
                CvDebug(u"corvNetManage::Domain: user '%ls' is a member of group '%ls'", wideUser.c_str(),
                        wideGroup.c_str());
                return true;
            }
        }
        return false;
    }
    if (!SameText(groupDomain, m_domainName) && !SameText(groupDomain, u"BUILTIN")) return false;
    const std::u16string controllerName = m_controller.size() > 2 ? m_controller.substr(2) : std::u16string();
    const std::u16string account = SameText(userDomain, controllerName) ? userName : wideUser;
    const uint32_t status = NetUserGetLocalGroups(server, account.c_str(), 0, LG_INCLUDE_INDIRECT, &buffer.data,
                                                  MAX_PREFERRED_LENGTH, &read, &total);
    if (status != NERR_Success) throw Exception("NetUserGetLocalGroups failed", status);
    const auto* groups = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer.data);
    for (uint32_t i = 0; i < read; ++i) {
        const std::u16string name = groups[i].lgrui0_name ? groups[i].lgrui0_name : u"";
        CvDebug(u"corvNetManage::Domain: group (local) %d: %ls", static_cast<int>(i), name.c_str());
        if (SameText(name, groupName)) {
            CvDebug(u"corvNetManage::Domain: user '%ls' is a member of local group '%ls' on '%ls'", wideUser.c_str(),
                    wideGroup.c_str(), m_controller.c_str());
            return true;
        }
    }
    return false;
}

}  // namespace corvNetManage
