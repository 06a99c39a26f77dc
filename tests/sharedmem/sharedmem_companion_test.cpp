// The companion of a block: what it describes, who writes the block, the slot records that tell a
// whole copy from a torn one, and waiting for the next frame, within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"
#include "Win32.h"

namespace {

using camctl_test::UniqueName;

using camctl_test::kDeadlineMs;

CCameraCompanion* CompanionOf(CRawBlock& raw, const std::string& block, int slots)
{
    if (!raw.Open(CameraCompanionName(block), static_cast<std::uint32_t>(CameraCompanionSize(slots)))) {
        return nullptr;
    }
    return reinterpret_cast<CCameraCompanion*>(raw.Bytes());
}

// Publishes one frame into slot as the controller does: every byte of it is value.
void Publish(CCameraBuffer& buffer, int slot, unsigned char value, const CCameraFrameStamp& stamp = {})
{
    unsigned char* data = buffer.BeginFrame(0, slot);
    ASSERT_NE(data, nullptr);
    std::memset(
        data, value,
        static_cast<std::size_t>(buffer.GetBufferWidth()) * buffer.GetBufferHeight() * buffer.GetBufferChannels());
    buffer.PublishFrame(0, slot, 5, 2, stamp);
    buffer.WakeReaders(0);
}

TEST(Companion, DescribesItsBlockAndGoesWithIt)
{
    const std::string base = UniqueName("comp");
    const std::string block = CameraBlockName(base, 0);
    {
        CCameraBuffer buffer;
        ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 5, CString(base.c_str()), 1), 1) << buffer.GetCreateReason();
        CCameraBlockReader reader;
        ASSERT_EQ(reader.Open(block.c_str()), 1) << reader.GetReason();
        ASSERT_TRUE(reader.HasCompanion());
        const CCameraBlockGeometry& geometry = reader.GetGeometry();
        EXPECT_EQ(geometry.m_nWidth, 8);
        EXPECT_EQ(geometry.m_nHeight, 4);
        EXPECT_EQ(geometry.m_nBytesPerPixel, 2);
        EXPECT_EQ(geometry.m_nSlots, 5);
        EXPECT_EQ(geometry.m_nFrameBytes, 64);
        EXPECT_STREQ(geometry.m_Format, "unknown");
        EXPECT_EQ(reader.LoadState().m_nWriterProcess, 0u);  // attached or made, nobody writes yet
        EXPECT_GE(reader.GetSize(), 16u + 5u * 64u);

        ASSERT_EQ(buffer.ClaimWriter(0, "mono16"), 1) << buffer.GetCreateReason();
        CCameraBlockReader again;
        ASSERT_EQ(again.Open(block.c_str()), 1);
        EXPECT_STREQ(again.GetGeometry().m_Format, "mono16");
        const CCameraBlockState state = again.LoadState();
        EXPECT_EQ(state.m_nWriterProcess, static_cast<std::uint32_t>(GetCurrentProcessId()));
        EXPECT_TRUE(state.m_bWriterAlive);

        // The writer lets go; the readers still hold block and companion, which no longer name a
        // writer.
        buffer.DeleteBuffer();
        EXPECT_EQ(reader.LoadState().m_nWriterProcess, 0u);
        EXPECT_FALSE(reader.LoadState().m_bWriterAlive);
    }
    // The last holder gone, neither name is left.
    CCameraBlockReader after;
    EXPECT_EQ(after.Open(block.c_str()), 0);
    EXPECT_EQ(after.Open(CameraCompanionName(block).c_str()), 0);
}

