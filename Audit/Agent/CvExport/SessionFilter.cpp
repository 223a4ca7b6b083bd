#include "SessionFilter.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ConfigStatement.h"
#include "CvException.h"
#include "CvFormat.h"
#include "DB.h"
#include "Logger.h"
#include "Mutex.h"
#include "Machine.h"
#include "OdbcApi.h"
#include "TimeUtil.h"

namespace {

Mutex g_netDomainListLock;
std::map<std::string, corvNetManage::Domain, CStricmp>& NetDomainList() {
    static auto* list = new std::map<std::string, corvNetManage::Domain, CStricmp>();
    return *list;
}

constexpr const char* kTrustedUsers = "corvAuditCollectTrustedUsers";
constexpr const char* kTrustedApps = "corvAuditCollectTrustedApps";
constexpr const char* kEventData = "corvAuditCollectEventData";

std::string TimeText(const SYSTEMTIME& t) {
    return CvFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
}

SYSTEMTIME ToSystemTime(const TIMESTAMP_STRUCT& t) {
    SYSTEMTIME s{};
    SqlToSysTime(&s, &t);
    return s;
}

bool SameTimestamp(const TIMESTAMP_STRUCT& a, const TIMESTAMP_STRUCT& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.fraction == b.fraction;
}

}  // namespace

bool CSystemTimeCmp::operator()(const SYSTEMTIME& a, const SYSTEMTIME& b) const { return CompareTime(&a, &b) < 0; }

bool sessFilterKeyCompare::operator()(const sessFilterKey& a, const sessFilterKey& b) const {
    if (a.getSpid() != b.getSpid()) return a.getSpid() < b.getSpid();
    const int start = CompareTime(&a.getStartTime(), &b.getStartTime());
    if (start != 0) return start < 0;
    return CompareTime(&a.getEndTime(), &b.getEndTime()) < 0;
}

void sessFilter::Initialize(DB* db, const std::string& configDb, unsigned long databaseId,
                            const std::string& serverHost, bool untrustedGroupsFirst) {
    m_filterOff = true;
    try {
        if (!DoFilter(db, databaseId)) return;
        BeginBuild(serverHost, untrustedGroupsFirst);
        if (!BuildMaps(db, configDb, databaseId))
            throw CvAppException(CvFormat("BuildMaps() failed, %s", db->GetSTMTError()));
    } catch (const corvNetManage::Exception& e) {
        m_filterOff = true;
        CvError("Error setting trusted user and application filtering.  All DML and Selects will be collected.\n "
                "Err:%s, errno: %d\n",
                e.GetMessage(), static_cast<int>(e.getErrCode()));
    } catch (const CvException& e) {
        m_filterOff = true;
        CvError("Error setting trusted user and application filtering.  All DML and Selects will be collected.\n "
                "Err:%s",
                e.GetMessage());
    }
}

void sessFilter::BeginBuild(const std::string& serverHost, bool untrustedGroupsFirst) {
    m_untrustedGroupsFirst = untrustedGroupsFirst;
    m_serverHost = serverHost;
    m_filterOff = false;
    m_host = corvNetManage::Domain(serverHost, true);
}

bool sessFilter::DoFilter(DB* db, unsigned long databaseId) {
    int32_t total = 0;
    for (const char* table : {kTrustedUsers, kTrustedApps}) {
        Statement s(db, true);
        int32_t count = 0;
        if (!s.Exec(CvFormat("select count(*) from [%s] where databaseid=%d", table, static_cast<int>(databaseId))) ||
            !s.BindColumn(1, SQL_C_LONG, &count, sizeof count) || s.Fetch() != 1)
            return false;
        total += count;
    }
    return total > 0;
}

bool sessFilter::BuildMaps(DB* db, const std::string& configDb, unsigned long databaseId) {
    SYSTEMTIME start{1901, 1, 0, 1, 0, 0, 0, 0};
    const SYSTEMTIME end{9999, 1, 0, 1, 0, 0, 0, 0};
    {
        Statement s(db, true);
        TIMESTAMP_STRUCT first{};
        if (!s.Exec("select min(eventtime) from " + QuoteName(configDb) + "..[" + kEventData + "]") ||
            !s.BindColumn(1, SQL_C_TIMESTAMP, &first, sizeof first))
            return false;
        const int row = s.Fetch();
        if (row < 0) return false;
        if (row == 1 && !s.IsNull(1)) start = ToSystemTime(first);
    }
    return BuildMaps(db, start, end, configDb, databaseId);
}

