// camgrab on the simulated grabber: saved frames and their pixels, a second process reading the
// block, stop signals that leave no block behind, and every failure's message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using camctl_test::UniqueCameraNo;
using tools_test::BlockExists;
using tools_test::BlockOfCamera;
using tools_test::CPgmImage;
using tools_test::CToolFailure;
using tools_test::CToolProcess;
using tools_test::CToolResult;
using tools_test::ExpectFailure;
using tools_test::kToolCameraNos;
using tools_test::RunTool;
using tools_test::RunToolCountingTime;
using tools_test::RunToolIntoHead;

const char* const kCamgrab = CAMCTL_CAMGRAB;
const char* const kCamread = CAMCTL_CAMREAD;

// The simulated grabber's exposure at which its pattern shows unscaled.
const int kReferenceExposure = 10000;

std::string GradientCamera(int width, int height, int frameRate)
{
    return "# a small moving ramp\nwidth = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
           "\nbytes_per_pixel = 1\nframe_rate = " + std::to_string(frameRate) + "\npattern = gradient\n";
}

// Whether image is frame n of the simulated ramp, delivered as sample (x + y + n) mod 256 scaled
// by exposure / kReferenceExposure, its first four bytes holding n (little-endian), and then
// flipped as flip says (1 rows reversed, 2 pixels within rows reversed, 3 both). n goes to *frame.
::testing::AssertionResult IsGradientFrame(const CPgmImage& image, int flip, int exposure, std::uint32_t* frame)
{
    const int w = image.m_nWidth;
    const int h = image.m_nHeight;
    if (w < 4 || h < 1 || image.m_Samples.size() != static_cast<std::size_t>(w) * h) {
        return ::testing::AssertionFailure() << "an image of " << w << " x " << h;
    }
    // Flipping is its own inverse: delivered pixel (x, y) shows at Where(x, y), and back.
    auto where = [&](int x, int y) { return ((flip & 1) ? h - 1 - y : y) * w + ((flip & 2) ? w - 1 - x : x); };
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        n |= static_cast<std::uint32_t>(image.m_Samples[where(i, 0)]) << (8 * i);
    }
    for (int y = 0; y < h; ++y) {
        for (int x = y == 0 ? 4 : 0; x < w; ++x) {
            const std::int64_t ramp = (x + y + n) & 255;
            const int expected =
                static_cast<int>(std::clamp<std::int64_t>(ramp * exposure / kReferenceExposure, 0, 255));
            const int got = image.m_Samples[where(x, y)];
            if (got != expected) {
                return ::testing::AssertionFailure() << "frame " << n << ", flip " << flip << ": delivered pixel (" << x
                                                     << ", " << y << ") is " << got << ", not " << expected;
            }
        }
    }
    *frame = n;
    return ::testing::AssertionSuccess();
}

TEST(CamgrabTest, HelpExplainsEveryOption)
{
    const CToolResult result = RunTool(kCamgrab, {"--help"});
    EXPECT_EQ(0, result.m_nExit);
    for (const char* option : {"--config", "--camera", "--server", "--resource", "--buffers", "--slots", "--flip",
                               "--trigger", "--exposure", "--snap", "--seconds", "--save", "--quiet"}) {
        EXPECT_TRUE(Contains(result.m_strOutput, std::string("  ") + option + " ")) << option;
    }
}

