// camctlsrc in pipelines: caps and pixels against camread's picture of the same frame, offsets and
// gaps, timestamps, the end of the writer, waiting for a new one, blocks without a companion and
// what the element refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "GstTestSupport.h"
#include "SharedMemTestSupport.h"
#include "ToolTestSupport.h"
#include "WriterPattern.h"

namespace {

using gst_test::CBlockWriter;
using gst_test::CFrame;
using gst_test::CFrameCollector;
using gst_test::CPipeline;
using gst_test::CRowLayout;
using gst_test::kDeadlineMs;

constexpr GstClockTime kSlack = GST_MSECOND;  // the wall clock and the pipeline clock read apart

// A pipeline of camctlsrc (named src, with the given properties) into a fakesink, playing, with
// a collector on the element's pad.
struct CSourceRun {
    CPipeline m_Pipeline;
    CFrameCollector* m_pFrames = nullptr;

    bool Play(const std::string& properties)
    {
        return m_Pipeline.Launch("camctlsrc name=src " + properties + " ! fakesink sync=false") &&
               (m_pFrames = m_Pipeline.Collect("src", "src")) != nullptr && m_Pipeline.SetState(GST_STATE_PLAYING);
    }
};

// The frame's rows, packed, against the writer's pattern for its sequence number (its offset).
::testing::AssertionResult HoldsPattern(const CFrame& frame, std::uint64_t sequence)
{
    CRowLayout layout;
    if (!gst_test::RowLayoutOfCaps(frame.m_strCaps, layout)) {
        return ::testing::AssertionFailure() << "caps without a row layout: " << frame.m_strCaps;
    }
    const std::vector<unsigned char> packed = gst_test::PackedRows(frame, layout);
    if (packed.empty()) {
        return ::testing::AssertionFailure() << frame.m_Bytes.size() << " bytes are too few for " << frame.m_strCaps;
    }
    for (std::size_t i = 0; i < packed.size(); ++i) {
        if (packed[i] != WriterPatternByte(sequence, i)) {
            return ::testing::AssertionFailure() << "byte " << i << " is " << int{packed[i]} << ", not "
                                                 << int{WriterPatternByte(sequence, i)} << " of frame " << sequence;
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::uint64_t> OffsetsOf(const std::vector<CFrame>& frames)
{
    std::vector<std::uint64_t> offsets;
    for (const CFrame& frame : frames) {
        offsets.push_back(frame.m_nOffset);
    }
    return offsets;
}

std::string OffsetText(const std::vector<CFrame>& frames)
{
    std::string text = "offsets";
    for (const CFrame& frame : frames) {
        text += " " + std::to_string(frame.m_nOffset) + (frame.m_bDiscont ? "*" : "");
    }
    return text;
}

bool HasOffset(const std::vector<CFrame>& frames, std::uint64_t offset)
{
    for (const CFrame& frame : frames) {
        if (frame.m_nOffset == offset) {
            return true;
        }
    }
    return false;
}

// Every buffer: the pattern of its offset, offset end one after, no DTS, the duration of the
// frame rate given (none without one), running times that grow, and DISCONT exactly where the
// offsets do not follow on (the first buffer, a gap, a new acquisition).
void ExpectWellFormed(const std::vector<CFrame>& frames, GstClockTime duration = GST_CLOCK_TIME_NONE)
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i) + ", offset " + std::to_string(frames[i].m_nOffset));
        EXPECT_TRUE(HoldsPattern(frames[i], frames[i].m_nOffset));
        EXPECT_EQ(frames[i].m_nOffsetEnd, frames[i].m_nOffset + 1);
        EXPECT_EQ(frames[i].m_nDts, GST_CLOCK_TIME_NONE);
        ASSERT_NE(frames[i].m_nPts, GST_CLOCK_TIME_NONE);
        const bool follows = i > 0 && frames[i].m_nOffset == frames[i - 1].m_nOffset + 1;
        EXPECT_EQ(frames[i].m_bDiscont, !follows);
        EXPECT_EQ(frames[i].m_nDuration, duration);
        if (i > 0) {
            EXPECT_GT(frames[i].m_nPts, frames[i - 1].m_nPts);
        }
    }
}

// What camread's PNG holds, in the block's byte order: grey 16 big-endian, RGB and RGBA become
// little-endian grey 16, BGR and BGRx (the fourth byte as it was).
[[maybe_unused]] std::vector<unsigned char> InBlockOrder(const std::vector<unsigned char>& png, int bytesPerPixel)
{
    std::vector<unsigned char> block = png;
    for (std::size_t at = 0; at + bytesPerPixel <= block.size(); at += bytesPerPixel) {
        if (bytesPerPixel == 2) {
            std::swap(block[at], block[at + 1]);
        } else if (bytesPerPixel >= 3) {
            std::swap(block[at], block[at + 2]);
        }
    }
    return block;
}