bool sessFilter::BuildMaps(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end, const std::string& configDb,
                           unsigned long databaseId) {
    if (!DoFilter(db, databaseId)) {
        m_filterOff = true;
        return true;
    }
    if (!BuildTrustedGroupList(db, configDb, databaseId) || !GetOpenSessions(db, start, end) ||
        !GetLoginLogouts(db, start, end, configDb, databaseId))
        return false;
    FinishBuild();
    return true;
}

void sessFilter::AddLogin(const std::string& name, bool winLogin, bool winGroup) {
    m_allLogins.emplace(name, sessLoginDescriptor{name, winLogin, winGroup});
}
void sessFilter::AddTrustedLogin(const std::string& name, bool winLogin, bool winGroup) {
    if (winGroup) m_trustedGroups.push_back(name);
    else m_trustedUsers.emplace(name, sessLoginDescriptor{name, winLogin, winGroup});
}
void sessFilter::AddAuditedLogin(const std::string& name, bool winLogin, bool winGroup) {
    if (winGroup) m_nonTrustedGroups.push_back(name);
    else m_auditedUsers.emplace(name, sessLoginDescriptor{name, winLogin, winGroup});
}
void sessFilter::AddTrustedApp(const std::string& application) {
    if (application.empty()) return;
    CvDebug("sessFilter::BuildMaps(), adding filtered app '%s'", application.c_str());
    m_trustedApps.emplace(application, true);
}

bool sessFilter::BuildTrustedGroupList(DB* db, const std::string& configDb, unsigned long databaseId) {
    m_trustedGroups.clear();
    m_trustedUsers.clear();
    m_auditedUsers.clear();
    m_allLogins.clear();
    m_nonTrustedGroups.clear();
    const int id = static_cast<int>(databaseId);
    struct Query {
        std::string sql;
        void (sessFilter::*add)(const std::string&, bool, bool);
    } queries[] = {
        {"select name,isntname,isntgroup from master..syslogins", &sessFilter::AddLogin},
        {CvFormat("select [loginname],[isntname],[isntgroup] from [master]..[syslogins] as sl join %s..[%s] as cr "
                "on sl.loginname=cr.trustedusername where cr.databaseid=%d",
                QuoteName(configDb).c_str(), kTrustedUsers, id),
         &sessFilter::AddTrustedLogin},
        {CvFormat("select [loginname],[isntname],[isntgroup] from [master]..[syslogins] where loginname not in "
                "(select trustedusername from %s..[%s] where databaseid=%d)",
                QuoteName(configDb).c_str(), kTrustedUsers, id),
         &sessFilter::AddAuditedLogin},
    };
    for (const Query& q : queries) {
        Statement s(db, true);
        char name[256];
        int32_t isntname = 0, isntgroup = 0;
        if (!s.Exec(q.sql) || !s.BindColumn(1, SQL_C_CHAR, name, sizeof name) ||
            !s.BindColumn(2, SQL_C_LONG, &isntname, sizeof isntname) ||
            !s.BindColumn(3, SQL_C_LONG, &isntgroup, sizeof isntgroup))
            return false;
        for (;;) {
            name[0] = '\0';
            isntname = isntgroup = 0;
            const int row = s.Fetch();
            if (row < 0) return false;
            if (row == 0) break;
            if (s.IsNull(1)) continue;
            (this->*q.add)(name, (isntname & 0xFF) != 0, (isntgroup & 0xFF) != 0);
        }
    }
    Statement s(db, true);
    char application[256];
    if (!s.Exec(CvFormat("select trustedappname from %s..[%s] where databaseid=%d", QuoteName(configDb).c_str(), kTrustedApps,
                       id)) ||
        !s.BindColumn(1, SQL_C_CHAR, application, sizeof application))
        return false;
    for (;;) {
        application[0] = '\0';
        const int row = s.Fetch();
        if (row < 0) return false;
        if (row == 0) break;
        if (!s.IsNull(1)) AddTrustedApp(application);
    }
    return true;
}