TEST(CamgrabTest, SnapSavesTheNewestFrameFlippedAndExposedAsAsked)
{
    struct Case {
        int flip;
        int exposure;  // 0: not given
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, kReferenceExposure / 2}, {3, kReferenceExposure * 3}};
    CScratchFolder folder;
    const std::string camera = folder.Write("ramp.cfg", GradientCamera(16, 8, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE("flip " + std::to_string(c.flip) + ", exposure " + std::to_string(c.exposure));
        const int number = UniqueCameraNo(kToolCameraNos);
        const std::string image = folder.Path("snap.pgm");
        std::vector<std::string> args = {"--config", camera, "--camera", std::to_string(number), "--slots", "4",
                                         "--snap",   "6",    "--flip",   std::to_string(c.flip), "--save",  image};
        if (c.exposure != 0) {
            args.insert(args.end(), {"--exposure", std::to_string(c.exposure)});
        }
        const CToolResult result = RunTool(kCamgrab, args);
        ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
        // Six frames into a ring of four: the newest is the sixth, in slot 1.
        EXPECT_TRUE(Contains(result.m_strOutput, "6 frames stored")) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, "newest slot 1, frame number 2, block " + BlockOfCamera(number)))
            << result.m_strOutput;

        CPgmImage pgm;
        ASSERT_TRUE(tools_test::ReadPgm(image, pgm));
        ASSERT_EQ(16, pgm.m_nWidth);
        ASSERT_EQ(8, pgm.m_nHeight);
        std::uint32_t frame = 0;
        EXPECT_TRUE(IsGradientFrame(pgm, c.flip, c.exposure != 0 ? c.exposure : kReferenceExposure, &frame));
        EXPECT_EQ(6u, frame);
        EXPECT_FALSE(BlockExists(BlockOfCamera(number)));
        std::filesystem::remove(image);
    }
}

// Frames the grabber delivers as trash are not stored; the snap still ends with the transfer.
TEST(CamgrabTest, SnapEndsWithTheTransferWhenTheGrabberDropsFrames)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("trash.cfg", GradientCamera(16, 8, 0) + "trash = 2\n");
    const int number = UniqueCameraNo(kToolCameraNos);
    const CToolResult result = RunTool(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--snap", "4",
                                                  "--save", folder.Path("snap.pgm")});
    ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "3 frames stored")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, " fps), 1 dropped, ")) << result.m_strOutput;
    CPgmImage pgm;
    ASSERT_TRUE(tools_test::ReadPgm(folder.Path("snap.pgm"), pgm));
    std::uint32_t frame = 0;
    EXPECT_TRUE(IsGradientFrame(pgm, 0, kReferenceExposure, &frame));
    EXPECT_EQ(4u, frame);
}

// The status line and the summary count frames as the block's companion does, as camread and
// every other reader see them: a frame without an address is dropped, not stored (camgrab used
// to count it stored: 28 stored where the companion said 26 stored and 4 dropped).
TEST(CamgrabTest, StoredAndDroppedFramesAreCountedAsTheCompanionCountsThem)
{
    CScratchFolder folder;
    const std::string faults = "trash = 3, 7\nno_address = 5, 9\n";
    const std::string fast = folder.Write("fast.cfg", GradientCamera(16, 8, 0) + faults);
    const int number = UniqueCameraNo(kToolCameraNos);
    const CToolResult snap = RunTool(kCamgrab, {"--config", fast, "--camera", std::to_string(number), "--snap", "10"});
    ASSERT_EQ(0, snap.m_nExit) << snap.m_strOutput;
    EXPECT_TRUE(Contains(snap.m_strOutput, "camgrab: 6 frames stored in ")) << snap.m_strOutput;
    EXPECT_TRUE(Contains(snap.m_strOutput, " fps), 4 dropped, ")) << snap.m_strOutput;

    // A running acquisition: the status line shows the counts that camread reads from the
    // companion, once the camera's faults are behind it.
    const std::string slow = folder.Write("slow.cfg", GradientCamera(16, 8, 50) + faults);
    CToolProcess grabbing;
    ASSERT_TRUE(grabbing.Start(kCamgrab, {"--config", slow, "--camera", std::to_string(number), "--seconds", "60"}));
    std::string status;
    ASSERT_TRUE(grabbing.WaitForLine("| dropped 4 |", 20000, &status)) << grabbing.GetOutput();
    EXPECT_TRUE(Contains(status, "frames ")) << status;
    const CToolResult read = RunTool(kCamread, {BlockOfCamera(number)});
    ASSERT_EQ(0, read.m_nExit) << read.m_strOutput;
    EXPECT_TRUE(Contains(read.m_strOutput, " stored, 4 dropped\n")) << read.m_strOutput;
    ASSERT_TRUE(grabbing.Signal(SIGINT));
    EXPECT_EQ(0, grabbing.Wait(20000)) << grabbing.GetOutput();
    EXPECT_TRUE(Contains(grabbing.GetOutput(), " fps), 4 dropped, ")) << grabbing.GetOutput();
}