TEST(Companion, FramesReadWholeWithTheirRecordsAndCounts)
{
    const std::string base = UniqueName("comp");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(4, 2, 1, 2, CString(base.c_str()), 1), 1);
    ASSERT_EQ(buffer.ClaimWriter(0, "mono8"), 1);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1);
    const std::uint32_t claimed = reader.LoadState().m_nAcquisition;

    buffer.BeginAcquisition(0, 5, 2);
    EXPECT_EQ(reader.LoadState().m_nAcquisition, claimed + 1);
    unsigned char frame[8] = {};
    CCameraFrameRecord record;
    EXPECT_EQ(reader.ReadFrame(-1, frame, sizeof frame, &record), CCameraBlockReader::kNoFrame);
    EXPECT_EQ(reader.ReadFrame(0, frame, sizeof frame, &record), CCameraBlockReader::kNoFrame);  // never written

    for (unsigned char value = 1; value <= 3; ++value) {
        CCameraFrameStamp stamp;
        stamp.m_nReceiveTime = 1000u + value;
        stamp.m_nCameraTimestamp = 2000u + value;
        stamp.m_nCameraFrameId = 3000u + value;
        Publish(buffer, (value - 1) % 2, value, stamp);
    }
    // The third frame went to slot 0: the newest; its record says so.
    ASSERT_EQ(reader.ReadFrame(-1, frame, sizeof frame, &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(record.m_nSlot, 0);
    EXPECT_EQ(record.m_nSequence, 3u);
    EXPECT_EQ(record.m_nReceiveTime, 1003u);
    EXPECT_EQ(record.m_nCameraTimestamp, 2003u);
    EXPECT_EQ(record.m_nCameraFrameId, 3003u);
    EXPECT_EQ(record.m_nAcquisition, claimed + 1);
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + 8), std::vector<unsigned char>(8, 3));
    ASSERT_EQ(reader.ReadFrame(1, frame, sizeof frame, &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(record.m_nSequence, 2u);
    EXPECT_EQ(frame[0], 2);
    const CCameraBufferInfo header = reader.LoadHeader();
    EXPECT_EQ(header.m_nFrameNumber, 1);
    EXPECT_EQ(header.m_nCameraIndex, 5);
    EXPECT_EQ(header.m_nHeaderScanIndex, 2);

    EXPECT_EQ(reader.LoadState().m_nFramesStored, 3u);
    buffer.CountDroppedFrame(0);
    CCameraFrameStamp lost;
    lost.m_nSourceDropped = 4;  // the source lost four since the start
    Publish(buffer, 1, 4, lost);
    Publish(buffer, 0, 5, lost);  // the same four, not counted again
    EXPECT_EQ(reader.LoadState().m_nFramesDropped, 5u);
    EXPECT_EQ(reader.LoadState().m_nFramesStored, 5u);

    buffer.BeginAcquisition(0, 5, 2);
    const CCameraBlockState restarted = reader.LoadState();
    EXPECT_EQ(restarted.m_nAcquisition, claimed + 2);
    EXPECT_EQ(restarted.m_nFramesStored, 0u);
    EXPECT_EQ(restarted.m_nFramesDropped, 0u);
    EXPECT_EQ(reader.LoadHeader().m_nFrameNumber, 0);

    EXPECT_EQ(reader.ReadFrame(2, frame, sizeof frame, &record), CCameraBlockReader::kError);
    EXPECT_EQ(reader.ReadFrame(0, frame, sizeof frame - 1, &record), CCameraBlockReader::kError);
}

TEST(Companion, ASlotBeingWrittenIsNeverReadWhole)
{
    const std::string base = UniqueName("comp");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(4, 2, 1, 1, CString(base.c_str()), 1), 1);
    ASSERT_EQ(buffer.ClaimWriter(0, nullptr), 1);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1);
    Publish(buffer, 0, 1);
    unsigned char frame[8] = {};
    CCameraFrameRecord record;
    ASSERT_EQ(reader.ReadFrame(0, frame, sizeof frame, &record), CCameraBlockReader::kWhole);

    // The writer has begun the next frame of a one-slot ring and not finished it.
    unsigned char* slot = buffer.BeginFrame(0, 0);
    ASSERT_NE(slot, nullptr);
    std::memset(slot, 2, 4);
    EXPECT_EQ(reader.ReadFrame(0, frame, sizeof frame, &record), CCameraBlockReader::kTorn);
    EXPECT_EQ(reader.ReadNewest(frame, sizeof frame, &record, 3), CCameraBlockReader::kTorn);
    buffer.PublishFrame(0, 0, 0, 0, CCameraFrameStamp());
    ASSERT_EQ(reader.ReadNewest(frame, sizeof frame, &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(record.m_nSequence, 2u);

    // A host's own writes into the slot and a clear of the ring mark the record as the writer does.
    unsigned char bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(buffer.SetBufferData(0, 0, bytes, 8), 1);
    ASSERT_EQ(reader.ReadFrame(0, frame, sizeof frame, &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(frame[7], 9);
    ASSERT_EQ(buffer.ClearBuffer(0), 1);
    ASSERT_EQ(reader.ReadFrame(0, frame, sizeof frame, &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(frame[7], 0);
}

TEST(Companion, OneWriterPerBlock)
{
    const std::string base = UniqueName("comp");
    const std::string block = CameraBlockName(base, 0);
    CCameraBuffer first;
    ASSERT_EQ(first.CreateBuffer(4, 2, 1, 3, CString(base.c_str()), 1), 1);
    ASSERT_EQ(first.ClaimWriter(0, "mono8"), 1);
    EXPECT_EQ(first.ClaimWriter(0, "mono8"), 1);  // its own again

    // A second frame buffer attaches, as hosts do, but may not write.
    CCameraBuffer second;
    ASSERT_EQ(second.CreateBuffer(4, 2, 1, 3, CString(base.c_str()), 1), 1);
    EXPECT_EQ(second.ClaimWriter(0, "mono8"), 0);
    EXPECT_EQ(std::string(second.GetCreateReason()), "the block " + block + " already has a writer: process " +
                                                         std::to_string(GetCurrentProcessId()) + " (this one)");
    EXPECT_EQ(second.GetBufferInfo(0), nullptr);  // it let go of the block

    // A writer that no longer runs does not keep the block: a process id nobody has, or this
    // process's own id with another start (an id the system gave again).
    CRawBlock raw;
    CCameraCompanion* companion = CompanionOf(raw, block, 3);
    ASSERT_NE(companion, nullptr);
    const struct {
        std::uint32_t process;
        std::uint64_t start;
    } gone[] = {{0x7FFFFFF0u, 0}, {static_cast<std::uint32_t>(GetCurrentProcessId()), 1}};
    for (const auto& writer : gone) {
        SCOPED_TRACE(writer.process);
        companion->m_nWriterProcess = writer.process;
        companion->m_nWriterStart = writer.start;
        CCameraBuffer next;
        ASSERT_EQ(next.CreateBuffer(4, 2, 1, 3, CString(base.c_str()), 1), 1);
        EXPECT_EQ(next.ClaimWriter(0, "bgr8"), 1) << next.GetCreateReason();
        EXPECT_STREQ(companion->m_Format, "bgr8");
        next.DeleteBuffer();
        EXPECT_EQ(companion->m_nWriterProcess, 0u);
    }
}

// A reader holds the block, so a writer of a smaller geometry that follows a gone one writes the
// same block: the reader takes the new geometry and never returns a frame of either laid out by
// the other.
TEST(Companion, ReaderFollowsAWriterOfAnotherGeometry)
{
    const std::string base = UniqueName("comp");
    const std::string block = CameraBlockName(base, 0);
    CCameraBlockReader reader;
    std::vector<unsigned char> frame(8 * 4 * 3);
    CCameraFrameRecord record;
    {
        CCameraBuffer first;
        ASSERT_EQ(first.CreateBuffer(8, 4, 1, 3, CString(base.c_str()), 1), 1);
        ASSERT_EQ(first.ClaimWriter(0, "mono8"), 1);
        ASSERT_EQ(reader.Open(block.c_str()), 1) << reader.GetReason();
        for (int slot = 0; slot < 3; ++slot) {
            Publish(first, slot, static_cast<unsigned char>(10 + slot));
        }
        ASSERT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kWhole);
        EXPECT_EQ(frame[0], 12);
    }

    // The next writer: 4 x 2 x 2 bytes in 2 slots, inside the block the reader holds.
    CCameraBuffer second;
    ASSERT_EQ(second.CreateBuffer(4, 2, 2, 2, CString(base.c_str()), 1), 1) << second.GetCreateReason();
    ASSERT_EQ(second.ClaimWriter(0, "mono16"), 1) << second.GetCreateReason();
    EXPECT_EQ(reader.ReadFrame(1, frame.data(), frame.size(), &record), CCameraBlockReader::kChanged);
    const CCameraBlockGeometry& geometry = reader.GetGeometry();
    EXPECT_EQ(geometry.m_nWidth, 4);
    EXPECT_EQ(geometry.m_nHeight, 2);
    EXPECT_EQ(geometry.m_nBytesPerPixel, 2);
    EXPECT_EQ(geometry.m_nSlots, 2);
    EXPECT_EQ(geometry.m_nFrameBytes, 16);
    EXPECT_STREQ(geometry.m_Format, "mono16");
    // The earlier writer's frames are not frames of this geometry.
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(reader.ReadFrame(slot, frame.data(), frame.size(), &record), CCameraBlockReader::kNoFrame) << slot;
    }
    EXPECT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kNoFrame);

    second.BeginAcquisition(0, 0, 0);
    Publish(second, 0, 7);
    ASSERT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(record.m_nSlot, 0);
    EXPECT_EQ(record.m_nSequence, 1u);
    EXPECT_EQ(frame[0], 7);
    EXPECT_EQ(frame[15], 7);

    // A geometry the block cannot hold is never taken: the reader says why and reads nothing.
    CRawBlock raw;
    CCameraCompanion* companion = CompanionOf(raw, block, 2);
    ASSERT_NE(companion, nullptr);
    companion->m_nWidth = 1 << 30;
    companion->m_nHeight = 1 << 30;
    companion->m_nBytesPerPixel = 64;
    companion->m_nFrameBytes = 0;
    std::atomic_ref<std::uint32_t>(companion->m_nAcquisition).fetch_add(1, std::memory_order_release);
    EXPECT_EQ(reader.ReadNewest(frame.data(), frame.size(), &record), CCameraBlockReader::kError);
    EXPECT_NE(std::string(reader.GetReason()).find("not a geometry a block can have"), std::string::npos)
        << reader.GetReason();
    EXPECT_EQ(reader.GetGeometry().m_nFrameBytes, 16);
}

// A writer makes the companion a moment after its block, its magic last. A reader that opens the
// block the moment it appears (here in a race with the writer, round after round) finds the
// companion and its geometry: never a block without one, nor one it cannot read.
TEST(Companion, AReaderOpeningTheBlockAsItsWriterMakesItFindsTheCompanion)
{
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string base = UniqueName("race");
        const std::string block = CameraBlockName(base, 0);
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        CCameraBuffer writer;
        bool made = false;
        std::thread making([&] {
            start.wait();
            made =
                writer.CreateBuffer(8, 4, 2, 3, CString(base.c_str()), 1) == 1 && writer.ClaimWriter(0, "mono16") == 1;
        });
        CCameraBlockReader reader;
        go.set_value();
        // Open says 0 until the block is there: the first call after that is the race.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        int opened = 0;
        while ((opened = reader.Open(block.c_str())) == 0 && std::chrono::steady_clock::now() < deadline) {
        }
        making.join();
        ASSERT_TRUE(made) << writer.GetCreateReason();
        ASSERT_EQ(opened, 1) << reader.GetReason();
        ASSERT_TRUE(reader.HasCompanion());
        const CCameraBlockGeometry& geometry = reader.GetGeometry();
        EXPECT_EQ(geometry.m_nWidth, 8);
        EXPECT_EQ(geometry.m_nSlots, 3);
        EXPECT_EQ(geometry.m_nFrameBytes, 64);
    }
}

TEST(Companion, WaitingReaderWakesForTheNextFrameOrTheTimeout)
{
    const std::string base = UniqueName("comp");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(4, 2, 1, 2, CString(base.c_str()), 1), 1);
    ASSERT_EQ(buffer.ClaimWriter(0, nullptr), 1);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1);
    EXPECT_EQ(reader.WaitForFrame(30), 0);  // nothing since the open

    std::atomic<int> woken{-1};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting.store(true, std::memory_order_release);
        woken.store(reader.WaitForFrame(kDeadlineMs), std::memory_order_release);
    });
    ASSERT_TRUE(camctl_test::WaitUntil([&] { return waiting.load(std::memory_order_acquire); }, kDeadlineMs));
    Publish(buffer, 0, 1);
    waiter.join();
    EXPECT_EQ(woken.load(std::memory_order_acquire), 1);
    EXPECT_EQ(reader.WaitForFrame(0), 0);  // seen

    Publish(buffer, 1, 2);  // stored while nobody waited: the next wait returns at once
    EXPECT_EQ(reader.WaitForFrame(kDeadlineMs), 1);
}