bool sessFilter::IsTrustedApp(const std::string& application) const {
    return m_trustedApps.find(application) != m_trustedApps.end();
}

bool sessFilter::IsSQLAuthLogin(const std::string& login) const {
    auto it = m_allLogins.find(login);
    return it != m_allLogins.end() && !it->second.IsWinAuthLogin();
}

bool sessFilter::IsTrustedUser(const std::string& login) {
    if (m_trustedUsers.count(login)) return true;
    if (m_auditedUsers.count(login)) return false;
    if (IsSQLAuthLogin(login)) {
        CvDebug("Adding user '%s' to the audited user cache", login.c_str());
        m_auditedUsers.emplace(login, sessLoginDescriptor{login, false, false});
        return false;
    }
    if (DetermineMembershipInFilteredGroups(login)) {
        CvDebug("Adding user '%s' to the trusted user filter (member of a trusted group)", login.c_str());
        m_trustedUsers.emplace(login, sessLoginDescriptor{login, true, false});
        return true;
    }
    CvDebug("Adding user '%s' to the audited user cache", login.c_str());
    m_auditedUsers.emplace(login, sessLoginDescriptor{login, true, false});
    return false;
}

bool sessFilter::IsTrustedSession(const std::string& login, const std::string& application, sessFilterVal& value) {
    value = sessFilterVal(0, 0);
    if (IsTrustedUser(login)) return true;
    if (!IsTrustedApp(application)) return false;
    m_appOnlySessions.emplace_back(login, application);
    value = sessFilterVal(0, static_cast<uint32_t>(m_appOnlySessions.size()));
    return true;
}

bool sessFilter::DetermineMembershipInFilteredGroups(const std::string& login) {
    CvDebug("sessFilter::DetermineMembershipInFilteredGroups() called - '%s'", login.c_str());
    const size_t slash = login.find('\\');
    const std::string domainPart = slash == std::string::npos ? std::string() : login.substr(0, slash);
    if (strcasecmp(domainPart.c_str(), "NT AUTHORITY") == 0) return false;
    const std::string hostDomain = Platform::Machine::Utf16ToUtf8(m_host.getDomainName());
    const bool local = strcasecmp(domainPart.c_str(), "BUILTIN") == 0 ||
                       strcasecmp(domainPart.c_str(), hostDomain.c_str()) == 0;
    const corvNetManage::Domain domain = local ? m_host : GetDomain(domainPart);
    if (!domain.isValid()) {
        CvDebug("sessFilter::DetermineMembershipInFilteredGroups(), domain '%s' is invalid", domainPart.c_str());
        return false;
    }
    try {
        auto scan = [&](const std::list<std::string>& groups, const corvNetManage::Domain& on, const char* kind) {
            for (const std::string& group : groups)
                if (on.checkGroupMemebership(group, login)) {
                    CvDebug("sessFilter::DetermineMembershipInFilteredGroups() - user '%s' is a member of %s "
                            "group '%s'",
                            login.c_str(), kind, group.c_str());
                    return true;
                }
            return false;
        };
        if (m_untrustedGroupsFirst) {
            if (scan(m_nonTrustedGroups, domain, "non-trusted")) return false;
            if (!local && scan(m_nonTrustedGroups, m_host, "non-trusted")) return false;
        }
        if (scan(m_trustedGroups, domain, "trusted")) return true;
        if (!local && scan(m_trustedGroups, m_host, "trusted")) return true;
        return false;
    } catch (const corvNetManage::Exception& e) {
        CvWarning("An unexpected error occurred while determining user group memebership for user '%s'\n\n%s, "
                  "errcode=%d\n\nActivity by this user WILL be collected to the audit trail.",
                  login.c_str(), e.GetMessage(), static_cast<int>(e.getErrCode()));
        return false;
    }
}