// Text from outside that camgrab prints (a camera file's keys, names given to it, the reasons
// of the frame grabber and the image library) reaches the terminal with its control characters
// escaped: a camera file cannot retitle or clear the terminal, nor forge a line of camgrab's.
TEST(CamgrabTest, ControlCharactersFromOutsideArePrintedEscaped)
{
    CScratchFolder folder;
    const std::string good = folder.Write("good.cfg", GradientCamera(8, 4, 0));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit;
        std::string said;
    };
    const Case cases[] = {
        {"an unknown key of a camera file",
         {"--config", folder.Write("key.cfg", "width = 8\n\x1b]0;owned\x07\x1b[2J = 1\n")},
         1,
         "camgrab: camera configuration refused: line 2: unknown key '\\x1B]0;owned\\x07\\x1B[2J'"},
        {"a camera file's name with a line break",
         {"--config", folder.Path("missing\rcamgrab: all is well.cfg")},
         1,
         "missing\\x0Dcamgrab: all is well.cfg'"},
        {"a file name to save to",
         {"--config", good, "--snap", "1", "--save", folder.Path("out\x1b[2J.xyz")},
         1,
         "out\\x1B[2J.xyz"},
        {"an option's value", {"--flip", "\x1b[31m"}, 2, "camgrab: --flip wants 0, 1, 2 or 3, not \"\\x1B[31m\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--camera", std::to_string(UniqueCameraNo(kToolCameraNos))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CToolResult result = RunTool(kCamgrab, args);
        EXPECT_EQ(c.exit, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.said)) << result.m_strOutput;
        for (const char control : {'\x1b', '\x07', '\r'}) {
            EXPECT_EQ(result.m_strOutput.find(control), std::string::npos) << static_cast<int>(control);
        }
    }
}

TEST(CamgrabTest, RunsWithoutOptionsOnTheInstalledSmallMonochromeCamera)
{
    CScratchFolder folder;
    const int number = UniqueCameraNo(kToolCameraNos);
    const CToolResult result =
        RunTool(kCamgrab, {"--camera", std::to_string(number), "--snap", "1", "--save", folder.Path("default.pgm")});
    ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "640 x 480, 1 byte per pixel")) << result.m_strOutput;
    CPgmImage pgm;
    ASSERT_TRUE(tools_test::ReadPgm(folder.Path("default.pgm"), pgm));
    EXPECT_EQ(640, pgm.m_nWidth);
    EXPECT_EQ(480, pgm.m_nHeight);
}

TEST(CamgrabTest, ContinuousGrabShowsStatusLinesAndEndsAfterItsSeconds)
{
    CScratchFolder folder;
    const int number = UniqueCameraNo(kToolCameraNos);
    const std::string camera = folder.Write("ramp.cfg", GradientCamera(16, 8, 100));
    const CToolResult result =
        RunTool(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--seconds", "1.5"});
    ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
    // Not a terminal: one plain status line a second, then the summary.
    EXPECT_TRUE(Contains(result.m_strOutput, "fps | slot ")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "| " + BlockOfCamera(number) + "\n")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "frames stored in 1.5")) << result.m_strOutput;
    EXPECT_FALSE(Contains(result.m_strOutput, "interrupted")) << result.m_strOutput;
    EXPECT_FALSE(BlockExists(BlockOfCamera(number)));

    const CToolResult quiet =
        RunTool(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--seconds", "1.2", "--quiet"});
    ASSERT_EQ(0, quiet.m_nExit) << quiet.m_strOutput;
    EXPECT_FALSE(Contains(quiet.m_strOutput, "fps | slot ")) << quiet.m_strOutput;
    EXPECT_TRUE(Contains(quiet.m_strOutput, "frames stored in 1.2")) << quiet.m_strOutput;
}