TEST(CamCtlSrc, CapsAndPixelsAreThoseOfCamreadsPictureForEveryFormat)
{
#if !defined(CAMCTL_CAMGRAB) || !defined(CAMCTL_CAMREAD)
    GTEST_SKIP() << "camgrab and camread are not built (CAMCTL_BUILD_TOOLS=OFF)";
#else
    struct {
        int bytesPerPixel;
        const char* format;  // in the caps
        int stride;          // of 161 pixels, as GStreamer pads rows
        const char* pngFormat;
    } cases[] = {
        {1, "GRAY8", 164, "GRAY8"},
        {2, "GRAY16_LE", 324, "GRAY16_BE"},
        {3, "BGR", 484, "RGB"},
        {4, "BGRx", 644, "RGBA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        tools_test::CTempFolder folder;
        const std::string camera =
            folder.Write("camera.cfg", "width = 161\nheight = 7\nbytes_per_pixel = " + std::to_string(c.bytesPerPixel) +
                                           "\nframe_rate = 100\npattern = gradient\n");
        const int number = tools_test::UniqueCameraNumber();
        const std::string block = tools_test::BlockOfCamera(number);
        tools_test::CToolProcess grab;
        ASSERT_TRUE(grab.Start(CAMCTL_CAMGRAB, {"--config", camera, "--camera", std::to_string(number), "--slots", "4",
                                                "--seconds", "60"}));
        ASSERT_TRUE(grab.WaitForLine("slots in block", kDeadlineMs)) << grab.GetOutput();

        CSourceRun run;
        ASSERT_TRUE(run.Play("camera=" + std::to_string(number))) << run.m_Pipeline.GetError();
        ASSERT_TRUE(run.m_pFrames->WaitForFrames(3, kDeadlineMs));
        ASSERT_TRUE(grab.Signal(SIGINT));
        EXPECT_EQ(grab.Wait(kDeadlineMs), 0) << grab.GetOutput();
        ASSERT_TRUE(run.m_pFrames->WaitForEos(kDeadlineMs));

        // The last buffer is the block's newest frame: the acquisition stopped before the writer went.
        const std::vector<CFrame> frames = run.m_pFrames->Frames();
        const CFrame& last = frames.back();
        CRowLayout layout;
        ASSERT_TRUE(gst_test::RowLayoutOfCaps(last.m_strCaps, layout)) << last.m_strCaps;
        EXPECT_EQ(layout.m_strFormat, c.format);
        EXPECT_EQ(layout.m_nWidth, 161);
        EXPECT_EQ(layout.m_nHeight, 7);
        EXPECT_EQ(layout.m_nStride, c.stride);
        EXPECT_NE(last.m_strCaps.find("framerate=(fraction)0/1"), std::string::npos) << last.m_strCaps;
        const std::vector<unsigned char> delivered = gst_test::PackedRows(last, layout);

        CCameraBlockReader reader;  // the element still holds the block
        ASSERT_EQ(reader.Open(block.c_str()), 1) << reader.GetReason();
        std::vector<unsigned char> slot(static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes));
        CCameraFrameRecord record;
        ASSERT_EQ(reader.ReadNewest(slot.data(), slot.size(), &record), CCameraBlockReader::kWhole);
        EXPECT_EQ(delivered, slot);
        EXPECT_EQ(last.m_nOffset, record.m_nSequence);

        const std::string png = folder.Path("newest.png");
        const tools_test::CToolResult read =
            tools_test::RunTool(CAMCTL_CAMREAD, {block, "--width", "161", "--height", "7", "--channels",
                                                 std::to_string(c.bytesPerPixel), "--slots", "4", "--save", png});
        ASSERT_EQ(read.m_nExit, 0) << read.m_strOutput;
        CPipeline decode;
        ASSERT_TRUE(decode.Launch("filesrc location=\"" + png + "\" ! pngdec name=dec ! fakesink sync=false"));
        CFrameCollector* found = decode.Collect("dec", "src");
        ASSERT_NE(found, nullptr);
        CFrameCollector& picture = *found;
        ASSERT_TRUE(decode.SetState(GST_STATE_PLAYING));
        ASSERT_TRUE(picture.WaitForEos(kDeadlineMs));
        ASSERT_EQ(picture.Count(), 1u);
        CRowLayout pngLayout;
        ASSERT_TRUE(gst_test::RowLayoutOfCaps(picture.Frames()[0].m_strCaps, pngLayout));
        EXPECT_EQ(pngLayout.m_strFormat, c.pngFormat);
        EXPECT_EQ(InBlockOrder(gst_test::PackedRows(picture.Frames()[0], pngLayout), c.bytesPerPixel), delivered);
    }
#endif
}