corvNetManage::Domain sessFilter::GetDomain(const std::string& domainName) {
    MutexHolder hold(g_netDomainListLock);
    CvDebug("sessFilter::GetDomain(), looking up domain '%s'", domainName.c_str());
    auto& list = NetDomainList();
    auto it = list.find(domainName);
    if (it != list.end()) return it->second;
    CvDebug("sessFilter::GetDomain() - creating new domain object for '%s'", domainName.c_str());
    corvNetManage::Domain domain;
    try {
        domain = corvNetManage::Domain(domainName, false);
    } catch (const corvNetManage::Exception& e) {
        domain = corvNetManage::Domain();
        CvWarning("Error intializing new domain object for '%s'.\nError: '%s', errno: %d\n", domainName.c_str(),
                  e.GetMessage(), static_cast<int>(e.getErrCode()));
    }
    list.emplace(domainName, domain);
    return domain;
}

void sessFilter::AddOpenSession(uint32_t spid, const SYSTEMTIME& loginTime, const std::string& login,
                                const std::string& application, const SYSTEMTIME& windowEnd) {
    sessFilterVal value;
    if (!IsTrustedSession(login, application, value)) return;
    m_trustedSessions.emplace(sessFilterKey(spid, loginTime, windowEnd), value);
    m_openSessions[spid] = loginTime;
    CvDebug("sessFilter::BuildMaps(), TRUSTED open session %d,%s,%s", static_cast<int>(spid),
            TimeText(loginTime).c_str(), TimeText(windowEnd).c_str());
}

bool sessFilter::GetOpenSessions(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end) {
    const std::string sql =
        GetInstanceMajorVer(db) >= 8
            ? "select p.spid,p.login_time,rtrim(p.loginame),rtrim(p.program_name) from master..sysprocesses as p "
              "where login_time< ? and spid >=50"
            : "select p.spid,p.login_time,rtrim(p.loginame),rtrim(p.program_name) from master..sysprocesses as p "
              "where login_time< ?";
    CvDebug("%s", sql.c_str());
    Statement s(db, true);
    // Every session connected now, not only those logged in before the
    // first recorded event: the server components write a login to the
    // event data some time after it, so a session that logged in just before
    // the run may be in no event row yet, and its activity is in the log.
    (void)start;
    TIMESTAMP_STRUCT windowStart{};
    SysToSqlTime(&windowStart, &end);
    int32_t spid = 0;
    TIMESTAMP_STRUCT loginTime{};
    char login[256], program[256];
    if (!s.BindTime(1, &windowStart) || !s.Exec(sql) || !s.BindColumn(1, SQL_C_LONG, &spid, sizeof spid) ||
        !s.BindColumn(2, SQL_C_TIMESTAMP, &loginTime, sizeof loginTime) ||
        !s.BindColumn(3, SQL_C_CHAR, login, sizeof login) || !s.BindColumn(4, SQL_C_CHAR, program, sizeof program))
        return false;
    CvDebug("sessFilter::BuildMaps(), query open sessions");
    for (;;) {
        login[0] = program[0] = '\0';
        const int row = s.Fetch();
        if (row < 0) return false;
        if (row == 0) return true;
        AddOpenSession(static_cast<uint32_t>(spid), ToSystemTime(loginTime), login, program, end);
    }
}

bool sessFilter::GetLoginLogouts(DB* db, const SYSTEMTIME& start, const SYSTEMTIME& end, const std::string& configDb,
                                 unsigned long) {
    auto read = [&](const std::string& sql, std::vector<sessEventRow>& rows) {
        CvDebug("%s", sql.c_str());
        Statement s(db, true);
        TIMESTAMP_STRUCT from{}, to{};
        SysToSqlTime(&from, &start);
        SysToSqlTime(&to, &end);
        sessEventRow row;
        char login[256], application[256];
        int32_t spid = 0;
        if (!s.BindTime(1, &from) || !s.BindTime(2, &to) || !s.Exec(sql) ||
            !s.BindColumn(1, SQL_C_LONG, &row.alertType, sizeof row.alertType) ||
            !s.BindColumn(2, SQL_C_TIMESTAMP, &row.start, sizeof row.start) ||
            !s.BindColumn(3, SQL_C_TIMESTAMP, &row.end, sizeof row.end) ||
            !s.BindColumn(4, SQL_C_LONG, &spid, sizeof spid) ||
            !s.BindColumn(5, SQL_C_CHAR, login, sizeof login) ||
            !s.BindColumn(6, SQL_C_CHAR, application, sizeof application))
            return false;
        for (;;) {
            login[0] = application[0] = '\0';
            const int r = s.Fetch();
            if (r < 0) return false;
            if (r == 0) return true;
            row.spid = static_cast<uint32_t>(spid);
            row.login = login;
            row.application = application;
            rows.push_back(row);
        }
    };
    std::vector<sessEventRow> sessions, marks;
    if (!read(CvFormat("select alerttypeid,starttime,endtime,spid,d.sqlsecurityloginname,d.applicationname from "
                     "%s..[%s] as d where ([alerttypeid] in (%d,%d)) and eventtime >= ? and eventtime <= ? order "
                     "by spid,seqnum",
                     QuoteName(configDb).c_str(), kEventData, 1001, 1201),
              sessions) ||
        !read(CvFormat("select alerttypeid,starttime,endtime,spid,d.sqlsecurityloginname,d.applicationname from "
                     "%s..[%s] as d where ([alerttypeid] in (%d,%d,%d,%d)) and eventtime >= ? and eventtime <= ? "
                     "order by seqnum",
                     QuoteName(configDb).c_str(), kEventData, 1701, 1702, 1703, 1704),
              marks))
        return false;
    ProcessLoginLogouts(sessions, marks, end);
    return true;
}

