// Frame arrival: each transferred frame copied (or flipped) into the next ring slot, the header,
// the block's semaphore, the notifications, and the frames that are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GrabberTestSupport.h"

namespace {

using camctl_test::Flipped;
using grabber_test::ConnectWatched;
using grabber_test::kDeadlineMs;
using grabber_test::Mailbox;
using grabber_test::Notification;
using grabber_test::ProbeSapera;
using grabber_test::Recorder;
using grabber_test::Watermark;

using Bytes = std::vector<unsigned char>;

// The semaphore of block 0 of a frame buffer, seen from outside.
struct SemaphorePeek : CCameraBuffer {
    static CSemaphore* Of(CCameraBuffer& buffer) { return (buffer.*(&SemaphorePeek::m_ppSync))[0]; }
};

// Takes the semaphore if it is free, without waiting; true when it was free.
bool TakeIfFree(CCameraBuffer& buffer) { return SemaphorePeek::Of(buffer)->Lock(0) != FALSE; }

using ArrivalTest = ::testing::Test;

// Captures, on the callback thread inside every frame notification, the frame the grabber
// buffer holds and what its slot received.
struct Capture {
    Bytes source;
    Bytes slot;
    int flipMode;
};

std::shared_ptr<std::vector<Capture>> CaptureFrames(ProbeSapera& controller, Recorder& recorder)
{
    auto captures = std::make_shared<std::vector<Capture>>();
    recorder.OnEvent = [&controller, captures](const Notification& event) {
        if (event.kind != Notification::kFrame) {
            return;
        }
        const std::size_t bytes = static_cast<std::size_t>(controller.FrameBytes());
        void* address = nullptr;
        Capture capture{Bytes(bytes), Bytes(bytes), controller.GetFlipMode()};
        if (controller.m_pBuffers->GetAddress(&address) && address != nullptr) {
            std::memcpy(capture.source.data(), address, bytes);
            controller.m_pBuffers->ReleaseAddress(address);
        }
        std::memcpy(capture.slot.data(), controller.Slot(event.value), bytes);
        captures->push_back(std::move(capture));
    };
    return captures;
}

TEST_F(ArrivalTest, SlotsReceiveThePlainOrFlippedFrame)
{
    struct Case {
        int mode;
        int applied;  // the flip that the slot shows; 0 for a plain copy
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 0}, {-1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("flip mode " + std::to_string(c.mode));
        Recorder recorder;
        ProbeSapera controller;
        ConnectWatched(controller, recorder, 4, "cam_5x3x3.cfg");
        const auto captures = CaptureFrames(controller, recorder);
        controller.SetFlipMode(c.mode);
        ASSERT_EQ(controller.Snap(3, kDeadlineMs), 1);
        ASSERT_EQ(captures->size(), 3u);
        for (const Capture& capture : *captures) {
            EXPECT_EQ(capture.slot,
                      c.applied == 0 ? capture.source : Flipped(c.applied, capture.source.data(), 5, 3, 3));
        }
        EXPECT_NE((*captures)[0].source, (*captures)[1].source);
    }
}

TEST_F(ArrivalTest, PlainCopyNeverRunsPastItsSlot)
{
    // A work image larger than a slot (re-created by someone after Connect) must not make the
    // copy spill into the next slot.
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 4);
    ASSERT_EQ(controller.m_Image.CreateImage(8, 8, 8, 2), 1);  // twice the frame
    const Bytes marker(64, 0x5A);
    std::memcpy(controller.Slot(1), marker.data(), marker.size());
    ASSERT_EQ(controller.Snap(1, kDeadlineMs), 1);
    EXPECT_EQ(Watermark(controller.Slot(0)), 1);
    EXPECT_EQ(Bytes(controller.Slot(1), controller.Slot(1) + 64), marker);
}

