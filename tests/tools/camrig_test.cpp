// camrig as a user runs it: rig files refused with the line, a camera that fails to connect failing
// the whole rig before any starts, a triggered rig read as sets from this process, and the stop
// signals that end it cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraRigReader.h"
#include "ToolTestSupport.h"

namespace {

using camctl_test::CScratchFolder;
using camctl_test::UniqueCameraNo;
using tools_test::BlockExists;
using tools_test::BlockOfCamera;
using tools_test::CToolFailure;
using tools_test::CToolProcess;
using tools_test::CToolResult;
using tools_test::kToolCameraNos;
using tools_test::RunTool;

const char* const kCamrig = CAMCTL_CAMRIG;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A rig file of cameras with the given numbers, each on a small simulated camera of its own file
// (the extra lines of camera i go into its section).
std::string WriteRig(const CScratchFolder& folder, const std::vector<int>& numbers,
                     const std::vector<std::string>& extra = {})
{
    std::string rig = "# cameras of a test\n";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::string name = "camera" + std::to_string(i) + ".cfg";
        folder.Write(name, "width = 32\nheight = 8\nframe_rate = 200\n");
        rig += "[camera " + std::to_string(numbers[i]) + "]\nconfig = " + name + "\nslots = 32\n";
        if (i < extra.size()) {
            rig += extra[i];
        }
    }
    return folder.Write("test.rig", rig);
}

std::vector<int> CameraNumbers(int count)
{
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) {
        numbers.push_back(UniqueCameraNo(kToolCameraNos));
    }
    return numbers;
}

TEST(CamrigTest, BadRigFilesAndCommandLinesAreRefusedWithTheReason)
{
    CScratchFolder folder;
    int files = 0;
    const auto rig = [&folder, &files](const std::string& text) {
        return folder.Write("bad" + std::to_string(++files) + ".rig", text);
    };
    const std::vector<CToolFailure> failures = {
        {"no rig file", {}, 2, "camrig: no rig file"},
        {"a missing rig file", {folder.Path("none.rig")}, 2, "cannot read the rig file"},
        {"no camera", {rig("# nothing\n")}, 2, "no [camera N] section"},
        {"a key before a section", {rig("config = a.cfg\n")}, 2, "line 1: \"config\" before the first [camera N]"},
        {"a bad section", {rig("[cam 1]\n")}, 2, "line 1: a section is [camera N], N from 0 to 32767"},
        {"a camera twice", {rig("[camera 1]\nconfig = a\n[camera 1]\n")}, 2, "line 3: camera 1 comes twice (line 1)"},
        {"an unknown key", {rig("[camera 1]\nlens = 8mm\n")}, 2, "line 2: unknown key \"lens\""},
        {"a bad value", {rig("[camera 1]\nslots = 0\n")}, 2, "line 2: slots wants a number from 1, not \"0\""},
        {"no config", {rig("[camera 1]\nslots = 3\n")}, 2, "line 1: camera 1 has no config"},
        {"another trigger mode under --soft-trigger",
         {rig("[camera 1]\nconfig = a.cfg\ntrigger = 1\n"), "--soft-trigger", "10"},
         2,
         "camera 1 has trigger = 1; --soft-trigger needs trigger mode 2"},
        {"--triggers without --soft-trigger",
         {rig("[camera 1]\nconfig = a\n"), "--triggers", "5"},
         2,
         "--triggers needs --soft-trigger"},
    };
    for (const CToolFailure& failure : failures) {
        tools_test::ExpectFailure(RunTool(kCamrig, failure.m_Args), failure);
    }
}

// The second camera's file is refused: the rig fails with that camera and the reason, and the
// first camera, connected already, never started and its block is gone.
TEST(CamrigTest, ACameraThatFailsToConnectFailsTheRigBeforeAnyStarts)
{
    CScratchFolder folder;
    const std::vector<int> numbers = CameraNumbers(3);
    const std::string rig = WriteRig(folder, numbers);
    folder.Write("camera1.cfg", "width = 32\nheight = 8\nframe_rate = 0\nfail = start\n");
    folder.Write("camera2.cfg", "width = 0\n");  // refused at Connect
    const CToolResult run = RunTool(kCamrig, {rig, "--seconds", "20"});
    EXPECT_EQ(run.m_nExit, 1) << run.m_strOutput;
    EXPECT_TRUE(Contains(run.m_strOutput, "camrig: camera " + std::to_string(numbers[2]) + " (")) << run.m_strOutput;
    EXPECT_TRUE(Contains(run.m_strOutput, "line 1: width must be 1 to 65535; no camera was started"))
        << run.m_strOutput;
    EXPECT_FALSE(Contains(run.m_strOutput, "camrig: started")) << run.m_strOutput;
    for (const int number : numbers) {
        EXPECT_FALSE(BlockExists(BlockOfCamera(number)));
    }

    // Connected, but refused at the start: every camera started before it is stopped again.
    folder.Write("camera2.cfg", "width = 32\nheight = 8\n");
    const CToolResult start = RunTool(kCamrig, {rig, "--seconds", "20"});
    EXPECT_EQ(start.m_nExit, 1) << start.m_strOutput;
    EXPECT_TRUE(Contains(start.m_strOutput, "camrig: camera " + std::to_string(numbers[1]) +
                                                ": the frame grabber refused to start the acquisition"))
        << start.m_strOutput;
    EXPECT_TRUE(Contains(start.m_strOutput, "every camera was stopped")) << start.m_strOutput;
}

