// Tests of the frame buffer's semaphore with real threads: which calls wait for it, which take it
// and give it back, and which never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraBuffer.h"
#include "TestSupport.h"

namespace {

using camctl_test::UniqueName;

using camctl_test::kDeadlineMs;

// Runs one call on a thread of its own and tells when it has returned. Whatever the call
// writes may be read once Returned() or ReturnsWithin() said true. A call still waiting at
// destruction is released with unstick (repeatedly, for a bounded time) so that the thread
// can be joined; if it still does not return the test program stops.
class CCallThread {
public:
    CCallThread(std::function<void()> call, std::function<void()> unstick) : m_unstick(std::move(unstick))
    {
        m_thread = std::thread([this, call = std::move(call)] {
            call();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_returned = true;
            m_changed.notify_all();
        });
    }

    ~CCallThread()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (!ReturnsWithin(10)) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "a call on the frame buffer never returned\n");
                std::abort();
            }
            m_unstick();
        }
        m_thread.join();
    }

    CCallThread(const CCallThread&) = delete;
    CCallThread& operator=(const CCallThread&) = delete;

    bool ReturnsWithin(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_returned; });
    }

    bool Returned()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_returned;
    }

private:
    std::function<void()> m_unstick;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_returned = false;
    std::thread m_thread;
};

// The frame buffer with the number of threads that wait in the semaphore of block 0 in sight: a
// call is seen waiting there, not guessed to be by its not returning for a while.
class CProbeBuffer : public CCameraBuffer {
public:
    long Waiting() const { return m_ppSync[0]->GetWaitingThreads(); }
};

class CameraBufferWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_buffer.CreateBuffer(8, 4, 2, 4, CString(UniqueName("wait").c_str()), 1), 1); }

    // Stands in for the frame-arrival path, which releases the semaphore after every frame.
    void FrameStored() { ASSERT_EQ(m_buffer.Unlock(0), 1); }

    std::unique_ptr<CCallThread> Start(std::function<void()> call)
    {
        return std::make_unique<CCallThread>(std::move(call), [this] { m_buffer.Unlock(0); });
    }

    // A waiting read of slot 0 that must return at once: it takes a free semaphore.
    void ReadReturnsAtOnce()
    {
        unsigned char* data = nullptr;
        CCameraBufferInfo* header = nullptr;
        auto read = Start([&] { header = m_buffer.GetBufferData(0, &data); });
        ASSERT_TRUE(read->ReturnsWithin(kDeadlineMs)) << "a waiting read on a free semaphore waited";
        EXPECT_EQ(header, m_buffer.GetBufferInfo(0));
        EXPECT_EQ(data, m_buffer.GetBufferData(0));
    }

    // Whether call comes to wait in the semaphore (and has not returned): the deadline passes
    // first when it returns instead.
    ::testing::AssertionResult WaitsInTheSemaphore(CCallThread& call, long waiting = 1)
    {
        if (!camctl_test::WaitUntil([&] { return m_buffer.Waiting() == waiting || call.Returned(); }, kDeadlineMs) ||
            call.Returned()) {
            return ::testing::AssertionFailure() << "the call returned, or never came to wait";
        }
        return ::testing::AssertionSuccess();
    }

    // A waiting read that must wait until the next stored frame, then return.
    void ReadWaitsForTheNextFrame()
    {
        unsigned char* data = nullptr;
        CCameraBufferInfo* header = nullptr;
        auto read = Start([&] { header = m_buffer.GetBufferData(0, 3, &data); });
        ASSERT_TRUE(WaitsInTheSemaphore(*read)) << "a waiting read on a taken semaphore did not wait";
        FrameStored();
        ASSERT_TRUE(read->ReturnsWithin(kDeadlineMs)) << "a waiting read did not wake on the release";
        EXPECT_EQ(header, m_buffer.GetBufferInfo(0));
        EXPECT_EQ(data, m_buffer.GetBufferData(0, 3));
    }

    CProbeBuffer m_buffer;
};

TEST_F(CameraBufferWait, FirstReadReturnsAtOnceLaterOnesWaitForAFrame)
{
    ReadReturnsAtOnce();
    ReadWaitsForTheNextFrame();
    ReadWaitsForTheNextFrame();
}

TEST_F(CameraBufferWait, FramesStoredWhileNobodyWaitsCountAsOne)
{
    ReadReturnsAtOnce();
    FrameStored();
    FrameStored();
    ReadReturnsAtOnce();
    ReadWaitsForTheNextFrame();
}

TEST_F(CameraBufferWait, EachReleaseLetsOneWaitingReaderThrough)
{
    ReadReturnsAtOnce();
    std::atomic<int> returned{0};
    std::vector<std::unique_ptr<CCallThread>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(Start([&] {
            unsigned char* data = nullptr;
            if (m_buffer.GetBufferData(0, &data) != nullptr) {
                returned.fetch_add(1, std::memory_order_acq_rel);
            }
        }));
    }
    ASSERT_TRUE(camctl_test::WaitUntil([&] { return m_buffer.Waiting() == 3; }, kDeadlineMs));
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("release " + std::to_string(k));
        FrameStored();
        // Every reader is accounted for once it has either returned or still waits: then exactly
        // k have come through.
        ASSERT_TRUE(camctl_test::WaitUntil(
            [&] {
                return returned.load(std::memory_order_acquire) >= k &&
                       returned.load(std::memory_order_acquire) + m_buffer.Waiting() == 3;
            },
            kDeadlineMs));
        EXPECT_EQ(returned.load(std::memory_order_acquire), k) << "one release let more than one reader through";
    }
}