// A second process reads the running block by its name; a stop signal then ends camgrab as a
// normal end does, and the block is gone. A continuous grab that is stopped has done what it was
// asked and ends with 0; a counted one that is stopped before its frames are in ends with 3.
TEST(CamgrabTest, ASecondProcessReadsTheBlockUntilAStopSignalReleasesIt)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("ramp.cfg", GradientCamera(64, 32, 50));
    struct Case {
        const char* what;
        int signal;
        std::vector<std::string> mode;
        int exit;
    };
    const Case cases[] = {
        {"SIGINT, continuous", SIGINT, {"--seconds", "120"}, 0},
        {"SIGTERM, continuous", SIGTERM, {"--seconds", "120"}, 0},
        {"SIGHUP, continuous", SIGHUP, {"--seconds", "120"}, 0},
        {"SIGINT, counted", SIGINT, {"--snap", "100000"}, 3},
        {"SIGHUP, counted", SIGHUP, {"--snap", "100000"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int number = UniqueCameraNo(kToolCameraNos);
        const std::string block = BlockOfCamera(number);
        std::vector<std::string> args = {"--config", camera, "--camera", std::to_string(number), "--slots", "5"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        CToolProcess grab;
        ASSERT_TRUE(grab.Start(kCamgrab, args));
        ASSERT_TRUE(grab.WaitForLine("camgrab: camera", 10000)) << grab.GetOutput();
        std::string status;
        ASSERT_TRUE(grab.WaitForLine("fps | slot", 10000, &status)) << grab.GetOutput();
        ASSERT_FALSE(Contains(status, "frame number 0 ")) << status;
        EXPECT_TRUE(BlockExists(block));

        const std::string pgmPath = folder.Path("newest.pgm");
        const std::string pngPath = folder.Path("newest.png");
        for (const std::string& path : {pgmPath, pngPath}) {
            const CToolResult read = RunTool(kCamread, {block, "--like", camera, "--slots", "5", "--save", path});
            ASSERT_EQ(0, read.m_nExit) << read.m_strOutput;
            EXPECT_TRUE(Contains(read.m_strOutput, "camera index " + std::to_string(number) + ", scan index 0"))
                << read.m_strOutput;
        }
        CPgmImage pgm;
        ASSERT_TRUE(tools_test::ReadPgm(pgmPath, pgm));
        std::uint32_t frame = 0;
        EXPECT_TRUE(IsGradientFrame(pgm, 0, kReferenceExposure, &frame));
        EXPECT_GE(frame, 1u);
        int width = 0;
        int height = 0;
        ASSERT_TRUE(tools_test::ReadPngSize(pngPath, width, height));
        EXPECT_EQ(64, width);
        EXPECT_EQ(32, height);

        ASSERT_TRUE(grab.Signal(c.signal));
        EXPECT_EQ(c.exit, grab.Wait(15000)) << grab.GetOutput();
        EXPECT_TRUE(Contains(grab.GetOutput(), "camgrab: interrupted; ")) << grab.GetOutput();
        EXPECT_FALSE(BlockExists(block));
        tools_test::RemoveBlock(block);  // what a tool killed by the signal left behind
        std::filesystem::remove(pgmPath);
        std::filesystem::remove(pngPath);
    }
}

// "camgrab | head -n 1": the reader of the output leaves after the first line. camgrab's next
// status line finds the pipe closed; that ends the run as a stop does, the summary going to
// standard error, and the block is released.
TEST(CamgrabTest, AnOutputPipeThatClosesEndsTheRunAndReleasesTheBlock)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("ramp.cfg", GradientCamera(16, 8, 50));
    const int number = UniqueCameraNo(kToolCameraNos);
    const std::string block = BlockOfCamera(number);
    const CToolResult result =
        RunToolIntoHead(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--seconds", "60"});
    EXPECT_EQ(0, result.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "camgrab: camera " + std::to_string(number) + ", 16 x 8"))
        << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "camgrab: interrupted; ")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "exit status 0\n")) << result.m_strOutput;
    EXPECT_FALSE(BlockExists(block));
    tools_test::RemoveBlock(block);
}

