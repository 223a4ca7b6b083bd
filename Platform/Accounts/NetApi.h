// Windows network-management calls (NETAPI32) for the simulated machines:
// domain controllers and computers are the machines of the local machine
// map (and the local machine), their accounts those of Accounts.h. Results
// are Win32 or network statuses; returned buffers are freed with
// NetApiBufferFree.
#pragma once

#include <cstdint>

namespace Platform {
namespace NetApi {

constexpr uint32_t NERR_Success = 0;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_NO_BROWSER_SERVERS_FOUND = 6118;
constexpr uint32_t NERR_UserNotFound = 2221;
constexpr uint32_t NERR_InvalidComputer = 2351;
constexpr uint32_t MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
constexpr uint32_t SV_TYPE_WORKSTATION = 0x1;
constexpr uint32_t SV_TYPE_SERVER = 0x2;
constexpr uint32_t SV_TYPE_DOMAIN_CTRL = 0x8;
constexpr uint32_t LG_INCLUDE_INDIRECT = 0x1;

// Level 101 record of NetServerEnum, the fields of Win32 in their order.
struct SERVER_INFO_101 {
    uint32_t sv101_platform_id;
    const char16_t* sv101_name;
    uint32_t sv101_version_major;
    uint32_t sv101_version_minor;
    uint32_t sv101_type;
    const char16_t* sv101_comment;
};

struct GROUP_USERS_INFO_0 {
    const char16_t* grui0_name;
};
struct LOCALGROUP_USERS_INFO_0 {
    const char16_t* lgrui0_name;
};

// Machines of the given type: SV_TYPE_DOMAIN_CTRL, the controllers of the
// domain; the workstation and server bits, the computers of the local
// machine's own domain (domain null). A domain that no machine belongs to
// or controls gives ERROR_NO_BROWSER_SERVERS_FOUND.
uint32_t NetServerEnum(const char16_t* serverName, uint32_t level, uint8_t** buffer, uint32_t preferredLength,
                       uint32_t* entriesRead, uint32_t* totalEntries, uint32_t serverType, const char16_t* domain,
                       uint32_t* resumeHandle);
// The global groups of a domain controller's user.
uint32_t NetUserGetGroups(const char16_t* serverName, const char16_t* userName, uint32_t level, uint8_t** buffer,
                          uint32_t preferredLength, uint32_t* entriesRead, uint32_t* totalEntries);
// The local groups of a computer that hold the account, or (indirect) one of
// the account's global groups.
uint32_t NetUserGetLocalGroups(const char16_t* serverName, const char16_t* userName, uint32_t level,
                               uint32_t flags, uint8_t** buffer, uint32_t preferredLength, uint32_t* entriesRead,
                               uint32_t* totalEntries);
uint32_t NetApiBufferFree(void* buffer);

}  // namespace NetApi
}  // namespace Platform