TEST(CamCtlSrc, OffsetsAreSequenceNumbersInOrderWithGapsWhereTheRingWasLapped)
{
    CBlockWriter writer;
    ASSERT_TRUE(writer.Start(33, 5, 1, 4, "mono8"));
    CSourceRun run;
    ASSERT_TRUE(run.Play("block-name=" + writer.Block())) << run.m_Pipeline.GetError();
    CFrameCollector& frames = *run.m_pFrames;

    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(frames.WaitForFrames(1, kDeadlineMs));
    // Downstream stalls for two frames: the ring still holds them, and they come in order.
    frames.Hold();
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(frames.WaitForFrames(2, kDeadlineMs));
    ASSERT_TRUE(writer.Publish(2));
    frames.Release();
    ASSERT_TRUE(frames.WaitForFrames(4, kDeadlineMs));
    // A stall for six frames laps the ring of four: the element goes on with the newest.
    frames.Hold();
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(frames.WaitForFrames(5, kDeadlineMs));
    ASSERT_TRUE(writer.Publish(6));
    frames.Release();
    ASSERT_TRUE(frames.WaitUntil([](const std::vector<CFrame>& f) { return HasOffset(f, 11); }, kDeadlineMs));
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(frames.WaitUntil([](const std::vector<CFrame>& f) { return HasOffset(f, 12); }, kDeadlineMs));
    // A new acquisition counts from 1 again.
    ASSERT_TRUE(writer.NewAcquisition());
    ASSERT_TRUE(writer.Publish(2));
    ASSERT_TRUE(frames.WaitForFrames(9, kDeadlineMs)) << OffsetText(frames.Frames());

    const std::vector<CFrame> all = frames.Frames();
    ASSERT_EQ(OffsetsOf(all), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 11, 12, 1, 2}));
    ExpectWellFormed(all);
}

TEST(CamCtlSrc, TimestampsAreReceiveTimesOnTheRunningTime)
{
    CBlockWriter writer;
    ASSERT_TRUE(writer.Start(16, 2, 1, 8, "mono8"));
    CSourceRun run;
    ASSERT_TRUE(run.Play("block-name=" + writer.Block())) << run.m_Pipeline.GetError();
    CPipeline& pipeline = run.m_Pipeline;
    CFrameCollector& frames = *run.m_pFrames;

    // Received now: between the running time before it was published and after it arrived.
    GstClockTime before = pipeline.RunningTime();
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(frames.WaitForFrames(1, kDeadlineMs));
    GstClockTime after = pipeline.RunningTime();
    const GstClockTime first = frames.Frames()[0].m_nPts;
    EXPECT_GE(first + kSlack, before);
    EXPECT_LE(first, after);

    // Received long before the pipeline started: not before the frame ahead of it.
    ASSERT_TRUE(writer.Publish(1, 1000 * GST_SECOND));
    ASSERT_TRUE(frames.WaitForFrames(2, kDeadlineMs));
    const GstClockTime second = frames.Frames()[1].m_nPts;
    EXPECT_EQ(second, first + 1);

    // Received 20 ms before it was published, once the pipeline has run 40 ms past the last frame.
    const GstClockTime age = 20 * GST_MSECOND;
    ASSERT_TRUE(camctl_test::WaitUntil([&] { return pipeline.RunningTime() >= second + 2 * age; }, kDeadlineMs));
    before = pipeline.RunningTime();
    ASSERT_TRUE(writer.Publish(1, age));
    ASSERT_TRUE(frames.WaitForFrames(3, kDeadlineMs));
    after = pipeline.RunningTime();
    const GstClockTime third = frames.Frames()[2].m_nPts;
    EXPECT_GE(third + kSlack, before - age);
    EXPECT_LE(third, after - age);
    ExpectWellFormed(frames.Frames());
}

TEST(CamCtlSrc, EndsTheStreamAfterItsFramesWhenTheWriterGoes)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "writer killed" : "writer quits");
        CBlockWriter writer;
        ASSERT_TRUE(writer.Start(20, 3, 3, 5, "bgr8"));
        CSourceRun run;
        ASSERT_TRUE(run.Play("block-name=" + writer.Block())) << run.m_Pipeline.GetError();
        run.m_pFrames->Hold();
        ASSERT_TRUE(writer.Publish(1));
        ASSERT_TRUE(run.m_pFrames->WaitForFrames(1, kDeadlineMs));
        ASSERT_TRUE(writer.Publish(2));
        if (killed) {
            writer.Kill();
        } else {
            EXPECT_EQ(writer.Quit(), 0);
        }
        run.m_pFrames->Release();
        EXPECT_EQ(run.m_Pipeline.WaitFor(GST_MESSAGE_EOS | GST_MESSAGE_ERROR, kDeadlineMs), GST_MESSAGE_EOS);
        EXPECT_TRUE(run.m_pFrames->SawEos());
        EXPECT_EQ(OffsetsOf(run.m_pFrames->Frames()), (std::vector<std::uint64_t>{1, 2, 3}));
        ExpectWellFormed(run.m_pFrames->Frames());
        run.m_Pipeline.SetState(GST_STATE_NULL);  // the element lets go of the block
        if (killed) {
            writer.RemoveLeftovers();
        }
    }
}

