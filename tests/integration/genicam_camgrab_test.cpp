// camgrab and camread with GenICam camera files, as a user runs them: the example file of Aravis's
// in-process fake camera, a second process reading its block, the software trigger on the fake
// GigE Vision camera, and that camera lost while camgrab grabs from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "GenICamTestSupport.h"
#include "ToolTestSupport.h"

#ifndef CAMCTL_GENICAM_FAKE_CFG
#error "CAMCTL_GENICAM_FAKE_CFG must name the example camera file of the in-process fake camera"
#endif

namespace {

using camctl_test::CScratchFolder;
using camctl_test::UniqueCameraNo;
using tools_test::BlockExists;
using tools_test::BlockOfCamera;
using tools_test::CPgmImage;
using tools_test::CToolProcess;
using tools_test::CToolResult;
using tools_test::kToolCameraNos;
using tools_test::RunTool;

// Runs camgrab and camread as child processes and judges them by exit code, printed text, the
// saved image and whether the shared block is gone afterwards. Each run that connects takes a
// camera number from UniqueCameraNo, and BlockOfCamera turns such a number into the block's name,
// by which camread finds the frames of a running camgrab. Saved images go through ReadPgm to
// IsFakeFrame, which checks every sample against the fake camera's pattern. The software trigger
// is tried on a camera that has one, without the trigger mode it needs, and on a camera without
// one.
const char* const kCamgrab = CAMCTL_CAMGRAB;
const char* const kCamread = CAMCTL_CAMREAD;
const char* const kFakeCamera = CAMCTL_GENICAM_FAKE_CFG;

// Whether a saved Mono8 frame of Aravis's fake camera follows its pattern: sample (x, y) is
// (x + y + f) mod 255 for the frame's id f, which its first sample shows.
::testing::AssertionResult IsFakeFrame(const CPgmImage& image, int width, int height)
{
    // Size and maximum are compared first, because the loops below index the samples by the
    // expected width and height.
    if (image.m_nWidth != width || image.m_nHeight != height || image.m_nMaxValue != 255) {
        return ::testing::AssertionFailure()
               << "an image of " << image.m_nWidth << " x " << image.m_nHeight << ", maximum " << image.m_nMaxValue;
    }
    // Sample (0, 0) is f mod 255, so the frame's id need not be known: any frame of the run will
    // do.
    const int base = image.m_Samples[0];
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int stored = image.m_Samples[static_cast<std::size_t>(y) * width + x];
            // With base 250, sample (3, 4) must be 257 mod 255 = 2. The value 255 never occurs in
            // the pattern, so a first sample of 255 already fails against 0.
            if (stored != (base + x + y) % 255) {
                return ::testing::AssertionFailure()
                       << "sample (" << x << ", " << y << ") is " << stored << ", not " << (base + x + y) % 255;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(CamgrabGenICam, ExampleFakeCameraSnapsAndSaves)
{
    CScratchFolder folder;
    const int camera = UniqueCameraNo(kToolCameraNos);
    const std::string saved = folder.Path("newest.pgm");
    // The run ends by itself after 5 frames, and --save leaves the image that is checked below.
    const CToolResult run = RunTool(
        kCamgrab, {"--config", kFakeCamera, "--camera", std::to_string(camera), "--snap", "5", "--save", saved});
    ASSERT_EQ(run.m_nExit, 0) << run.m_strOutput;
    EXPECT_NE(run.m_strOutput.find("camera " + std::to_string(camera) + ", 640 x 480, 1 byte per pixel, 10 slots"),
              std::string::npos)
        << run.m_strOutput;
    EXPECT_NE(run.m_strOutput.find("camgrab: 5 frames stored in "), std::string::npos) << run.m_strOutput;
    CPgmImage image;
    ASSERT_TRUE(tools_test::ReadPgm(saved, image));
    EXPECT_TRUE(IsFakeFrame(image, 640, 480));
    // The block must not outlive the camgrab run that made it.
    EXPECT_FALSE(BlockExists(BlockOfCamera(camera)));
}

TEST(CamgrabGenICam, CamreadReadsTheBlockLikeTheCameraFile)
{
    CScratchFolder folder;
    const int camera = UniqueCameraNo(kToolCameraNos);
    const std::string block = BlockOfCamera(camera);
    CToolProcess grab;
    // The 60 seconds are only an upper bound: the test interrupts camgrab as soon as camread is
    // done.
    ASSERT_TRUE(grab.Start(kCamgrab, {"--config", kFakeCamera, "--camera", std::to_string(camera), "--seconds", "60"}));
    // Not a terminal: a status line a second, the first once frames have been stored.
    ASSERT_TRUE(grab.WaitForLine("frames ", 20000)) << grab.GetOutput();

    const std::string saved = folder.Path("read.pgm");
    // camread gets the block by name and, through --like, the same camera file camgrab was started
    // with. It has to run while camgrab does, since the block is gone once camgrab ends.
    const CToolResult read = RunTool(kCamread, {block, "--like", kFakeCamera, "--save", saved});
    ASSERT_EQ(read.m_nExit, 0) << read.m_strOutput;
    CPgmImage image;
    ASSERT_TRUE(tools_test::ReadPgm(saved, image));
    EXPECT_TRUE(IsFakeFrame(image, 640, 480));

    // An interrupt counts as an orderly end: camgrab must exit with 0, say that it was interrupted
    // and remove its block. Waiting for the exit comes first, so that the output and the block are
    // judged in their final state.
    ASSERT_TRUE(grab.Signal(SIGINT));
    EXPECT_EQ(grab.Wait(20000), 0) << grab.GetOutput();
    EXPECT_NE(grab.GetOutput().find("camgrab: interrupted; "), std::string::npos) << grab.GetOutput();
    EXPECT_FALSE(BlockExists(block));
}

TEST(CamgrabGenICam, SoftwareTriggerAtARate)
{
    genicam_test::FakeGigECamera fake;
    std::string why;
    // A fake camera that cannot be started, or a control port already in use, skips the test with
    // the reason instead of failing it.
    if (!fake.Start({}, why)) {
        GTEST_SKIP() << why;
    }
    CScratchFolder folder;
    // States size, format, rate, gain and exposure in full, because the fake may still hold
    // settings from an earlier connection.
    const std::string config = folder.Write(
        "gige.cfg", genicam_test::GigECameraFile("width = 320\nheight = 240\npixel_format = Mono8\nframe_rate = 200\n"
                                                 "gain = 0\nexposure_us = 10000\n"));
    const std::string saved = folder.Path("triggered.pgm");
    // At 20 triggers a second, 4 frames need about 0.2 s, so --seconds 20 is only a limit for a
    // run whose frames fail to come. Triggers are 50 ms apart, which leaves room for the exposure
    // of 10 ms.
    const CToolResult run =
        RunTool(kCamgrab, {"--config", config, "--camera", std::to_string(UniqueCameraNo(kToolCameraNos)), "--trigger",
                           "2", "--soft-trigger", "20", "--snap", "4", "--seconds", "20", "--save", saved});
    ASSERT_EQ(run.m_nExit, 0) << run.m_strOutput;
    EXPECT_NE(run.m_strOutput.find("camgrab: 4 frames stored in "), std::string::npos) << run.m_strOutput;
    CPgmImage image;
    ASSERT_TRUE(tools_test::ReadPgm(saved, image));
    EXPECT_TRUE(IsFakeFrame(image, 320, 240));
}

// A network camera that goes while camgrab grabs from it (its process killed, as an unplugged
// camera goes): camgrab notices that the acquisition has ended, says why and ends with 1, long
// before its seconds are up (it used to run them out at 0.0 fps and end with 0, saying nothing).
TEST(CamgrabGenICam, ACameraLostWhileGrabbingEndsTheRunWithTheReason)
{
    genicam_test::FakeGigECamera fake;
    std::string why;
    if (!fake.Start({}, why)) {
        GTEST_SKIP() << why;
    }
    CScratchFolder folder;
    const std::string config = folder.Write(
        "gige.cfg", genicam_test::GigECameraFile("width = 64\nheight = 48\npixel_format = Mono8\nframe_rate = 50\n"));
    const int camera = UniqueCameraNo(kToolCameraNos);
    CToolProcess grab;
    ASSERT_TRUE(grab.Start(kCamgrab, {"--config", config, "--camera", std::to_string(camera), "--seconds", "300"}));
    ASSERT_TRUE(grab.WaitForLine("frames ", 20000)) << grab.GetOutput();
    fake.Kill();
    // Aravis notices the lost control within about six seconds; letting go of the camera takes
    // about five more.
    EXPECT_EQ(grab.Wait(60000), 1) << grab.GetOutput();
    EXPECT_NE(grab.GetOutput().find(" s of 300 s: SapTransfer: the camera ended the transfer: the camera stopped "
                                    "answering: control lost\n"),
              std::string::npos)
        << grab.GetOutput();
    EXPECT_FALSE(BlockExists(BlockOfCamera(camera)));
}

TEST(CamgrabGenICam, SoftwareTriggerNeedsTriggerModeTwo)
{
    const CToolResult usage = RunTool(kCamgrab, {"--config", kFakeCamera, "--soft-trigger", "10"});
    EXPECT_EQ(usage.m_nExit, 2);
    EXPECT_EQ(usage.m_strOutput,
              "camgrab: --soft-trigger needs --trigger 2, where the camera waits for a trigger per frame\n"
              "Try 'camgrab --help'.\n");

    // The simulated camera takes a software trigger in mode 2 as well: one frame per trigger.
    CScratchFolder folder;
    const std::string simulated = folder.Write("simulated.cfg", "width = 64\nheight = 48\n");
    const CToolResult triggered =
        RunTool(kCamgrab, {"--config", simulated, "--camera", std::to_string(UniqueCameraNo(kToolCameraNos)),
                           "--trigger", "2", "--soft-trigger", "50", "--snap", "3", "--seconds", "20", "--quiet"});
    EXPECT_EQ(triggered.m_nExit, 0) << triggered.m_strOutput;
    EXPECT_NE(triggered.m_strOutput.find("camgrab: 3 frames stored in "), std::string::npos) << triggered.m_strOutput;
}

// --- Features by name, and the cameras of the machine ------------------------------------------

TEST(CamgrabGenICam, FeaturesSetListedAndSavedRestoreTheCamera)
{
    CScratchFolder folder;
    const std::string camera = std::to_string(UniqueCameraNo(kToolCameraNos));
    const CToolResult listed = RunTool(
        kCamgrab, {"--config", kFakeCamera, "--camera", camera, "--set", "GainRaw=2", "--features", "gain", "--quiet"});
    ASSERT_EQ(listed.m_nExit, 0) << listed.m_strOutput;
    EXPECT_EQ(listed.m_strOutput,
              "AnalogControl\n"
              "  GainRaw  Integer  RW  2  (0 to 10, increment 1)\n"
              "  GainAuto  Enumeration  RW  Off  {Off, Once, Continuous}\n");
    EXPECT_FALSE(BlockExists(BlockOfCamera(std::stoi(camera))));

    const CToolResult refused = RunTool(kCamgrab, {"--config", kFakeCamera, "--camera", camera, "--set", "GainRaw=11"});
    EXPECT_EQ(refused.m_nExit, 1);
    EXPECT_EQ(refused.m_strOutput,
              "camgrab: camera configuration refused: set GainRaw=11: GainRaw takes 0 to 10, not 11\n");
    const CToolResult stray = RunTool(kCamgrab, {"--config", kFakeCamera, "--features", "gain", "exposure"});
    EXPECT_EQ(stray.m_nExit, 2);
    EXPECT_NE(stray.m_strOutput.find("unexpected argument \"exposure\""), std::string::npos) << stray.m_strOutput;

    // Saved with this run's settings, given back as the camera file: the fake camera starts
    // afresh at every connection, so what it reads comes from the saved file.
    const std::string saved = folder.Path("tuned.cfg");
    const CToolResult save = RunTool(kCamgrab, {"--config", kFakeCamera, "--camera", camera, "--set", "GainRaw=1",
                                                "--set", "ExposureTimeAbs=5000", "--save-features", saved});
    ASSERT_EQ(save.m_nExit, 0) << save.m_strOutput;
    EXPECT_EQ(save.m_strOutput, "camgrab: saved the camera's features to " + saved + "\n");
    const CToolResult restored = RunTool(kCamgrab, {"--config", saved, "--camera", camera, "--features", "Exposure"});
    ASSERT_EQ(restored.m_nExit, 0) << restored.m_strOutput;
    EXPECT_EQ(restored.m_strOutput, "AcquisitionControl\n  ExposureTimeAbs  Float  RW  5000  (10 to 10000000)\n");
    const CToolResult gain = RunTool(kCamgrab, {"--config", saved, "--camera", camera, "--features", "GainRaw"});
    EXPECT_NE(gain.m_strOutput.find("  GainRaw  Integer  RW  1  ("), std::string::npos) << gain.m_strOutput;
}

TEST(CamgrabGenICam, CommandFeatureRunsOnTheGigECamera)
{
    genicam_test::FakeGigECamera fake;
    std::string why;
    if (!fake.Start({}, why)) {
        GTEST_SKIP() << why;
    }
    // The camera waits for a trigger per frame (--trigger 2); a software trigger executed by the
    // file is kept by the camera until its first frame.
    CScratchFolder folder;
    const std::string waiting = genicam_test::GigECameraFile(
        "width = 64\nheight = 64\npixel_format = Mono8\nfeature.TriggerSelector = FrameStart\n"
        "feature.TriggerSource = Software\n");
    for (const bool execute : {true, false}) {
        SCOPED_TRACE(execute ? "executed" : "not executed");
        const std::string config =
            folder.Write("trigger.cfg", waiting + (execute ? "feature.TriggerSoftware = execute\n" : ""));
        const CToolResult run =
            RunTool(kCamgrab, {"--config", config, "--camera", std::to_string(UniqueCameraNo(kToolCameraNos)),
                               "--trigger", "2", "--snap", "1", "--seconds", execute ? "20" : "0.5", "--quiet"});
        EXPECT_EQ(run.m_nExit, execute ? 0 : 1) << run.m_strOutput;
        EXPECT_NE(run.m_strOutput.find(execute ? "camgrab: 1 frames stored" : "camgrab: 0 frames stored"),
                  std::string::npos)
            << run.m_strOutput;
    }
}

TEST(CamgrabGenICam, ListCamerasNamesBothFakesWithLinesThatOpenThem)
{
    // Listing broadcasts on every interface: here only the loopback of the test's own namespace.
    genicam_test::FakeGigECamera fake;
    std::string why;
    if (!fake.Start({}, why)) {
        GTEST_SKIP() << why;
    }
    const CToolResult listed = RunTool(kCamgrab, {"--list-cameras"});
    ASSERT_EQ(listed.m_nExit, 0) << listed.m_strOutput;
    const std::string& text = listed.m_strOutput;
    EXPECT_EQ(text.rfind("GenICam cameras (Aravis):\n", 0), 0u) << text;
    const std::string gige =
        "  Aravis-Fake-GV01: Aravis Fake, serial GV01, GigEVision at 127.0.0.1\n"
        "    source = genicam\n    device = 127.0.0.1\n";
    const std::string inProcess = ": Aravis Fake, serial 1, Fake\n    source = genicam\n    device = fake\n";
    EXPECT_NE(text.find(gige), std::string::npos) << text;
    EXPECT_NE(text.find(inProcess), std::string::npos) << text;
    EXPECT_NE(text.find("GStreamer video devices:\n"), std::string::npos) << text;

    // Each camera's lines, as listed, open it.
    CScratchFolder folder;
    for (const std::string device : {"127.0.0.1", "fake"}) {
        SCOPED_TRACE(device);
        const std::string lines = "source = genicam\ndevice = " + device + "\n";
        ASSERT_NE(text.find("    source = genicam\n    device = " + device + "\n"), std::string::npos);
        const CToolResult run =
            RunTool(kCamgrab, {"--config", folder.Write("listed.cfg", lines), "--camera",
                               std::to_string(UniqueCameraNo(kToolCameraNos)), "--snap", "1", "--quiet"});
        EXPECT_EQ(run.m_nExit, 0) << run.m_strOutput;
    }
}

}  // namespace