TEST_F(ArrivalTest, FlipModeSetDuringTheTransferAppliesFromTheNextFrame)
{
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 4, "cam_5x3x3.cfg");
    const auto captures = CaptureFrames(controller, recorder);
    auto capture = recorder.OnEvent;
    recorder.OnEvent = [&](const Notification& event) {
        capture(event);
        if (event.kind == Notification::kFrame && event.value == 1) {
            controller.SetFlipMode(3);  // after the second frame is stored
        }
    };
    ASSERT_EQ(controller.Snap(4, kDeadlineMs), 1);
    ASSERT_EQ(captures->size(), 4u);
    EXPECT_EQ((*captures)[0].slot, (*captures)[0].source);
    EXPECT_EQ((*captures)[1].slot, (*captures)[1].source);
    EXPECT_EQ((*captures)[2].slot, Flipped(3, (*captures)[2].source.data(), 5, 3, 3));
    EXPECT_EQ((*captures)[3].slot, Flipped(3, (*captures)[3].source.data(), 5, 3, 3));
}

TEST_F(ArrivalTest, EveryStoredFrameReleasesTheBlockSemaphore)
{
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 4);
    unsigned char* data = nullptr;
    ASSERT_NE(controller.m_pFrameBuffer->GetBufferData(0, &data), nullptr);  // takes it
    ASSERT_FALSE(TakeIfFree(*controller.m_pFrameBuffer));

    ASSERT_EQ(controller.Snap(1, kDeadlineMs), 1);
    EXPECT_TRUE(TakeIfFree(*controller.m_pFrameBuffer));

    // A reader waiting on the block wakes with the frame and its header already written.
    Mailbox<int> woke;
    std::thread reader([&] {
        unsigned char* slot = nullptr;
        CCameraBufferInfo* header = controller.m_pFrameBuffer->GetBufferData(0, 1, &slot);
        woke.Put(header != nullptr && slot != nullptr ? LoadHeader(header).m_nFrameNumber : -1);
    });
    ASSERT_EQ(controller.Snap(2, kDeadlineMs), 1);
    int frameNumber = 0;
    const bool wokeUp = woke.Take(frameNumber);
    if (!wokeUp) {
        controller.m_pFrameBuffer->Unlock(0);  // let the reader go before failing
    }
    reader.join();
    ASSERT_TRUE(wokeUp);
    EXPECT_GE(frameNumber, 1);
}

TEST_F(ArrivalTest, WithoutNotificationInterfaceFramesAreStillStored)
{
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 4);
    controller.SetCC2P(nullptr);
    ASSERT_EQ(controller.Snap(3, kDeadlineMs), 1);
    EXPECT_EQ(controller.HeaderFrameNumber(), 3);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(Watermark(controller.Slot(slot)), slot + 1);
    }
    EXPECT_EQ(controller.GetFrameIndex(), controller.m_pBuffers->GetIndex());
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(ArrivalTest, TrashFramesAreDroppedWithoutTrace)
{
    // trash = 2, 4: of five frames the first, third and fifth reach the ring.
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 10, "trash.cfg");
    ASSERT_EQ(controller.Snap(5, kDeadlineMs), 1);
    const std::vector<Notification> frames = recorder.Frames();
    ASSERT_EQ(frames.size(), 3u);
    const long long expectedWatermarks[] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].value, i);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].frameNumber, i + 1);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].watermark, expectedWatermarks[i]);
    }
    EXPECT_EQ(controller.HeaderFrameNumber(), 3);
    EXPECT_EQ(controller.m_nFrameIndex.load(std::memory_order_acquire), 2);
    EXPECT_EQ(Watermark(controller.Slot(3)), 0);  // untouched
}

TEST_F(ArrivalTest, FrameWithoutAddressIsDroppedButNotified)
{
    // no_address = 3: the third frame's slot keeps its bytes and the header its number, the
    // semaphore is not released, and the host still hears of slot 2.
    Mailbox<bool> semaphoreFree;
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 10, "no_address.cfg");
    const Bytes marker(64, 0xAB);
    std::memcpy(controller.Slot(2), marker.data(), marker.size());
    recorder.OnEvent = [&](const Notification& event) {
        if (event.kind == Notification::kFrame && event.value == 2) {
            semaphoreFree.Put(TakeIfFree(*controller.m_pFrameBuffer));
        } else if (event.kind == Notification::kFrame) {
            TakeIfFree(*controller.m_pFrameBuffer);  // taken after every stored frame
        }
    };
    unsigned char* data = nullptr;
    ASSERT_NE(controller.m_pFrameBuffer->GetBufferData(0, &data), nullptr);
    ASSERT_EQ(controller.Snap(4, kDeadlineMs), 1);

    const std::vector<Notification> frames = recorder.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].value, 2);
    EXPECT_EQ(frames[2].frameNumber, 2);  // still that of the frame before
    EXPECT_EQ(frames[3].value, 3);
    EXPECT_EQ(frames[3].frameNumber, 4);
    EXPECT_EQ(frames[3].watermark, 4);
    EXPECT_EQ(Bytes(controller.Slot(2), controller.Slot(2) + 64), marker);
    bool free = true;
    ASSERT_TRUE(semaphoreFree.Take(free));
    EXPECT_FALSE(free);
    EXPECT_EQ(recorder.Completions().size(), 1u);
}