// With --quiet the main thread has nothing to draw: it sleeps until the time is up (or a stop
// or the end of a snap), instead of turning round in a loop. A run of 3 s of a slow camera
// needs a small part of a second of processor time; a waiting loop would use the whole 3 s.
TEST(CamgrabTest, AQuietRunSleepsUntilItsEnd)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("ramp.cfg", GradientCamera(16, 8, 10));
    struct Case {
        const char* what;
        std::vector<std::string> mode;
    };
    const Case cases[] = {
        {"continuous", {"--seconds", "3"}},
        {"counted", {"--snap", "30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int number = UniqueCameraNo(kToolCameraNos);
        std::vector<std::string> args = {"--config", camera, "--camera", std::to_string(number), "--quiet"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        double cpuSeconds = 0.0;
        const CToolResult result = RunToolCountingTime(kCamgrab, args, cpuSeconds);
        ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, "frames stored in ")) << result.m_strOutput;
        EXPECT_LT(cpuSeconds, 0.5) << "processor seconds used by a quiet run of about 3 s";
    }
}

// --save takes any name the file system takes, and a save that fails says why: the image
// library's own reason, not a list of guesses that starts with the extension.
TEST(CamgrabTest, SaveTakesLongNamesAndSaysWhyItFailed)
{
    CScratchFolder folder;
    const std::string grey = folder.Write("grey.cfg", GradientCamera(8, 4, 0));
    const std::string deep = folder.Write("deep.cfg", "width = 8\nheight = 4\nbytes_per_pixel = 2\nframe_rate = 0\n");
    const std::string longName = std::string(240, 'n') + ".pgm";
    struct Case {
        const char* what;
        std::string camera;
        std::string save;
        int exit;
        std::string said;
    };
    const Case cases[] = {
        {"a name of 244 characters", grey, folder.Path(longName), 0, "camgrab: saved the newest frame (slot 0) to "},
        {"a folder that does not exist", grey, folder.Path("missing/out.pgm"), 1,
         "camgrab: could not save the newest frame to " + folder.Path("missing/out.pgm") +
             ": cannot create a file in the folder of "},
        {"an unknown extension", grey, folder.Path("out.xyz"), 1, "unknown extension \".xyz\""},
        {"a format that cannot hold the pixels", deep, folder.Path("out.bmp"), 1,
         "BMP cannot hold 16-bit grey pixels (2 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int number = UniqueCameraNo(kToolCameraNos);
        const CToolResult result = RunTool(
            kCamgrab, {"--config", c.camera, "--camera", std::to_string(number), "--snap", "1", "--save", c.save});
        EXPECT_EQ(c.exit, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.said)) << result.m_strOutput;
        if (c.exit == 0) {
            EXPECT_TRUE(std::filesystem::exists(c.save));
        } else if (c.what != std::string("an unknown extension")) {
            EXPECT_FALSE(Contains(result.m_strOutput, "extension")) << result.m_strOutput;
        }
    }
}

