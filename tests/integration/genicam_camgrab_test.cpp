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

const char* const kCamgrab = CAMCTL_CAMGRAB;
const char* const kCamread = CAMCTL_CAMREAD;
const char* const kFakeCamera = CAMCTL_GENICAM_FAKE_CFG;

// Whether a saved Mono8 frame of Aravis's fake camera follows its pattern: sample (x, y) is
// (x + y + f) mod 255 for the frame's id f, which its first sample shows.
::testing::AssertionResult IsFakeFrame(const CPgmImage& image, int width, int height)
{
    if (image.m_nWidth != width || image.m_nHeight != height || image.m_nMaxValue != 255) {
        return ::testing::AssertionFailure()
               << "an image of " << image.m_nWidth << " x " << image.m_nHeight << ", maximum " << image.m_nMaxValue;
    }
    const int base = image.m_Samples[0];
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int stored = image.m_Samples[static_cast<std::size_t>(y) * width + x];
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
    EXPECT_FALSE(BlockExists(BlockOfCamera(camera)));
}

TEST(CamgrabGenICam, CamreadReadsTheBlockLikeTheCameraFile)
{
    CScratchFolder folder;
    const int camera = UniqueCameraNo(kToolCameraNos);
    const std::string block = BlockOfCamera(camera);
    CToolProcess grab;
    ASSERT_TRUE(grab.Start(kCamgrab, {"--config", kFakeCamera, "--camera", std::to_string(camera), "--seconds", "60"}));
    // Not a terminal: a status line a second, the first once frames have been stored.
    ASSERT_TRUE(grab.WaitForLine("frames ", 20000)) << grab.GetOutput();

    const std::string saved = folder.Path("read.pgm");
    const CToolResult read = RunTool(kCamread, {block, "--like", kFakeCamera, "--save", saved});
    ASSERT_EQ(read.m_nExit, 0) << read.m_strOutput;
    CPgmImage image;
    ASSERT_TRUE(tools_test::ReadPgm(saved, image));
    EXPECT_TRUE(IsFakeFrame(image, 640, 480));

    ASSERT_TRUE(grab.Signal(SIGINT));
    EXPECT_EQ(grab.Wait(20000), 0) << grab.GetOutput();
    EXPECT_NE(grab.GetOutput().find("camgrab: interrupted; "), std::string::npos) << grab.GetOutput();
    EXPECT_FALSE(BlockExists(block));
}

TEST(CamgrabGenICam, SoftwareTriggerAtARate)
{
    genicam_test::FakeGigECamera fake;
    std::string why;
    if (!fake.Start({}, why)) {
        GTEST_SKIP() << why;
    }
    CScratchFolder folder;
    const std::string config = folder.Write(
        "gige.cfg", genicam_test::GigECameraFile("width = 320\nheight = 240\npixel_format = Mono8\nframe_rate = 200\n"
                                                 "gain = 0\nexposure_us = 10000\n"));
    const std::string saved = folder.Path("triggered.pgm");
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

TEST(CamgrabGenICam, SoftwareTriggerNeedsTriggerModeTwoAndACameraWithOne)
{
    const CToolResult usage = RunTool(kCamgrab, {"--config", kFakeCamera, "--soft-trigger", "10"});
    EXPECT_EQ(usage.m_nExit, 2);
    EXPECT_EQ(usage.m_strOutput,
              "camgrab: --soft-trigger needs --trigger 2, where the camera waits for a trigger per frame\n"
              "Try 'camgrab --help'.\n");

    CScratchFolder folder;
    const std::string simulated = folder.Write("simulated.cfg", "width = 64\nheight = 48\n");
    const CToolResult none =
        RunTool(kCamgrab, {"--config", simulated, "--camera", std::to_string(UniqueCameraNo(kToolCameraNos)),
                           "--trigger", "2", "--soft-trigger", "10", "--seconds", "5", "--quiet"});
    EXPECT_EQ(none.m_nExit, 1);
    EXPECT_NE(none.m_strOutput.find("camgrab: --soft-trigger failed: SapSimulator::FireSoftwareTrigger: the camera "
                                    "has no software trigger\n"),
              std::string::npos)
        << none.m_strOutput;
}

}  // namespace