// WriteFrame, the one call per frame: the writer gets the slot's whole length, sees its frame
// published (record and header) before the readers are woken, and is not called at all for a slot
// the frame buffer does not hold.
TEST(Companion, WriteFramePublishesTheWholeSlotInOneCall)
{
    class CRecordingWriter final : public ICameraSlotWriter {
    public:
        CRecordingWriter(CCameraBlockReader& reader, unsigned char value) : m_Reader(reader), m_nValue(value) {}
        void WriteSlot(unsigned char* slot, std::size_t bytes) override
        {
            m_nBytes = bytes;
            std::memset(slot, m_nValue, bytes);
        }
        void OnPublished(int slot) override
        {
            m_nPublished = slot;
            m_nFrameNumber = m_Reader.LoadHeader().m_nFrameNumber;
            m_nWokenBefore = m_Reader.WaitForFrame(0);
            m_nRecord = m_Reader.LoadRecord(slot, &m_Record);
        }

        CCameraBlockReader& m_Reader;
        unsigned char m_nValue;
        std::size_t m_nBytes = 0;
        int m_nPublished = -1;
        int m_nFrameNumber = -1;
        int m_nWokenBefore = -1;
        int m_nRecord = CCameraBlockReader::kError;
        CCameraFrameRecord m_Record;
    };

    const std::string base = UniqueName("comp");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(5, 3, 2, 3, CString(base.c_str()), 1), 1);
    ASSERT_EQ(buffer.ClaimWriter(0, "mono16"), 1);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1);

    CCameraFrameStamp stamp;
    stamp.m_nCameraFrameId = 77;
    CRecordingWriter writer(reader, 0x5A);
    ASSERT_TRUE(buffer.WriteFrame(0, 2, 4, 1, stamp, writer));
    EXPECT_EQ(writer.m_nBytes, 5u * 3u * 2u);
    EXPECT_EQ(writer.m_nPublished, 2);
    EXPECT_EQ(writer.m_nFrameNumber, 3);
    EXPECT_EQ(writer.m_nWokenBefore, 0) << "the readers are woken after OnPublished";
    ASSERT_EQ(writer.m_nRecord, CCameraBlockReader::kWhole);
    EXPECT_EQ(writer.m_Record.m_nSequence, 1u);
    EXPECT_EQ(writer.m_Record.m_nCameraFrameId, 77u);
    EXPECT_EQ(reader.WaitForFrame(kDeadlineMs), 1);
    std::vector<unsigned char> frame(30);
    ASSERT_EQ(reader.ReadNewest(frame.data(), frame.size(), nullptr), CCameraBlockReader::kWhole);
    EXPECT_EQ(frame, std::vector<unsigned char>(30, 0x5A));
    EXPECT_EQ(reader.LoadHeader().m_nCameraIndex, 4);

    for (const auto& [scan, slot] : {std::pair{0, -1}, std::pair{0, 3}, std::pair{1, 0}}) {
        SCOPED_TRACE("scan " + std::to_string(scan) + ", slot " + std::to_string(slot));
        CRecordingWriter refused(reader, 0x11);
        EXPECT_FALSE(buffer.WriteFrame(scan, slot, 4, 1, stamp, refused));
        EXPECT_EQ(refused.m_nBytes, 0u);
        EXPECT_EQ(refused.m_nPublished, -1);
    }
    EXPECT_EQ(reader.LoadHeader().m_nFrameNumber, 3);
    EXPECT_EQ(reader.LoadState().m_nFramesStored, 1u);
}

// One process that writes and waits on many blocks over its life (a viewer, a test run) keeps no
// handle of the blocks gone: their wake-ups leave nothing open, however many there were.
TEST(Companion, WaitingAndWakingOnManyBlocksLeavesNoHandleOpen)
{
    long before = 0;
    for (int round = 0; round < 160; ++round) {
        if (round == 100) {
            before = camctl_test::OpenHandleCount();
            if (before <= 0) {
                GTEST_SKIP() << "this system does not tell how many handles a process has open";
            }
        }
        const std::string base = UniqueName("many");
        CCameraBuffer buffer;
        ASSERT_EQ(buffer.CreateBuffer(4, 2, 1, 2, CString(base.c_str()), 1), 1);
        ASSERT_EQ(buffer.ClaimWriter(0, nullptr), 1);
        CCameraBlockReader reader;
        ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1);
        EXPECT_EQ(reader.WaitForFrame(1), 0);  // waits, and leaves its flag for the writer
        Publish(buffer, 0, 1);                 // which wakes
        EXPECT_EQ(reader.WaitForFrame(0), 1);
    }
    EXPECT_EQ(camctl_test::OpenHandleCount(), before);
}

TEST(Companion, ABlockWithoutACompanionReadsWithAGivenGeometry)
{
    // As an older writer leaves it: the block alone, 16 + 2 x 4096 bytes (three pages' views).
    const std::string block = UniqueName("bare") + "_SCAN_000";
    CRawBlock raw;
    ASSERT_TRUE(raw.Open(block, 16 + 2 * 4096));
    std::memset(raw.Bytes() + 16 + 4096, 7, 4096);
    CCameraBlockReader reader;
    ASSERT_EQ(reader.Open(block.c_str()), 1) << reader.GetReason();
    EXPECT_FALSE(reader.HasCompanion());
    std::vector<unsigned char> frame(4096);
    EXPECT_EQ(reader.ReadFrame(1, frame.data(), frame.size(), nullptr), CCameraBlockReader::kError);  // no geometry
    EXPECT_EQ(reader.SetGeometry(4096, 1, 1, 4), 0);  // four slots reach past the block's pages
    ASSERT_EQ(reader.SetGeometry(4096, 1, 1, 2), 1) << reader.GetReason();
    CCameraFrameRecord record;
    ASSERT_EQ(reader.ReadFrame(1, frame.data(), frame.size(), &record), CCameraBlockReader::kWhole);
    EXPECT_EQ(frame[0], 7);
    EXPECT_EQ(frame[4095], 7);
    EXPECT_EQ(record.m_nSequence, 0u);

    StoreHeader(reinterpret_cast<CCameraBufferInfo*>(raw.Bytes()), 0, 0, 2);
    EXPECT_EQ(reader.WaitForFrame(kDeadlineMs), 1);  // the frame number changed
    EXPECT_EQ(reader.WaitForFrame(20), 0);
}

TEST(Companion, CreationFailuresSayWhy)
{
    const std::string base = UniqueName("comp");
    CCameraBuffer buffer;
    EXPECT_EQ(buffer.CreateBuffer(65535, 65535, 1, 2, CString(base.c_str()), 1), 0);
    EXPECT_STREQ(buffer.GetCreateReason(),
                 "a frame of 65535 x 65535 x 1 bytes (or 1 scans) lies outside the block format");
    EXPECT_EQ(buffer.CreateBuffer(32768, 32768, 1, 4, CString(base.c_str()), 1), 0);
    EXPECT_STREQ(buffer.GetCreateReason(),
                 "a block of 4 slots of 1073741824 bytes exceeds the largest block, 4294967294 bytes");

    // An existing block smaller than the geometry asks (by more than the page its view is rounded to).
    CCameraBuffer small;
    ASSERT_EQ(small.CreateBuffer(4096, 1, 1, 1, CString(base.c_str()), 1), 1);
    EXPECT_EQ(buffer.CreateBuffer(4096, 1, 1, 3, CString(base.c_str()), 1), 0);
    EXPECT_NE(std::string(buffer.GetCreateReason()).find("holds fewer than the 12304 bytes its geometry needs"),
              std::string::npos)
        << buffer.GetCreateReason();
    EXPECT_EQ(buffer.CreateBuffer(4096, 1, 1, 1, CString(base.c_str()), 1), 1);
    EXPECT_STREQ(buffer.GetCreateReason(), "");
}

}  // namespace
