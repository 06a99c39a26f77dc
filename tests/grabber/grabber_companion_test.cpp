// What the back end tells readers through the companion: the writer, the format, sequence numbers
// that count the stored frames, drops, acquisitions; and one controller per block.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "GrabberTestSupport.h"

namespace {

using namespace grabber_test;

// Connects a controller to a fixture camera and opens a reader on its block.
struct Connected {
    ProbeSapera controller;
    Recorder recorder;
    CCameraBlockReader reader;
    int cameraNo = UniqueCameraNo();

    explicit Connected(const char* config, int slots = 4)
    {
        EXPECT_EQ(controller.Connect(MakeInfo(Fixture(config), cameraNo, slots)), 1) << SapSimulator::GetLastError();
        controller.SetCC2P(&recorder);
        EXPECT_EQ(reader.Open(CameraControllerBlockName(cameraNo).c_str()), 1) << reader.GetReason();
    }
    ~Connected()
    {
        controller.Abort();
        controller.SetCC2P(nullptr);
    }
};

TEST(GrabberCompanion, SequenceNumbersCountTheStoredFramesAndEqualTheWatermarks)
{
    Connected camera("cam_8x4x2.cfg", 3);
    const CCameraBlockState claimed = camera.reader.LoadState();
    EXPECT_EQ(claimed.m_nWriterProcess, static_cast<std::uint32_t>(GetCurrentProcessId()));
    EXPECT_TRUE(claimed.m_bWriterAlive);
    EXPECT_STREQ(camera.reader.GetGeometry().m_Format, "mono16");
    EXPECT_EQ(camera.reader.GetGeometry().m_nSlots, 3);

    // Each frame is checked in its own notification, where the callback thread (the block's only
    // writer) is not writing: sequence n is the frame the simulated camera numbered n.
    std::vector<long long> mismatches;
    std::vector<unsigned char> frame(64);
    camera.recorder.OnEvent = [&](const Notification& event) {
        if (event.kind != Notification::kFrame) {
            return;
        }
        CCameraFrameRecord record;
        if (camera.reader.ReadFrame(event.value, frame.data(), frame.size(), &record) != CCameraBlockReader::kWhole ||
            static_cast<long long>(record.m_nSequence) != Watermark(frame.data()) ||
            record.m_nCameraFrameId != record.m_nSequence || record.m_nReceiveTime == 0) {
            mismatches.push_back(Watermark(frame.data()));
        }
    };
    ASSERT_EQ(camera.controller.Snap(7, kDeadlineMs), 1);
    ASSERT_TRUE(camera.recorder.WaitForFrames(7));
    EXPECT_TRUE(mismatches.empty());
    const CCameraBlockState state = camera.reader.LoadState();
    EXPECT_EQ(state.m_nFramesStored, 7u);
    EXPECT_EQ(state.m_nFramesDropped, 0u);
    EXPECT_EQ(state.m_nAcquisition, claimed.m_nAcquisition + 1);  // the start began a new one

    // Every start is a new acquisition, counted from 1 again.
    camera.recorder.OnEvent = nullptr;
    ASSERT_EQ(camera.controller.Snap(2, kDeadlineMs), 1);
    ASSERT_TRUE(camera.recorder.WaitForFrames(9));
    CCameraFrameRecord record;
    ASSERT_EQ(camera.reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(record.m_nSequence, 2u);
    EXPECT_EQ(camera.reader.LoadState().m_nAcquisition, claimed.m_nAcquisition + 2);
}

TEST(GrabberCompanion, TrashAndMissingAddressesAreCountedAsDropped)
{
    const struct {
        const char* config;
        int frames;    // delivered by the camera
        int notified;  // frame notifications the host gets
        std::uint64_t stored;
        std::uint64_t dropped;
    } cases[] = {
        {"trash.cfg", 5, 3, 3, 2},       // frames 2 and 4 are trash: no slot, no notification
        {"no_address.cfg", 5, 5, 4, 1},  // frame 3 has no address: notified, not stored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Connected camera(c.config, 8);
        ASSERT_EQ(camera.controller.Snap(c.frames, kDeadlineMs), 1);
        ASSERT_TRUE(camera.recorder.WaitForFrames(static_cast<std::size_t>(c.notified)));
        const CCameraBlockState state = camera.reader.LoadState();
        EXPECT_EQ(state.m_nFramesStored, c.stored);
        EXPECT_EQ(state.m_nFramesDropped, c.dropped);
    }
}

TEST(GrabberCompanion, ASecondControllerOnTheSameCameraStoresNothingAndSaysWhy)
{
    const int cameraNo = UniqueCameraNo();
    const std::string block = CameraControllerBlockName(cameraNo);
    auto first = std::make_unique<ProbeSapera>(8);
    ASSERT_EQ(first->Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(block.c_str()), 1);

    ProbeSapera second(9);
    ASSERT_EQ(second.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    ASSERT_NE(second.GetFrameBuffer(), nullptr);
    EXPECT_EQ(second.GetImageAddress(0), nullptr);  // it holds no block
    EXPECT_EQ(std::string(second.GetFrameBuffer()->GetCreateReason()),
              "the block " + block + " already has a writer: process " + std::to_string(GetCurrentProcessId()) +
                  " (this one)");
    Recorder ignored;
    second.SetCC2P(&ignored);
    EXPECT_EQ(second.Grab(), 1);  // its frames arrive, and go nowhere
    ASSERT_TRUE(ignored.WaitForFrames(3));
    second.Abort();
    second.SetCC2P(nullptr);
    EXPECT_EQ(reader.LoadHeader().m_nFrameNumber, 0);
    EXPECT_EQ(reader.LoadState().m_nFramesStored, 0u);

    // Once the first has gone, the block is free for the next controller.
    first.reset();
    ProbeSapera third(10);
    ASSERT_EQ(third.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    EXPECT_NE(third.GetImageAddress(0), nullptr) << third.GetFrameBuffer()->GetCreateReason();
}

}  // namespace
