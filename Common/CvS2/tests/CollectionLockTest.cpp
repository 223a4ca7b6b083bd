// The collection lock's counting and the lease of its shared holds, on a
// clock of the test's own.
#include <gtest/gtest.h>

#include "CollectionLock.h"
#include "CvException.h"
#include "CvS2TestSupport.h"

namespace {

using namespace std::chrono;

class CollectionLockTest : public ::testing::Test {
protected:
    steady_clock::time_point now = steady_clock::time_point(hours(1000));
    CvS2::CollectionLock lock{[this] { return now; }};
};

TEST_F(CollectionLockTest, SharedAndExclusiveRefuseEachOtherWithoutWaiting) {
    lock.LockShared();
    EXPECT_EQ(Refusal([&] { lock.LockExclusive(); }),
              "Could not change the data file directory:  Vantrel is currently using the data file directory to "
              "collect audit data.");
    EXPECT_EQ(lock.GetCount(), 1);
    lock.UnlockShared();
    lock.UnlockShared();  // at 0: nothing
    EXPECT_EQ(lock.GetCount(), 0);
    lock.LockExclusive();
    EXPECT_EQ(lock.GetCount(), -1);
    EXPECT_EQ(Refusal([&] { lock.LockShared(); }),
              "Cannot lock server for collection.  Another process is currently making configuration changes to the "
              "server.");
    EXPECT_EQ(lock.GetCount(), -1);
    EXPECT_EQ(Refusal([&] { lock.LockExclusive(); }).empty(), false);
    lock.UnlockExclusive();
    EXPECT_EQ(lock.GetCount(), 0);
    EXPECT_THROW(lock.UnlockExclusive(), CvAssertException);
}

TEST_F(CollectionLockTest, HoldsLapseOneByOneWhenTheirLeaseRunsOut) {
    lock.SetLease(100);
    lock.LockShared();  // t = 0: never given back
    now += seconds(60);
    lock.LockShared();  // t = 60
    now += seconds(39);
    EXPECT_EQ(lock.GetCount(), 2);  // 99 s: both alive
    EXPECT_FALSE(Refusal([&] { lock.LockExclusive(); }).empty());
    now += seconds(1);
    EXPECT_EQ(lock.GetCount(), 1);  // 100 s: the first has lapsed
    EXPECT_FALSE(Refusal([&] { lock.LockExclusive(); }).empty());
    now += seconds(60);
    EXPECT_EQ(lock.GetCount(), 0);
    EXPECT_TRUE(Refusal([&] { lock.LockExclusive(); }).empty());
    // An exclusive hold does not lapse: a share change ends it itself.
    now += hours(100);
    EXPECT_EQ(lock.GetCount(), -1);
    lock.UnlockExclusive();
}

TEST_F(CollectionLockTest, ReleaseGivesBackTheOldestLiveHold) {
    lock.SetLease(100);
    lock.LockShared();
    now += seconds(50);
    lock.LockShared();
    lock.UnlockShared();  // the first: what is left lapses 100 s after the second
    now += seconds(99);
    EXPECT_EQ(lock.GetCount(), 1);
    now += seconds(1);
    EXPECT_EQ(lock.GetCount(), 0);
}

}  // namespace
