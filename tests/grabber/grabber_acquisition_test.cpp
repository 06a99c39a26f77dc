// Starting and stopping transfers: the results of Grab, the Snap forms, Freeze and Abort, the
// order of the frame-grabber calls, the ring set up by every start, and when the host hears
// that the requested frames are in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "GrabberTestSupport.h"

namespace {

using grabber_test::Fixture;
using grabber_test::Gate;
using grabber_test::Journal;
using grabber_test::kDeadlineMs;
using grabber_test::Mailbox;
using grabber_test::MakeInfo;
using grabber_test::Notification;
using grabber_test::ProbeSapera;
using grabber_test::Recorder;
using grabber_test::UniqueCameraNo;

// The journal of the transfer and grabber buffer objects only.
std::vector<std::string> TransferCalls()
{
    std::vector<std::string> out;
    for (const std::string& line : Journal()) {
        if (line.rfind("SapTransfer::", 0) == 0 || line.rfind("SapBuffer::", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

class AcquisitionTest : public grabber_test::JournalTest {
protected:
    // Connects controller to a fixture camera with frameCount slots and a recorder watching it.
    void Connect(ProbeSapera& controller, Recorder& recorder, int frameCount, const char* config = "cam_8x4x2.cfg",
                 int bufferCount = 2)
    {
        grabber_test::ConnectWatched(controller, recorder, frameCount, config, bufferCount);
        SapSimulator::ClearJournal();
    }

    // Starts a continuous acquisition and holds the callback thread inside the notification of
    // the frame stored in slot: the ring stands until gate is released.
    ::testing::AssertionResult GrabHeldAt(ProbeSapera& controller, Recorder& recorder, Gate& gate, int slot)
    {
        recorder.OnEvent = [&gate, slot](const Notification& event) {
            if (event.kind == Notification::kFrame && event.value == slot) {
                gate.Hold();
            }
        };
        if (controller.Grab() != 1) {
            return ::testing::AssertionFailure() << "Grab failed";
        }
        if (!gate.Arrived()) {
            return ::testing::AssertionFailure() << "no notification of slot " << slot << " within the deadline";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(AcquisitionTest, WithoutACreatedTransferObjectNothingStarts)
{
    struct Case {
        const char* name;
        const char* config;  // null: never connected
        bool disconnect;
    };
    const Case cases[] = {
        {"before Connect", nullptr, false},
        {"transfer object not created", "fail_transfer.cfg", false},
        {"after Disconnect", "cam_8x4x2.cfg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeSapera controller;
        if (c.config != nullptr) {
            controller.Connect(MakeInfo(Fixture(c.config), UniqueCameraNo(), 4));
        }
        if (c.disconnect) {
            controller.Disconnect();
        }
        SapSimulator::ClearJournal();
        const int frameIndex = controller.m_nFrameIndex.load(std::memory_order_acquire);
        EXPECT_EQ(controller.Grab(), 0);
        EXPECT_EQ(controller.Snap(), 0);
        EXPECT_EQ(controller.Snap(3), 0);
        EXPECT_EQ(controller.Snap(3, 100), 0);
        EXPECT_EQ(controller.Freeze(), 0);
        EXPECT_EQ(controller.Abort(), 1);
        EXPECT_EQ(controller.GetGrabbing(), 0);
        EXPECT_EQ(controller.m_nRequestedFrames.load(std::memory_order_acquire), 0);
        EXPECT_EQ(controller.m_nFrameIndex.load(std::memory_order_acquire), frameIndex);
        EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
        EXPECT_TRUE(TransferCalls().empty());
        // Without a frame in it, a created grabber buffer object answers -1 as well.
        EXPECT_EQ(controller.GetFrameIndex(), -1);
    }
}

TEST_F(AcquisitionTest, EveryStartPreparesTheRingInOrder)
{
    struct Case {
        const char* name;
        int (*start)(ProbeSapera&);
        const char* call;
    };
    const Case cases[] = {
        {"Grab", [](ProbeSapera& c) { return c.Grab(); }, "SapTransfer::Grab"},
        {"Snap()", [](ProbeSapera& c) { return c.Snap(); }, "SapTransfer::Snap 1"},
        {"Snap(2)", [](ProbeSapera& c) { return c.Snap(2); }, "SapTransfer::Snap 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        ProbeSapera controller;
        Connect(controller, recorder, 4);
        EXPECT_EQ(c.start(controller), 1);
        EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 1);
        EXPECT_EQ(TransferCalls(), (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Init 1",
                                                             "SapBuffer::Clear", "SapBuffer::ResetIndex", c.call}));
        controller.Abort();
    }

    // The waiting form goes on: waits with its timeout, aborts, asks again.
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 4);
    EXPECT_EQ(controller.Snap(2, kDeadlineMs), 1);
    EXPECT_EQ(TransferCalls(),
              (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Init 1", "SapBuffer::Clear",
                                        "SapBuffer::ResetIndex", "SapTransfer::Snap 2",
                                        "SapTransfer::Wait " + std::to_string(kDeadlineMs), "SapTransfer::Abort",
                                        "SapTransfer::IsGrabbing"}));
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
    EXPECT_EQ(recorder.Frames().size(), 2u);
}

TEST_F(AcquisitionTest, StartResetsTheHeaderWithTheLow16BitsOfIndexAndScan)
{
    struct Case {
        int index;
        int scanIndex;
        short cameraField;
        short scanField;
    };
    const Case cases[] = {{65537, 3, 1, 3}, {-1, 0, -1, 0}, {7, 65536 + 9, 7, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        Recorder recorder;
        ProbeSapera controller(c.index);
        Connect(controller, recorder, 4);
        controller.SetScanIndex(c.scanIndex);
        CCameraBufferInfo stale{};
        for (int i = 0; i < 8; ++i) {
            stale.m_Reserved[i] = static_cast<unsigned char>(0xA0 + i);
        }
        stale.m_nCameraIndex = 111;
        stale.m_nHeaderScanIndex = 222;
        stale.m_nFrameNumber = 3;
        ASSERT_EQ(controller.m_pFrameBuffer->SetBufferInfo(0, &stale), 1);

        // The start refused by the frame grabber shows the reset alone; fail = start refuses.
        ProbeSapera refusing(c.index);
        ASSERT_EQ(refusing.Connect(MakeInfo(Fixture("fail_start.cfg"), UniqueCameraNo(), 4)), 1);
        refusing.SetScanIndex(c.scanIndex);
        ASSERT_EQ(refusing.m_pFrameBuffer->SetBufferInfo(0, &stale), 1);
        EXPECT_EQ(refusing.Grab(), -2);
        const CCameraBufferInfo* header = refusing.Header();
        EXPECT_EQ(header->m_nCameraIndex, c.cameraField);
        EXPECT_EQ(header->m_nHeaderScanIndex, c.scanField);
        EXPECT_EQ(header->m_nFrameNumber, 0);
        EXPECT_EQ(std::memcmp(header->m_Reserved, stale.m_Reserved, 8), 0);

        // A stored frame writes the same fields, and the frame number of its slot.
        ASSERT_EQ(controller.Snap(1, kDeadlineMs), 1);
        header = controller.Header();
        EXPECT_EQ(header->m_nCameraIndex, c.cameraField);
        EXPECT_EQ(header->m_nHeaderScanIndex, c.scanField);
        EXPECT_EQ(header->m_nFrameNumber, 1);
        EXPECT_EQ(std::memcmp(header->m_Reserved, stale.m_Reserved, 8), 0);
        ASSERT_EQ(recorder.Frames().size(), 1u);
        EXPECT_EQ(recorder.Frames()[0].controller, c.index);
    }
}

TEST_F(AcquisitionTest, RefusedStartGivesMinusTwoWithTheRingReset)
{
    ProbeSapera controller;
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("fail_start.cfg"), UniqueCameraNo(), 5)), 1);
    controller.m_nFrameIndex.store(3, std::memory_order_release);
    struct Case {
        const char* name;
        int (*start)(ProbeSapera&);
        int requested;
    };
    const Case cases[] = {
        {"Grab", [](ProbeSapera& c) { return c.Grab(); }, 5},
        {"Snap()", [](ProbeSapera& c) { return c.Snap(); }, 5},
        {"Snap(7)", [](ProbeSapera& c) { return c.Snap(7); }, 7},
        {"Snap(8, t)", [](ProbeSapera& c) { return c.Snap(8, 100); }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.m_nFrameIndex.store(3, std::memory_order_release);
        EXPECT_EQ(c.start(controller), -2);
        EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
        EXPECT_EQ(controller.m_nFrameIndex.load(std::memory_order_acquire), -1);
        EXPECT_EQ(controller.m_nRequestedFrames.load(std::memory_order_acquire), c.requested);
        EXPECT_EQ(controller.HeaderFrameNumber(), 0);
        EXPECT_EQ(controller.GetImagePtr(), nullptr);  // no newest frame until one is stored
    }
    // Counts the frame grabber refuses are handed on as they are.
    SapSimulator::ClearJournal();
    Recorder recorder;
    ProbeSapera other;
    Connect(other, recorder, 5);
    EXPECT_EQ(other.Snap(0), -2);
    EXPECT_EQ(other.m_nRequestedFrames.load(std::memory_order_acquire), 0);
    EXPECT_EQ(other.Snap(-4, 100), -2);
    EXPECT_EQ(other.m_nRequestedFrames.load(std::memory_order_acquire), -4);
    const std::vector<std::string> calls = TransferCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SapTransfer::Snap 0"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SapTransfer::Snap -4"), calls.end());
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(AcquisitionTest, StartWhileRunningGivesMinusOneAndTouchesNothing)
{
    Gate gate;
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 10);
    ASSERT_TRUE(GrabHeldAt(controller, recorder, gate, 2));
    // The callback thread is held inside the third frame's notification: the ring stands.
    SapSimulator::ClearJournal();
    EXPECT_EQ(controller.Grab(), -1);
    EXPECT_EQ(controller.Snap(), -1);
    EXPECT_EQ(controller.Snap(2), -1);
    EXPECT_EQ(controller.Snap(2, 100), -1);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 1);
    EXPECT_EQ(controller.m_nFrameIndex.load(std::memory_order_acquire), 2);
    EXPECT_EQ(controller.m_nRequestedFrames.load(std::memory_order_acquire), 10);
    EXPECT_EQ(controller.HeaderFrameNumber(), 3);
    EXPECT_EQ(TransferCalls(), std::vector<std::string>(4, "SapTransfer::IsGrabbing"));
    EXPECT_EQ(controller.GetGrabbing(), 1);
    gate.Release();
    EXPECT_EQ(controller.Abort(), 1);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
}

TEST_F(AcquisitionTest, AbortAndFreezeResults)
{
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 4);

    // Nothing runs: Abort -1, Freeze 1, each asking only whether a transfer runs.
    EXPECT_EQ(controller.Abort(), -1);
    EXPECT_EQ(controller.Freeze(), 1);
    EXPECT_EQ(TransferCalls(), std::vector<std::string>(2, "SapTransfer::IsGrabbing"));

    ASSERT_EQ(controller.Grab(), 1);
    ASSERT_TRUE(recorder.WaitForFrames(1));
    SapSimulator::ClearJournal();
    EXPECT_EQ(controller.Abort(), 1);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
    EXPECT_EQ(TransferCalls(),
              (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Abort", "SapTransfer::IsGrabbing"}));
    EXPECT_EQ(controller.Abort(), -1);

    ASSERT_EQ(controller.Grab(), 1);
    ASSERT_TRUE(recorder.WaitForFrames(recorder.Frames().size() + 1));
    SapSimulator::ClearJournal();
    EXPECT_EQ(controller.Freeze(), 1);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
    EXPECT_EQ(TransferCalls(), (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Freeze",
                                                         "SapTransfer::Wait 1000", "SapTransfer::IsGrabbing"}));
}

TEST_F(AcquisitionTest, RefusedFreezeRequestIsReportedAndStillWaitedFor)
{
    // fail = freeze: the frame grabber reports the freeze request as failed.
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 4, "fail_freeze.cfg");
    ASSERT_EQ(controller.Grab(), 1);
    ASSERT_TRUE(recorder.WaitForFrames(1));
    SapSimulator::ClearJournal();
    EXPECT_EQ(controller.Freeze(), 0);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
    EXPECT_EQ(TransferCalls(), (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Freeze",
                                                         "SapTransfer::Wait 1000", "SapTransfer::IsGrabbing"}));
}