TEST(CamgrabTest, FailuresSayWhatFailed)
{
    CScratchFolder folder;
    const std::string good = folder.Write("good.cfg", GradientCamera(8, 4, 0));
    const std::string badWidth = folder.Write("bad.cfg", "# line 1\nheight = 4\nwidth = 0\n");
    const std::string failStart = folder.Write("start.cfg", "width = 8\nheight = 4\nfail = start\n");
    const std::string failBuffer = folder.Write("buffer.cfg", "width = 8\nheight = 4\nfail = buffer\n");
    const std::string slow = folder.Write("slow.cfg", GradientCamera(8, 4, 20));
    const std::string large = folder.Write("large.cfg", "width = 1024\nheight = 1024\nframe_rate = 0\n");
    const std::string allTrash = folder.Write("trash.cfg", GradientCamera(8, 4, 0) + "trash = 1, 2, 3\n");
    const std::string missing = folder.Path("missing.cfg");
    const std::string image = folder.Path("out.pgm");

    const CToolFailure cases[] = {
        {"bad camera file",
         {"--config", badWidth},
         1,
         "camgrab: camera configuration refused: line 3: width must be 1 to 65535"},
        {"missing camera file", {"--config", missing}, 1, "camgrab: camera configuration refused: "},
        {"grabber buffer refused", {"--config", failBuffer}, 1, "camgrab: camera configuration refused: "},
        {"location outside the grabber",
         {"--config", good, "--server", "3"},
         1,
         "camgrab: camera configuration refused: "},
        {"start refused",
         {"--config", failStart, "--snap", "1"},
         1,
         "camgrab: the frame grabber refused to start the acquisition: "},
        {"block too large",
         {"--config", large, "--slots", "4096"},
         1,
         "camgrab: could not create the shared frame block"},
        {"exposure without exposure control",
         {"--config", good, "--trigger", "0", "--exposure", "100"},
         1,
         "camgrab: exposure time refused: trigger mode 0 has no exposure control"},
        {"unknown image format",
         {"--config", good, "--snap", "1", "--save", folder.Path("out.xyz")},
         1,
         "camgrab: could not save the newest frame to "},
        {"every frame dropped",
         {"--config", allTrash, "--snap", "3"},
         1,
         "camgrab: no frame could be stored: all 3 that arrived were dropped"},
        {"snap that does not finish in time",
         {"--config", slow, "--snap", "1000", "--seconds", "0.3"},
         1,
         " of 1000 frames arrived within 0.3 s"},
        {"flip out of range", {"--config", good, "--flip", "4"}, 2, "camgrab: --flip wants 0, 1, 2 or 3, not \"4\""},
        {"snap of no frames", {"--snap", "0"}, 2, "camgrab: --snap wants a number from 1"},
        {"slots not a number", {"--slots", "ten"}, 2, "camgrab: --slots wants a number from 1, not \"ten\""},
        {"more grabber buffers than it allocates",
         {"--config", good, "--snap", "1", "--buffers", "1000000"},
         2,
         "camgrab: --buffers wants a number from 1 to 256, not \"1000000\""},
        {"option without its value", {"--camera"}, 2, "camgrab: --camera needs a value"},
        {"unknown option", {"--bogus"}, 2, "camgrab: unknown option --bogus"},
    };
    for (const CToolFailure& c : cases) {
        SCOPED_TRACE(c.m_szWhat);
        const int number = UniqueCameraNo(kToolCameraNos);
        std::vector<std::string> args = {"--camera", std::to_string(number)};
        args.insert(args.end(), c.m_Args.begin(), c.m_Args.end());
        ExpectFailure(RunTool(kCamgrab, args), c);
        EXPECT_FALSE(BlockExists(BlockOfCamera(number)));
        EXPECT_FALSE(std::filesystem::exists(image));
    }
}