TEST(CamCtlSrc, WaitsForAWriterAndFollowsTheNextOne)
{
    const std::string base = camctl_test::UniqueName("gstwait");
    const std::string block = CameraBlockName(base, 0);
    CSourceRun run;
    ASSERT_TRUE(run.Play("block-name=" + block + " wait-for-writer=true")) << run.m_Pipeline.GetError();

    CBlockWriter first;
    ASSERT_TRUE(first.StartOn(base, 33, 5, 1, 4, "mono8"));
    ASSERT_TRUE(first.Publish(1));
    ASSERT_TRUE(run.m_pFrames->WaitForFrames(1, kDeadlineMs));
    EXPECT_EQ(first.Quit(), 0);
    // The element lets go of the old writer's block, so that the next writer makes its own.
    ASSERT_TRUE(camctl_test::WaitUntil([&] { return !tools_test::BlockExists(block); }, kDeadlineMs));

    CBlockWriter second;
    ASSERT_TRUE(second.StartOn(base, 35, 5, 2, 4, "mono16"));
    ASSERT_TRUE(second.Publish(2));
    ASSERT_TRUE(run.m_pFrames->WaitUntil(
        [](const std::vector<CFrame>& f) { return f.size() >= 2 && f.back().m_nOffset == 2; }, kDeadlineMs))
        << OffsetText(run.m_pFrames->Frames());
    EXPECT_EQ(run.m_Pipeline.WaitFor(GST_MESSAGE_EOS | GST_MESSAGE_ERROR, 0), GST_MESSAGE_UNKNOWN);
    EXPECT_FALSE(run.m_pFrames->SawEos());

    const std::vector<CFrame> frames = run.m_pFrames->Frames();
    CRowLayout layout;
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(frames.front().m_strCaps, layout));
    EXPECT_EQ(layout.m_strFormat, "GRAY8");
    EXPECT_EQ(layout.m_nWidth, 33);
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(frames.back().m_strCaps, layout));
    EXPECT_EQ(layout.m_strFormat, "GRAY16_LE");
    EXPECT_EQ(layout.m_nWidth, 35);
    // The new writer's frames from its newest at the time the element found it, a new start.
    EXPECT_EQ(frames[0].m_nOffset, 1u);
    EXPECT_TRUE(frames[1].m_bDiscont);
    for (const CFrame& frame : frames) {
        EXPECT_TRUE(HoldsPattern(frame, frame.m_nOffset));
    }
}

// A writer killed and at once replaced by one of another geometry writes the block the element
// still holds: the element's caps follow the new geometry, and no frame of it goes out laid out
// by the old one.
TEST(CamCtlSrc, FollowsAWriterOfAnotherGeometryIntoTheBlockItHolds)
{
    const std::string base = camctl_test::UniqueName("gstgeom");
    const std::string block = CameraBlockName(base, 0);
    CSourceRun run;
    ASSERT_TRUE(run.Play("block-name=" + block + " wait-for-writer=true")) << run.m_Pipeline.GetError();
    CBlockWriter first;
    ASSERT_TRUE(first.StartOn(base, 40, 6, 1, 4, "mono8"));
    // The streaming thread stops after the first frame, before it can see the writer go.
    run.m_pFrames->Hold();
    ASSERT_TRUE(first.Publish(1));
    ASSERT_TRUE(run.m_pFrames->WaitForFrames(1, kDeadlineMs));
    first.Kill();
    CBlockWriter second;
    ASSERT_TRUE(second.StartOn(base, 20, 3, 1, 3, "mono8"));
    ASSERT_TRUE(second.Publish(2));
    run.m_pFrames->Release();
    ASSERT_TRUE(run.m_pFrames->WaitUntil(
        [](const std::vector<CFrame>& f) { return f.size() >= 3 && f.back().m_nOffset == 2; }, kDeadlineMs))
        << OffsetText(run.m_pFrames->Frames());

    const std::vector<CFrame> frames = run.m_pFrames->Frames();
    CRowLayout layout;
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(frames.front().m_strCaps, layout));
    EXPECT_EQ(layout.m_nWidth, 40);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(gst_test::RowLayoutOfCaps(frames[i].m_strCaps, layout));
        EXPECT_EQ(layout.m_nWidth, 20);
        EXPECT_EQ(layout.m_nHeight, 3);
        EXPECT_TRUE(HoldsPattern(frames[i], frames[i].m_nOffset));
    }
    EXPECT_EQ(second.Quit(), 0);
}

