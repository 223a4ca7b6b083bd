#include "CollectionLock.h"

#include "CvException.h"
#include "Logger.h"

namespace CvS2 {

CollectionLock::CollectionLock() : CollectionLock([] { return std::chrono::steady_clock::now(); }) {}

CollectionLock::CollectionLock(Clock clock) : m_clock(std::move(clock)) {}

void CollectionLock::Lapse() {
    auto now = m_clock();
    auto lease = std::chrono::seconds(m_leaseSeconds);
    while (!m_holds.empty() && now - m_holds.front() >= lease) {
        m_holds.pop_front();
        CvWarning(
            "A collection held the collection lock for longer than its lease (%lu seconds) without giving it back; "
            "the hold has lapsed.  The collection task that took it has probably ended without releasing it.",
            static_cast<unsigned long>(m_leaseSeconds));
    }
}

void CollectionLock::LockShared() {
    MutexHolder hold(m_section);
    Lapse();
    if (m_exclusive)
        throw CvAppException(
            "Cannot lock server for collection.  Another process is currently making configuration changes to the "
            "server.");
    m_holds.push_back(m_clock());
}

void CollectionLock::UnlockShared() {
    MutexHolder hold(m_section);
    Lapse();
    if (!m_holds.empty()) m_holds.pop_front();
}

void CollectionLock::LockExclusive() {
    MutexHolder hold(m_section);
    Lapse();
    if (m_exclusive || !m_holds.empty())
        throw CvAppException(
            "Could not change the data file directory:  Vantrel is currently using the data file directory to "
            "collect audit data.");
    m_exclusive = true;
}

void CollectionLock::UnlockExclusive() {
    MutexHolder hold(m_section);
    if (!m_exclusive) CvAssertFailed("m_count == -1", __FILE__, __LINE__);
    m_exclusive = false;
}

int CollectionLock::GetCount() {
    MutexHolder hold(m_section);
    Lapse();
    return m_exclusive ? -1 : static_cast<int>(m_holds.size());
}

void CollectionLock::SetLease(DWORD seconds) {
    MutexHolder hold(m_section);
    m_leaseSeconds = seconds;
}

DWORD CollectionLock::GetLease() {
    MutexHolder hold(m_section);
    return m_leaseSeconds;
}

}  // namespace CvS2
