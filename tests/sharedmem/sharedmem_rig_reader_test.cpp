// The rig reader on blocks whose frames a test writes: matching by trigger, frame id and receive
// time, incomplete sets counted and skipped, and the blocks it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "CameraRigReader.h"
#include "TestSupport.h"

namespace {

using camctl_test::UniqueName;

// Stamped frames go into one shared block per camera, and a single reader is checked on how it
// joins them into sets. Each writer owns a frame buffer under a unique base name and hands out its
// block's name, which is how the reader finds it. The table-driven test opens the reader,
// publishes whole frame lists and drains the sets; the other two step through timeouts and
// refusals by hand. A frame's bytes all hold its label, so a set that mixed frames would show
// differing bytes.
constexpr std::uint64_t kMs = 1000000;  // nanoseconds

// A frame as a rig's writer publishes it: its record's trigger, frame id and receive time, and
// the label its bytes hold (the set it belongs to, for the check that no set mixes frames).
struct CFrame {
    // A 0 here, as in the frame id, stands for a camera that supplies none; the automatic cases
    // then match by the next key that is present.
    std::uint64_t trigger;
    std::uint64_t frameId;
    std::uint64_t receiveMs;
    unsigned char label;
};

// One camera's block, written as the controller writes it.
class CWriter {
public:
    explicit CWriter(int slots) : m_strBase(UniqueName("rig")), m_nSlots(slots)
    {
        // A constructor has no result to return, so both outcomes are kept in m_bReady, and tests
        // assert Ready() before publishing. The claim is tried only after the block was created.
        m_bReady = m_Buffer.CreateBuffer(4, 2, 1, slots, CString(m_strBase.c_str()), 1) == 1 &&
                   m_Buffer.ClaimWriter(0, "mono8") == 1;
        m_Buffer.BeginAcquisition(0, 1, 0);
    }
    bool Ready() const { return m_bReady; }
    std::string Block() const { return CameraBlockName(m_strBase, 0); }
    void Publish(const CFrame& frame)
    {
        // Slots are reused in a ring: with 4 slots the fifth frame goes to slot 0 again and
        // overwrites the first.
        const int slot = m_nNext++ % m_nSlots;
        unsigned char* data = m_Buffer.BeginFrame(0, slot);
        // The 8 bytes are the whole 4 x 2 frame at one byte per pixel. They are filled between
        // BeginFrame and PublishFrame, so the frame is complete before it is announced.
        std::memset(data, frame.label, 8);
        CCameraFrameStamp stamp;
        stamp.m_nTrigger = frame.trigger;
        stamp.m_nCameraFrameId = frame.frameId;
        stamp.m_nReceiveTime = frame.receiveMs * kMs;
        m_Buffer.PublishFrame(0, slot, 1, 0, stamp);
        m_Buffer.WakeReaders(0);
    }

private:
    std::string m_strBase;
    int m_nSlots;
    int m_nNext = 0;
    bool m_bReady = false;
    CCameraBuffer m_Buffer;
};

struct CCase {
    const char* name;
    CCameraRigReader::Matching matching;
    // 0 in the cases that do not match by time.
    std::uint64_t periodMs;
    std::vector<std::vector<CFrame>> cameras;  // each camera's frames, in the order published
    std::vector<unsigned char> sets;           // the labels of the complete sets, in order
    // What the reader reports for each set; under kAuto it names the key the reader settled on.
    CCameraRigReader::Matching matchedBy;
    std::uint64_t incomplete;
    int lastLacking;  // the camera that lacked the last incomplete set's frame, -1 for none
};

TEST(RigReader, MatchesSetsAndSkipsIncompleteOnes)
{
    using R = CCameraRigReader;
    // Worked values: in the second case camera 1 lacks trigger 2 and camera 2 lacks trigger 3,
    // giving two incomplete sets with camera 2 the last to lack one. By time, a 10 ms period
    // allows 5 ms: 100, 102 and 104 join, but 123 is too far from 110 and goes to the set of 120.
    // In the last case 94 and 100 lie 6 ms apart despite their equal trigger, and nothing is
    // counted because no set was complete yet.
    const std::vector<CCase> cases = {
        {"by trigger, every set complete",
         R::kAuto,
         0,
         {{{1, 1, 100, 1}, {2, 2, 110, 2}, {3, 3, 120, 3}},
          {{1, 1, 101, 1}, {2, 2, 111, 2}, {3, 3, 121, 3}},
          {{1, 7, 102, 1}, {2, 8, 112, 2}, {3, 9, 122, 3}}},
         {1, 2, 3},
         R::kByTrigger,
         0,
         -1},
        {"by trigger, a frame dropped in two cameras: those sets are skipped, no frame joins another",
         R::kAuto,
         0,
         {{{1, 1, 100, 1}, {2, 2, 110, 2}, {3, 3, 120, 3}, {4, 4, 130, 4}},
          {{1, 1, 100, 1}, {3, 3, 120, 3}, {4, 4, 130, 4}},
          {{1, 1, 100, 1}, {2, 2, 110, 2}, {4, 4, 130, 4}}},
         {1, 4},
         R::kByTrigger,
         2,
         2},
        {"by trigger, sets before the first complete one are not counted",
         R::kByTrigger,
         0,
         {{{2, 2, 110, 2}, {3, 3, 120, 3}}, {{1, 1, 100, 9}, {2, 2, 110, 2}, {3, 3, 120, 3}}},
         {2, 3},
         R::kByTrigger,
         0,
         -1},
        {"by frame id, without triggers",
         R::kAuto,
         0,
         {{{0, 1, 100, 1}, {0, 2, 110, 2}, {0, 3, 120, 3}}, {{0, 1, 150, 1}, {0, 3, 170, 3}}},
         {1, 3},
         R::kByFrameId,
         1,
         1},
        {"by time, within half the period of the set's first frame",
         R::kAuto,
         10,
         {{{0, 0, 100, 1}, {0, 0, 110, 2}, {0, 0, 120, 3}},
          {{0, 0, 102, 1}, {0, 0, 111, 2}, {0, 0, 121, 3}},
          {{0, 0, 104, 1}, {0, 0, 123, 3}}},
         {1, 3},
         R::kByTime,
         1,
         2},
        {"by time, asked for although the frames carry triggers",
         R::kByTime,
         10,
         {{{5, 0, 100, 1}, {6, 0, 110, 2}}, {{5, 0, 94, 8}, {6, 0, 111, 2}}},
         {2},
         R::kByTime,
         0,
         -1},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<CWriter>> writers;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.cameras.size(); ++i) {
            // Eight slots exceed the longest list of four frames, so nothing is overwritten
            // although reading starts after all publishing.
            writers.push_back(std::make_unique<CWriter>(8));
            ASSERT_TRUE(writers.back()->Ready());
            names.push_back(writers.back()->Block());
        }
        std::vector<const char*> pointers;
        // Taken in a second pass, since a growing names vector may move its strings and leave
        // earlier pointers dangling.
        for (const std::string& name : names) {
            pointers.push_back(name.c_str());
        }
        CCameraRigReader reader;
        ASSERT_EQ(reader.Open(pointers.data(), static_cast<int>(pointers.size())), 1) << reader.GetReason();
        reader.SetMatching(c.matching);
        reader.SetTriggerPeriod(c.periodMs * kMs);
        // One camera's whole list goes in before the next camera's first frame, so sets have to
        // come from the stamps and not from arrival order.
        for (std::size_t i = 0; i < c.cameras.size(); ++i) {
            for (const CFrame& frame : c.cameras[i]) {
                writers[i]->Publish(frame);
            }
        }
        std::vector<unsigned char> sets;
        // With all frames published, a zero timeout suffices, and the first result other than kSet
        // ends the loop.
        while (reader.ReadNextSet(0) == CCameraRigReader::kSet) {
            EXPECT_EQ(reader.GetSetMatching(), c.matchedBy);
            const unsigned char label = reader.GetFrame(0)[0];
            for (int camera = 0; camera < reader.GetCameraCount(); ++camera) {
                EXPECT_EQ(reader.GetFrame(camera)[0], label) << "camera " << camera;
                EXPECT_EQ(reader.GetFrame(camera)[7], label) << "camera " << camera;
            }
            sets.push_back(label);
        }
        EXPECT_EQ(sets, c.sets);
        EXPECT_EQ(reader.GetCompleteSets(), c.sets.size());
        EXPECT_EQ(reader.GetIncompleteSets(), c.incomplete);
        EXPECT_EQ(reader.GetLastIncompleteCamera(), c.lastLacking);
    }
}