TEST(CamCtlSrc, ReadsABlockWithoutACompanionWithTheGeometryOfItsProperties)
{
    CBlockWriter writer;
    ASSERT_TRUE(writer.Start(33, 5, 2, 6, "bare"));
    CSourceRun run;
    ASSERT_TRUE(run.Play("block-name=" + writer.Block() + " width=33 height=5 format=GRAY16_LE slots=6"))
        << run.m_Pipeline.GetError();
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(run.m_pFrames->WaitForFrames(1, kDeadlineMs));
    // Without sequence numbers the element reads the newest; the slots it moved on are the offset.
    run.m_pFrames->Hold();
    ASSERT_TRUE(writer.Publish(1));
    ASSERT_TRUE(run.m_pFrames->WaitForFrames(2, kDeadlineMs));
    ASSERT_TRUE(writer.Publish(2));
    run.m_pFrames->Release();
    ASSERT_TRUE(run.m_pFrames->WaitForFrames(3, kDeadlineMs));

    const std::vector<CFrame> frames = run.m_pFrames->Frames();
    EXPECT_EQ(OffsetsOf(frames), (std::vector<std::uint64_t>{1, 2, 4}));
    ExpectWellFormed(frames);
    CRowLayout layout;
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(frames[0].m_strCaps, layout));
    EXPECT_EQ(layout.m_strFormat, "GRAY16_LE");
    EXPECT_EQ(layout.m_nStride, 68);
}

TEST(CamCtlSrc, GivesFormatsFromTheCompanionOrFromItsFormatProperty)
{
    struct {
        const char* what;
        const char* companion;
        int bytesPerPixel;
        const char* properties;
        const char* caps;  // the start of the caps
        const char* rate;  // in the caps
        GstClockTime duration;
    } cases[] = {
        {"Bayer", "bayer_gr8", 1, "", "video/x-bayer, format=(string)grbg, width=(int)33", "0/1", GST_CLOCK_TIME_NONE},
        {"an unknown format named", "unknown", 2, "format=GRAY16_LE", "video/x-raw, format=(string)GRAY16_LE", "0/1",
         GST_CLOCK_TIME_NONE},
        {"a grey camera read as Bayer", "mono8", 1, "format=rggb", "video/x-bayer, format=(string)rggb", "0/1",
         GST_CLOCK_TIME_NONE},
        {"a nominal frame rate", "mono8", 1, "framerate=25/1", "video/x-raw, format=(string)GRAY8", "25/1",
         40 * GST_MSECOND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CBlockWriter writer;
        ASSERT_TRUE(writer.Start(33, 3, c.bytesPerPixel, 4, c.companion));
        CSourceRun run;
        ASSERT_TRUE(run.Play("block-name=" + writer.Block() + " " + c.properties)) << run.m_Pipeline.GetError();
        ASSERT_TRUE(writer.Publish(2));
        ASSERT_TRUE(run.m_pFrames->WaitForFrames(2, kDeadlineMs));
        const std::vector<CFrame> frames = run.m_pFrames->Frames();
        EXPECT_EQ(frames[0].m_strCaps.rfind(c.caps, 0), 0u) << frames[0].m_strCaps;
        EXPECT_NE(frames[0].m_strCaps.find(std::string("framerate=(fraction)") + c.rate), std::string::npos)
            << frames[0].m_strCaps;
        ExpectWellFormed(frames, c.duration);
    }
}

// The latency a query of the whole pipeline gives: live, least, most.
struct CLatency {
    bool m_bLive = false;
    GstClockTime m_nMin = 0;
    GstClockTime m_nMax = 0;
};
::testing::AssertionResult QueryLatency(CPipeline& pipeline, CLatency& latency)
{
    GstQuery* query = gst_query_new_latency();
    const bool answered = gst_element_query(pipeline.Get(), query);
    gboolean live = FALSE;
    gst_query_parse_latency(query, &live, &latency.m_nMin, &latency.m_nMax);
    gst_query_unref(query);
    latency.m_bLive = live != FALSE;
    return answered ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no latency answered";
}

// The processing deadline that a sink of the pipeline adds to the least latency.
GstClockTime ProcessingDeadline(CPipeline& pipeline, const char* sinkName)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.Get()), sinkName);
    GstClockTime deadline = GST_CLOCK_TIME_NONE;
    if (sink != nullptr) {
        g_object_get(sink, "processing-deadline", &deadline, nullptr);
        gst_object_unref(sink);
    }
    return deadline;
}