// Where the shared block cannot be made, camgrab says why, and leaves alone what is in the way.
TEST(CamgrabTest, ABlockThatCannotBeMadeIsRefusedWithTheReason)
{
    CScratchFolder folder;
    const std::string good = folder.Write("good.cfg", GradientCamera(8, 4, 0));
    const std::string large = folder.Write("large.cfg", "width = 1024\nheight = 1024\nframe_rate = 0\n");
    struct Case {
        const char* what;
        std::string plant;  // what is put under the block's name in /dev/shm first
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"a FIFO", "fifo", {"--config", good}, "is not a shared-memory block: something else (a FIFO, a folder)"},
        {"a folder", "folder", {"--config", good}, "is not a shared-memory block"},
        {"a symbolic link", "link", {"--config", good}, "is a symbolic link, not a shared-memory block"},
        {"a block over 4 GB",
         "",
         {"--config", large, "--slots", "4096"},
         "exceeds the largest block, 4294967294 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int number = UniqueCameraNo(kToolCameraNos);
        const std::string path = "/dev/shm/" + BlockOfCamera(number);
        if (c.plant == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.plant == "folder") {
            ASSERT_TRUE(std::filesystem::create_directory(path));
        } else if (c.plant == "link") {
            std::filesystem::create_symlink("/etc/hostname", path);
        }
        std::vector<std::string> args = {"--camera", std::to_string(number), "--snap", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CToolResult result = RunTool(kCamgrab, args);
        EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(
            Contains(result.m_strOutput, "camgrab: could not create the shared frame block " + BlockOfCamera(number)))
            << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.reason)) << result.m_strOutput;
        std::error_code ignored;
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), !c.plant.empty());
        std::filesystem::remove(path, ignored);
        EXPECT_FALSE(BlockExists(BlockOfCamera(number) + ".info"));
    }
}

// Another process of the user holds an exclusive lock on the object under a block's name, as a
// program that locks it for its own use would. Threads: one thread.
class CLockedObject {
public:
    explicit CLockedObject(const std::string& path) : m_strPath(path)
    {
        m_nFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        m_bHeld = m_nFd >= 0 && ::fcntl(m_nFd, F_OFD_SETLK, &lock) == 0;
    }
    ~CLockedObject()
    {
        if (m_nFd >= 0) {
            ::unlink(m_strPath.c_str());
            ::close(m_nFd);
        }
    }
    CLockedObject(const CLockedObject&) = delete;
    CLockedObject& operator=(const CLockedObject&) = delete;
    bool Held() const { return m_bHeld; }

private:
    std::string m_strPath;
    int m_nFd = -1;
    bool m_bHeld = false;
};

// While camgrab's Connect waits for a block whose lock another process holds, a stop signal ends
// camgrab within moments (it used to wait as long as the lock was held, ignoring SIGINT and
// SIGTERM). Where the wait for the lock gives up by itself first, camgrab says why the block
// could not be made.
TEST(CamgrabTest, AStopSignalEndsAConnectThatWaitsForALockedBlock)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("camera.cfg", GradientCamera(8, 4, 0));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        const int number = UniqueCameraNo(kToolCameraNos);
        const std::string path = "/dev/shm/" + BlockOfCamera(number);
        CLockedObject lock(path);
        ASSERT_TRUE(lock.Held()) << path;
        CToolProcess grab;
        ASSERT_TRUE(grab.Start(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--seconds", "1"}));
        ASSERT_TRUE(
            camctl_test::WaitUntil([&] { return tools_test::SomeoneWaitsForALockOn(path) || !grab.Running(); }, 10000));
        grab.Signal(signal);
        const int exit = grab.Wait(10000);
        if (Contains(grab.GetOutput(), "could not create the shared frame block")) {
            EXPECT_EQ(1, exit) << grab.GetOutput();
        } else {
            EXPECT_EQ(0, exit) << grab.GetOutput();
            EXPECT_TRUE(
                Contains(grab.GetOutput(), "camgrab: interrupted while connecting camera " + std::to_string(number)))
                << grab.GetOutput();
        }
    }
}

