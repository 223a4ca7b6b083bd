// The trusted-session filter of one audited database and run: the activity
// of sessions whose login or application is trusted for the database is
// left out of the push file. Session intervals come from the sessions
// connected now, the login and logout events of the configuration database
// and the trace start and stop marks; Windows users are trusted through
// their groups (corvNetManage). Whenever the maps cannot be built, or a
// check fails, the activity is collected.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "NetManage.h"
#include "RuntimeHelpers.h"
#include "SqlTypes.h"

class DB;

class sessFilterKey {
public:
    sessFilterKey() = default;
    sessFilterKey(uint32_t spid, const SYSTEMTIME& start, const SYSTEMTIME& end)
        : m_spid(spid), m_start(start), m_end(end) {}
    uint32_t getSpid() const { return m_spid; }
    const SYSTEMTIME& getStartTime() const { return m_start; }
    const SYSTEMTIME& getEndTime() const { return m_end; }
    void setEndTime(const SYSTEMTIME& end) { m_end = end; }

private:
    uint32_t m_spid = 0;
    SYSTEMTIME m_start{};
    SYSTEMTIME m_end{};
};

class sessFilterVal {
public:
    sessFilterVal() = default;
    sessFilterVal(uint32_t userId, uint32_t appId) : m_userId(userId), m_appId(appId) {}
    uint32_t getUserId() const { return m_userId; }
    // 0, or (1-based) the entry of the sessions trusted only for their application.
    uint32_t getAppId() const { return m_appId; }

private:
    uint32_t m_userId = 0;
    uint32_t m_appId = 0;
};

class sessFilterLoginItem {
public:
    sessFilterLoginItem() = default;
    sessFilterLoginItem(const sessFilterKey& key, const sessFilterVal& val) : m_key(key), m_val(val) {}
    const sessFilterKey& getKey() const { return m_key; }
    sessFilterKey& getKey() { return m_key; }
    const sessFilterVal& getVal() const { return m_val; }

private:
    sessFilterKey m_key;
    sessFilterVal m_val;
};

struct sessLoginDescriptor {
    std::string name;
    bool winLogin = false;
    bool winGroup = false;
    bool IsWinAuthLogin() const { return winLogin; }
};

struct sessFilterKeyCompare {
    bool operator()(const sessFilterKey& a, const sessFilterKey& b) const;
};
struct CSystemTimeCmp {
    bool operator()(const SYSTEMTIME& a, const SYSTEMTIME& b) const;
};

// One row of the configuration database's event table as the filter reads it.
struct sessEventRow {
    int32_t alertType = 0;
    TIMESTAMP_STRUCT start{};
    TIMESTAMP_STRUCT end{};
    uint32_t spid = 0;
    std::string login;
    std::string application;
};

class sessFilter {
public:
    sessFilter() = default;

    // Builds the maps for one audited database; on any failure the filter
    // is off (everything collected). Throws nothing.
    void Initialize(DB* db, const std::string& configDb, unsigned long databaseId, const std::string& serverHost,
                    bool untrustedGroupsFirst);
    // true: collect the activity of spid at time; false: a trusted session's.
    bool CheckFilter(unsigned long spid, const SYSTEMTIME& time);
    bool IsOn() const { return !m_filterOff; }

    // The steps of the map build, fed by its statements' rows.
    void BeginBuild(const std::string& serverHost, bool untrustedGroupsFirst);
    void AddLogin(const std::string& name, bool winLogin, bool winGroup);
    void AddTrustedLogin(const std::string& name, bool winLogin, bool winGroup);
    void AddAuditedLogin(const std::string& name, bool winLogin, bool winGroup);
    void AddTrustedApp(const std::string& application);
    void AddOpenSession(uint32_t spid, const SYSTEMTIME& loginTime, const std::string& login,
                        const std::string& application, const SYSTEMTIME& windowEnd);
    // Pass 1 (logins and logouts, ordered by spid and sequence), pass 2
    // (trace marks, by sequence) and pass 3 (logins still open).
    void ProcessLoginLogouts(const std::vector<sessEventRow>& sessions, const std::vector<sessEventRow>& marks,
                             const SYSTEMTIME& windowEnd);
    void FinishBuild() { m_filterOff = false; }

    bool IsTrustedUser(const std::string& login);
    bool IsTrustedApp(const std::string& application) const;
    bool IsSQLAuthLogin(const std::string& login) const;
    bool DetermineMembershipInFilteredGroups(const std::string& login);

private:
    bool DoFilter(DB* db, unsigned long databaseId);
    bool BuildMaps(DB* db, const std::string& configDb, unsigned long databaseId);
    bool BuildMaps(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end, const std::string& configDb,
                   unsigned long databaseId);
    bool BuildTrustedGroupList(DB* db, const std::string& configDb, unsigned long databaseId);
    bool GetOpenSessions(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end);
    bool GetLoginLogouts(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end, const std::string& configDb,
                         unsigned long databaseId);
    // Trusted: the login's own or, for an untrusted login, its application's
    // (value then names the pair, for the warning when its activity is dropped).
    bool IsTrustedSession(const std::string& login, const std::string& application, sessFilterVal& value);
    corvNetManage::Domain GetDomain(const std::string& domainName);
    // An interval learned from the event data, unless it belongs to a
    // trusted session connected now.
    void AddEventInterval(const sessFilterKey& key, const sessFilterVal& value);

    std::map<sessFilterKey, sessFilterVal, sessFilterKeyCompare> m_trustedSessions;
    bool m_filterOff = true;
    bool m_untrustedGroupsFirst = false;
    std::list<std::string> m_trustedGroups;
    std::list<std::string> m_nonTrustedGroups;
    std::map<std::string, sessLoginDescriptor, CStricmp> m_trustedUsers;
    std::map<std::string, sessLoginDescriptor, CStricmp> m_auditedUsers;
    std::map<std::string, sessLoginDescriptor, CStricmp> m_allLogins;
    std::map<std::string, bool, CStricmp> m_trustedApps;
    corvNetManage::Domain m_host;
    std::string m_serverHost;
    std::map<SYSTEMTIME, int32_t, CSystemTimeCmp> m_ambiguousTimeStamps;
    uint32_t m_checkErrors = 0;
    // Untrusted logins whose sessions are trusted for their application.
    std::vector<std::pair<std::string, std::string>> m_appOnlySessions;
    // The trusted sessions connected now: spid -> login time.
    std::map<uint32_t, SYSTEMTIME> m_openSessions;
};
