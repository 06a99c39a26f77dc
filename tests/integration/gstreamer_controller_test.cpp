// The back end on a GStreamer camera, as a host uses it: a video file snapped into the block,
// grabs ended by the end of the stream and by a pipeline error and started over, Freeze and Abort
// on a live source, Freeze, Abort and Disconnect from inside the host's notification, refused cameras, parameters and
// trigger settings (which the controller then does not take), and a webcam where the machine has one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "GStreamerTestSupport.h"
#include "GrabberTestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using grabber_test::kDeadlineMs;
using grabber_test::MakeInfo;
using grabber_test::Recorder;
using grabber_test::UniqueCameraNo;
using gst_test::CameraFile;
using gst_test::IsCheckers;

// A controller of the factory on a camera file, notifying a recorder; stopped before the
// recorder goes. The factory makes the back end, whose GetGrabbing asks the transfer (the
// interface's const one gives the flag cached at the last start or stop).
class Host {
public:
    int Connect(const std::string& cameraFile, int slots = 4)
    {
        m_pController.reset(static_cast<CCameraControl_Sapera*>(CameraControlNew(UniqueCameraNo())));
        if (!m_pController) {
            return 0;
        }
        const int connected = m_pController->Connect(MakeInfo(cameraFile, UniqueCameraNo(), slots));
        if (connected == 1) {
            m_pController->SetCC2P(&recorder);
        }
        return connected;
    }
    ~Host()
    {
        if (m_pController) {
            m_pController->Abort();
            m_pController->SetCC2P(nullptr);
        }
    }
    CCameraControl_Sapera* operator->() { return m_pController.get(); }

    Recorder recorder;

private:
    std::unique_ptr<CCameraControl_Sapera> m_pController;
};

TEST(GStreamerController, SnapsAVideoFileIntoTheBlock)
{
    CScratchFolder folder;
    std::string error;
    const std::string video = folder.Path("clip.mkv");
    ASSERT_TRUE(gst_test::MakeVideo(video, "BGR", 5, 3, 12, error)) << error;
    Host host;
    ASSERT_EQ(host.Connect(folder.Write("video.cfg", CameraFile("filesrc location=" + video + " ! decodebin",
                                                                "format = BGR\nsync = false\n"))),
              1)
        << SapSimulator::GetLastError();
    EXPECT_EQ(host->GetWidth(), 5);
    EXPECT_EQ(host->GetHeight(), 3);
    EXPECT_EQ(host->GetChannels(), 3);
    EXPECT_EQ(host->GetDepth(), 24);
    EXPECT_EQ(host->GetWidthStep(), 15);  // packed, where GStreamer's rows are 16 bytes

    ASSERT_EQ(host->Snap(6, kDeadlineMs), 1);
    const std::vector<grabber_test::Notification> frames = host.recorder.Frames();
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].value, static_cast<int>(i % 4));
    }
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_TRUE(IsCheckers(static_cast<const unsigned char*>(host->GetImageAddress(slot)), "BGR", 5, 3)) << slot;
    }
    EXPECT_EQ(host->GetFrameIndex(), 1);
    EXPECT_EQ(host->GetGrabbing(), 0);
}