TEST(CamCtlSrc, AnswersTheLatencyOfItsFramesAndSyncingSinksDoNotWarn)
{
    // Live, at least one frame period and at most the ring's slots of them; without a frame rate
    // nothing below and no bound above. Either way a syncing sink finds the room its processing
    // deadline needs, and does not ask for queues.
    struct {
        const char* what;
        const char* properties;
        GstClockTime min;
        GstClockTime max;
    } cases[] = {
        {"25 frames/s, 4 slots", "framerate=25/1", 40 * GST_MSECOND, 160 * GST_MSECOND},
        {"30000/1001 frames/s, 4 slots", "framerate=30000/1001", 33366666, 133466666},
        {"no frame rate", "", 0, GST_CLOCK_TIME_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CBlockWriter writer;
        ASSERT_TRUE(writer.Start(16, 2, 1, 4, "mono8"));
        CPipeline pipeline;
        ASSERT_TRUE(pipeline.Launch("camctlsrc name=src block-name=" + writer.Block() + " " + c.properties +
                                    " ! fakesink name=sink sync=true"))
            << pipeline.GetError();
        CFrameCollector* frames = pipeline.Collect("src", "src");
        ASSERT_NE(frames, nullptr);
        ASSERT_TRUE(pipeline.SetState(GST_STATE_PLAYING));
        ASSERT_TRUE(writer.Publish(3));
        ASSERT_TRUE(frames->WaitForFrames(3, kDeadlineMs));

        // The pipeline's answer: the element's, with the sink's processing deadline added to the least.
        CLatency latency;
        ASSERT_TRUE(QueryLatency(pipeline, latency));
        EXPECT_TRUE(latency.m_bLive);
        EXPECT_EQ(latency.m_nMin, c.min + ProcessingDeadline(pipeline, "sink"));
        EXPECT_EQ(latency.m_nMax, c.max);
        const std::vector<std::string> warnings = pipeline.Warnings();
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

// What the element itself answers, asked at its pad: least and most.
std::pair<GstClockTime, GstClockTime> ElementLatency(CPipeline& pipeline)
{
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.Get()), "src");
    GstPad* pad = source != nullptr ? gst_element_get_static_pad(source, "src") : nullptr;
    std::pair<GstClockTime, GstClockTime> latency = {0, 0};
    GstQuery* query = gst_query_new_latency();
    if (pad != nullptr && gst_pad_query(pad, query)) {
        gst_query_parse_latency(query, nullptr, &latency.first, &latency.second);
    }
    gst_query_unref(query);
    if (pad != nullptr) {
        gst_object_unref(pad);
    }
    if (source != nullptr) {
        gst_object_unref(source);
    }
    return latency;
}

// Whether the element named src posts a latency message within the deadline.
bool SourcePostsLatency(CPipeline& pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline.Get());
    bool posted = false;
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(kDeadlineMs) * 1000;
    while (!posted && g_get_monotonic_time() < end) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, static_cast<GstClockTime>(end - g_get_monotonic_time()) * GST_USECOND, GST_MESSAGE_LATENCY);
        if (message == nullptr) {
            break;
        }
        posted = g_strcmp0(GST_MESSAGE_SRC_NAME(message), "src") == 0;
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return posted;
}

TEST(CamCtlSrc, AWriterOfAnotherRingChangesTheMostLatency)
{
    // Waiting for a writer, the ring's length is not known: no most. Each writer that comes brings
    // its ring, and the element asks the pipeline to take the latency again.
    const std::string base = camctl_test::UniqueName("gstlatency");
    const std::string block = CameraBlockName(base, 0);
    CPipeline pipeline;
    ASSERT_TRUE(pipeline.Launch("camctlsrc name=src block-name=" + block +
                                " wait-for-writer=true framerate=50/1 ! fakesink sync=true"))
        << pipeline.GetError();
    CFrameCollector* frames = pipeline.Collect("src", "src");
    ASSERT_NE(frames, nullptr);
    ASSERT_TRUE(pipeline.SetState(GST_STATE_PLAYING));  // the element has started: it waits
    using Latency = std::pair<GstClockTime, GstClockTime>;
    const GstClockTime period = 20 * GST_MSECOND;
    EXPECT_EQ(ElementLatency(pipeline), Latency(period, GST_CLOCK_TIME_NONE));

    std::size_t delivered = 0;
    for (const int slots : {6, 3}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        CBlockWriter writer;
        ASSERT_TRUE(writer.StartOn(base, 16, 2, 1, slots, "mono8"));
        ASSERT_TRUE(writer.Publish(1));
        EXPECT_TRUE(SourcePostsLatency(pipeline));
        ASSERT_TRUE(frames->WaitForFrames(++delivered, kDeadlineMs));
        EXPECT_EQ(ElementLatency(pipeline), Latency(period, static_cast<GstClockTime>(slots) * period));
        EXPECT_EQ(writer.Quit(), 0);
        // The element lets go of the old writer's block, so that the next writer makes its own.
        ASSERT_TRUE(camctl_test::WaitUntil([&] { return !tools_test::BlockExists(block); }, kDeadlineMs));
    }
    EXPECT_TRUE(pipeline.Warnings().empty()) << pipeline.Warnings().front();
}

