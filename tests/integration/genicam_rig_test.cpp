// camrig with Aravis's in-process fake cameras (inside the test's own loopback-only network
// namespace, as every Aravis test): software-triggered together, read back as sets by trigger.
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
using tools_test::BlockOfCamera;
using tools_test::CToolProcess;
using tools_test::kToolCameraNos;

// Starts camrig as a separate process on three cameras and reads their blocks from the test's own
// process through one reader. The same camera numbers go into the rig file and the block names,
// which is how both sides meet. Ten sets matched by trigger must agree on their trigger number,
// then SIGTERM must end camrig with exit code 0.
TEST(CamrigGenICam, FakeCamerasTriggeredTogetherAreReadAsSets)
{
    CScratchFolder folder;
    folder.Write("fake.cfg", "source = genicam\ndevice = fake\nwidth = 64\nheight = 48\npixel_format = Mono8\n");
    std::vector<int> numbers;
    std::string rig;
    for (int i = 0; i < 3; ++i) {
        numbers.push_back(UniqueCameraNo(kToolCameraNos));
        rig += "[camera " + std::to_string(numbers.back()) + "]\nconfig = fake.cfg\nbuffers = 4\nslots = 16\n";
    }
    CToolProcess process;
    // The 120 seconds are only an upper bound: the test expects to interrupt the run long before.
    ASSERT_TRUE(
        process.Start(CAMCTL_CAMRIG, {folder.Write("fake.rig", rig), "--soft-trigger", "20", "--seconds", "120"}));
    ASSERT_TRUE(process.WaitForLine("camrig: started 3 cameras within", 30000)) << process.GetOutput();
    std::vector<std::string> blocks;
    for (const int number : numbers) {
        blocks.push_back(BlockOfCamera(number));
    }
    // These pointers borrow from the strings in blocks, which must stay unchanged while names is
    // used.
    const char* names[] = {blocks[0].c_str(), blocks[1].c_str(), blocks[2].c_str()};
    CCameraRigReader reader;
    ASSERT_EQ(reader.Open(names, 3), 1) << reader.GetReason();
    int triggered = 0;
    // Only sets matched by trigger count towards the ten; any read result but kSet ends the test.
    while (triggered < 10) {
        ASSERT_EQ(reader.ReadNextSet(camctl_test::kDeadlineMs), CCameraRigReader::kSet) << process.GetOutput();
        if (reader.GetSetMatching() != CCameraRigReader::kByTrigger) {
            continue;  // a frame the fake camera sent without a trigger of ours carries none
        }
        ++triggered;
        for (int camera = 0; camera < 3; ++camera) {
            EXPECT_EQ(reader.GetRecord(camera).m_nTrigger, reader.GetSetKey());
        }
    }
    reader.Close();
    ASSERT_TRUE(process.Signal(SIGTERM));
    // An interrupted run still counts as success, so the output must also show the interruption.
    EXPECT_EQ(process.Wait(30000), 0) << process.GetOutput();
    EXPECT_NE(process.GetOutput().find("camrig: interrupted after"), std::string::npos) << process.GetOutput();
}

}  // namespace