// A grab ends as a camera that stops would, when the stream ends or the pipeline fails: no
// further frame, GetGrabbing 0, the reason kept; the next grab starts the stream over.
TEST(GStreamerController, AGrabEndsWithTheStreamOrAnErrorAndStartsOver)
{
    CScratchFolder folder;
    std::string error;
    const std::string video = folder.Path("clip.mkv");
    ASSERT_TRUE(gst_test::MakeVideo(video, "GRAY8", 8, 4, 12, error)) << error;
    struct Case {
        std::string pipeline;
        std::size_t frames;
        const char* reason;
    };
    const Case cases[] = {
        {"filesrc location=" + video + " ! decodebin", 12, "SapTransfer: the camera ended the transfer: end of stream"},
        {gst_test::CheckersSource(50) + " ! identity name=failing error-after=4", 3,
         "SapTransfer: the camera ended the transfer: the pipeline failed: failing: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        Host host;
        ASSERT_EQ(
            host.Connect(folder.Write("camera.cfg", CameraFile(c.pipeline, "width = 8\nheight = 4\nsync = false\n"))),
            1)
            << SapSimulator::GetLastError();
        for (std::size_t run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            ASSERT_EQ(host->Grab(), 1);
            ASSERT_TRUE(host.recorder.WaitForFrames(run * c.frames));
            // Nothing tells the host that the transfer has ended but GetGrabbing itself.
            ASSERT_TRUE(camctl_test::WaitUntil([&] { return host->GetGrabbing() == 0; }, kDeadlineMs));
            EXPECT_EQ(host.recorder.Frames().size(), run * c.frames);
            EXPECT_TRUE(Contains(SapSimulator::GetLastError(), c.reason)) << SapSimulator::GetLastError();
            EXPECT_TRUE(IsCheckers(static_cast<const unsigned char*>(host->GetImageAddress()), "GRAY8", 8, 4));
        }
    }
}

TEST(GStreamerController, FreezeAndAbortALiveSource)
{
    CScratchFolder folder;
    Host host;
    ASSERT_EQ(host.Connect(folder.Write(
                  "live.cfg", CameraFile("videotestsrc is-live=true pattern=checkers-1 ! video/x-raw,framerate=200/1",
                                         "width = 6\nheight = 2\n"))),
              1)
        << SapSimulator::GetLastError();
    ASSERT_EQ(host->Grab(), 1);
    ASSERT_TRUE(host.recorder.WaitForFrames(3));
    EXPECT_EQ(host->Freeze(), 1);
    EXPECT_EQ(host->GetGrabbing(), 0);
    const std::size_t frozen = host.recorder.Frames().size();
    ASSERT_EQ(host->Grab(), 1);
    ASSERT_TRUE(host.recorder.WaitForFrames(frozen + 3));
    EXPECT_EQ(host->Abort(), 1);
    EXPECT_EQ(host->GetGrabbing(), 0);
    EXPECT_TRUE(IsCheckers(static_cast<const unsigned char*>(host->GetImageAddress()), "GRAY8", 6, 2));
}

// The notifications run on the pipeline's streaming thread: a host that stops the grab or
// disconnects from there gets its answer at once, and no notification follows. The calls are made
// from the completion of the first lap of the ring, the last thing the back end does for a frame,
// so that the controller may go as soon as they have returned.
TEST(GStreamerController, StoppedOrDisconnectedFromInsideTheNotification)
{
    struct Case {
        const char* name;
        int (*call)(CCameraControl_Sapera&);
        int grabbingAfter;  // Abort's answer afterwards: -1 nothing runs, 1 nothing is connected
    };
    const Case cases[] = {
        {"Freeze", [](CCameraControl_Sapera& c) { return c.Freeze(); }, -1},
        {"Abort", [](CCameraControl_Sapera& c) { return c.Abort(); }, -1},
        {"Disconnect", [](CCameraControl_Sapera& c) { return c.Disconnect(); }, 1},
    };
    constexpr int kSlots = 3;
    CScratchFolder folder;
    const std::string path =
        folder.Write("camera.cfg", CameraFile(gst_test::CheckersSource(1000), "width = 8\nheight = 4\nsync = false\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ASSERT_EQ(host.Connect(path, kSlots), 1) << SapSimulator::GetLastError();
        camctl_test::CEvent called;
        int result = -1;  // read once called is set
        host.recorder.OnEvent = [&](const grabber_test::Notification& event) {
            if (event.kind == grabber_test::Notification::kCompleted && result == -1) {
                result = c.call(*host.operator->());
                called.Set();
            }
        };
        ASSERT_EQ(host->Grab(), 1);
        ASSERT_TRUE(called.Wait()) << c.name << " inside the notification did not return: the pipeline is deadlocked";
        EXPECT_EQ(result, 1);
        ASSERT_TRUE(camctl_test::WaitUntil([&] { return host->GetGrabbing() == 0; }, kDeadlineMs));
        EXPECT_EQ(host->Abort(), c.grabbingAfter);
        EXPECT_EQ(host.recorder.Frames().size(), static_cast<std::size_t>(kSlots));
    }
}

TEST(GStreamerController, RefusedCamerasAndParametersSayWhy)
{
    CScratchFolder folder;
    Host refused;
    EXPECT_EQ(refused.Connect(folder.Write("bad.cfg", CameraFile("videotestsrc ! nosuchelement"))), -2);
    EXPECT_EQ(SapSimulator::GetLastError(), "line 2: GStreamer refused the pipeline: no element \"nosuchelement\"");

    Host host;
    ASSERT_EQ(host.Connect(folder.Write("testsrc.cfg", CameraFile("videotestsrc", "width = 4\nheight = 2\n"))), 1)
        << SapSimulator::GetLastError();
    EXPECT_EQ(host->SetExposureTime(5000.0), 0);
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "the pipeline has no exposure control"))
        << SapSimulator::GetLastError();
    // A trigger mode the camera refuses is not taken: the camera gets the parameters of the mode
    // it had back, and the controller keeps that mode.
    SapSimulator::EnableJournal(true);
    SapSimulator::ClearJournal();
    host->SetTriggerMode(2, 1);
    const std::vector<std::string> writes = grabber_test::JournalWith("SapAcquisition::SetParameter");
    SapSimulator::EnableJournal(false);
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "0x082C0004: a GStreamer pipeline has no trigger"))
        << SapSimulator::GetLastError();
    EXPECT_EQ(host->GetTriggerMode(), 1);
    EXPECT_EQ(writes,
              (std::vector<std::string>{
                  "SapAcquisition::SetParameter 0x084D0004 0 1", "SapAcquisition::SetParameter 0x082C0004 8 1",
                  "SapAcquisition::SetParameter 0x082C0004 1 1", "SapAcquisition::SetParameter 0x084D0004 1 1"}));
    host->SetTriggerSource(1);
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "0x08620004: a GStreamer pipeline has no trigger inputs"))
        << SapSimulator::GetLastError();
    EXPECT_EQ(host->GetTriggerSource(), 0);
}

// A webcam, where the machine has one: frames arrive, and the exposure time is taken or refused
// with the device's reason.
TEST(GStreamerController, TheFirstWebcam)
{
    if (::access("/dev/video0", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no webcam: /dev/video0 is missing or cannot be opened on this machine";
    }
    Host host;
    ASSERT_EQ(host.Connect("cameras/gst-webcam.cfg"), 1) << SapSimulator::GetLastError();
    EXPECT_EQ(host->GetWidth(), 640);
    EXPECT_EQ(host->GetHeight(), 480);
    EXPECT_EQ(host->GetChannels(), 3);
    ASSERT_EQ(host->Snap(3, kDeadlineMs), 1);
    EXPECT_EQ(host.recorder.Frames().size(), 3u);
    if (host->SetExposureTime(10000.0) == 1) {
        double exposure = 0.0;
        EXPECT_EQ(host->GetExposureTime(exposure), 1);
        EXPECT_NEAR(exposure, 10000.0, 100.0);
    } else {
        EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "exposure")) << SapSimulator::GetLastError();
    }
}

}  // namespace