TEST(RigReader, SpreadAndKeyOfASetAndItsRecords)
{
    CWriter first(4);
    CWriter second(4);
    ASSERT_TRUE(first.Ready() && second.Ready());
    const std::string a = first.Block();
    const std::string b = second.Block();
    const char* names[] = {a.c_str(), b.c_str()};
    CCameraRigReader reader;
    ASSERT_EQ(reader.Open(names, 2), 1) << reader.GetReason();
    EXPECT_EQ(reader.ReadNextSet(10), CCameraRigReader::kTimeout);  // nothing yet
    first.Publish({7, 1, 200, 1});
    // This timeout must not use up the first camera's frame: the set completed below still
    // contains it.
    EXPECT_EQ(reader.ReadNextSet(10), CCameraRigReader::kTimeout);  // the second camera's frame is missing
    second.Publish({7, 1, 203, 1});
    ASSERT_EQ(reader.ReadNextSet(camctl_test::kDeadlineMs), CCameraRigReader::kSet);
    // The key is the shared trigger 7, not the frame id, which is 1 in both records.
    EXPECT_EQ(reader.GetSetKey(), 7u);
    // 203 ms less 200 ms, in nanoseconds.
    EXPECT_EQ(reader.GetSpreadNs(), 3 * kMs);
    EXPECT_EQ(reader.GetRecord(0).m_nTrigger, 7u);
    EXPECT_EQ(reader.GetRecord(1).m_nReceiveTime, 203 * kMs);
    EXPECT_EQ(reader.GetRecord(1).m_nSequence, 1u);
    // 4 x 2 pixels of one byte.
    EXPECT_EQ(reader.GetGeometry(1).m_nFrameBytes, 8);
    EXPECT_EQ(reader.ReadNextSet(0), CCameraRigReader::kTimeout);  // each frame is taken once
}

TEST(RigReader, RefusesWhatItCannotReadAsARig)
{
    CWriter writer(2);
    ASSERT_TRUE(writer.Ready());
    const std::string block = writer.Block();
    const std::string missing = UniqueName("rig") + "_SCAN_000";
    CCameraRigReader reader;
    // The existing block comes first, so the refusal has to cover the whole rig and leave the
    // reader closed even though one camera could be opened.
    const char* none[] = {block.c_str(), missing.c_str()};
    EXPECT_EQ(reader.Open(none, 2), 0);
    EXPECT_EQ(std::string(reader.GetReason()), "no block " + missing);
    EXPECT_FALSE(reader.IsOpen());
    // An empty list gives -1, distinct from the 0 for a block that is not there.
    EXPECT_EQ(reader.Open(none, 0), -1);
    EXPECT_EQ(reader.ReadNextSet(0), CCameraRigReader::kError);
    EXPECT_STREQ(reader.GetReason(), "the reader is closed");
}

}  // namespace