TEST_F(AcquisitionTest, FreezeWhoseWaitFailsAbortsTheTransfer)
{
    // The callback thread is held inside a notification for longer than Freeze waits, so the
    // transfer cannot end within the second: Freeze aborts it, and still reports the request.
    Gate gate;
    Mailbox<int> result;
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 4);
    ASSERT_TRUE(GrabHeldAt(controller, recorder, gate, 0));
    SapSimulator::ClearJournal();
    std::thread host([&] { result.Put(controller.Freeze()); });
    // The abort waits for the held callback; let it go once Freeze has given up waiting.
    const bool aborting = camctl_test::WaitUntil(
        [] {
            const std::vector<std::string> calls = TransferCalls();
            return std::find(calls.begin(), calls.end(), "SapTransfer::Abort") != calls.end();
        },
        kDeadlineMs);
    gate.Release();
    int value = 0;
    const bool returned = result.Take(value);
    host.join();
    ASSERT_TRUE(aborting);
    ASSERT_TRUE(returned);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(controller.m_bGrabbing.load(std::memory_order_acquire), 0);
    EXPECT_EQ(TransferCalls(),
              (std::vector<std::string>{"SapTransfer::IsGrabbing", "SapTransfer::Freeze", "SapTransfer::Wait 1000",
                                        "SapTransfer::Abort", "SapTransfer::IsGrabbing"}));
}

