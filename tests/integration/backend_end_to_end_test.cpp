// The back end end to end, as a host uses it: the factory, a connection to the simulated camera,
// a continuous acquisition round the ring, the newest frame, and a second process reading the
// block by its name while frames arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GrabberTestSupport.h"

#ifndef CAMCTL_SLOT_READER
#error "CAMCTL_SLOT_READER must name the slot reader program"
#endif

namespace {

using camctl_test::Ask;
using camctl_test::ChildProcess;
using camctl_test::ToHex;
using grabber_test::Gate;
using grabber_test::kDeadlineMs;
using grabber_test::MakeInfo;
using grabber_test::Notification;
using grabber_test::Recorder;
using grabber_test::Watermark;

// Controller 0 on camera 0 with 10 slots of 8 x 4 x 2 bytes: block Sapera_00_SCAN_000.
TEST(BackEndEndToEnd, TypicalRunRoundTheRingWithASecondProcessReading)
{
    constexpr int kFrameBytes = 8 * 4 * 2;
    // What the callback thread uses outlives the controller, which stops the transfer.
    Recorder recorder;
    Gate gate;
    int seen = 0;
    std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
    ASSERT_NE(controller, nullptr);
    ASSERT_EQ(controller->Connect(MakeInfo("fixtures/cam_8x4x2.cfg", 0, 10)), 1) << SapSimulator::GetLastError();

    auto* slot0 = static_cast<const unsigned char*>(controller->GetImageAddress(0));
    ASSERT_NE(slot0, nullptr);
    recorder.Watch(reinterpret_cast<const CCameraBufferInfo*>(slot0 - 16), slot0, kFrameBytes);
    controller->SetCC2P(&recorder);

    // The other process opens the block by its name, with the geometry agreed on.
    ChildProcess reader;
    ASSERT_EQ(camctl_test::StartHelper(reader, CAMCTL_SLOT_READER, {"Sapera_00", "8", "4", "2", "10"}), "ready");

    // Hold the callback thread inside the 15th frame's notification (slot 4 of the second lap):
    // the transfer runs, and the ring stands while both processes look at it.
    recorder.OnEvent = [&](const Notification& event) {
        if (event.kind == Notification::kFrame && ++seen == 15) {
            gate.Hold();
        }
    };
    ASSERT_EQ(controller->Grab(), 1);
    ASSERT_TRUE(gate.Arrived());

    const auto* slot4 = static_cast<const unsigned char*>(controller->GetImageAddress(4));
    ASSERT_EQ(slot4, slot0 + 4 * kFrameBytes);
    EXPECT_EQ(controller->GetImageAddress(), slot4);
    EXPECT_EQ(Watermark(slot4), 15);
    EXPECT_EQ(Ask(reader, "read"), "frame 5 camera 0 scan 0 slot " + ToHex(slot4, kFrameBytes));
    CZeqImageData* newest = controller->GetImagePtr();
    ASSERT_NE(newest, nullptr);
    ASSERT_EQ(newest->GetImageSize(), kFrameBytes);
    EXPECT_EQ(std::memcmp(newest->GetImageBuffer(), slot4, kFrameBytes), 0);

    gate.Release();
    ASSERT_TRUE(recorder.WaitForFrames(25));
    EXPECT_EQ(controller->Abort(), 1);

    // Slots 0 ... 9, 0 ...; the header names the slot just written; OnGrabCompleted(0, 10)
    // right after every frame in slot 9.
    const std::vector<Notification> events = recorder.Events();
    int frame = 0;
    for (std::size_t i = 0; i < events.size() && frame < 25; ++i) {
        const Notification& event = events[i];
        ASSERT_EQ(event.kind, Notification::kFrame) << "event " << i;
        EXPECT_EQ(event.controller, 0);
        EXPECT_EQ(event.value, frame % 10);
        EXPECT_EQ(event.frameCount, 10);
        EXPECT_EQ(event.frameNumber, frame % 10 + 1);
        EXPECT_EQ(event.watermark, frame + 1);
        if (event.value == 9) {
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1].kind, Notification::kCompleted);
            EXPECT_EQ(events[i + 1].controller, 0);
            EXPECT_EQ(events[i + 1].value, 10);
            ++i;
        }
        ++frame;
    }
    EXPECT_EQ(frame, 25);

    EXPECT_EQ(Ask(reader, "quit"), "bye");
    EXPECT_EQ(reader.Wait(kDeadlineMs), 0);
    EXPECT_EQ(controller->Disconnect(), 1);
}

}  // namespace
