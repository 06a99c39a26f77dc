// The pipelines README.md prints under "Frames into GStreamer", run as printed on the block of a
// simulated camera (camgrab), with a file and a free port of their own, and autovideosink
// replaced by a fakesink: the look at a camera, the recording and its playback, and raw and H.264
// frames over RTP from a sender to a receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "GstTestSupport.h"
#include "ToolTestSupport.h"

#ifndef CAMCTL_README
#define CAMCTL_README "README.md"
#endif

namespace {

using gst_test::CFrame;
using gst_test::CFrameCollector;
using gst_test::CPipeline;
using gst_test::CRowLayout;
using gst_test::kDeadlineMs;

// The geometry of the simulated camera the pipelines read: small, so that a raw frame fits a
// socket's default receive buffer. Raw frames have an odd width, so that rows are padded; H.264
// (4:2:0) takes even sizes only.
constexpr int kOddWidth = 161;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// The section's pipelines by what they do, each as gst-launch-1.0 takes it (without the program
// and its options).
struct CReadmePipelines {
    std::map<std::string, std::string> m_Pipelines;
    std::string m_strProblem;  // empty when every kind is there once and nothing else is
};

std::string KindOf(const std::string& pipeline)
{
    const auto has = [&](const char* word) { return pipeline.find(word) != std::string::npos; };
    if (has("rtpvrawpay")) {
        return "raw sender";
    }
    if (has("rtpvrawdepay")) {
        return "raw receiver";
    }
    if (has("rtph264pay")) {
        return "h264 sender";
    }
    if (has("rtph264depay")) {
        return "h264 receiver";
    }
    if (has("mp4mux")) {
        return "recording";
    }
    if (has("qtdemux")) {
        return "playback";
    }
    if (has("camctlsrc") && has("autovideosink")) {
        return "display";
    }
    return "";
}

CReadmePipelines ReadReadme()
{
    CReadmePipelines found;
    std::ifstream file(CAMCTL_README);
    if (!file) {
        found.m_strProblem = "cannot read " CAMCTL_README;
        return found;
    }
    bool inSection = false;
    bool inShell = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## Frames into GStreamer";
        } else if (inSection && line.rfind("```", 0) == 0) {
            inShell = !inShell && line == "```sh";
        } else if (inSection && inShell && line.rfind("gst-launch-1.0 ", 0) == 0) {
            std::istringstream words(line.substr(std::strlen("gst-launch-1.0 ")));
            std::string pipeline;
            std::string word;
            while (words >> word) {
                if (pipeline.empty() && word.size() == 2 && word[0] == '-') {
                    continue;  // gst-launch-1.0's options (-e)
                }
                pipeline += (pipeline.empty() ? "" : " ") + word;
            }
            const std::string kind = KindOf(pipeline);
            if (kind.empty() || found.m_Pipelines.count(kind) != 0) {
                found.m_strProblem += "a pipeline the tests do not know what to do with: " + pipeline + "\n";
            }
            found.m_Pipelines[kind] = pipeline;
        }
    }
    for (const char* kind :
         {"display", "recording", "playback", "raw sender", "raw receiver", "h264 sender", "h264 receiver"}) {
        if (found.m_Pipelines.count(kind) == 0) {
            found.m_strProblem += std::string("no ") + kind + " pipeline\n";
        }
    }
    return found;
}

// The pipeline of that kind with each replacement made; every text replaced must be there.
::testing::AssertionResult Prepare(const CReadmePipelines& readme, const std::string& kind,
                                   const std::vector<std::pair<std::string, std::string>>& replacements,
                                   std::string& pipeline)
{
    const auto it = readme.m_Pipelines.find(kind);
    if (it == readme.m_Pipelines.end()) {
        return ::testing::AssertionFailure() << "README.md has no " << kind << " pipeline";
    }
    pipeline = it->second;
    for (const auto& [from, to] : replacements) {
        const std::size_t at = pipeline.find(from);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "the " << kind << " pipeline has no \"" << from << "\": " << pipeline;
        }
        pipeline.replace(at, from.size(), to);
    }
    return ::testing::AssertionSuccess();
}

const std::pair<std::string, std::string> kHeadless = {"autovideosink", "fakesink name=out sync=false"};

// The simulated camera, grabbing until Stop, with the README's camera 0 replaced by its number.
// One thread at a time.
class CCamera {
public:
    bool Start(int frameRate, int width = kWidth)
    {
        const std::string config =
            m_Folder.Write("camera.cfg", "width = " + std::to_string(width) + "\nheight = " + std::to_string(kHeight) +
                                             "\nbytes_per_pixel = 1\nframe_rate = " + std::to_string(frameRate) +
                                             "\npattern = gradient\n");
        m_nNumber = tools_test::UniqueCameraNumber();
        return m_Grab.Start(CAMCTL_CAMGRAB,
                            {"--config", config, "--camera", std::to_string(m_nNumber), "--seconds", "120"}) &&
               m_Grab.WaitForLine("slots in block", kDeadlineMs);
    }
    // Stops grabbing; camctlsrc then ends its stream.
    bool Stop() { return m_Grab.Signal(SIGINT) && m_Grab.Wait(kDeadlineMs) == 0; }
    std::pair<std::string, std::string> Replacement() const
    {
        return {"camera=0", "camera=" + std::to_string(m_nNumber)};
    }
    std::string Path(const std::string& name) const { return m_Folder.Path(name); }

private:
    tools_test::CTempFolder m_Folder;
    tools_test::CToolProcess m_Grab;
    int m_nNumber = -1;
};

