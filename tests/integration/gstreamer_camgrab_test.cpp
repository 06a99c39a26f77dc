// camgrab on GStreamer cameras, as a user runs it: the README's webcam file and test-source
// command, a video file snapped and its newest frame saved, the messages of a refused pipeline,
// exposure time and trigger mode, streams that end before their time, and a stop while a
// pipeline is slow to start.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "GStreamerTestSupport.h"
#include "ToolTestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using camctl_test::ReadFileText;
using camctl_test::UniqueCameraNo;
using tools_test::CPgmImage;
using tools_test::CToolResult;
using tools_test::kToolCameraNos;
using tools_test::RunTool;

// Runs the camgrab program named by the build and judges it by its exit code, its printed output
// and the image files it leaves. Every test works in a scratch folder of its own, where it puts
// the camera file or video it makes, so the tests share nothing but this path. The first goes
// through a shell because it runs a command line as text; the other two hand RunTool an argument
// list with a camera number drawn for that run.
const char* const kCamgrab = CAMCTL_CAMGRAB;

// The README shows the webcam's camera file as it is, and its test-source command runs as
// printed, from a folder of its own, with this build in place of build/release.
TEST(GStreamerCamgrab, TheReadmeShowsTheWebcamFileAndItsCommandRuns)
{
    const std::string readme = ReadFileText(CAMCTL_SOURCE_DIR "/README.md");
    const std::string webcam = ReadFileText(CAMCTL_SOURCE_DIR "/standin/sapera/cameras/gst-webcam.cfg");
    ASSERT_FALSE(webcam.empty());
    // The closing fence follows the file's text directly, so the copy must match to the last
    // newline; one extra blank line in the README fails this.
    EXPECT_TRUE(Contains(readme, "```ini\n" + webcam + "```\n")) << "the README's copy of gst-webcam.cfg differs";

    const std::string prefix =
        "build/release/bin/camgrab --config build/release/share/CameraControl/cameras/gst-testsrc.cfg";
    // The leading newline accepts the command only at the start of a line, so the text proper
    // begins at at + 1. With newlines at 100 and 190, the next statement takes 89 characters, 101
    // to 189.
    const std::size_t at = readme.find("\n" + prefix);
    ASSERT_NE(at, std::string::npos) << "the README has no command of the test source";
    std::string command = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    const std::string build = CAMCTL_BUILD_DIR "/";
    // The search resumes behind each replacement: a build folder whose own path contains
    // build/release/ would otherwise be found again without end. 14 is the length of the text
    // replaced.
    for (std::size_t from = 0; (from = command.find("build/release/", from)) != std::string::npos;) {
        command.replace(from, 14, build);
        from += build.size();
    }
    CScratchFolder folder;
    std::string output;
    // The && keeps the command from running elsewhere if the folder cannot be entered; the picture
    // it saves under a relative name is looked for there below.
    const int exit = camctl_test::RunProcess(
        "/bin/sh", {"-c", "cd \"" + folder.Path("") + "\" && " + command + " 2>&1"}, 60000, &output);
    EXPECT_EQ(exit, 0) << command << "\n" << output;
    EXPECT_TRUE(
        Contains(output, "camgrab: camera 0, 640 x 480, 1 byte per pixel, 10 slots in block Sapera_00_SCAN_000"))
        << output;
    EXPECT_TRUE(Contains(output, "camgrab: 30 frames stored")) << output;
    int width = 0;
    int height = 0;
    ASSERT_TRUE(tools_test::ReadPngSize(folder.Path("testsrc.png"), width, height)) << output;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

TEST(GStreamerCamgrab, SnapsAVideoFileAndSavesItsNewestFrame)
{
    CScratchFolder folder;
    std::string error;
    // Eight frames leave some to spare for the five snapped. A width of 7 is no multiple of 4, so
    // GStreamer pads each row to 8 bytes, and padding left in the saved picture would break the
    // pattern.
    ASSERT_TRUE(gst_test::MakeVideo(folder.Path("clip.mkv"), "GRAY8", 7, 3, 8, error)) << error;
    const std::string camera = folder.Write(
        "video.cfg",
        gst_test::CameraFile("filesrc location=" + folder.Path("clip.mkv") + " ! decodebin", "sync = false\n"));
    const int number = UniqueCameraNo(kToolCameraNos);
    const CToolResult result = RunTool(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--snap", "5",
                                                  "--save", folder.Path("newest.pgm")});
    ASSERT_EQ(result.m_nExit, 0) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "camgrab: 5 frames stored")) << result.m_strOutput;
    CPgmImage image;
    ASSERT_TRUE(tools_test::ReadPgm(folder.Path("newest.pgm"), image));
    // The size has to be right before the pattern check, which goes through 7 x 3 bytes of the
    // string built below.
    ASSERT_EQ(image.m_nWidth, 7);
    ASSERT_EQ(image.m_nHeight, 3);
    std::string pixels;
    for (const int sample : image.m_Samples) {
        pixels += static_cast<char>(sample);
    }
    EXPECT_TRUE(gst_test::IsCheckers(reinterpret_cast<const unsigned char*>(pixels.data()), "GRAY8", 7, 3));
    EXPECT_FALSE(tools_test::BlockExists(tools_test::BlockOfCamera(number)));
}