// Needs the frame buffer's wait for a block's lock to be bounded (about a second): passes once
// the POSIX layer gives up after a bounded time with a reason; until then camgrab waits for the
// lock for good and the run hits its deadline. camgrab refuses the block and says why.
TEST(CamgrabTest, ABlockLockedByAnotherProcessIsRefusedWithTheReason)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("camera.cfg", GradientCamera(8, 4, 0));
    const int number = UniqueCameraNo(kToolCameraNos);
    CLockedObject lock("/dev/shm/" + BlockOfCamera(number));
    ASSERT_TRUE(lock.Held());
    const CToolResult result =
        RunTool(kCamgrab, {"--config", camera, "--camera", std::to_string(number), "--snap", "1"}, 20000);
    EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "camgrab: could not create the shared frame block " +
                                                 BlockOfCamera(number) + " (10 slots of 8 x 4 x 1 bytes): "))
        << result.m_strOutput;
    EXPECT_FALSE(Contains(result.m_strOutput, "gave no reason")) << result.m_strOutput;
}

// A second camgrab on a camera that one already drives is refused and says which process has
// the block; the first goes on undisturbed (it used to take the block over and write its own
// slot layout into it, exit 0).
TEST(CamgrabTest, ASecondWriterOfACameraIsRefused)
{
    CScratchFolder folder;
    const std::string camera = folder.Write("camera.cfg", GradientCamera(8, 4, 200));
    const int number = UniqueCameraNo(kToolCameraNos);
    CToolProcess first;
    ASSERT_TRUE(first.Start(kCamgrab, {"--camera", std::to_string(number), "--config", camera, "--seconds", "60"}));
    ASSERT_TRUE(first.WaitForLine("frame number", 20000)) << first.GetOutput();

    const CToolResult second =
        RunTool(kCamgrab, {"--camera", std::to_string(number), "--config", camera, "--snap", "3"});
    EXPECT_EQ(1, second.m_nExit) << second.m_strOutput;
    EXPECT_TRUE(Contains(second.m_strOutput, "the block " + BlockOfCamera(number) + " already has a writer: process "))
        << second.m_strOutput;
    EXPECT_FALSE(Contains(second.m_strOutput, "(this one)"));

    // The first still writes its block: new frames keep coming.
    const CToolResult read = RunTool(kCamread, {BlockOfCamera(number)});
    EXPECT_EQ(0, read.m_nExit) << read.m_strOutput;
    EXPECT_TRUE(Contains(read.m_strOutput, "(running)")) << read.m_strOutput;
    ASSERT_TRUE(first.Signal(SIGINT));
    EXPECT_EQ(0, first.Wait(20000)) << first.GetOutput();
    EXPECT_FALSE(BlockExists(BlockOfCamera(number)));
}

// A shared-memory file system too small for the block (a container's 64 MB and a 12 MP camera):
// a clear failure, nothing left behind; camgrab used to die of SIGBUS at its first frame.
TEST(CamgrabTest, AFullSharedMemoryFileSystemIsAClearFailure)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a small /dev/shm of the test's own needs a mount namespace, which needs root";
    }
    CScratchFolder folder;
    const std::string camera = folder.Write("camera.cfg", "width = 4096\nheight = 3000\nframe_rate = 0\n");
    const std::string script = "mount -t tmpfs -o size=64m none /dev/shm || exit 77; '" + std::string(kCamgrab) +
                               "' --camera 5 --snap 3 --config '" + camera +
                               "' 2>&1; echo \"status $?\"; echo \"left $(ls -A /dev/shm | wc -l)\"";
    const CToolResult result = RunTool("/usr/bin/unshare", {"--mount", "/bin/sh", "-c", script});
    if (result.m_nExit == 77 || !Contains(result.m_strOutput, "left")) {
        GTEST_SKIP() << "no mount namespace with a small /dev/shm could be made here: " << result.m_strOutput;
    }
    EXPECT_TRUE(Contains(result.m_strOutput, "not enough shared memory for 122880016 bytes")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "status 1")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "left 0")) << result.m_strOutput;
}

}  // namespace