TEST_F(ArrivalTest, WithoutABlockFramesAreDroppedButNotified)
{
    // 64-byte frames in 70 million slots pass 0xFFFFFFFF bytes: the block cannot be made, the
    // controller connects all the same and its frame buffer holds no block.
    Recorder recorder;
    ProbeSapera controller;
    ConnectWatched(controller, recorder, 70000000);
    ASSERT_NE(controller.m_pFrameBuffer, nullptr);
    ASSERT_EQ(controller.Header(), nullptr);
    ASSERT_EQ(controller.Snap(3, kDeadlineMs), 1);
    const std::vector<Notification> frames = recorder.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].value, i);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].frameCount, 70000000);
    }
    EXPECT_EQ(controller.GetImagePtr(), nullptr);
    EXPECT_EQ(controller.GetImageAddress(0), nullptr);
}

TEST_F(ArrivalTest, CallbackWithoutObjectsOrSlotsDoesNothing)
{
    // No grabber buffer object (never connected, or disconnected): nothing moves.
    Recorder idleRecorder;
    ProbeSapera idle;
    idle.SetCC2P(&idleRecorder);
    idle.XferCallback(nullptr);
    EXPECT_EQ(idle.m_nFrameIndex.load(std::memory_order_acquire), -1);
    EXPECT_TRUE(idleRecorder.Events().empty());

    // A ring without slots: a frame that arrives anyway is dropped without notification.
    Recorder emptyRecorder;
    ProbeSapera empty;
    ConnectWatched(empty, emptyRecorder, 0);
    empty.XferCallback(nullptr);
    EXPECT_EQ(empty.m_nFrameIndex.load(std::memory_order_acquire), -1);
    EXPECT_TRUE(emptyRecorder.Events().empty());
}

TEST_F(ArrivalTest, HandlersMayStopTheTransferFromTheCallbackThread)
{
    struct Case {
        const char* name;
        int (*call)(ProbeSapera&);
        int expected;
        bool onCompletion;  // call from OnGrabCompleted, else from the second OnFrameGrabbed
        bool stops;
    };
    const Case cases[] = {
        {"Abort", [](ProbeSapera& c) { return c.Abort(); }, 1, false, true},
        {"Freeze", [](ProbeSapera& c) { return c.Freeze(); }, 1, true, true},
        {"GetGrabbing", [](ProbeSapera& c) { return c.GetGrabbing(); }, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mailbox<int> result;
        bool called = false;
        Recorder recorder;
        ProbeSapera controller;
        ConnectWatched(controller, recorder, 3);
        recorder.OnEvent = [&](const Notification& event) {
            const bool now = c.onCompletion ? event.kind == Notification::kCompleted
                                            : event.kind == Notification::kFrame && event.value == 1;
            if (now && !called) {
                called = true;
                result.Put(c.call(controller));
            }
        };
        ASSERT_EQ(controller.Grab(), 1);
        int value = 0;
        ASSERT_TRUE(result.Take(value)) << "the handler did not return";
        EXPECT_EQ(value, c.expected);
        if (c.stops) {
            EXPECT_TRUE(camctl_test::WaitUntil([&] { return controller.GetGrabbing() == 0; }, kDeadlineMs));
        } else {
            EXPECT_EQ(controller.Abort(), 1);
        }
        const std::size_t after = recorder.Frames().size();
        EXPECT_EQ(controller.Abort(), -1);
        EXPECT_EQ(recorder.Frames().size(), after);
    }
}

}  // namespace