// A block of one slot beside a companion written field by field, as a broken or hostile writer
// may leave them. One thread.
class CForgedBlock {
public:
    // A companion of a valid magic, version and layout with this geometry and format (up to 16
    // bytes, without a NUL when it fills them).
    bool Make(const std::string& name, int width, int height, int bytesPerPixel, int frameBytes,
              const std::string& format, bool validMagic = true)
    {
        if (!m_Block.Open(name, 64) || !m_Companion.Open(CameraCompanionName(name), CameraCompanionSize(1))) {
            return false;
        }
        CCameraCompanion header{};
        std::memcpy(header.m_Magic, validMagic ? kCameraCompanionMagic : "NOTABLOK", sizeof header.m_Magic);
        header.m_nVersion = kCameraCompanionVersion;
        header.m_nHeaderSize = sizeof(CCameraCompanion);
        header.m_nRecordSize = sizeof(CCameraSlotRecord);
        header.m_nSlots = 1;
        header.m_nWidth = width;
        header.m_nHeight = height;
        header.m_nBytesPerPixel = bytesPerPixel;
        header.m_nFrameBytes = frameBytes;
        std::memcpy(header.m_Format, format.data(), std::min(format.size(), sizeof header.m_Format));
        std::memcpy(m_Companion.Bytes(), &header, sizeof header);
        return true;
    }

private:
    CRawBlock m_Block;
    CRawBlock m_Companion;
};

// The error a camctlsrc named src posts when it starts on the block, with its properties set
// directly (no parser between: any byte may be in them); empty when it posts none.
std::string StartError(const std::string& block, const std::string& format = "")
{
    CPipeline pipeline;
    if (!pipeline.Launch("camctlsrc name=src ! fakesink")) {
        return "no pipeline: " + pipeline.GetError();
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.Get()), "src");
    g_object_set(source, "block-name", block.c_str(), nullptr);
    if (!format.empty()) {
        g_object_set(source, "format", format.c_str(), nullptr);
    }
    gst_object_unref(source);
    pipeline.SetState(GST_STATE_PLAYING);
    std::string text;
    pipeline.WaitFor(GST_MESSAGE_ERROR, kDeadlineMs, &text);
    return text;
}

// Every byte outside printable ASCII as <NN>: what the failure messages here show of a text.
std::string Visible(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "<%02x>", byte);
            out += escaped;
        }
    }
    return out;
}