// The camctlsrc of a pipeline, named src so that a collector can find it.
std::string NamedSource(std::string pipeline)
{
    const std::size_t at = pipeline.find("camctlsrc ");
    return at == std::string::npos ? pipeline : pipeline.insert(at + std::strlen("camctlsrc "), "name=src ");
}

// The simulated camera's frame number, which it writes into the first four bytes of each frame
// (of the first channel, in RGB).
std::string FrameNumberOf(const CFrame& frame)
{
    CRowLayout layout;
    if (!gst_test::RowLayoutOfCaps(frame.m_strCaps, layout) || frame.m_Bytes.size() < 4u * layout.m_nBytesPerPixel) {
        return "?";
    }
    std::string number;
    for (int i = 0; i < 4; ++i) {
        number += std::to_string(frame.m_Bytes[static_cast<std::size_t>(i) * layout.m_nBytesPerPixel]) + ".";
    }
    return number;
}

TEST(ReadmePipelines, AreThoseTheTestsRun)
{
    const CReadmePipelines readme = ReadReadme();
    EXPECT_EQ(readme.m_strProblem, "");
}

TEST(ReadmePipelines, ALookAtACamera)
{
    CCamera camera;
    ASSERT_TRUE(camera.Start(100));
    std::string pipeline;
    ASSERT_TRUE(Prepare(ReadReadme(), "display", {camera.Replacement(), kHeadless}, pipeline));
    CPipeline look;
    ASSERT_TRUE(look.Launch(pipeline)) << look.GetError();
    CFrameCollector* frames = look.Collect("out", "sink");
    ASSERT_NE(frames, nullptr);
    ASSERT_TRUE(look.SetState(GST_STATE_PLAYING));
    EXPECT_TRUE(frames->WaitForFrames(3, kDeadlineMs));
    EXPECT_EQ(look.WaitFor(GST_MESSAGE_ERROR, 0), GST_MESSAGE_UNKNOWN);
}

TEST(ReadmePipelines, ARecordingInOneLineHoldsEveryFrame)
{
    CCamera camera;
    ASSERT_TRUE(camera.Start(200));
    const CReadmePipelines readme = ReadReadme();
    const std::string file = camera.Path("camera.mp4");
    std::string pipeline;
    ASSERT_TRUE(
        Prepare(readme, "recording", {camera.Replacement(), {"location=camera0.mp4", "location=" + file}}, pipeline));
    {
        CPipeline record;
        ASSERT_TRUE(record.Launch(NamedSource(pipeline))) << record.GetError();
        CFrameCollector* recorded = record.Collect("src", "src");
        ASSERT_NE(recorded, nullptr);
        ASSERT_TRUE(record.SetState(GST_STATE_PLAYING));
        std::string error;
        ASSERT_EQ(record.WaitFor(GST_MESSAGE_EOS | GST_MESSAGE_ERROR, 60000, &error), GST_MESSAGE_EOS) << error;
        EXPECT_EQ(recorded->Count(), 300u);
    }
    EXPECT_TRUE(camera.Stop());

    ASSERT_TRUE(Prepare(readme, "playback", {{"location=camera0.mp4", "location=" + file}, kHeadless}, pipeline));
    CPipeline play;
    ASSERT_TRUE(play.Launch(pipeline)) << play.GetError();
    CFrameCollector* found = play.Collect("out", "sink");
    ASSERT_NE(found, nullptr);
    CFrameCollector& played = *found;
    ASSERT_TRUE(play.SetState(GST_STATE_PLAYING));
    std::string error;
    ASSERT_EQ(play.WaitFor(GST_MESSAGE_EOS | GST_MESSAGE_ERROR, 60000, &error), GST_MESSAGE_EOS) << error;
    EXPECT_EQ(played.Count(), 300u);
    CRowLayout layout;
    ASSERT_GT(played.Count(), 0u);
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(played.Frames()[0].m_strCaps, layout));
    EXPECT_EQ(layout.m_nWidth, kWidth);
    EXPECT_EQ(layout.m_nHeight, kHeight);
}

// A receiver on a port of its choosing (port 0: udpsrc binds a free one and says which), then the
// sender to it, until the camera has sent frames; the frames that passed each side.
struct CRtpRun {
    std::vector<CFrame> m_Sent;
    std::vector<CFrame> m_Received;
};

