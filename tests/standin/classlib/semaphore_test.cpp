// Tests of CSemaphore with real threads: waiting, waking, the maximum count and timeouts.
#include "Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using camctl_test::kDeadlineMs;

// Takes counts without waiting until none is left: the count the semaphore had.
int Drain(CSemaphore& semaphore)
{
    // A timeout of 0 makes Lock return at once, so the loop ends at the first refusal. It leaves
    // the count at zero, which the callers rely on when they release afterwards.
    int taken = 0;
    while (semaphore.Lock(0)) {
        ++taken;
    }
    return taken;
}

TEST(Semaphore, CountStaysWithinZeroAndMaximum)
{
    struct Case {
        const char* what;
        long initial;
        long maximum;
        int expected;  // counts available right after construction
    };
    // Out-of-range arguments are clamped: an initial 7 with maximum 3 gives 3, -2 gives 0, and a
    // maximum of 0 is raised to 1, so the initial count of 1 still fits.
    const Case cases[] = {
        {"free binary", 1, 1, 1},           {"taken binary", 0, 1, 0},      {"counting", 2, 5, 2},
        {"initial above maximum", 7, 3, 3}, {"negative initial", -2, 3, 0}, {"maximum below one", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSemaphore semaphore(c.initial, c.maximum);
        EXPECT_EQ(Drain(semaphore), c.expected);
    }

    // Releases while at the maximum leave it there.
    CSemaphore binary(1, 1);
    EXPECT_TRUE(binary.Unlock());
    EXPECT_TRUE(binary.Unlock());
    EXPECT_EQ(Drain(binary), 1);
    EXPECT_TRUE(binary.Unlock());
    EXPECT_EQ(Drain(binary), 1);

    CSemaphore counting(1, 3);
    long previous = -1;
    // Releasing 5 on a count of 1 succeeds but stops at the maximum of 3. The previous count
    // reported is the one before the release, hence 1 here and 3 on the next call.
    EXPECT_TRUE(counting.Unlock(5, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_TRUE(counting.Unlock(1, &previous));
    EXPECT_EQ(previous, 3);
    EXPECT_EQ(Drain(counting), 3);
    // A release of zero or fewer counts is refused and adds nothing, as the empty drain afterwards
    // confirms.
    EXPECT_FALSE(counting.Unlock(0, &previous));
    EXPECT_FALSE(counting.Unlock(-1));
    EXPECT_EQ(Drain(counting), 0);
}

TEST(Semaphore, TimedLockRunsOutWhenNothingIsReleased)
{
    CSemaphore semaphore(0, 1);
    // Taken before the call, so the measured time covers the whole wait and cannot come out
    // shorter than it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.Lock(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_FALSE(semaphore.Lock(0));

    // A timed wait that is released in time takes the count.
    std::promise<BOOL> result;
    std::future<BOOL> done = result.get_future();
    std::thread waiter([&] { result.set_value(semaphore.Lock(kDeadlineMs)); });
    // It does not matter whether this runs before or after the waiter reaches Lock: the released
    // count is kept until it is taken.
    semaphore.Unlock();
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
    waiter.join();
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(semaphore.Lock(0));
}

TEST(Semaphore, LockWaitsUntilUnlock)
{
    CSemaphore semaphore(1, 1);
    ASSERT_TRUE(semaphore.Lock());  // taken: the next Lock must wait

    std::atomic<bool> released{false};
    std::atomic<bool> tookBeforeRelease{false};
    std::promise<void> waiting;
    std::promise<void> took;
    std::future<void> tookDone = took.get_future();
    std::thread waiter([&] {
        // This tells only that the thread is running, not that it is already inside Lock; the 50
        // ms below give it time to get there.
        waiting.set_value();
        semaphore.Lock();
        tookBeforeRelease.store(!released.load(std::memory_order_acquire), std::memory_order_release);
        took.set_value();
    });
    waiting.get_future().wait();
    EXPECT_NE(tookDone.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
        << "Lock returned while the semaphore was taken";
    // Set before Unlock, so that a waiter let through by the release finds the flag true. In the
    // opposite order a correct wake-up could be recorded as too early.
    released.store(true, std::memory_order_release);
    semaphore.Unlock();
    ASSERT_EQ(tookDone.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready)
        << "Lock did not wake on Unlock";
    waiter.join();
    EXPECT_FALSE(tookBeforeRelease.load(std::memory_order_acquire));
    EXPECT_FALSE(semaphore.Lock(0));  // the waiter took the count
}

TEST(Semaphore, EachReleaseLetsOneWaiterThrough)
{
    constexpr int kWaiters = 4;
    // With a maximum of 1, two releases in a row could merge into one and leave a waiter blocked.
    // The loop below therefore releases again only after the previous waiter has been counted.
    CSemaphore semaphore(0, 1);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            semaphore.Lock();
            passed.fetch_add(1, std::memory_order_acq_rel);
        });
    }
    for (int i = 1; i <= kWaiters; ++i) {
        semaphore.Unlock();
        ASSERT_TRUE(camctl_test::WaitUntil([&] { return passed.load(std::memory_order_acquire) >= i; }, kDeadlineMs))
            << "release " << i << " let no waiter through";
        // The wait above accepts i or more; this exact check catches a release that let two
        // waiters through.
        EXPECT_EQ(passed.load(std::memory_order_acquire), i);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(passed.load(std::memory_order_acquire), kWaiters);
    // Four releases were used up by four waiters, so no count is left over.
    EXPECT_FALSE(semaphore.Lock(0));
}

}  // namespace
