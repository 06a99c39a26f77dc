// Helpers of the back-end tests: settings records for the fixture cameras, a notification
// recorder the tests wait on, and a controller whose frame-grabber objects the tests can see.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraControl_Sapera.h"
#include "ControlInfoSupport.h"
#include "SapClassBasic.h"
#include "TestSupport.h"

namespace grabber_test {

// A test with the frame grabber's journal of calls on, empty at the start, and off again after.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SapSimulator::EnableJournal(true);
        SapSimulator::ClearJournal();
    }
    void TearDown() override { SapSimulator::EnableJournal(false); }
};

using camctl_test::Fixture;
using camctl_test::kDeadlineMs;
using camctl_test::MakeInfo;
using camctl_test::UniqueCameraNo;
using camctl_test::Watermark;

// One notification as the host received it, with what the block showed at that moment (the
// callback thread is the block's only writer, so inside the handler the block is stable).
struct Notification {
    enum Kind { kFrame, kCompleted };
    Kind kind;
    int controller;
    int value;            // the slot for kFrame, the requested frames for kCompleted
    int frameCount;       // kFrame only
    int frameNumber;      // the header's frame number at that moment, -1 without a header
    long long watermark;  // the slot's first four bytes (the simulated camera writes its frame
                          // number there, little-endian), -1 without a slot (kFrame only)
};

// Records the notifications; tests wait on their count with a deadline. OnEvent, when set
// before the start, runs on the callback thread after an event has been recorded.
class Recorder : public ICameraControl2Parent {
public:
    Recorder() = default;
    virtual ~Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // What the handler looks at: the block's header and slot 0 (null: nothing is read).
    void Watch(const CCameraBufferInfo* header, const unsigned char* slot0, int frameBytes)
    {
        m_pHeader = header;
        m_pSlot0 = slot0;
        m_nFrameBytes = frameBytes;
    }

    void OnFrameGrabbed(int controller, int slot, int frameCount) override
    {
        Record({Notification::kFrame, controller, slot, frameCount, HeaderFrameNumber(), SlotWatermark(slot)});
    }
    void OnGrabCompleted(int controller, int requested) override
    {
        Record({Notification::kCompleted, controller, requested, 0, HeaderFrameNumber(), -1});
    }

    // True once count frame notifications (or completions) are in; false when the deadline
    // passes first.
    bool WaitForFrames(std::size_t count, int timeoutMs = kDeadlineMs) { return WaitFor(count, false, timeoutMs); }
    bool WaitForCompletions(std::size_t count, int timeoutMs = kDeadlineMs) { return WaitFor(count, true, timeoutMs); }

    std::vector<Notification> Events() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    std::vector<Notification> Frames() const { return OfKind(Notification::kFrame); }
    std::vector<Notification> Completions() const { return OfKind(Notification::kCompleted); }

    std::function<void(const Notification&)> OnEvent;

private:
    int HeaderFrameNumber() const
    {
        if (m_pHeader == nullptr) {
            return -1;
        }
        return LoadHeader(m_pHeader).m_nFrameNumber;
    }
    long long SlotWatermark(int slot) const
    {
        if (m_pSlot0 == nullptr || slot < 0) {
            return -1;
        }
        return Watermark(m_pSlot0 + static_cast<std::size_t>(slot) * static_cast<std::size_t>(m_nFrameBytes));
    }
    void Record(const Notification& event)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Events.push_back(event);
            if (event.kind == Notification::kFrame) {
                ++m_nFrames;
            } else {
                ++m_nCompletions;
            }
        }
        m_Changed.notify_all();
        if (OnEvent) {
            OnEvent(event);
        }
    }
    bool WaitFor(std::size_t count, bool completions, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return (completions ? m_nCompletions : m_nFrames) >= count; });
    }
    std::vector<Notification> OfKind(Notification::Kind kind) const
    {
        std::vector<Notification> out;
        for (const Notification& event : Events()) {
            if (event.kind == kind) {
                out.push_back(event);
            }
        }
        return out;
    }

    const CCameraBufferInfo* m_pHeader = nullptr;
    const unsigned char* m_pSlot0 = nullptr;
    int m_nFrameBytes = 0;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Notification> m_Events;
    std::size_t m_nFrames = 0;
    std::size_t m_nCompletions = 0;
};