void RunRtp(const std::string& sender, const std::string& receiver, int width, std::size_t frames, CRtpRun& run)
{
    CCamera camera;
    ASSERT_TRUE(camera.Start(50, width));
    const CReadmePipelines readme = ReadReadme();
    std::string pipeline;
    std::vector<std::pair<std::string, std::string>> receive = {{"port=5000", "port=0"}, kHeadless};
    if (receiver == "raw receiver") {
        receive.push_back({"width=(string)640", "width=(string)" + std::to_string(width)});
        receive.push_back({"height=(string)480", "height=(string)" + std::to_string(kHeight)});
    }
    ASSERT_TRUE(Prepare(readme, receiver, receive, pipeline));
    CPipeline in;
    ASSERT_TRUE(in.Launch(pipeline)) << in.GetError();
    CFrameCollector* receiving = in.Collect("out", "sink");
    ASSERT_NE(receiving, nullptr);
    CFrameCollector& received = *receiving;
    ASSERT_TRUE(in.SetState(GST_STATE_PLAYING));
    GstElement* udpsrc = nullptr;
    GstIterator* elements = gst_bin_iterate_sources(GST_BIN(in.Get()));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        udpsrc = GST_ELEMENT(g_value_dup_object(&item));
        g_value_unset(&item);
    }
    gst_iterator_free(elements);
    ASSERT_NE(udpsrc, nullptr);
    int port = 0;
    g_object_get(udpsrc, "port", &port, nullptr);
    gst_object_unref(udpsrc);
    ASSERT_GT(port, 0);

    ASSERT_TRUE(
        Prepare(readme, sender, {camera.Replacement(), {"port=5000", "port=" + std::to_string(port)}}, pipeline));
    CPipeline out;
    ASSERT_TRUE(out.Launch(NamedSource(pipeline))) << out.GetError();
    CFrameCollector* sending = out.Collect("src", "src");
    ASSERT_NE(sending, nullptr);
    CFrameCollector& sent = *sending;
    ASSERT_TRUE(out.SetState(GST_STATE_PLAYING));
    ASSERT_TRUE(sent.WaitForFrames(frames, kDeadlineMs));
    ASSERT_TRUE(camera.Stop());
    std::string error;
    ASSERT_EQ(out.WaitFor(GST_MESSAGE_EOS | GST_MESSAGE_ERROR, kDeadlineMs, &error), GST_MESSAGE_EOS) << error;
    // udpsink syncs on the clock: it finds the latency it needs and asks for no queues.
    const std::vector<std::string> warnings = out.Warnings();
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    run.m_Sent = sent.Frames();
    // Everything has been sent: what is still on its way arrives well within the deadline.
    received.WaitForFrames(run.m_Sent.size(), kDeadlineMs);
    EXPECT_EQ(in.WaitFor(GST_MESSAGE_ERROR, 0, &error), GST_MESSAGE_UNKNOWN) << error;
    in.SetState(GST_STATE_NULL);
    run.m_Received = received.Frames();
}

TEST(ReadmePipelines, RawRtpBringsEveryFrameUnchanged)
{
    CRtpRun run;
    ASSERT_NO_FATAL_FAILURE(RunRtp("raw sender", "raw receiver", kOddWidth, 20, run));
    ASSERT_EQ(run.m_Received.size(), run.m_Sent.size());
    for (std::size_t i = 0; i < run.m_Sent.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        CRowLayout sent;
        CRowLayout received;
        ASSERT_TRUE(gst_test::RowLayoutOfCaps(run.m_Sent[i].m_strCaps, sent));
        ASSERT_TRUE(gst_test::RowLayoutOfCaps(run.m_Received[i].m_strCaps, received));
        EXPECT_EQ(received.m_nWidth, kOddWidth);
        EXPECT_EQ(received.m_nHeight, kHeight);
        EXPECT_EQ(FrameNumberOf(run.m_Received[i]), FrameNumberOf(run.m_Sent[i]));
        // Grey to RGB and back: every pixel's channels are its grey value.
        const std::vector<unsigned char> grey = gst_test::PackedRows(run.m_Sent[i], sent);
        const std::vector<unsigned char> rgb = gst_test::PackedRows(run.m_Received[i], received);
        ASSERT_EQ(rgb.size(), grey.size() * received.m_nBytesPerPixel);
        std::size_t differing = 0;
        for (std::size_t p = 0; p < grey.size(); ++p) {
            for (int c = 0; c < received.m_nBytesPerPixel; ++c) {
                differing += rgb[p * received.m_nBytesPerPixel + c] != grey[p];
            }
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(ReadmePipelines, H264RtpBringsDecodableFrames)
{
    CRtpRun run;
    ASSERT_NO_FATAL_FAILURE(RunRtp("h264 sender", "h264 receiver", kWidth, 40, run));
    // UDP may lose a packet, and with it frames until the next key frame: most frames decode.
    EXPECT_GE(run.m_Received.size() * 2, run.m_Sent.size());
    EXPECT_LE(run.m_Received.size(), run.m_Sent.size());
    ASSERT_FALSE(run.m_Received.empty());
    CRowLayout layout;
    ASSERT_TRUE(gst_test::RowLayoutOfCaps(run.m_Received.back().m_strCaps, layout));
    EXPECT_EQ(layout.m_nWidth, kWidth);
    EXPECT_EQ(layout.m_nHeight, kHeight);
}

}  // namespace
