// Tests of CCameraBuffer's creation when memory runs out: every allocation on the way, in turn,
// is made to fail, and the creation must then give 0 and leave no block behind.
//
// The failures are injected by replacing the global allocation functions of this program,
// which on POSIX also serve the shared libraries it loads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "CameraBuffer.h"
#include "PosixObjectSupport.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

namespace {

// Armed with n: the n-th allocation from then on fails (as the non-throwing forms report it)
// and the arming ends. Counts every allocation of every thread.
std::atomic<long> g_allocationsLeft{0};
std::atomic<bool> g_failed{false};

void Arm(long n)
{
    g_failed.store(false, std::memory_order_release);
    g_allocationsLeft.store(n, std::memory_order_release);
}

void Disarm() { g_allocationsLeft.store(0, std::memory_order_release); }

void* Allocate(std::size_t size)
{
    long left = g_allocationsLeft.load(std::memory_order_acquire);
    while (left > 0 && !g_allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel,
                                                                std::memory_order_acquire)) {
    }
    if (left == 1) {
        g_failed.store(true, std::memory_order_release);
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using camctl_test::ObjectExists;
using camctl_test::UniqueName;

// For n = 1, 2, ... the n-th allocation of a 2-scan creation fails, until one runs through
// without a failure. Each failed creation holds nothing and leaves no object; one that succeeds
// although an allocation failed (a part that cannot report it) must still hold every block.
TEST(CameraBufferAlloc, EveryFailedAllocationLetsGoOfEverything)
{
    int failures = 0;
    for (long n = 1; n < 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        const std::string base = UniqueName("alloc");
        const CString name(base.c_str());
        CCameraBuffer buffer;
        ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 2, CString(UniqueName("before").c_str()), 1), 1);

        Arm(n);
        int result = buffer.CreateBuffer(8, 4, 2, 10, name, 2);
        Disarm();
        bool failed = g_failed.load(std::memory_order_acquire);

        if (!failed) {
            EXPECT_EQ(result, 1);
            ASSERT_GT(failures, 5) << "too few allocations failed: the injection does not reach the library";
            return;
        }
        if (result == 0) {
            ++failures;
            EXPECT_EQ(buffer.GetScanCount(), 2);
            for (int scan = 0; scan < 2; ++scan) {
                EXPECT_EQ(buffer.GetBufferInfo(scan), nullptr) << "scan " << scan;
                EXPECT_FALSE(buffer.Lock(scan)) << "scan " << scan;
            }
            EXPECT_FALSE(ObjectExists(base + "_SCAN_000"));
            EXPECT_FALSE(ObjectExists(base + "_SCAN_001"));
        } else {
            EXPECT_EQ(result, 1);
            for (int scan = 0; scan < 2; ++scan) {
                EXPECT_NE(buffer.GetBufferInfo(scan), nullptr) << "scan " << scan;
                EXPECT_EQ(buffer.Unlock(scan), 1) << "scan " << scan << " has no semaphore";
            }
            EXPECT_TRUE(ObjectExists(base + "_SCAN_000"));
            EXPECT_TRUE(ObjectExists(base + "_SCAN_001"));
        }
    }
    FAIL() << "the creation never ran through";
}

}  // namespace
