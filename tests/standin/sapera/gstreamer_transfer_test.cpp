// The GStreamer camera through the acquisition, buffer and transfer objects: a video file snapped
// exactly and to its end, Grab with Freeze and Abort on a live source, Abort while the pipeline
// gives nothing, the transfer stopped, started again or deleted from inside its callback on the
// pipeline's streaming thread, the reasons of refused cameras and of errors, and the example
// camera files.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "GStreamerTestSupport.h"
#include "SapClassBasic.h"
#include "SapTestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using gst_test::CameraFile;
using gst_test::CFramePipe;
using gst_test::FrameTime;
using gst_test::IsCheckers;
using gst_test::kDeadlineMs;
using sap_test::CRecordingCamera;
using sap_test::Frame;

// A video file of ten frames, snapped four at a time: the frames in order, round robin through
// the buffers, packed, then the end of the file ends the transfer; the next snap plays it again.
TEST(GStreamerTransfer, SnapTakesAVideoFileFrameByFrameToItsEnd)
{
    struct Case {
        const char* format;
        int width;
        const char* name;
    };
    const Case cases[] = {{"GRAY8", 7, "mono8"}, {"BGR", 8, "bgr8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        CScratchFolder folder;
        std::string error;
        const std::string video = folder.Path("clip.mkv");
        ASSERT_TRUE(gst_test::MakeVideo(video, c.format, c.width, 3, 10, error)) << error;
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(
            folder.Write("video.cfg", CameraFile("filesrc location=" + video + " ! decodebin",
                                                 std::string("format = ") + c.format + "\nsync = false\n"))))
            << SapSimulator::GetLastError();
        EXPECT_EQ(camera.buf->GetWidth(), c.width);
        EXPECT_EQ(camera.buf->GetHeight(), 3);
        EXPECT_STREQ(camera.buf->GetFormatName(), c.name);

        std::uint64_t next = 0;  // the frames of the file, and of the transfers, so far
        for (const std::size_t take : {4u, 4u}) {
            camera.ClearFrames();
            ASSERT_TRUE(camera.xfer->Snap(static_cast<int>(take)));
            ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
            const std::vector<Frame> frames = camera.Frames();
            ASSERT_EQ(frames.size(), take);
            for (std::size_t i = 0; i < take; ++i, ++next) {
                EXPECT_EQ(frames[i].index, static_cast<int>(next % 3));
                EXPECT_FALSE(frames[i].trash);
                EXPECT_EQ(frames[i].info.m_nFrameId, i + 1);
                EXPECT_EQ(frames[i].info.m_nTimestamp, FrameTime(next, 25));
                EXPECT_EQ(frames[i].info.m_nDropped, 0u);
                EXPECT_TRUE(IsCheckers(frames[i].bytes.data(), c.format, c.width, 3));
            }
        }
        // Two frames are left: the end of the file ends the transfer after them.
        camera.ClearFrames();
        ASSERT_TRUE(camera.xfer->Snap(5));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        EXPECT_FALSE(camera.xfer->IsGrabbing());
        EXPECT_EQ(camera.Frames().size(), 2u);
        EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer: the camera ended the transfer: end of stream");
        // And the next transfer starts the file over.
        camera.ClearFrames();
        ASSERT_TRUE(camera.xfer->Snap(3)) << SapSimulator::GetLastError();
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        const std::vector<Frame> again = camera.Frames();
        ASSERT_EQ(again.size(), 3u);
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].info.m_nTimestamp, FrameTime(i, 25));
        }
    }
}

TEST(GStreamerTransfer, GrabRunsUntilFreezeOrAbortOnALiveSource)
{
    CScratchFolder folder;
    const std::string path = folder.Write(
        "live.cfg", CameraFile("videotestsrc is-live=true pattern=checkers-1 ! video/x-raw,framerate=200/1",
                               "format = BGRx\nwidth = 6\nheight = 4\n"));
    for (const bool freeze : {true, false}) {
        SCOPED_TRACE(freeze ? "Freeze" : "Abort");
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(path)) << SapSimulator::GetLastError();
        ASSERT_TRUE(camera.xfer->Grab());
        ASSERT_TRUE(camera.WaitForFrames(5));
        camera.ExpectStop(freeze);
        const std::vector<Frame> frames = camera.Frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Ids count the frames that reached the appsink: a gap is a frame dropped meanwhile,
            // counted by the time the frame is published.
            EXPECT_GT(frames[i].info.m_nFrameId, i == 0 ? 0 : frames[i - 1].info.m_nFrameId);
            EXPECT_LE(frames[i].info.m_nFrameId, i + 1 + frames[i].info.m_nDropped);
            EXPECT_TRUE(IsCheckers(frames[i].bytes.data(), "BGRx", 6, 4));
        }
        ASSERT_TRUE(camera.xfer->Destroy());  // joins the transfer: a late callback would show now
        EXPECT_EQ(camera.Frames().size(), frames.size());
    }
}

// A pipeline that gives nothing more (a pipe the test holds): Abort ends the wait at once, and
// Freeze too, between frames.
TEST(GStreamerTransfer, AbortAndFreezeEndAWaitForAFrameThatDoesNotCome)
{
    CFramePipe pipe;
    ASSERT_TRUE(pipe.Ok());
    const unsigned char frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(pipe.Write(frame));
    {
        CScratchFolder folder;
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(folder.Write("pipe.cfg", CameraFile(pipe.Pipeline(), "sync = false\n"))))
            << SapSimulator::GetLastError();
        ASSERT_TRUE(camera.xfer->Grab());
        ASSERT_TRUE(camera.WaitForFrames(1));
        EXPECT_EQ(camera.Frames()[0].bytes, std::vector<unsigned char>(frame, frame + 8));
        EXPECT_FALSE(camera.xfer->Wait(100));
        EXPECT_TRUE(camera.xfer->Abort());
        EXPECT_FALSE(camera.xfer->IsGrabbing());
        ASSERT_TRUE(camera.xfer->Grab());
        EXPECT_TRUE(camera.xfer->Freeze());
        EXPECT_TRUE(camera.xfer->Wait(kDeadlineMs));
        EXPECT_EQ(camera.Frames().size(), 1u);
    }
}

// The callback runs on the pipeline's streaming thread (GStreamer names it after the pad,
// "videotestsrc0:src", cut to 15 characters), where the pipeline's state cannot change. Every stop a host makes from
// inside the callback answers at once there, no frame follows it, and the transfer's end is
// then seen from outside; a stream that is not live goes on in the next transfer with the frame
// after the last one delivered. A transfer started again from inside the callback goes on, and
// one deleted there (alone, or with its buffers and camera, as a host that disconnects from its
// notification) leaves nothing running that touches them.
TEST(GStreamerTransfer, StoppedRestartedOrDeletedFromInsideTheCallbackOnTheStreamingThread)
{
    enum Action { kFreeze, kAbort, kFreezeWaitAbort, kRestart, kDeleteTransfer, kDeleteAll };
    const struct {
        Action action;
        const char* name;
    } actions[] = {{kFreeze, "Freeze"},
                   {kAbort, "Abort"},
                   {kFreezeWaitAbort, "Freeze, Wait, Abort"},
                   {kRestart, "Snap again"},
                   {kDeleteTransfer, "delete the transfer"},
                   {kDeleteAll, "delete every object"}};
    const struct {
        const char* pipeline;
        bool live;
    } sources[] = {{"videotestsrc pattern=checkers-1 ! video/x-raw,framerate=100/1", false},
                   {"videotestsrc is-live=true pattern=checkers-1 ! video/x-raw,framerate=200/1", true}};
    // The frame whose callback acts: after the frames that waited in the appsink at the start (at
    // most max_buffers, 4, and the one in hand), which the transfer's own thread hands over.
    constexpr std::size_t kAt = 8;
    for (const auto& source : sources) {
        for (const auto& a : actions) {
            SCOPED_TRACE(testing::Message() << a.name << (source.live ? ", live" : ""));
            CScratchFolder folder;
            CRecordingCamera camera;
            ASSERT_TRUE(camera.Open(
                folder.Write("camera.cfg", CameraFile(source.pipeline, std::string("width = 4\nheight = 2\n") +
                                                                           (source.live ? "" : "sync = false\n")))))
                << SapSimulator::GetLastError();
            // What the calls inside the callback answered: running and waiting before the action,
            // the action itself, then waiting and running after it (read once acted is set).
            int before = -1, waitBefore = -1, result = -1, destroy = -1, waitAfter = -1, after = -1;
            std::string thread;
            camctl_test::CEvent acted;
            camera.OnFrame = [&](const Frame&) {
                if (camera.FrameCount() != kAt) {
                    return;
                }
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                thread = name;
                SapTransfer& xfer = *camera.xfer;
                before = xfer.IsGrabbing();
                waitBefore = xfer.Wait(1000);
                destroy = xfer.Destroy();
                switch (a.action) {
                    case kFreeze:
                        result = xfer.Freeze();
                        break;
                    case kAbort:
                        result = xfer.Abort();
                        break;
                    case kFreezeWaitAbort:
                        result = xfer.Freeze();
                        if (xfer.Wait(1000) != TRUE) {
                            xfer.Abort();
                        }
                        break;
                    case kRestart:
                        result = xfer.Abort() && !xfer.IsGrabbing() && xfer.Snap(2);
                        break;
                    case kDeleteTransfer:
                        result = xfer.Abort();
                        camera.xfer.reset();
                        break;
                    case kDeleteAll:
                        result = xfer.Abort();
                        camera.xfer.reset();
                        camera.buf.reset();
                        camera.acq.reset();
                        break;
                }
                if (camera.xfer) {
                    waitAfter = xfer.Wait(1000);
                    after = xfer.IsGrabbing();
                }
                acted.Set();
            };
            ASSERT_TRUE(camera.xfer->Grab());
            ASSERT_TRUE(acted.Wait()) << "the calls inside the callback did not return: the pipeline is deadlocked";
            EXPECT_EQ(thread.rfind("videotestsrc", 0), 0u) << thread;
            EXPECT_EQ(before, TRUE);
            EXPECT_EQ(waitBefore, FALSE);
            EXPECT_EQ(destroy, FALSE);  // refused inside the callback
            EXPECT_EQ(result, TRUE);
            if (a.action == kDeleteTransfer || a.action == kDeleteAll) {
                if (a.action == kDeleteTransfer) {
                    // The buffers and the camera go while the transfer's thread may still be finishing.
                    camera.buf.reset();
                    camera.acq.reset();
                }
                EXPECT_EQ(camera.FrameCount(), kAt);
                continue;
            }
            EXPECT_EQ(waitAfter, a.action == kRestart ? FALSE : TRUE);
            EXPECT_EQ(after, a.action == kRestart ? TRUE : FALSE);
            ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs)) << "the transfer did not end";
            EXPECT_FALSE(camera.xfer->IsGrabbing());
            const std::size_t delivered = a.action == kRestart ? kAt + 2 : kAt;
            ASSERT_EQ(camera.FrameCount(), delivered);
            // The next transfer starts as usual; a stream that is not live goes on where it was.
            ASSERT_TRUE(camera.xfer->Snap(2)) << SapSimulator::GetLastError();
            ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
            const std::vector<Frame> frames = camera.Frames();
            ASSERT_EQ(frames.size(), delivered + 2);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                EXPECT_TRUE(IsCheckers(frames[i].bytes.data(), "GRAY8", 4, 2)) << i;
                if (!source.live) {
                    EXPECT_EQ(frames[i].info.m_nTimestamp, FrameTime(i, 100)) << i;
                }
            }
            EXPECT_EQ(frames[delivered].info.m_nFrameId, source.live ? frames[delivered].info.m_nDropped + 1 : 1u);
        }
    }
}

// An Abort from a host thread while the callback runs on the streaming thread returns only once
// that callback has returned, and no callback follows it.
TEST(GStreamerTransfer, AnAbortFromAnotherThreadWaitsForTheCallbackInProgress)
{
    CScratchFolder folder;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(folder.Write(
        "camera.cfg", CameraFile(gst_test::CheckersSource(1000), "width = 4\nheight = 2\nsync = false\n"))))
        << SapSimulator::GetLastError();
    constexpr std::size_t kAt = 8;
    camctl_test::CEvent inside, release;
    std::atomic<bool> released{false}, finished{false};
    camera.OnFrame = [&](const Frame&) {
        if (camera.FrameCount() == kAt) {
            inside.Set();
            released.store(release.Wait(), std::memory_order_release);
            finished.store(true, std::memory_order_release);
        }
    };
    ASSERT_TRUE(camera.xfer->Grab());
    ASSERT_TRUE(inside.Wait());
    std::future<BOOL> abort = std::async(std::launch::async, [&] { return camera.xfer->Abort(); });
    EXPECT_EQ(abort.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.Set();
    ASSERT_EQ(abort.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
    EXPECT_TRUE(abort.get());
    EXPECT_TRUE(finished.load(std::memory_order_acquire));
    EXPECT_TRUE(released.load(std::memory_order_acquire));
    EXPECT_FALSE(camera.xfer->IsGrabbing());
    EXPECT_EQ(camera.FrameCount(), kAt);
}

TEST(GStreamerTransfer, RefusalsAndErrorsKeepGStreamersReason)
{
    CScratchFolder folder;
    CRecordingCamera missing;
    EXPECT_FALSE(missing.Open(folder.Write("missing.cfg", CameraFile("videotestsrc ! nosuchelement"))));
    EXPECT_EQ(SapSimulator::GetLastError(), "line 2: GStreamer refused the pipeline: no element \"nosuchelement\"");
    EXPECT_FALSE(*missing.acq);

    CRecordingCamera failing;
    ASSERT_TRUE(failing.Open(
        folder.Write("failing.cfg", CameraFile(gst_test::CheckersSource(50) + " ! identity name=failing error-after=3",
                                               "width = 4\nheight = 2\nsync = false\n"))))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(failing.xfer->Grab());
    ASSERT_TRUE(failing.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(failing.Frames().size(), 2u);
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(),
                         "SapTransfer: the camera ended the transfer: the pipeline failed: failing: "))
        << SapSimulator::GetLastError();

    // A triggered mode is refused, the free-running values the controller writes are taken.
    EXPECT_TRUE(failing.acq->SetParameter(0x082C0004, 1));
    EXPECT_TRUE(failing.acq->SetParameter(0x084D0004, 1));
    EXPECT_FALSE(failing.acq->SetParameter(0x082C0004, 8));
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(),
                         "SapAcquisition::SetParameter 0x082C0004: a GStreamer "
                         "pipeline has no trigger"))
        << SapSimulator::GetLastError();
    EXPECT_FALSE(failing.acq->SetParameter(0x08250004, 5000));
    std::int32_t exposure = 0;
    EXPECT_FALSE(failing.acq->GetParameter(0x08250004, &exposure));
    EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "no exposure control")) << SapSimulator::GetLastError();
}

// The example cameras: the test source as installed, the video file once pointed at a file.
TEST(GStreamerTransfer, ExampleCameraFiles)
{
    CRecordingCamera testsrc;
    ASSERT_TRUE(testsrc.Open("cameras/gst-testsrc.cfg")) << SapSimulator::GetLastError();
    EXPECT_EQ(testsrc.buf->GetWidth(), 640);
    EXPECT_EQ(testsrc.buf->GetHeight(), 480);
    EXPECT_EQ(testsrc.buf->GetBytesPerPixel(), 1);
    ASSERT_TRUE(testsrc.xfer->Snap(2));
    ASSERT_TRUE(testsrc.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(testsrc.Frames().size(), 2u);

    CScratchFolder folder;
    std::string error;
    ASSERT_TRUE(gst_test::MakeVideo(folder.Path("my video.mkv"), "BGR", 32, 24, 3, error)) << error;
    std::stringstream text;
    text << std::ifstream("cameras/gst-video.cfg").rdbuf();
    std::string file = text.str();
    const std::string placeholder = "location=video.mkv";
    const std::size_t at = file.find(placeholder);
    ASSERT_NE(at, std::string::npos) << file;
    file.replace(at, placeholder.size(), "location=\"" + folder.Path("my video.mkv") + "\"");
    CRecordingCamera video;
    ASSERT_TRUE(video.Open(folder.Write("video.cfg", file))) << SapSimulator::GetLastError();
    EXPECT_EQ(video.buf->GetWidth(), 32);
    EXPECT_EQ(video.buf->GetHeight(), 24);
    EXPECT_EQ(video.buf->GetBytesPerPixel(), 1);

    CRecordingCamera webcam;
    if (::access("/dev/video0", R_OK | W_OK) != 0) {
        EXPECT_FALSE(webcam.Open("cameras/gst-webcam.cfg"));
        EXPECT_TRUE(Contains(SapSimulator::GetLastError(), "/dev/video0")) << SapSimulator::GetLastError();
    }
}

}  // namespace