// Three cameras at 200 triggers a second, read as sets by this process while camrig runs, then
// stopped by each signal: every camera stops, the summary says so, the blocks are released.
TEST(CamrigTest, ATriggeredRigIsReadAsSetsUntilAStopSignalEndsIt)
{
    CScratchFolder folder;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::vector<int> numbers = CameraNumbers(3);
        const std::string rig = WriteRig(folder, numbers);
        CToolProcess process;
        ASSERT_TRUE(process.Start(kCamrig, {rig, "--soft-trigger", "200", "--seconds", "120"}));
        ASSERT_TRUE(process.WaitForLine("camrig: started 3 cameras within", 15000)) << process.GetOutput();
        std::vector<std::string> blocks;
        std::vector<const char*> names;
        for (const int number : numbers) {
            blocks.push_back(BlockOfCamera(number));
        }
        for (const std::string& block : blocks) {
            names.push_back(block.c_str());
        }
        CCameraRigReader reader;
        ASSERT_EQ(reader.Open(names.data(), 3), 1) << reader.GetReason();
        while (reader.GetCompleteSets() < 50) {
            ASSERT_EQ(reader.ReadNextSet(camctl_test::kDeadlineMs), CCameraRigReader::kSet);
            EXPECT_EQ(reader.GetSetMatching(), CCameraRigReader::kByTrigger);
            for (int camera = 0; camera < 3; ++camera) {
                EXPECT_EQ(reader.GetRecord(camera).m_nTrigger, reader.GetSetKey());
            }
        }
        EXPECT_EQ(reader.GetIncompleteSets(), 0u);
        std::string status;
        ASSERT_TRUE(process.WaitForLine("fps | dropped 0 | slot", 15000, &status)) << process.GetOutput();
        reader.Close();

        ASSERT_TRUE(process.Signal(signal));
        EXPECT_EQ(process.Wait(15000), 0) << process.GetOutput();
        EXPECT_TRUE(Contains(process.GetOutput(), "camrig: interrupted after")) << process.GetOutput();
        EXPECT_TRUE(Contains(process.GetOutput(), "software triggers fired")) << process.GetOutput();
        for (const int number : numbers) {
            EXPECT_FALSE(BlockExists(BlockOfCamera(number)));
            tools_test::RemoveBlock(BlockOfCamera(number));  // what a tool killed by the signal left behind
        }
    }
}

// A counted run: every camera stores or drops exactly one frame per trigger fired.
TEST(CamrigTest, CountedTriggersGiveEveryCameraOneFrameEach)
{
    CScratchFolder folder;
    const std::vector<int> numbers = CameraNumbers(2);
    const std::string rig = WriteRig(folder, numbers, {"", "buffers = 3\n"});
    folder.Write("camera1.cfg", "width = 32\nheight = 8\ntrash = 4, 5\n");
    const CToolResult run = RunTool(kCamrig, {rig, "--soft-trigger", "100", "--triggers", "30", "--quiet"});
    ASSERT_EQ(run.m_nExit, 0) << run.m_strOutput;
    EXPECT_TRUE(Contains(run.m_strOutput, ", 30 software triggers fired\n")) << run.m_strOutput;
    EXPECT_TRUE(
        Contains(run.m_strOutput, "camrig: camera " + std::to_string(numbers[0]) + ": 30 frames stored, 0 dropped"))
        << run.m_strOutput;
    EXPECT_TRUE(
        Contains(run.m_strOutput, "camrig: camera " + std::to_string(numbers[1]) + ": 28 frames stored, 2 dropped"))
        << run.m_strOutput;
}

}  // namespace
