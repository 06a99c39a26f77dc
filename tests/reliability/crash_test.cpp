// Processes that die with a block in their hands (SIGKILL, no clean-up of any kind): the holder
// while it grabs, with readers in other processes and without, and a reader in the middle of a
// read. The survivors carry on, and a block created after every holder has gone is new and zero.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "PosixObjectSupport.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#ifndef CAMCTL_BLOCK_READER
#error "CAMCTL_BLOCK_READER must name the reader program"
#endif
#ifndef CAMCTL_GRABBER
#error "CAMCTL_GRABBER must name the grabbing program"
#endif

namespace {

using camctl_test::AllBytesAre;
using camctl_test::Ask;
using camctl_test::ChildProcess;
using camctl_test::ObjectSize;
using camctl_test::StartHelper;
using camctl_test::UniqueCameraNo;
using reliability_test::Fixture;
using reliability_test::kDeadlineMs;

constexpr int kWidth = 16;  // the stress camera
constexpr int kHeight = 8;
constexpr int kFrameBytes = kWidth * kHeight * 4;
constexpr int kFrames = 8;

std::string StartGrabber(ChildProcess& grabber, int cameraNo)
{
    return StartHelper(grabber, CAMCTL_GRABBER,
                       {Fixture("stress.cfg"), std::to_string(cameraNo), std::to_string(kFrames)});
}

std::string StartReader(ChildProcess& reader, int cameraNo)
{
    return StartHelper(reader, CAMCTL_BLOCK_READER,
                       {CameraControllerBlockName(cameraNo), std::to_string(kWidth), std::to_string(kHeight),
                        std::to_string(kFrames)});
}

// "frame <n> mark <m>" as numbers.
struct Reading {
    int frame = -1;
    long long mark = -1;
    bool operator==(const Reading&) const = default;
};

Reading Parse(const std::string& line)
{
    Reading reading;
    std::istringstream words(line);
    std::string frameWord, markWord;
    if (!(words >> frameWord >> reading.frame >> markWord >> reading.mark) || frameWord != "frame" ||
        markWord != "mark") {
        return Reading();
    }
    return reading;
}

// Whether the reading names a whole frame: the slot the header names holds a frame of that slot.
bool Whole(const Reading& reading)
{
    return reading.frame >= 1 && reading.frame <= kFrames && reading.mark >= 1 &&
           (reading.mark - 1) % kFrames == reading.frame - 1;
}

// Asks the reader until its answer differs from before (frames are arriving); false when the
// deadline passes with the same answer.
bool SeesNewFrames(ChildProcess& reader, const Reading& before)
{
    return camctl_test::WaitUntil([&] { return !(Parse(Ask(reader, "read")) == before); }, kDeadlineMs);
}

// The frames the grabbing program has notified, -1 without an answer; wrong is set to its count
// of notifications out of order.
long long Frames(ChildProcess& grabber, long long& wrong)
{
    std::istringstream words(Ask(grabber, "status"));
    std::string framesWord, wrongWord;
    long long frames = -1;
    if (!(words >> framesWord >> frames >> wrongWord >> wrong) || framesWord != "frames") {
        return -1;
    }
    return frames;
}

TEST(ProcessCrash, ReadersKeepRunningWhenTheHolderIsKilledWhileGrabbing)
{
    const int cameraNo = UniqueCameraNo();
    ChildProcess holder;
    ASSERT_EQ(StartGrabber(holder, cameraNo), "grabbing 16 8");
    ChildProcess readers[2];
    for (ChildProcess& reader : readers) {
        ASSERT_EQ(StartReader(reader, cameraNo), "ready");
        ASSERT_TRUE(SeesNewFrames(reader, Parse(Ask(reader, "read")))) << "no frames reach the reader";
    }

    holder.Kill();

    // Nobody writes any more: both readers see the same whole frame, again and again.
    const Reading frozen = Parse(Ask(readers[0], "read"));
    EXPECT_TRUE(Whole(frozen)) << "frame " << frozen.frame << " mark " << frozen.mark;
    for (ChildProcess& reader : readers) {
        EXPECT_EQ(Parse(Ask(reader, "read")), frozen);
        EXPECT_EQ(Parse(Ask(reader, "read")), frozen);
    }

    // A new holder of the same camera attaches to the block the readers still hold and grabs on;
    // the readers see its frames.
    ChildProcess successor;
    ASSERT_EQ(StartGrabber(successor, cameraNo), "grabbing 16 8");
    for (ChildProcess& reader : readers) {
        EXPECT_TRUE(SeesNewFrames(reader, frozen)) << "the reader lost the block";
    }
    EXPECT_EQ(Ask(successor, "quit"), "bye");
    EXPECT_EQ(successor.Wait(kDeadlineMs), 0) << "the new holder saw notifications out of order";
    for (ChildProcess& reader : readers) {
        EXPECT_EQ(Ask(reader, "quit"), "bye");
        EXPECT_EQ(reader.Wait(kDeadlineMs), 0);
    }

    // The last holder to let go removed the name; a new block is all zero.
    EXPECT_EQ(ObjectSize(CameraControllerBlockName(cameraNo)), -1);
    CCameraBuffer buffer;
    ASSERT_EQ(
        buffer.CreateBuffer(kWidth, kHeight, 4, kFrames, CString(("Sapera_" + std::to_string(cameraNo)).c_str()), 1),
        1);
    EXPECT_TRUE(
        AllBytesAre(reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(0)), 16 + kFrames * kFrameBytes, 0));
    buffer.DeleteBuffer();
    EXPECT_EQ(ObjectSize(CameraControllerBlockName(cameraNo)), -1);
}