TEST_F(AcquisitionTest, CountedTransferKeepsTheCachedFlagUntilAsked)
{
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 4);
    ASSERT_EQ(controller.Snap(2), 1);
    ASSERT_TRUE(recorder.WaitForCompletions(1));
    const CCameraControl& base = controller;
    EXPECT_EQ(base.GetGrabbing(), 1);
    // The library ends the transfer once the callback has returned; no event announces it.
    EXPECT_TRUE(camctl_test::WaitUntil([&] { return controller.GetGrabbing() == 0; }, kDeadlineMs));
    EXPECT_EQ(base.GetGrabbing(), 0);
    // The next start finds nothing running and starts.
    EXPECT_EQ(controller.Snap(2), 1);
    ASSERT_TRUE(recorder.WaitForCompletions(2));
}

// Which slots the frames land in and when the host hears that the requested frames are in.
TEST_F(AcquisitionTest, CompletionByStart)
{
    struct Case {
        const char* name;
        int frameCount;
        int (*start)(ProbeSapera&);
        int frames;                    // notifications to wait for
        std::vector<int> slots;        // of the first frames
        std::vector<int> completedAt;  // positions (0-based) of frames followed by OnGrabCompleted
        int requested;
    };
    const Case cases[] = {
        {"Grab, 3 slots", 3, [](ProbeSapera& c) { return c.Grab(); }, 8, {0, 1, 2, 0, 1, 2, 0, 1}, {2, 5}, 3},
        {"Snap(), 10 slots", 10, [](ProbeSapera& c) { return c.Snap(); }, 1, {0}, {}, 10},
        {"Snap(), 1 slot", 1, [](ProbeSapera& c) { return c.Snap(); }, 1, {0}, {0}, 1},
        {"Snap(4), 10 slots", 10, [](ProbeSapera& c) { return c.Snap(4); }, 4, {0, 1, 2, 3}, {3}, 4},
        {"Snap(5), 3 slots", 3, [](ProbeSapera& c) { return c.Snap(5); }, 5, {0, 1, 2, 0, 1}, {}, 5},
        {"Snap(3), 3 slots", 3, [](ProbeSapera& c) { return c.Snap(3); }, 3, {0, 1, 2}, {2}, 3},
        {"Snap(4, t), 10 slots", 10, [](ProbeSapera& c) { return c.Snap(4, kDeadlineMs); }, 4, {0, 1, 2, 3}, {3}, 4},
        {"Snap(5, t), 3 slots", 3, [](ProbeSapera& c) { return c.Snap(5, kDeadlineMs); }, 5, {0, 1, 2, 0, 1}, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        ProbeSapera controller(4);
        Connect(controller, recorder, c.frameCount);
        // Two acquisitions in a row: each starts again at slot 0 with frame number 1.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("acquisition " + std::to_string(run + 1));
            Recorder& events = recorder;
            const std::size_t before = events.Events().size();
            const std::size_t framesBefore = events.Frames().size();
            ASSERT_EQ(c.start(controller), 1);
            ASSERT_TRUE(events.WaitForFrames(framesBefore + static_cast<std::size_t>(c.frames)));
            // Abort stops a continuous transfer (and waits out a counted one that is still
            // ending); no callback comes after it.
            controller.Abort();
            std::vector<Notification> all = events.Events();
            all.erase(all.begin(), all.begin() + static_cast<long>(before));

            std::vector<int> slots;
            std::vector<int> completedAt;
            for (const Notification& event : all) {
                if (event.kind == Notification::kFrame) {
                    slots.push_back(event.value);
                    EXPECT_EQ(event.controller, 4);
                    EXPECT_EQ(event.frameCount, c.frameCount);
                    EXPECT_EQ(event.frameNumber, event.value + 1);
                    // The camera numbers its frames from 1 at every start: the n-th frame of
                    // the acquisition is the one in the slot.
                    EXPECT_EQ(event.watermark, static_cast<long long>(slots.size()));
                } else {
                    ASSERT_FALSE(slots.empty());
                    completedAt.push_back(static_cast<int>(slots.size()) - 1);
                    EXPECT_EQ(event.controller, 4);
                    EXPECT_EQ(event.value, c.requested);
                }
            }
            slots.resize(std::min(slots.size(), c.slots.size()));
            EXPECT_EQ(slots, c.slots);
            completedAt.erase(
                std::remove_if(completedAt.begin(), completedAt.end(), [&](int at) { return at >= c.frames; }),
                completedAt.end());
            EXPECT_EQ(completedAt, c.completedAt);
            EXPECT_EQ(controller.m_nRequestedFrames.load(std::memory_order_acquire), c.requested);
        }
    }
}