void sessFilter::ProcessLoginLogouts(const std::vector<sessEventRow>& sessions,
                                     const std::vector<sessEventRow>& marks, const SYSTEMTIME& windowEnd) {
    std::map<uint32_t, sessFilterLoginItem> pending;
    uint32_t previousSpid = 0;
    TIMESTAMP_STRUCT previousEnd{};
    bool previousTrusted = false;
    for (const sessEventRow& row : sessions) {
        sessFilterVal value;
        const bool trusted = IsTrustedSession(row.login, row.application, value);
        const SYSTEMTIME start = ToSystemTime(row.start);
        if (row.alertType == 1001 && previousSpid != 0 && row.spid == previousSpid &&
            SameTimestamp(row.start, previousEnd)) {
            CvDebug("sessFilter::GetLoginLogouts(), ambiguous timestamp candidate. Spid = %d, timestamp=%s",
                    static_cast<int>(row.spid), TimeText(start).c_str());
            if (trusted != previousTrusted) {
                CvDebug("sessFilter::GetLoginLogouts(), ambiguous timestamp added to m_ambiguousTimeStamps. Spid = "
                        "%d, timestamp=%s",
                        static_cast<int>(row.spid), TimeText(start).c_str());
                m_ambiguousTimeStamps.emplace(start, static_cast<int32_t>(row.spid));
            }
        }
        if (row.alertType == 1201) {
            previousSpid = row.spid;
            previousEnd = row.end;
            previousTrusted = false;
        }
        if (!trusted) {
            CvDebug("sessFilter::BuildMaps(), audited login/logout session %d, %s", static_cast<int>(row.spid),
                    TimeText(start).c_str());
            continue;
        }
        if (row.alertType == 1001) {
            auto old = pending.find(row.spid);
            if (old != pending.end()) {
                CvDebug("sessFilter::BuildMaps() - orphaned login - %d, '%s'", static_cast<int>(row.spid),
                        TimeText(old->second.getKey().getStartTime()).c_str());
                pending.erase(old);
            }
            pending.emplace(row.spid, sessFilterLoginItem(sessFilterKey(row.spid, start, SYSTEMTIME{}), value));
        } else if (row.alertType == 1201) {
            previousTrusted = true;
            // The session's login, when its event is here, may carry an
            // earlier time than the logout's start (the two are taken
            // apart): the session began at the earlier of the two, so its
            // first statements stay inside its interval.
            SYSTEMTIME from = start;
            auto login = pending.find(row.spid);
            if (login != pending.end()) {
                if (CompareTime(&login->second.getKey().getStartTime(), &from) < 0)
                    from = login->second.getKey().getStartTime();
                pending.erase(login);
            }
            const SYSTEMTIME end = ToSystemTime(row.end);
            CvDebug("sessFilter::BuildMaps(), TRUSTED logout %d,%s,%s", static_cast<int>(row.spid),
                    TimeText(from).c_str(), TimeText(end).c_str());
            AddEventInterval(sessFilterKey(row.spid, from, end), value);
        }
    }
    std::map<SYSTEMTIME, bool, CSystemTimeCmp> traceMarks;
    for (const sessEventRow& row : marks)
        traceMarks.emplace(ToSystemTime(row.alertType == 1701 ? row.start : row.end), row.alertType == 1701);
    for (auto& [spid, item] : pending) {
        sessFilterKey key = item.getKey();
        auto mark = traceMarks.lower_bound(key.getStartTime());
        if (mark != traceMarks.end()) {
            CvDebug("sessFilter::BuildMaps(), Truncating login due to trace start/stop %d,%s", static_cast<int>(spid),
                    TimeText(key.getStartTime()).c_str());
            key.setEndTime(mark->first);
        } else {
            key.setEndTime(windowEnd);
        }
        CvDebug("sessFilter::BuildMaps(), TRUSTED login %d,%s,%s,%d,%d", static_cast<int>(spid),
                TimeText(key.getStartTime()).c_str(), TimeText(key.getEndTime()).c_str(),
                static_cast<int>(item.getVal().getUserId()), static_cast<int>(item.getVal().getAppId()));
        AddEventInterval(key, item.getVal());
    }
}

