/*
 * Decides whether a log record passes the filter, and keeps a list of LSNs that can be walked both
 * ways. The Add and Set methods fill sets and switch tests on; FilterTestedRecord then takes a
 * record through the end flag, the time range, the field tests and the login test. Passing the
 * search depth sets an end flag that later calls see first. CFilterIndex is separate: its entries
 * share one cursor, moved by Next, Prev and Find.
 */
#include "records/filter.h"

#include <strings.h>

#include <cwctype>

#include "ByteIo.h"
#include "log/LogFormat.h"
#include "log/PageFormat.h"
#include "log/SorbexFrame.h"
#include "TimeUtil.h"
#include "records/profiler.h"

namespace {

constexpr size_t kSetBuckets = 1001;
constexpr size_t kIndexGrowth = 100000;
constexpr size_t kIndexScanWindow = 100;

char16_t FoldCase(char16_t c) { return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c))); }

bool EqualNoCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    // Both strings must end together: "ab" against "abc" leaves the loop at 2 with b[2] set, so
    // they differ.
    return i == a.size() && b[i] == 0;
}

template <class Set, class Key>
void AddToSet(Set& set, Key key) {
    // Sizes the table once, before the first insert, so that small sets don't rehash as they grow.
    if (set.empty()) set.rehash(kSetBuckets);
    set.insert(key);
}

bool IsVantrelMode() {
    const std::string& product = g_SorbexSettings.product;
    // The length test is needed because strncasecmp stops after 7 characters and would accept a
    // longer name with this prefix.
    return product.size() == 7 && strncasecmp(product.c_str(), "vantrel", 7) == 0;
}

}  // namespace

CFilter::CFilter(CDBObject* dictionary, CProfiler* logins) : m_dictionary(dictionary), m_logins(logins) {
    DiagPrint(3, "CFilter RESET FILTER ****\n");
}

void CFilter::AddUid(uint16_t uid) {
    AddToSet(m_uids, uid);
    m_uidActive = 1;
    UpdateAcceptsAll();
}
void CFilter::AddSpid(int32_t spid) {
    AddToSet(m_spids, spid);
    m_spidActive = 1;
    UpdateAcceptsAll();
}
void CFilter::AddOpcode(int32_t opcode) {
    AddToSet(m_opcodes, opcode);
    m_opcodeActive = 1;
    UpdateAcceptsAll();
}
void CFilter::AddTableId(int32_t objectId) {
    AddToSet(m_tables, objectId);
    m_tableActive = 1;
    UpdateAcceptsAll();
    // The last lookup's answer may be "not held" for the very id just added, so it must be
    // dropped.
    m_lastTableKnown = false;
}
void CFilter::AddTableIfActive(int32_t objectId) {
    // Adding to an inactive table test must not turn it on, since that would start excluding other
    // tables.
    if (!m_tableActive) return;
    AddToSet(m_tables, objectId);
    m_lastTableKnown = false;
}

bool CFilter::LookUpTable(int32_t objectId) const {
    m_lastTableId = objectId;
    m_lastTableHeld = m_tables.count(objectId) != 0;
    m_lastTableKnown = true;
    return m_lastTableHeld;
}
int CFilter::IsTableSelected(int32_t objectId) const { return !m_tableActive || m_tables.count(objectId) != 0; }

int32_t CFilter::SetUserTablesOnly(int32_t flag) {
    const int32_t former = m_userTablesOnly;
    m_userTablesOnly = flag;
    UpdateAcceptsAll();
    return former;
}

void CFilter::SetSearchDepth(uint32_t seconds, uint32_t records) {
    m_depthSeconds = seconds;
    m_depthCount = records;
}

void CFilter::SetTimeRange(const SYSTEMTIME& start, const SYSTEMTIME& end) {
    m_startTime = start;
    m_endTime = end;
    UpdateAcceptsAll();
}

void CFilter::AddLoginName(LoginKind kind, const char16_t* name) {
    LOGIN_PART& part = m_login[kind];
    if (name == nullptr) return;
    for (const std::u16string& n : part.names)
        if (EqualNoCase(n, name)) return;
    part.names.emplace_back(name);
    SetLoginPartActive(kind, 1);
}

void CFilter::SetLoginPartActive(LoginKind kind, int32_t flag) {
    m_login[kind].active = flag;
    m_anyLoginPartActive = m_login[kNtUser].active || m_login[kSqlUser].active || m_login[kAppName].active ||
                           m_login[kHostName].active;
    UpdateAcceptsAll();
}

// Returns 1 for a match, -1 for a rejection and 0 when the test doesn't apply. One matching part
// is enough: a later match overwrites an earlier -1, and once matched is set no other part can
// reject. A login that can't be found rejects the record.
int CFilter::MatchLogin(const LOGREC_HDR& record) {
    if (!AnyLoginPartActive() || !FilterRows::IsRowOperation(record.opcode) || m_logins == nullptr) return 0;
    CLogin login;
    if (!m_logins->GetLogin(record.spid, record.time, &login)) return -1;
    const char16_t* texts[4] = {login.ntUserName, login.sqlLoginName, login.applicationName, login.clientHostName};
    int result = 0;
    bool matched = false;
    for (int k = 0; k < 4; ++k) {
        const LOGIN_PART& part = m_login[k];
        // An empty login text is skipped, not counted as a mismatch; if every active part is
        // skipped the result stays 0.
        if (!part.active || texts[k][0] == 0) continue;
        for (const std::u16string& n : part.names)
            if (EqualNoCase(n, texts[k])) {
                matched = true;
                result = 1;
            }
        if (!matched) result = -1;
    }
    return result;
}

int CFilter::FilterTestedRecord(const LOGREC_HDR& r, int* eof) {
    *eof = 0;
    if (m_endReached) {
        *eof = 1;
        return 0;
    }
    const bool timed = IsTimeSet(r.time);
    // Either bound may be unset, and both are inclusive. A record without a time skips this check;
    // one outside the range is dropped without signalling the end.
    if (timed && ((IsTimeSet(m_startTime) && CompareTime(&r.time, &m_startTime) < 0) ||
                  (IsTimeSet(m_endTime) && CompareTime(&r.time, &m_endTime) > 0)))
        return 0;
    FollowTime(r, timed);
    if (NoTestApplies() || TestRecord(r)) {
        Matched(r, timed);
        // Without an active login part the login test answers "not
        // applicable" and needs neither the product's name nor the call.
        if (AnyLoginPartActive() && !IsVantrelMode() && MatchLogin(r) == -1) return 0;
        return 1;
    }
    return Missed(r, timed, eof);
}

void CFilter::EndIfPastDepth(const LOGREC_HDR& r, int* eof) {
    const uint32_t seconds = static_cast<uint32_t>(SYSTEMTIMEToTicks(r.time) - SYSTEMTIMEToTicks(m_lastMatchTime));
    if (seconds > m_depthSeconds) {
        *eof = 1;
        // Keeps the end in force, so the next FilterTestedRecord call reports eof before looking
        // at its record.
        m_endReached = 1;
        UpdateAcceptsAll();
    }
}

void CFilterIndex::Add(const LSN& lsn) {
    if (m_entries.size() == m_entries.capacity()) m_entries.reserve(m_entries.size() + kIndexGrowth);
    m_entries.push_back(lsn);
}

void CFilterIndex::Clear() {
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<LSN>().swap(m_entries);
    m_cursor = -1;
}

bool CFilterIndex::Next(LSN* lsn) {
    if (m_entries.empty()) return false;
    // A cursor of -1 stands before the first entry, so Next starts at 0.
    if (m_cursor < 0) m_cursor = 0;
    if (static_cast<size_t>(m_cursor) >= m_entries.size()) return false;
    *lsn = m_entries[static_cast<size_t>(m_cursor++)];
    return true;
}

bool CFilterIndex::Prev(LSN* lsn) {
    if (m_cursor < 0 || m_entries.empty()) return false;
    // After Next has run off the end the cursor equals the size; it is pulled back so that Prev
    // begins with the last entry.
    if (static_cast<size_t>(m_cursor) >= m_entries.size()) m_cursor = static_cast<int64_t>(m_entries.size()) - 1;
    *lsn = m_entries[static_cast<size_t>(m_cursor--)];
    return true;
}

// Needs entries in ascending LSN order once there are more than kIndexScanWindow. A hit puts the
// cursor on the entry, so the following Next or Prev returns that same entry; a miss leaves the
// cursor alone.
int CFilterIndex::Find(const LSN& lsn) {
    if (m_entries.empty()) return 0;
    size_t lo = 0, hi = m_entries.size() - 1;
    if (m_entries.size() > kIndexScanWindow) {
        size_t mid = m_entries.size() / 2;
        // Halves the range until a short scan can finish. With 1000 entries and the target at 300,
        // mid goes 500, 250, 375, 312, and the scan covers 250 to 312. The bounds stay inclusive
        // because mid itself becomes lo or hi.
        while (hi - lo > kIndexScanWindow) {
            const int c = CompareLsn(lsn, m_entries[mid]);
            if (c == 0) {
                lo = hi = mid;
                break;
            }
            const size_t oldLo = lo, oldHi = hi;
            if (c < 0) {
                hi = mid;
                mid -= (mid - oldLo + 1) / 2;
            } else {
                lo = mid;
                mid += (oldHi - mid + 1) / 2;
            }
        }
    }
    for (size_t i = lo; i <= hi; ++i)
        if (CompareLsn(m_entries[i], lsn) == 0) {
            m_cursor = static_cast<int64_t>(i);
            return 1;
        }
    return 0;
}