// The writes take the semaphore for their copy and give it back: on a free one they return at
// once and leave it free; on a taken one they wait for a release, copy only then, and again
// leave it free.
TEST_F(CameraBufferWait, WritesWaitForATakenSemaphoreAndGiveItBack)
{
    unsigned char bytes[64];
    std::memset(bytes, 0x5C, sizeof bytes);
    CCameraBufferInfo header{{1, 2, 3, 4, 5, 6, 7, 8}, 3, 4, 2};
    struct Case {
        const char* what;
        std::function<int()> write;
        bool header, slot;
    };
    const Case cases[] = {
        {"SetBufferInfo", [&] { return m_buffer.SetBufferInfo(0, &header); }, true, false},
        {"SetBufferData", [&] { return m_buffer.SetBufferData(0, 1, bytes, 64); }, false, true},
        {"SetBufferData with header", [&] { return m_buffer.SetBufferData(0, 1, &header, bytes, 64); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto untouched = [&] {
            return m_buffer.GetBufferInfo(0)->m_nFrameNumber == 0 && m_buffer.GetBufferData(0, 1)[63] == 0;
        };
        auto written = [&] {
            return (!c.header || std::memcmp(m_buffer.GetBufferInfo(0), &header, 16) == 0) &&
                   (!c.slot || std::memcmp(m_buffer.GetBufferData(0, 1), bytes, 64) == 0);
        };

        int result = -1;
        {
            auto write = Start([&] { result = c.write(); });
            ASSERT_TRUE(write->ReturnsWithin(kDeadlineMs)) << "a write on a free semaphore waited";
        }
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(written());
        ReadReturnsAtOnce();  // the write gave the semaphore back

        std::memset(m_buffer.GetBufferInfo(0), 0, 16 + 4 * 64);
        result = -1;
        auto write = Start([&] { result = c.write(); });
        ASSERT_TRUE(WaitsInTheSemaphore(*write)) << "a write on a taken semaphore did not wait";
        EXPECT_TRUE(untouched());
        FrameStored();
        ASSERT_TRUE(write->ReturnsWithin(kDeadlineMs)) << "a write did not wake on the release";
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(written());
        ReadReturnsAtOnce();
        std::memset(m_buffer.GetBufferInfo(0), 0, 16 + 4 * 64);
        FrameStored();  // free again for the next case
    }
}

// Calls refused by their checks return at once, whether the semaphore is free or taken, and
// neither take nor release it.
TEST_F(CameraBufferWait, RefusedCallsNeverWaitNorTouchTheSemaphore)
{
    unsigned char bytes[65] = {};
    CCameraBufferInfo header{};
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    std::atomic<int> failures{0};
    auto refusedCalls = [&] {
        int wrong = 0;
        wrong += m_buffer.GetBufferData(0, 4, &data) != nullptr;
        wrong += m_buffer.GetBufferData(0, -1, &data) != nullptr;
        wrong += m_buffer.GetBufferData(1, &data) != nullptr;
        wrong += m_buffer.GetBufferData(-1, 0, &data) != nullptr;
        wrong += m_buffer.GetBufferData(0, static_cast<unsigned char**>(nullptr)) != nullptr;
        wrong += m_buffer.GetBufferData(0, 0, static_cast<unsigned char**>(nullptr)) != nullptr;
        wrong += data != &sentinel;
        wrong += m_buffer.SetBufferInfo(0, nullptr) != 0;
        wrong += m_buffer.SetBufferInfo(1, &header) != 0;
        wrong += m_buffer.SetBufferData(0, 4, bytes, 1) != 0;
        wrong += m_buffer.SetBufferData(0, 0, bytes, 65) != 0;
        wrong += m_buffer.SetBufferData(0, 0, bytes, -1) != 0;
        wrong += m_buffer.SetBufferData(0, 0, nullptr, 1) != 0;
        wrong += m_buffer.SetBufferData(1, 0, bytes, 1) != 0;
        wrong += m_buffer.SetBufferData(0, 4, &header, bytes, 1) != 0;
        wrong += m_buffer.SetBufferData(0, 0, &header, bytes, 65) != 0;
        wrong += m_buffer.SetBufferData(0, 0, nullptr, bytes, 1) != 0;
        wrong += m_buffer.SetBufferData(0, 0, &header, nullptr, 1) != 0;
        wrong += m_buffer.Lock(1) || m_buffer.Lock(-1);
        wrong += m_buffer.Unlock(1) != 0;
        failures.store(wrong, std::memory_order_release);
    };

    for (const char* state : {"free", "taken"}) {
        SCOPED_TRACE(std::string("semaphore ") + state);
        {
            auto calls = Start(refusedCalls);
            ASSERT_TRUE(calls->ReturnsWithin(kDeadlineMs)) << "a refused call waited";
        }
        EXPECT_EQ(failures.load(std::memory_order_acquire), 0) << "refused calls that did not fail";
        EXPECT_EQ(m_buffer.GetBufferInfo(0)->m_nFrameNumber, 0);
        // Still free: the next read returns at once. Still taken: it waits for a frame.
        if (std::string(state) == "free") {
            ReadReturnsAtOnce();
        } else {
            ReadWaitsForTheNextFrame();
        }
    }
}

}  // namespace