TEST(GStreamerCamgrab, RefusalsSayWhatGStreamerSays)
{
    CScratchFolder folder;
    struct Case {
        std::string pipeline;
        std::vector<std::string> options;
        const char* message;
    };
    const Case cases[] = {
        {"videotestsrc ! nosuchelement",
         {"--snap", "1"},
         "camgrab: camera configuration refused: line 2: GStreamer refused the pipeline: no element \"nosuchelement\""},
        {"v4l2src device=/dev/no-such-camera",
         {"--snap", "1"},
         "camgrab: camera configuration refused: line 2: the pipeline does not start: v4l2src0: "},
        {"videotestsrc",
         {"--exposure", "5000", "--snap", "1"},
         "camgrab: exposure time refused by the frame grabber: SapAcquisition::SetParameter 0x08250004: the pipeline "
         "has no exposure control"},
        // A pipeline has no trigger: it would run free where a trigger per frame was asked for.
        {"videotestsrc",
         {"--trigger", "2", "--snap", "1"},
         "camgrab: trigger mode 2 refused by the frame grabber: SapAcquisition::SetParameter 0x082C0004: a GStreamer "
         "pipeline has no trigger: it runs free, trigger method 1, not 8"},
        {"filesrc location=/no-such-file\x1b]0;owned\x07 ! decodebin",
         {"--snap", "1"},
         "/no-such-file\\x1B]0;owned\\x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);  // the pipeline may hold control characters
        std::vector<std::string> args = {"--config", folder.Write("camera.cfg", gst_test::CameraFile(c.pipeline)),
                                         "--camera", std::to_string(UniqueCameraNo(kToolCameraNos))};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CToolResult result = RunTool(kCamgrab, args);
        EXPECT_EQ(result.m_nExit, 1) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.message)) << result.m_strOutput;
        // GStreamer's words carry what the camera file said, control characters escaped.
        EXPECT_EQ(result.m_strOutput.find_first_of("\x1b\x07"), std::string::npos) << result.m_strOutput;
    }
}

// A camera that ends the acquisition by itself (a stream at its end, a pipeline that fails) is
// noticed: camgrab says why and how far it came, and a --snap that is short ends with 3, a
// continuous grab with 1, at once rather than after its seconds (it used to say nothing, exit 0,
// and a grab went on for its seconds showing 0.0 fps).
TEST(GStreamerCamgrab, AnAcquisitionThatTheCameraEndsIsToldWithItsReason)
{
    CScratchFolder folder;
    std::string error;
    ASSERT_TRUE(gst_test::MakeVideo(folder.Path("clip.mkv"), "GRAY8", 8, 4, 90, error)) << error;
    struct Case {
        const char* what;
        std::string pipeline;
        std::vector<std::string> mode;
        int exit;
        std::string stored;
        std::string said;
    };
    const Case cases[] = {
        {"a test source of 5 frames, snapped",
         "videotestsrc num-buffers=5",
         {"--snap", "30"},
         3,
         "camgrab: 5 frames stored in ",
         "camgrab: the acquisition ended after 5 of 30 frames: SapTransfer: the camera ended the transfer: end of "
         "stream\n"},
        {"a pipeline that fails after 10 frames",
         gst_test::CheckersSource(50) + " ! identity name=failing error-after=10",
         {"--snap", "30"},
         3,
         " frames stored in ",
         " of 30 frames: SapTransfer: the camera ended the transfer: the pipeline failed: failing: "},
        {"a video of 90 frames",
         "filesrc location=" + folder.Path("clip.mkv") + " ! decodebin",
         {"--snap", "200"},
         3,
         "camgrab: 90 frames stored in ",
         "camgrab: the acquisition ended after 90 of 200 frames: SapTransfer: the camera ended the transfer: end of "
         "stream\n"},
        {"a test source of 5 frames, grabbed",
         "videotestsrc num-buffers=5",
         {"--seconds", "120"},
         1,
         "camgrab: 5 frames stored in ",
         " s of 120 s: SapTransfer: the camera ended the transfer: end of stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int number = UniqueCameraNo(kToolCameraNos);
        std::vector<std::string> args = {
            "--config",
            folder.Write("camera.cfg", gst_test::CameraFile(c.pipeline, "width = 8\nheight = 4\nsync = false\n")),
            "--camera", std::to_string(number)};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        const CToolResult result = RunTool(kCamgrab, args, 60000);
        EXPECT_EQ(result.m_nExit, c.exit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.stored)) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.said)) << result.m_strOutput;
        EXPECT_FALSE(tools_test::BlockExists(tools_test::BlockOfCamera(number)));
    }
}

// A stop signal ends camgrab while its Connect still waits for a pipeline's first frame, within
// moments rather than when the pipeline gives its frame (here: a minute) or its open_timeout.
TEST(GStreamerCamgrab, AStopSignalEndsASlowConnect)
{
    CScratchFolder folder;
    const std::string camera =
        folder.Write("slow.cfg", gst_test::CameraFile("videotestsrc name=slow ! identity sleep-time=60000000",
                                                      "width = 8\nheight = 4\nopen_timeout = 300\n"));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const int number = UniqueCameraNo(kToolCameraNos);
        tools_test::CToolProcess grab;
        ASSERT_TRUE(grab.Start(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--seconds", "1"}));
        // The source's streaming thread runs once Connect has begun to wait for the first frame.
        ASSERT_TRUE(camctl_test::WaitUntil([&] { return grab.HasThread("slow:src"); }, 20000));
        ASSERT_TRUE(grab.Signal(signal));
        EXPECT_EQ(grab.Wait(15000), 0) << grab.GetOutput();
        EXPECT_TRUE(
            Contains(grab.GetOutput(), "camgrab: interrupted while connecting camera " + std::to_string(number)))
            << grab.GetOutput();
        EXPECT_FALSE(tools_test::BlockExists(tools_test::BlockOfCamera(number)));
    }
}

}  // namespace
