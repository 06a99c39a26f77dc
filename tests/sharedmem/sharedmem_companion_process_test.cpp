// The companion between processes: a writer lapping the reader's copies, which are never called
// whole when they are not, and a reader in another process woken by the next frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "MappingHolders.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

#ifndef CAMCTL_COMPANION_PEER
#error "CAMCTL_COMPANION_PEER must name the peer program"
#endif

namespace {

using camctl_test::ChildProcess;
using camctl_test::UniqueName;

using camctl_test::kDeadlineMs;

std::string Started(ChildProcess& peer, const std::vector<std::string>& args)
{
    return camctl_test::StartHelper(peer, CAMCTL_COMPANION_PEER, args);
}

// A writer that laps a ring of one or two slots of 4 MB frames as fast as it can, and a reader
// here copying the newest frame again and again: every copy called whole holds one frame only
// (each frame's words all hold its sequence number), and copies the writer overran are seen.
TEST(CompanionProcess, CopiesTheWriterLappedAreNeverCalledWhole)
{
    int torn = 0;
    int whole = 0;
    for (int slots : {1, 2}) {
        SCOPED_TRACE(slots);
        const std::string base = UniqueName("lap");
        ChildProcess writer;
        ASSERT_EQ(Started(writer, {"write", base, "2048", "1024", "2", std::to_string(slots), "0"}), "ready");
        CCameraBlockReader reader;
        ASSERT_EQ(reader.Open(CameraBlockName(base, 0).c_str()), 1) << reader.GetReason();
        const std::size_t bytes = static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes);
        ASSERT_EQ(bytes, 2048u * 1024u * 2u);
        ASSERT_EQ(reader.WaitForFrame(kDeadlineMs), 1);
        std::vector<std::uint64_t> frame(bytes / 8);
        int bad = 0;
        for (int attempt = 0; attempt < 400; ++attempt) {
            CCameraFrameRecord record;
            const int result = reader.ReadFrame(-1, frame.data(), bytes, &record);
            if (result == CCameraBlockReader::kTorn) {
                ++torn;
                continue;
            }
            ASSERT_EQ(result, CCameraBlockReader::kWhole);
            ++whole;
            for (std::uint64_t word : frame) {
                if (word != record.m_nSequence) {
                    ++bad;
                    break;
                }
            }
        }
        EXPECT_EQ(bad, 0) << "copies called whole that held more than one frame";
        writer.CloseInput();
        std::string done;
        EXPECT_TRUE(writer.ReadLine(done, kDeadlineMs));
        EXPECT_EQ(writer.Wait(kDeadlineMs), 0);
    }
    // Both outcomes occurred, so the check above was put to the test.
    EXPECT_GT(torn, 0);
    EXPECT_GT(whole, 0);
}

TEST(CompanionProcess, AReaderInAnotherProcessWaitsForTheNextFrame)
{
    const std::string base = UniqueName("wake");
    const std::string block = CameraBlockName(base, 0);
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 1, 3, CString(base.c_str()), 1), 1);
    ASSERT_EQ(buffer.ClaimWriter(0, "mono8"), 1);

    ChildProcess waiter;
    ASSERT_EQ(Started(waiter, {"wait", block, std::to_string(kDeadlineMs)}), "ready");
    // The waiter is waiting (or about to): the frame wakes it either way, and it reports the
    // count it then sees.
    unsigned char* slot = buffer.BeginFrame(0, 0);
    ASSERT_NE(slot, nullptr);
    std::memset(slot, 1, 32);
    buffer.PublishFrame(0, 0, 0, 0, CCameraFrameStamp());
    buffer.WakeReaders(0);
    std::string line;
    ASSERT_TRUE(waiter.ReadLine(line, kDeadlineMs));
    EXPECT_EQ(line, "woken 1");
    EXPECT_EQ(waiter.Wait(kDeadlineMs), 0);

    ChildProcess idle;
    ASSERT_EQ(Started(idle, {"wait", block, "200"}), "ready");
    ASSERT_TRUE(idle.ReadLine(line, kDeadlineMs));
    EXPECT_EQ(line, "timeout");
    EXPECT_EQ(idle.Wait(kDeadlineMs), 0);
}

