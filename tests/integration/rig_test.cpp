// A rig of four simulated cameras in trigger mode 2, fired together by the software trigger and read
// back as sets by the rig reader: complete sets matched by trigger, and a camera that drops frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraRigReader.h"
#include "ControlInfoSupport.h"
#include "SapClassBasic.h"
#include "TestSupport.h"

namespace {

using camctl_test::kDeadlineMs;
using camctl_test::MakeInfo;
using camctl_test::UniqueCameraNo;

constexpr int kCameras = 4;
constexpr int kSlots = 64;  // holds every frame of a run, so none is overwritten before it is read

// The simulated camera's frame number, which it writes into the first four bytes of its frame.
std::uint32_t FrameNumber(const unsigned char* frame)
{
    std::uint32_t number = 0;
    std::memcpy(&number, frame, sizeof number);
    return number;
}

struct CControllerDeleter {
    void operator()(CCameraControl* control) const
    {
        control->Freeze();
        control->Disconnect();
        delete control;
    }
};

TEST(Rig, FourSimulatedCamerasTriggeredTogetherAreReadAsSets)
{
    struct Case {
        const char* name;
        std::string faults;               // of camera 2
        std::vector<std::uint64_t> lost;  // camera 2's frames (numbers since the start) dropped
    };
    const std::vector<Case> cases = {
        {"every frame arrives", "", {}},
        {"camera 2 drops frames 3, 7 and 8", "trash = 3, 7\nno_address = 8\n", {3, 7, 8}},
    };
    const int kTriggers = 40;
    camctl_test::CScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<CCameraControl, CControllerDeleter>> cameras;
        std::vector<std::string> blocks;
        for (int i = 0; i < kCameras; ++i) {
            const std::string config =
                folder.Write("camera" + std::to_string(i) + ".cfg",
                             "width = 16\nheight = 8\nframe_rate = 1000\n" + (i == 2 ? c.faults : std::string()));
            const int number = UniqueCameraNo();
            cameras.emplace_back(CameraControlNew(number));
            ASSERT_NE(cameras.back(), nullptr);
            ASSERT_EQ(cameras.back()->Connect(MakeInfo(config, number, kSlots)), 1) << SapSimulator::GetLastError();
            cameras.back()->SetTriggerMode(2, 1);
            cameras.back()->SetTriggerSource(0);
            blocks.push_back(CameraControllerBlockName(number));
        }
        std::vector<const char*> names;
        for (const std::string& block : blocks) {
            names.push_back(block.c_str());
        }
        CCameraRigReader reader;
        ASSERT_EQ(reader.Open(names.data(), kCameras), 1) << reader.GetReason();
        for (auto& camera : cameras) {
            ASSERT_EQ(camera->Grab(), 1);
        }
        for (int i = 0; i < kTriggers; ++i) {
            ASSERT_EQ(SapSimulator::FireSoftwareTrigger(), kCameras) << SapSimulator::GetLastError();
        }

        const std::uint64_t complete = kTriggers - c.lost.size();
        std::vector<std::uint64_t> lastSequence(kCameras, 0);
        std::uint64_t firstTrigger = 0;
        std::vector<std::uint32_t> numbers;  // the frame number of each set
        while (reader.GetCompleteSets() < complete) {
            ASSERT_EQ(reader.ReadNextSet(kDeadlineMs), CCameraRigReader::kSet)
                << reader.GetCompleteSets() << " sets complete, " << reader.GetIncompleteSets() << " incomplete";
            EXPECT_EQ(reader.GetSetMatching(), CCameraRigReader::kByTrigger);
            const std::uint32_t number = FrameNumber(reader.GetFrame(0));
            if (firstTrigger == 0) {
                firstTrigger = reader.GetSetKey() - (number - 1);
            }
            // The n-th frame of every camera since the start: the n-th trigger fired.
            EXPECT_EQ(reader.GetSetKey(), firstTrigger + number - 1);
            for (int camera = 0; camera < kCameras; ++camera) {
                SCOPED_TRACE(camera);
                const CCameraFrameRecord& record = reader.GetRecord(camera);
                EXPECT_EQ(record.m_nTrigger, reader.GetSetKey());
                EXPECT_EQ(FrameNumber(reader.GetFrame(camera)), number);  // no set mixes triggers
                EXPECT_GT(record.m_nSequence, lastSequence[camera]);      // each frame taken once
                lastSequence[camera] = record.m_nSequence;
            }
            numbers.push_back(number);
        }
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n = 1; n <= kTriggers; ++n) {
            bool lost = false;
            for (const std::uint64_t dropped : c.lost) {
                lost = lost || dropped == n;
            }
            if (!lost) {
                expected.push_back(n);
            }
        }
        EXPECT_EQ(numbers, expected);
        EXPECT_EQ(reader.GetIncompleteSets(), c.lost.size());
        EXPECT_EQ(reader.GetLastIncompleteCamera(), c.lost.empty() ? -1 : 2);
        EXPECT_EQ(reader.ReadNextSet(0), CCameraRigReader::kTimeout);
        for (int camera = 0; camera < kCameras; ++camera) {
            const CCameraBlockState state = reader.GetBlock(camera)->LoadState();
            EXPECT_EQ(state.m_nFramesStored + state.m_nFramesDropped, static_cast<std::uint64_t>(kTriggers));
        }
    }
}

}  // namespace