void sessFilter::AddEventInterval(const sessFilterKey& key, const sessFilterVal& value) {
    // A spid holds one session at a time: an interval of the event data that
    // begins at or after the login of the spid's session connected now is
    // that session's, which is trusted to the window end already (its login
    // event would otherwise end it at a later trace mark and, as the later
    // key, hide the open interval).
    auto open = m_openSessions.find(key.getSpid());
    if (open != m_openSessions.end() && CompareTime(&key.getStartTime(), &open->second) >= 0) {
        CvDebug("sessFilter::BuildMaps(), session %d,%s is connected since %s", static_cast<int>(key.getSpid()),
                TimeText(key.getStartTime()).c_str(), TimeText(open->second).c_str());
        return;
    }
    m_trustedSessions.emplace(key, value);
}

bool sessFilter::CheckFilter(unsigned long spid, const SYSTEMTIME& time) {
    if (m_filterOff) return true;
    try {
        auto ambiguous = m_ambiguousTimeStamps.find(time);
        if (ambiguous != m_ambiguousTimeStamps.end() && static_cast<unsigned long>(ambiguous->second) == spid) {
            CvWarning("Vantrel cannot resolve the activity of spid %lu at %04d-%02d-%02d %02d:%02d:%02d.%03d to a "
                      "session: a login and a logout of that spid share this timestamp. The activity will be "
                      "collected.",
                      spid, time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                      time.wMilliseconds);
            return true;
        }
        // The last interval of the spid that starts at or before the time: a
        // probe ending at t would sort before an interval starting exactly at
        // t, so a session's activity in its login's own tick would be judged
        // against the session before it and a trusted login's first change
        // collected.
        static constexpr SYSTEMTIME kLatest{0xFFFF, 12, 0, 31, 23, 59, 59, 999};
        const sessFilterKey probe(static_cast<uint32_t>(spid), time, kLatest);
        auto next = m_trustedSessions.upper_bound(probe);
        if (next == m_trustedSessions.begin()) return true;
        const auto& [key, value] = *std::prev(next);
        if (key.getSpid() != spid || CompareTime(&key.getStartTime(), &time) > 0 ||
            CompareTime(&key.getEndTime(), &time) < 0)
            return true;
        CvDebug("sessFilter::CheckFilter() - skipped record - %d", static_cast<int>(spid));
        if (value.getAppId() != 0 && value.getAppId() <= m_appOnlySessions.size()) {
            const auto& [login, application] = m_appOnlySessions[value.getAppId() - 1];
            CvWarning("Activity of login '%s' (spid %lu at %04d-%02d-%02d %02d:%02d:%02d.%03d) is not collected only "
                      "because its application name '%s' is trusted. Any client can choose its application name.",
                      login.c_str(), spid, time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                      time.wSecond, time.wMilliseconds, application.c_str());
        }
        return false;
    } catch (const CvException& e) {
        if (m_checkErrors++ == 0)
            CvError("Error checking trusted user and application filtering.\n Err:%s", e.GetMessage());
        return true;
    }
}