// A frame published the moment a reader in another process has said it waits (its flag set, its
// wait not begun yet) wakes it: the wait must not miss it and sleep to its timeout. Every round is
// a fresh block, so that on Windows the reader's wait is also the first on the block's wake
// semaphore, which a wake-up that comes before the semaphore exists must not lose.
TEST(CompanionProcess, AFrameRightAfterAReaderSaysItWaitsWakesIt)
{
    ChildProcess reader;
    // A lost wake-up holds the reader for twice the deadline: its answer comes too late.
    ASSERT_EQ(Started(reader, {"waits", std::to_string(2 * kDeadlineMs)}), "ready");
    for (int round = 0; round < 100; ++round) {
        const std::string base = UniqueName("race");
        const std::string block = CameraBlockName(base, 0);
        CCameraBuffer buffer;
        ASSERT_EQ(buffer.CreateBuffer(4, 2, 1, 2, CString(base.c_str()), 1), 1);
        ASSERT_EQ(buffer.ClaimWriter(0, nullptr), 1);
        CRawBlock raw;
        ASSERT_TRUE(raw.Open(CameraCompanionName(block), static_cast<std::uint32_t>(CameraCompanionSize(2))));
        const auto* companion = reinterpret_cast<const CCameraCompanion*>(raw.Bytes());
        ASSERT_EQ(camctl_test::Ask(reader, block), "waiting");
        // Spun for, not polled: the frame comes as close after the flag as it can.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (LoadCompanionField(companion->m_nWaiters) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_NE(LoadCompanionField(companion->m_nWaiters), 0u);
        unsigned char* slot = buffer.BeginFrame(0, 0);
        ASSERT_NE(slot, nullptr);
        std::memset(slot, 1, 8);
        buffer.PublishFrame(0, 0, 0, 0, CCameraFrameStamp());
        buffer.WakeReaders(0);
        std::string line;
        ASSERT_TRUE(reader.ReadLine(line, kDeadlineMs)) << "round " << round << ": the reader slept through the frame";
        ASSERT_EQ(line, "woken 1") << "round " << round;
    }
    reader.CloseInput();
    EXPECT_EQ(reader.Wait(kDeadlineMs), 0);
}

// A writer that starts again with a geometry its block cannot hold, while a reader in another
// process holds the block (so that it cannot be made anew), is refused: the reason says what the
// block was made for, which process holds it and what to do. Once the reader has let go the same
// creation succeeds.
TEST(CompanionProcess, ALargerWriterIsToldWhichReadersHoldTheBlock)
{
    struct Case {
        const char* what;
        int width, height, slots;  // of the second writer; the first writes 3 slots of 64 x 64 x 1
        const char* refusal;
    };
    // Past what the first block and companion hold also where mappings are whole pages (Windows).
    const Case cases[] = {
        {"larger frames", 128, 64, 3, "holds fewer than the 24592 bytes its geometry needs"},
        {"more slots of smaller frames", 4, 4, 63, "is smaller than 63 slots need"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = UniqueName("grow");
        ChildProcess reader;
        std::string ready;
        {
            CCameraBuffer first;
            ASSERT_EQ(first.CreateBuffer(64, 64, 1, 3, CString(base.c_str()), 1), 1) << first.GetCreateReason();
            ASSERT_EQ(first.ClaimWriter(0, "mono8"), 1);
            ready = Started(reader, {"hold", CameraBlockName(base, 0)});
            ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
        }
        // Where the system cannot tell who holds a mapping (Windows), the refusal says so.
        CMappingHolder probe[1];
        const bool named = FindMappingHolders(CameraBlockName(base, 0).c_str(), probe, 1) >= 0;
        const std::string holder = named ? "process " + ready.substr(6) + " (companion_peer)" : "other processes";

        CCameraBuffer second;
        EXPECT_EQ(second.CreateBuffer(c.width, c.height, 1, c.slots, CString(base.c_str()), 1), 0);
        const std::string reason = second.GetCreateReason();
        for (const std::string& part :
             {std::string(c.refusal), std::string("it was made for 3 slots of 64 x 64 x 1 bytes"),
              "it is still held by " + holder, std::string("stop them, or start with the geometry the block has")}) {
            EXPECT_NE(reason.find(part), std::string::npos) << "no \"" << part << "\" in: " << reason;
        }

        reader.CloseInput();
        EXPECT_EQ(reader.Wait(kDeadlineMs), 0);
        EXPECT_EQ(second.CreateBuffer(c.width, c.height, 1, c.slots, CString(base.c_str()), 1), 1)
            << second.GetCreateReason();
    }
}

}  // namespace
