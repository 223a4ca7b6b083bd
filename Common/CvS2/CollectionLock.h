// The collection lock: collections hold it shared, a data-file share change
// holds it exclusively, and neither side waits. A shared hold carries no
// owner the lock could ask after (the collection task only calls "take" and
// "give back"), so each hold is a lease: one older than the lease lapses, and
// a collection task that died holding the lock blocks share changes for no
// longer than that.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include "CvTypes.h"
#include "Mutex.h"

namespace CvS2 {

// Default lease of a shared hold, in seconds (configuration variable
// CollectionLockLease).
constexpr DWORD kDefaultCollectionLockLease = 12 * 60 * 60;

class CollectionLock {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    CollectionLock();
    // For tests: a clock of the caller's.
    explicit CollectionLock(Clock clock);

    // Takes one shared hold; CvAppException while the lock is exclusive.
    void LockShared();
    // Gives one shared hold back (the oldest); nothing when none is held.
    void UnlockShared();
    // Takes the lock exclusively; CvAppException while any hold is counted.
    void LockExclusive();
    // Asserts "m_count == -1" when the lock is not held exclusively.
    void UnlockExclusive();

    // 0 free, n > 0 shared holds, -1 exclusive (lapsed holds not counted).
    int GetCount();
    void SetLease(DWORD seconds);
    DWORD GetLease();

private:
    // With m_section held: drops the holds whose lease has run out.
    void Lapse();

    Mutex m_section;  // guards everything below
    Clock m_clock;
    std::deque<std::chrono::steady_clock::time_point> m_holds;  // when each shared hold was taken, oldest first
    bool m_exclusive = false;
    DWORD m_leaseSeconds = kDefaultCollectionLockLease;
};

}  // namespace CvS2