// The only holder dies: nothing runs that could remove the name, so the object stays behind with
// its frames. The next creation, here of another size, must not see any of them.
TEST(ProcessCrash, CreationAfterTheSoleHolderWasKilledIsNewAndZero)
{
    const int cameraNo = UniqueCameraNo();
    const std::string name = CameraControllerBlockName(cameraNo);
    ChildProcess holder;
    ASSERT_EQ(StartGrabber(holder, cameraNo), "grabbing 16 8");
    holder.Kill();
    EXPECT_EQ(ObjectSize(name), 16 + kFrames * kFrameBytes) << "the dead holder's object is gone";

    constexpr int kFewerFrames = 3;
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(kWidth, kHeight, 4, kFewerFrames,
                                  CString(("Sapera_" + std::to_string(cameraNo)).c_str()), 1),
              1);
    EXPECT_EQ(ObjectSize(name), 16 + kFewerFrames * kFrameBytes);
    EXPECT_TRUE(AllBytesAre(reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(0)),
                            16 + kFewerFrames * kFrameBytes, 0))
        << "frames of the dead holder survived";
    buffer.DeleteBuffer();
    EXPECT_EQ(ObjectSize(name), -1) << "an object was left behind";
}

TEST(ProcessCrash, ReaderKilledMidReadLeavesTheGrabbingProcessUntouched)
{
    const int cameraNo = UniqueCameraNo();
    ChildProcess holder;
    ASSERT_EQ(StartGrabber(holder, cameraNo), "grabbing 16 8");
    ChildProcess reader;
    ASSERT_EQ(StartReader(reader, cameraNo), "ready");
    ASSERT_EQ(Ask(reader, "spin"), "spinning");

    reader.Kill();

    long long wrong = -1;
    const long long atKill = Frames(holder, wrong);
    ASSERT_GE(atKill, 1);
    EXPECT_TRUE(camctl_test::WaitUntil([&] { return Frames(holder, wrong) > atKill; }, kDeadlineMs))
        << "the holder stopped grabbing";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Ask(holder, "quit"), "bye");
    EXPECT_EQ(holder.Wait(kDeadlineMs), 0);
    EXPECT_EQ(ObjectSize(CameraControllerBlockName(cameraNo)), -1) << "an object was left behind";
}

}  // namespace