TEST(CamCtlSrc, MessagesShowTheControlBytesOfNamesAndFormatsEscaped)
{
    // Sequences that would clear the terminal and retitle it, a bell, DEL, the one-byte CSI of C1
    // and a byte of no UTF-8 character, each shown as \xNN; an accented letter stays as it is.
    const std::string hostile = "\x1b[2J\x1b]0;t\x07\x7f\xc2\x9b\xff\xc3\xa9";
    const std::string shown = "\\x1b[2J\\x1b]0;t\\x07\\x7f\\xc2\\x9b\\xff";
    const std::string base = camctl_test::UniqueName("gstesc");
    const std::string missing = base + hostile + "_SCAN_000";
    const std::string refused = base + hostile + "_bad_SCAN_000";
    const std::string odd = base + "_odd_SCAN_000";

    const std::string noBlock = StartError(missing);
    CForgedBlock badMagic;
    ASSERT_TRUE(badMagic.Make(refused, 16, 2, 1, 32, "mono8", false));
    CForgedBlock oddFormat;
    // The format field's 15 bytes and its NUL: the hostile text up to its last byte.
    ASSERT_TRUE(oddFormat.Make(odd, 16, 2, 1, 32, hostile.substr(0, 15)));
    struct {
        const char* what;
        std::string error;
        std::string expected;  // in the message
    } cases[] = {
        {"the name of a block that is not there", noBlock, "named \"" + base + shown + "\xc3\xa9_SCAN_000\""},
        {"a companion the reader refuses, in its reason", StartError(refused),
         base + shown + "\xc3\xa9_bad_SCAN_000.info"},
        {"a format property it does not know", StartError(odd, "GRAY8" + hostile),
         "format \"GRAY8" + shown + "\xc3\xa9\""},
        {"a companion's format", StartError(odd), "pixel format \"" + shown + "\\xc3\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.error.empty()) << "no error";
        const std::string message = c.error.substr(0, c.error.find(" | "));
        EXPECT_NE(message.find(c.expected), std::string::npos) << Visible(message);
        EXPECT_EQ(std::count_if(message.begin(), message.end(),
                                [](char byte) { return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f; }),
                  0)
            << "control bytes in " << Visible(message);
        // Nor do the details hold any (GStreamer's own line breaks aside).
        EXPECT_EQ(c.error.find_first_of("\x1b\x07\x7f\x9b\xff"), std::string::npos) << Visible(c.error);
    }
}

TEST(CamCtlSrc, RefusesACompanionWhoseGeometryOverflowsAndSaysWhy)
{
    // Companions whose W x H x C, multiplied in 64 bits, wraps round to the frame bytes they give:
    // the geometry must be refused when the element starts, with a reason that names the block and
    // its companion, and nothing read. Grey frames, and Bayer frames, whose caps GStreamer makes
    // of any size.
    struct {
        const char* what;
        int width, height, bytesPerPixel, frameBytes;
        const char* format;
    } cases[] = {
        {"2^30 x 2^30 x 64 = 2^66 bytes, 0 in 64 bits", 1 << 30, 1 << 30, 64, 0, "mono8"},
        {"65535 x 42009217 x 6700417 = 2^64 - 1 bytes, -1 in 64 bits", 65535, 42009217, 6700417, -1, "mono8"},
        {"Bayer, 2^30 x 2^30 x 64", 1 << 30, 1 << 30, 64, 0, "bayer_rg8"},
        {"Bayer, 65535 x 42009217 x 6700417", 65535, 42009217, 6700417, -1, "bayer_rg8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string block = camctl_test::UniqueName("gstwrap") + "_SCAN_000";
        CForgedBlock forged;
        ASSERT_TRUE(forged.Make(block, c.width, c.height, c.bytesPerPixel, c.frameBytes, c.format));
        CPipeline pipeline;
        ASSERT_TRUE(pipeline.Launch("camctlsrc name=src block-name=" + block + " ! fakesink"));
        CFrameCollector* frames = pipeline.Collect("src", "src");
        ASSERT_NE(frames, nullptr);
        // Refused when the element starts, for its companion, with the block named.
        EXPECT_FALSE(pipeline.SetState(GST_STATE_PLAYING));
        std::string text;
        EXPECT_EQ(pipeline.WaitFor(GST_MESSAGE_ERROR, kDeadlineMs, &text), GST_MESSAGE_ERROR);
        const std::string message = text.substr(0, text.find(" | "));
        EXPECT_NE(message.find("\"" + block + "\""), std::string::npos) << text;
        EXPECT_NE(message.find("companion"), std::string::npos) << text;
        EXPECT_EQ(frames->Count(), 0u);
    }
}

TEST(CamCtlSrc, RefusesWhatItCannotReadAndSaysWhy)
{
    struct {
        const char* what;
        const char* companion;  // the writer's format; null: no writer
        int bytesPerPixel;
        const char* properties;  // after block-name=<the writer's block>
        const char* message;
    } cases[] = {
        {"no block", nullptr, 1, "", "No shared frame block is named"},
        {"no block name", nullptr, 1, nullptr, "set block-name or camera"},
        {"an unknown format", "unknown", 2, "", "cannot give as caps"},
        {"a format of other pixels", "mono8", 1, "format=GRAY16_LE", "Format GRAY16_LE has 2 byte(s) per pixel"},
        {"a format it does not know", "mono8", 1, "format=YUY2", "Unknown format \"YUY2\""},
        {"no companion, no geometry", "bare", 1, "", "has no companion describing its frames"},
        {"no companion, too large a geometry", "bare", 1, "width=400 height=400 format=GRAY8",
         "does not fit the geometry given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CBlockWriter writer;
        std::string block = "block-name=" + camctl_test::UniqueName("gstnone") + "_SCAN_000";
        if (c.companion != nullptr) {
            ASSERT_TRUE(writer.Start(16, 4, c.bytesPerPixel, 3, c.companion));
            block = "block-name=" + writer.Block();
        }
        CSourceRun run;
        EXPECT_FALSE(run.Play((c.properties != nullptr ? block + " " + c.properties : std::string())));
        std::string text;
        EXPECT_EQ(run.m_Pipeline.WaitFor(GST_MESSAGE_ERROR, kDeadlineMs, &text), GST_MESSAGE_ERROR);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace
