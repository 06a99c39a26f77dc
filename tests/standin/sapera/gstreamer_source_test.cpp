// The GStreamer camera as a frame source: its keys, formats and packed rows, refusals with
// GStreamer's reasons, frames counted and timed, the end of the stream, pipeline errors, drops of
// a live source, Interrupt, and its parameters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GStreamerTestSupport.h"
#include "SapConfigFile.h"
#include "SapGStreamerSource.h"
#include "SapSourceFactory.h"
#include "TestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using gst_test::CameraFile;
using gst_test::CFramePipe;
using gst_test::CheckersSource;
using gst_test::FrameTime;
using gst_test::IsCheckers;
using gst_test::kDeadlineMs;

// A source opened from a camera file, with grabber buffers of its geometry attached.
class Camera {
public:
    // Takes the text through a real file, so the reader, the factory and the source each get their
    // turn, and stops at the first that refuses with its reason in error. Call it once per Camera:
    // a second call would append buffers behind the old ones but still attach the first two
    // addresses.
    bool Open(const std::string& text, std::string& error, SapLocation location = SapLocation(0, 0))
    {
        std::vector<SapConfigEntry> entries;
        if (!SapConfigFile::Read(m_Folder.Write("camera.cfg", text).c_str(), entries, error)) {
            return false;
        }
        std::unique_ptr<SapFrameSource> opened = SapOpenGStreamerSource(entries, location, error);
        if (!opened) {
            return false;
        }
        // The cast is unchecked, so it relies on SapOpenGStreamerSource making a
        // SapGStreamerSource. release() gives up ownership in the same statement that reset()
        // takes it.
        m_pSource.reset(static_cast<SapGStreamerSource*>(opened.release()));
        const SapFrameSource::Geometry geometry = m_pSource->GetGeometry();
        // The size of a frame with packed rows: 7 by 3 pixels of GRAY16_LE take 7 * 3 * 2 = 42
        // bytes. The cast comes first so that the whole product is computed in std::size_t.
        m_nFrameBytes = static_cast<std::size_t>(geometry.m_nWidth) * geometry.m_nHeight * geometry.m_nBytesPerPixel;
        for (int i = 0; i < 2; ++i) {
            // When the outer vector grows it moves the inner ones, which keep their heap memory,
            // so the addresses already stored stay valid. Resizing an inner vector later would
            // break them.
            m_Buffers.emplace_back(m_nFrameBytes, 0);
            m_Addresses.push_back(m_Buffers.back().data());
        }
        // Buffers are attached before the transfer is prepared, and a refusal of the first skips
        // the second, so error keeps the reason of the step that failed.
        return m_pSource->AttachBuffers(m_Addresses.data(), 2, error) && m_pSource->PrepareTransfer(error);
    }

    // Both operators need a successful Open first: until then the pointer is null.
    SapGStreamerSource& operator*() { return *m_pSource; }
    SapGStreamerSource* operator->() { return m_pSource.get(); }

    // One frame as Deliver hands it over, copied inside the receiver, which wants no further one.
    struct Taken {
        // Deliver's result replaces this value. If it ends without a frame, frame and bytes stay
        // as they are initialized here and reason may say why.
        SapFrameSource::Next next = SapFrameSource::Next::kInterrupted;
        SapFrameSource::Frame frame;
        std::string reason;
        std::vector<unsigned char> bytes;
    };
    // Blocks in Deliver until a frame, the end of the stream or an interruption. The suggested
    // index must be 0 or 1, as Open attaches two buffers.
    Taken Next(int suggested = 0)
    {
        class OneFrame final : public SapFrameSource::Receiver {
        public:
            OneFrame(const Camera& camera, int suggested, Taken& taken)
                : m_Camera(camera), m_nSuggested(suggested), m_Taken(taken)
            {
            }
            // Just an offer: Receive learns from m_nBuffer whether the source used it.
            int NextBuffer() override { return m_nSuggested; }
            SapFrameSource::Taken Receive(const SapFrameSource::Frame& frame) override
            {
                m_Taken.frame = frame;
                // An index of 0 or more means that the pixels are in that grabber buffer; a
                // negative one means that they are still in the source's own memory, at m_pData.
                const unsigned char* data =
                    frame.m_nBuffer >= 0 ? m_Camera.m_Addresses[frame.m_nBuffer] : frame.m_pData;
                // The copy makes bytes independent of the frame's memory once Deliver has
                // returned. The pointer kept in taken.frame is not covered by this, so tests may
                // compare it with null but should not read through it.
                m_Taken.bytes.assign(data, data + m_Camera.m_nFrameBytes);
                // Ends Deliver after one frame, so that each call of Next stands for one step of
                // the stream.
                return SapFrameSource::Taken::kEnough;
            }

        private:
            const Camera& m_Camera;
            int m_nSuggested;
            Taken& m_Taken;
        };
        Taken taken;
        OneFrame receiver(*this, suggested, taken);
        taken.next = m_pSource->Deliver(receiver, taken.reason);
        return taken;
    }

private:
    CScratchFolder m_Folder;
    std::unique_ptr<SapGStreamerSource> m_pSource;
    std::vector<std::vector<unsigned char>> m_Buffers;
    std::vector<unsigned char*> m_Addresses;
    std::size_t m_nFrameBytes = 0;
};

TEST(GStreamerSettings, RefusesBadKeysWithTheirLine)
{
    // The reason is a part of the expected message, so a case can leave out the end of a long one,
    // such as the rest of a range.
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"source = gstreamer\n", "line 1: source = gstreamer needs a pipeline"},
        {"source = gstreamer\npipeline =\n", "line 2: pipeline must be a GStreamer pipeline description"},
        {"source = gstreamer\npipeline = videotestsrc\nformat = RGB\n",
         "line 3: format must be GRAY8, GRAY16_LE, BGR or BGRx"},
        {"source = gstreamer\npipeline = videotestsrc\nwidth = 0\n", "line 3: width must be 1 to 65535"},
        {"source = gstreamer\npipeline = videotestsrc\nheight = 65536\n", "line 3: height must be 1 to 65535"},
        {"source = gstreamer\npipeline = videotestsrc\nframe_rate = 0\n", "line 3: frame_rate must be 0.001"},
        {"source = gstreamer\npipeline = videotestsrc\nsync = yes\n", "line 3: sync must be true or false"},
        {"source = gstreamer\npipeline = videotestsrc\nmax_buffers = 0\n", "line 3: max_buffers must be 1 to 1000"},
        {"source = gstreamer\npipeline = videotestsrc\nopen_timeout = -1\n", "line 3: open_timeout must be"},
        {"source = gstreamer\npipeline = videotestsrc\npattern = gradient\n", "line 3: unknown key 'pattern'"},
    };
    CScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<SapConfigEntry> entries;
        std::string error;
        // Reading has to succeed, even for a key with nothing after its equals sign: the refusal
        // under test is Parse's, not the reader's.
        ASSERT_TRUE(SapConfigFile::Read(folder.Write("camera.cfg", c.text).c_str(), entries, error)) << error;
        SapGStreamerSource::Settings settings;
        EXPECT_FALSE(SapGStreamerSource::Parse(entries, settings, error));
        EXPECT_TRUE(Contains(error, c.reason)) << error;
    }
}

// Every format at a width whose rows GStreamer pads (repacked into the suggested grabber buffer)
// and at one whose rows it does not (handed over in GStreamer's memory).
TEST(GStreamerSource, FormatsAndPackedRows)
{
    struct Case {
        const char* format;
        int width;
        bool inPlace;
        const char* name;
    };
    // GStreamer pads rows of these formats to a multiple of 4 bytes. GRAY8 at 7 has 7 bytes and is
    // padded to 8, GRAY16_LE at 7 goes from 14 to 16, and BGR at 5 from 15 to 16. Widths 8, 6 and
    // 4 give 8, 12 and 12 bytes, which need nothing. BGRx has 4 bytes per pixel, so no width of it
    // is padded and it has one case.
    const Case cases[] = {
        {"GRAY8", 7, false, "mono8"},     {"GRAY8", 8, true, "mono8"}, {"GRAY16_LE", 7, false, "mono16"},
        {"GRAY16_LE", 6, true, "mono16"}, {"BGR", 5, false, "bgr8"},   {"BGR", 4, true, "bgr8"},
        {"BGRx", 7, true, "bgra8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        Camera camera;
        std::string error;
        ASSERT_TRUE(camera.Open(
            CameraFile(CheckersSource(2), std::string("format = ") + c.format + "\nwidth = " + std::to_string(c.width) +
                                              "\nheight = 3\nsync = false\n"),
            error))
            << error;
        const SapFrameSource::Geometry geometry = camera->GetGeometry();
        EXPECT_EQ(geometry.m_nWidth, c.width);
        EXPECT_EQ(geometry.m_nHeight, 3);
        EXPECT_EQ(geometry.m_nBytesPerPixel, gst_test::BytesPerPixel(c.format));
        EXPECT_EQ(geometry.m_nPixelDepth, 8 * geometry.m_nBytesPerPixel);
        EXPECT_STREQ(geometry.m_pszFormat, c.name);
        // The count of -1 sets no limit: the transfer goes on until the stream ends or it is
        // stopped.
        ASSERT_TRUE(camera->Start(-1, error)) << error;
        // Suggests buffer 1 rather than the default 0, so that the index check below can tell a
        // followed suggestion from a source that always picks the first buffer.
        const Camera::Taken taken = camera.Next(1);
        ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << taken.reason;
        EXPECT_FALSE(taken.frame.m_bTrash);
        EXPECT_EQ(taken.frame.m_nBuffer, c.inPlace ? -1 : 1);
        EXPECT_EQ(taken.frame.m_pData != nullptr, c.inPlace);
        // Three rows make padding visible: a byte left between rows would shift the second and
        // third against the expected pattern.
        EXPECT_TRUE(IsCheckers(taken.bytes.data(), c.format, c.width, 3));
        camera->Stop();
    }
}

// Open alone settles the geometry, so no transfer is started here.
TEST(GStreamerSource, SizeIsThePipelinesOwnUnlessTheFileGivesOne)
{
    struct Case {
        const char* extra;
        int width, height;
    };
    // The pipeline fixes 9 by 5. A key replaces its own dimension and leaves the other: width = 18
    // doubles the width, yet the height stays 5 and is not scaled to 10.
    const Case cases[] = {{"", 9, 5}, {"width = 4\nheight = 2\n", 4, 2}, {"width = 18\n", 18, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        Camera camera;
        std::string error;
        ASSERT_TRUE(camera.Open(CameraFile("videotestsrc ! video/x-raw,width=9,height=5", c.extra), error)) << error;
        EXPECT_EQ(camera->GetGeometry().m_nWidth, c.width);
        EXPECT_EQ(camera->GetGeometry().m_nHeight, c.height);
    }
}

// What GStreamer says is the reason, with the camera file's line of the pipeline.
TEST(GStreamerSource, RefusedWithGStreamersReason)
{
    // Each part must occur in the message, which leaves the wording between them free to differ.
    // The pipeline is a std::string because one case builds it from the scratch folder's path.
    struct Case {
        std::string pipeline;
        const char* extra;
        std::vector<const char*> reason;
    };
    CScratchFolder folder;
    // An existing, readable file whose content is no media, so the failure comes from decodebin's
    // type detection and not from opening the file.
    const std::string text = folder.Write("notes.txt", "not a video\n");
    // "Refused the pipeline" covers descriptions that cannot be built or linked; "does not start"
    // covers those that are built but give no first frame. The two appsrc cases are never fed: one
    // that is not live fails to preroll, while a live one does not preroll and is waited on for a
    // frame instead. Their short open_timeout keeps the test quick.
    const Case cases[] = {
        {"videotestsrc ! ! videoconvert", "", {"line 2: GStreamer refused the pipeline: ", "syntax error"}},
        {"videotestsrc ! nosuchelement", "", {"line 2: GStreamer refused the pipeline: no element \"nosuchelement\""}},
        {"videotestsrc nosuchproperty=1", "", {"line 2: GStreamer refused the pipeline: ", "nosuchproperty"}},
        {"v4l2src device=/dev/no-such-camera",
         "",
         {"line 2: the pipeline does not start: v4l2src0: ", "/dev/no-such-camera"}},
        {"videotestsrc ! video/x-raw,format=BGR ! identity ! video/x-raw,format=GRAY16_BE",
         "",
         {"line 2: GStreamer refused the pipeline: could not link", "can't handle caps"}},
        {"filesrc location=" + text + " ! decodebin",
         "",
         {"line 2: the pipeline does not start: typefind: Could not determine type of stream."}},
        {"videotestsrc num-buffers=0",
         "",
         {"line 2: the pipeline does not start: the pipeline ended before its first frame"}},
        {"appsrc",
         "open_timeout = 0.2\n",
         {"line 2: the pipeline does not start: the pipeline did not preroll within 0.2 s"}},
        {"appsrc is-live=true",
         "open_timeout = 0.2\n",
         {"line 2: the pipeline does not start: no frame came within 0.2 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        Camera camera;
        std::string error;
        EXPECT_FALSE(camera.Open(CameraFile(c.pipeline, c.extra), error));
        for (const char* part : c.reason) {
            EXPECT_TRUE(Contains(error, part)) << error;
        }
    }
    // The pipeline itself is good here, so the location, resource 1 instead of 0, is the sole
    // cause of the refusal.
    Camera elsewhere;
    std::string error;
    EXPECT_FALSE(elsewhere.Open(CameraFile("videotestsrc"), error, SapLocation(0, 1)));
    EXPECT_TRUE(Contains(error, "only camera, at server 0, resource 0 (not server 0, resource 1)")) << error;
}

// Frames of a stream that ends: counted from 1, timed by the stream, ended by its end; the next
// start plays it again from its beginning.
TEST(GStreamerSource, FramesAreCountedTimedAndEndedByTheStream)
{
    Camera camera;
    std::string error;
    ASSERT_TRUE(camera.Open(CameraFile(CheckersSource(6, 50), "width = 8\nheight = 2\nsync = false\n"), error))
        << error;
    EXPECT_FALSE(camera->IsLive());
    // The second run expects the same ids and timestamps as the first, which proves that both
    // start over after an end of stream.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(camera->Start(-1, error)) << error;
        for (std::uint64_t n = 1; n <= 6; ++n) {
            const Camera::Taken taken = camera.Next();
            ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << n << ": " << taken.reason;
            EXPECT_EQ(taken.frame.m_nFrameId, n);
            // Ids start at 1 but stream times at 0, hence n - 1: at 50 frames per second, frame 6
            // lies 100 ms after the start.
            EXPECT_EQ(taken.frame.m_nTimestamp, FrameTime(n - 1, 50));
            EXPECT_TRUE(IsCheckers(taken.bytes.data(), "GRAY8", 8, 2));
        }
        // The seventh call finds no frame left, and the end arrives as a result of its own instead
        // of being attached to frame 6.
        const Camera::Taken end = camera.Next();
        EXPECT_EQ(end.next, SapFrameSource::Next::kEnded);
        EXPECT_EQ(end.reason, "end of stream");
        // A source that is not live can be held back while the queue is full, so nothing is lost
        // even with sync off.
        EXPECT_EQ(camera->GetDropped(), 0u);
        camera->Stop();
    }
}

// A stopped pipeline that is not live rests paused: the next transfer goes on where it was.
TEST(GStreamerSource, StopPausesAStreamWhereItWas)
{
    Camera camera;
    std::string error;
    // Three runs of three frames use nine of the ten, so the end of the stream, which would rewind
    // it, is not reached.
    ASSERT_TRUE(camera.Open(CameraFile(CheckersSource(10, 50), "width = 4\nheight = 2\nsync = false\n"), error))
        << error;
    // Counts the stream's frames across all runs, while n below counts those of one transfer.
    std::uint64_t next = 0;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(camera->Start(3, error)) << error;
        for (std::uint64_t n = 1; n <= 3; ++n, ++next) {
            const Camera::Taken taken = camera.Next();
            ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << taken.reason;
            EXPECT_EQ(taken.frame.m_nFrameId, n);
            // The second run's first frame has id 1 again but the time of stream frame 3, 60 ms:
            // ids belong to the transfer, timestamps to the stream.
            EXPECT_EQ(taken.frame.m_nTimestamp, FrameTime(next, 50));
        }
        camera->Stop();
    }
}

// A live source cannot wait: while nothing is taken, the appsink keeps the newest max_buffers
// frames and the others are counted as dropped; frame ids show the gap. Each start builds the
// pipeline anew, so that a source with a frame count gives them again and pads made at run time
// (decodebin's) are linked again.
TEST(GStreamerSource, ALiveSourceDropsTheOldestAndCountsThem)
{
    // These repeat num-buffers=20 and max_buffers = 3 from the text below and must change with
    // them. With them, 20 - 3 = 17 frames are dropped and 18, 19 and 20 remain.
    constexpr int kFrames = 20;
    constexpr int kQueue = 3;
    for (const char* end : {"", " ! decodebin"}) {
        SCOPED_TRACE(end);
        Camera camera;
        std::string error;
        ASSERT_TRUE(camera.Open(CameraFile(std::string("videotestsrc is-live=true pattern=checkers-1 num-buffers=20 ! "
                                                       "video/x-raw,framerate=200/1") +
                                               end,
                                           "width = 4\nheight = 2\nmax_buffers = 3\n"),
                                error))
            << error;
        EXPECT_TRUE(camera->IsLive());
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(camera->Start(-1, error)) << error;
            // Nothing announces that the source has made its last frame but the count itself.
            ASSERT_TRUE(camctl_test::WaitUntil([&] { return camera->GetDropped() == kFrames - kQueue; }, kDeadlineMs))
                << camera->GetDropped();
            std::uint64_t first = 0;  // a live source's timestamps are its clock's: they start anywhere
            for (std::uint64_t n = kFrames - kQueue + 1; n <= kFrames; ++n) {
                const Camera::Taken taken = camera.Next();
                ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << taken.reason;
                EXPECT_EQ(taken.frame.m_nFrameId, n);
                first = first == 0 ? taken.frame.m_nTimestamp : first;
                // Measured from the first frame taken: at 200 frames per second, frames 18, 19 and
                // 20 lie at 0, 5 and 10 ms.
                EXPECT_EQ(taken.frame.m_nTimestamp - first, FrameTime(n - (kFrames - kQueue + 1), 200));
                if (*end == '\0') {  // decodebin fixes the size before the caps filter: scaled
                    EXPECT_TRUE(IsCheckers(taken.bytes.data(), "GRAY8", 4, 2));
                }
            }
            // The end of the stream waits behind the queued frames: it neither pushes one out nor
            // gets lost, and the drop count stays at 17.
            const Camera::Taken last = camera.Next();
            EXPECT_EQ(last.next, SapFrameSource::Next::kEnded);
            EXPECT_EQ(last.reason, "end of stream");
            EXPECT_EQ(camera->GetDropped(), static_cast<std::uint64_t>(kFrames - kQueue));
            camera->Stop();
        }
    }
}

// Interrupt ends a Deliver that waits for a frame that does not come (from a pipe the test
// holds), and every later one until the next Start.
TEST(GStreamerSource, InterruptEndsAWaitAtOnce)
{
    // Declared outside the inner block so that the camera is destroyed first and its pipeline
    // never outlives the pipe it reads.
    CFramePipe pipe;
    ASSERT_TRUE(pipe.Ok());
    const unsigned char first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Written before Open, because a pipeline that gives no first frame does not open. The 8 bytes
    // are one whole frame.
    ASSERT_TRUE(pipe.Write(first));
    {
        Camera camera;
        std::string error;
        ASSERT_TRUE(camera.Open(CameraFile(pipe.Pipeline(), "sync = false\n"), error)) << error;
        ASSERT_TRUE(camera->Start(-1, error)) << error;
        const Camera::Taken taken = camera.Next();
        ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << taken.reason;
        EXPECT_EQ(taken.bytes, std::vector<unsigned char>(first, first + 8));
        // No delay is needed before Interrupt: if it comes before the other thread reaches
        // Deliver, it still holds until the next Start, so either order gives kInterrupted.
        std::future<SapFrameSource::Next> waiting = std::async(std::launch::async, [&] { return camera.Next().next; });
        camera->Interrupt();
        // The bounded wait comes before get(), which would block without limit if the interruption
        // did not work.
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), SapFrameSource::Next::kInterrupted);
        // No second Interrupt is made: this shows that the first one still holds.
        EXPECT_EQ(camera.Next().next, SapFrameSource::Next::kInterrupted);
        camera->Stop();
        // The next start takes frames again.
        ASSERT_TRUE(camera->Start(-1, error)) << error;
        const unsigned char second[8] = {9, 10, 11, 12, 13, 14, 15, 16};
        // Written after the restart with different values, so a repeat of the first frame cannot
        // pass for the new one.
        ASSERT_TRUE(pipe.Write(second));
        const Camera::Taken next = camera.Next();
        ASSERT_EQ(next.next, SapFrameSource::Next::kFrame) << next.reason;
        EXPECT_EQ(next.bytes, std::vector<unsigned char>(second, second + 8));
        camera->Stop();
    }
}

// An error of the pipeline ends the transfer once the frames before it are handed over, with
// GStreamer's message; the next start tries the pipeline again.
TEST(GStreamerSource, AnErrorEndsTheTransferWithItsReason)
{
    Camera camera;
    std::string error;
    // The identity element raises its error on the fifth buffer, so four frames get through. Its
    // name, failing, is what the message is searched for below.
    ASSERT_TRUE(camera.Open(CameraFile(CheckersSource(20) + " ! identity name=failing error-after=5",
                                       "width = 4\nheight = 2\nsync = false\n"),
                            error))
        << error;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(camera->Start(-1, error)) << error;
        std::uint64_t frames = 0;
        // Declared outside the loop because the result that ends it, with its reason, is checked
        // afterwards.
        Camera::Taken taken;
        while ((taken = camera.Next()).next == SapFrameSource::Next::kFrame) {
            // The increment serves both checks: it gives the id expected of this frame, from 1,
            // and leaves the total for the comparison with 4.
            EXPECT_EQ(taken.frame.m_nFrameId, ++frames);
        }
        EXPECT_EQ(frames, 4u);
        EXPECT_EQ(taken.next, SapFrameSource::Next::kEnded);
        EXPECT_TRUE(Contains(taken.reason, "the pipeline failed: failing: ")) << taken.reason;
        camera->Stop();
    }
}

// frame_rate adds a videorate: a stream of 25 frames per second comes at 50, every frame twice.
TEST(GStreamerSource, FrameRateIsTheFilesWhenItGivesOne)
{
    Camera camera;
    std::string error;
    ASSERT_TRUE(
        camera.Open(CameraFile(CheckersSource(3, 25), "width = 4\nheight = 2\nframe_rate = 50\nsync = false\n"), error))
        << error;
    ASSERT_TRUE(camera->Start(-1, error)) << error;
    // Three frames at 25 per second lie at 0, 40 and 80 ms. At 50 per second the times are 0, 20,
    // 40, 60 and 80 ms, so five frames reach the last original one; what follows it is not
    // checked.
    for (std::uint64_t n = 0; n < 5; ++n) {
        const Camera::Taken taken = camera.Next();
        ASSERT_EQ(taken.next, SapFrameSource::Next::kFrame) << taken.reason;
        EXPECT_EQ(taken.frame.m_nTimestamp, FrameTime(n, 50));
    }
    camera->Stop();
}

TEST(GStreamerSource, TriggerValuesOfAFreeRunningCameraOnlyAndNoExposureWithoutV4l2)
{
    Camera camera;
    std::string error;
    ASSERT_TRUE(camera.Open(CameraFile("videotestsrc", "width = 4\nheight = 2\n"), error)) << error;
    struct Case {
        SapFrameSource::Parameter parameter;
        std::int32_t value;
        bool taken;
        const char* reason;
    };
    // The cases share one camera and run in order, so a value taken by one is what the next starts
    // from. Method 1, for example, is set before 8 is refused.
    const Case cases[] = {
        {SapFrameSource::kTriggerMethod, 1, true, ""},
        {SapFrameSource::kTriggerMethod, 8, false, "no trigger"},
        {SapFrameSource::kTriggerEnable, 1, true, ""},
        {SapFrameSource::kTriggerEnable, 0, true, ""},
        {SapFrameSource::kTriggerEnable, 2, false, "no trigger"},
        {SapFrameSource::kTriggerSource, 0, true, ""},
        {SapFrameSource::kTriggerSource, 3, false, "no trigger inputs"},
        {SapFrameSource::kExposureTime, 10000, false, "no exposure control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parameter) + " = " + std::to_string(c.value));
        std::int32_t before = -1;
        // Whether a parameter can be read is recorded, not demanded, as the table also holds one
        // without a control behind it. The answer must be the same after the write.
        const bool readable = camera->GetParameter(c.parameter, before, error);
        // Drops any message left by the read, so that the text checked next comes from
        // SetParameter.
        error.clear();
        EXPECT_EQ(camera->SetParameter(c.parameter, c.value, error), c.taken);
        EXPECT_TRUE(Contains(error, c.reason)) << error;
        std::int32_t after = -1;
        EXPECT_EQ(camera->GetParameter(c.parameter, after, error), readable);
        if (readable) {
            // A refused write must leave the old value: after 2 is refused for kTriggerEnable, a
            // readable parameter still gives the 0 set just before.
            EXPECT_EQ(after, c.taken ? c.value : before);
        }
    }
}

}  // namespace