// Holds the callback thread inside a notification handler, so that a test can look at a running
// transfer whose ring does not move: the handler calls Hold, the test waits for Arrived, looks,
// and calls Release. Hold gives up after the deadline, so that a failing test cannot hang.
class Gate {
public:
    void Hold()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bArrived = true;
        m_Changed.notify_all();
        m_Changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return m_bReleased; });
    }
    bool Arrived(int timeoutMs = kDeadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bArrived; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bReleased = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bArrived = false;
    bool m_bReleased = false;
};

// A value handed from the callback thread to the test, which waits for it with a deadline.
template <typename T>
class Mailbox {
public:
    void Put(const T& value)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Value = value;
        m_bFull = true;
        m_Changed.notify_all();
    }
    bool Take(T& value, int timeoutMs = kDeadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bFull; })) {
            return false;
        }
        value = m_Value;
        return true;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    T m_Value{};
    bool m_bFull = false;
};

// The back end with its protected state opened to the tests. AllocateFails makes the object
// allocation report a failure, as an exhausted heap would.
class ProbeSapera : public CCameraControl_Sapera {
public:
    explicit ProbeSapera(int index = -1) : CCameraControl_Sapera(index) {}
    // A derived controller stops the transfer in its own destructor: until then the callback
    // thread may call into it.
    ~ProbeSapera() override { Abort(); }

    bool AllocateFails = false;

    using CCameraControl::m_bGrabbing;
    using CCameraControl::m_Image;
    using CCameraControl::m_nBufferCount;
    using CCameraControl::m_nCameraNo;
    using CCameraControl::m_nFrameCount;
    using CCameraControl::m_nFrameIndex;
    using CCameraControl::m_pFrameBuffer;
    using CCameraControl_Sapera::m_nRequestedFrames;
    using CCameraControl_Sapera::m_pAcq;
    using CCameraControl_Sapera::m_pBuffers;
    using CCameraControl_Sapera::m_pXfer;

    CCameraBufferInfo* Header() { return m_pFrameBuffer != nullptr ? m_pFrameBuffer->GetBufferInfo(0) : nullptr; }
    unsigned char* Slot(int k) { return m_pFrameBuffer != nullptr ? m_pFrameBuffer->GetBufferData(0, k) : nullptr; }
    int FrameBytes() const { return GetWidth() * GetHeight() * GetChannels(); }
    int HeaderFrameNumber()
    {
        CCameraBufferInfo* header = Header();
        return header != nullptr ? LoadHeader(header).m_nFrameNumber : -1;
    }

    // Connects to the recorder: the handler sees this controller's block.
    void Watch(Recorder& recorder)
    {
        recorder.Watch(Header(), Slot(0), FrameBytes());
        SetCC2P(&recorder);
    }

protected:
    int AllocateObjects(const SapLocation& location, CString configFile, int bufferCount) override
    {
        if (AllocateFails) {
            return 0;
        }
        return CCameraControl_Sapera::AllocateObjects(location, configFile, bufferCount);
    }
};

// Connects controller to a fixture camera, with a camera number of its own, frameCount slots and
// bufferCount grabber buffers, and has recorder watch it; a fatal failure of the test otherwise.
inline void ConnectWatched(ProbeSapera& controller, Recorder& recorder, int frameCount,
                           const char* config = "cam_8x4x2.cfg", int bufferCount = 2)
{
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture(config), UniqueCameraNo(), frameCount, bufferCount)), 1)
        << SapSimulator::GetLastError();
    controller.Watch(recorder);
}

// The calls recorded by the simulated frame grabber since the last Clear, without the per-frame
// ones it leaves out.
inline std::vector<std::string> Journal() { return SapSimulator::GetJournal(); }

// The entries of the journal that start with prefix, in order.
inline std::vector<std::string> JournalWith(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : SapSimulator::GetJournal()) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace grabber_test
