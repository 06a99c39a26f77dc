// The frame-arrival path allocates nothing: every operator new of the program is counted while the
// transfer thread runs XferCallback, over bursts of frames with every flip mode. A program of its
// own, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "FrameKernels.h"
#include "GrabberTestSupport.h"

namespace {

std::atomic<long> g_nAllocations{0};
thread_local bool t_bCounting = false;  // set on a thread while it runs the arrival path

// Out of line, so that the compiler does not pair the replaced operators with malloc and free.
__attribute__((noinline)) void* Allocate(std::size_t size)
{
    if (t_bCounting) {
        g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size != 0 ? size : 1);
}

__attribute__((noinline)) void Release(void* block) { std::free(block); }

}  // namespace

void* operator new(std::size_t size)
{
    if (void* block = Allocate(size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

using grabber_test::Fixture;
using grabber_test::kDeadlineMs;
using grabber_test::MakeInfo;
using grabber_test::ProbeSapera;
using grabber_test::UniqueCameraNo;

// Counts on the calling thread while it lives.
class CountingScope {
public:
    CountingScope() { t_bCounting = true; }
    ~CountingScope() { t_bCounting = false; }
    CountingScope(const CountingScope&) = delete;
    CountingScope& operator=(const CountingScope&) = delete;
};

// The back end with its arrival path counted.
class CountingSapera : public ProbeSapera {
public:
    ~CountingSapera() override { Abort(); }

    void XferCallback(SapXferCallbackInfo* info) override
    {
        const CountingScope counting;
        ProbeSapera::XferCallback(info);
    }
};

// A host whose notifications allocate nothing: it counts the frames.
class CountingHost : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override { m_nFrames.fetch_add(1, std::memory_order_relaxed); }
    void OnGrabCompleted(int, int) override {}
    int Frames() const { return m_nFrames.load(std::memory_order_relaxed); }
    void Reset() { m_nFrames.store(0, std::memory_order_release); }

private:
    std::atomic<int> m_nFrames{0};
};

// A camera file of the simulated grabber, removed again by the destructor.
class CameraFile {
public:
    CameraFile(int width, int height, int bytesPerPixel) : m_strPath(camctl_test::UniqueName("alloc") + ".cfg")
    {
        if (std::FILE* file = std::fopen(m_strPath.c_str(), "w")) {
            std::fprintf(file, "width = %d\nheight = %d\nbytes_per_pixel = %d\nframe_rate = 0\npattern = gradient\n",
                         width, height, bytesPerPixel);
            m_bWritten = std::fclose(file) == 0;
        }
    }
    ~CameraFile() { std::remove(m_strPath.c_str()); }
    CameraFile(const CameraFile&) = delete;
    CameraFile& operator=(const CameraFile&) = delete;

    bool Written() const { return m_bWritten; }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
    bool m_bWritten = false;
};

TEST(ArrivalAllocationTest, CounterSeesThisProgramsAllocations)
{
    const long before = g_nAllocations.load(std::memory_order_acquire);
    {
        const CountingScope counting;
        delete new int(1);
    }
    ASSERT_GT(g_nAllocations.load(std::memory_order_acquire), before) << "the replaced operator new is not in use";
}

// Bursts of frames, each flip mode, a small frame stored through the cache and one large
// enough for the non-temporal stores.
TEST(ArrivalAllocationTest, BurstsOfFramesAllocateNothing)
{
    // Whether this program sees the library's own allocations: not where the library carries a
    // runtime of its own (a self-contained Windows DLL).
    {
        const long before = g_nAllocations.load(std::memory_order_acquire);
        {
            const CountingScope counting;
            CCameraBuffer buffer;
            buffer.CreateBuffer(8, 8, 1, 2, CString(camctl_test::UniqueName("alloc").c_str()), 1);
        }
        if (g_nAllocations.load(std::memory_order_acquire) == before) {
            GTEST_SKIP() << "the library's allocations do not reach this program's operator new";
        }
    }

    const int largeRows = static_cast<int>(CFrameKernels::GetStreamThreshold() / (1024 * 3)) + 1;
    const CameraFile large(1024, largeRows, 3);
    ASSERT_TRUE(large.Written());
    constexpr int kFrames = 6;
    for (const std::string& config : {Fixture("cam_5x3x3.cfg"), large.Path()}) {
        CountingSapera controller;
        CountingHost host;
        ASSERT_EQ(controller.Connect(MakeInfo(config, UniqueCameraNo(), kFrames, 3)), 1)
            << SapSimulator::GetLastError();
        controller.SetCC2P(&host);
        for (int mode = 0; mode <= 3; ++mode) {
            SCOPED_TRACE(config + ", flip mode " + std::to_string(mode));
            controller.SetFlipMode(mode);
            host.Reset();
            const long before = g_nAllocations.load(std::memory_order_acquire);
            ASSERT_EQ(controller.Snap(kFrames, kDeadlineMs), 1);
            ASSERT_EQ(host.Frames(), kFrames) << "the burst did not arrive in time";
            EXPECT_EQ(g_nAllocations.load(std::memory_order_acquire) - before, 0)
                << "allocations in the frame-arrival path";
        }
        controller.SetCC2P(nullptr);
    }
}

}  // namespace