TEST_F(AcquisitionTest, GetFrameIndexMovesTheRing)
{
    Gate gate;
    Recorder recorder;
    ProbeSapera controller;
    Connect(controller, recorder, 10, "cam_8x4x2.cfg", 3);
    EXPECT_EQ(controller.GetFrameIndex(), -1);  // the grabber buffer has no frame yet

    ASSERT_TRUE(GrabHeldAt(controller, recorder, gate, 4));
    // Held inside the fifth frame: ring index 4, while the grabber buffer object has filled its
    // buffers 0, 1, 2, 0, 1.
    const int bufferIndex = controller.m_pBuffers->GetIndex();
    ASSERT_NE(bufferIndex, 4);
    EXPECT_EQ(controller.GetFrameIndex(), bufferIndex);
    EXPECT_EQ(controller.m_nFrameIndex.load(std::memory_order_acquire), bufferIndex);
    const CCameraControl& base = controller;
    EXPECT_EQ(base.GetFrameIndex(), bufferIndex);
    const std::size_t held = recorder.Frames().size();
    recorder.OnEvent = nullptr;
    gate.Release();
    ASSERT_TRUE(recorder.WaitForFrames(held + 1));
    controller.Abort();
    EXPECT_EQ(recorder.Frames()[held].value, (bufferIndex + 1) % 10);
}

TEST_F(AcquisitionTest, FrameCountBelowOneRefusesEveryStart)
{
    for (int frameCount : {0, -3}) {
        SCOPED_TRACE("frame count " + std::to_string(frameCount));
        ProbeSapera controller;
        ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), UniqueCameraNo(), frameCount)), 1);
        SapSimulator::ClearJournal();
        EXPECT_EQ(controller.Grab(), 0);
        EXPECT_EQ(controller.Snap(), 0);
        EXPECT_EQ(controller.Snap(2), 0);
        EXPECT_EQ(controller.Snap(2, 100), 0);
        EXPECT_TRUE(TransferCalls().empty());
        EXPECT_EQ(controller.m_nRequestedFrames.load(std::memory_order_acquire), 0);
    }
}

}  // namespace
