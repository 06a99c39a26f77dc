// Unit tests of CCameraBuffer: block names and layout, the creation's refusals, the lifecycle,
// and the copies in and out of a block. The waiting on the semaphore has tests of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

namespace {

using camctl_test::AllBytesAre;
using camctl_test::UniqueName;

// Size of the CCameraBufferInfo that opens each block. Slots follow it without gaps, so slot j
// starts at 16 + j * width * height * channels. It is a number of its own rather than a sizeof, so
// the expected offsets do not move along with the struct.
constexpr int kHeader = 16;

// Every operation that takes one of these scans fails at once and writes nothing out.
void ExpectHoldsNothing(CCameraBuffer& buffer, const std::vector<int>& scans)
{
    // The const reference selects the const overloads, which must refuse the same scans as the
    // non-const ones.
    const CCameraBuffer& constant = buffer;
    CCameraBufferInfo info{};
    // The source pointers are valid and the length is 1, so a refusal below cannot come from a
    // null argument or a bad length.
    unsigned char bytes[4] = {1, 2, 3, 4};
    for (int scan : scans) {
        SCOPED_TRACE("scan " + std::to_string(scan));
        EXPECT_EQ(buffer.GetBufferInfo(scan), nullptr);
        EXPECT_EQ(constant.GetBufferInfo(scan), nullptr);
        EXPECT_EQ(buffer.GetBufferData(scan), nullptr);
        EXPECT_EQ(constant.GetBufferData(scan), nullptr);
        EXPECT_EQ(buffer.GetBufferData(scan, 0), nullptr);
        EXPECT_EQ(constant.GetBufferData(scan, 0), nullptr);
        EXPECT_EQ(buffer.ClearBuffer(scan), 0);
        EXPECT_EQ(buffer.SetBufferInfo(scan, &info), 0);
        EXPECT_EQ(buffer.SetBufferData(scan, 0, bytes, 1), 0);
        EXPECT_EQ(buffer.SetBufferData(scan, 0, &info, bytes, 1), 0);
        // The waiting calls would wait on a semaphore that should not be there: ask only
        // when there is none.
        if (buffer.Unlock(scan) != 0) {
            // Unlock serves as the probe because it does not wait. The failure is not fatal, and
            // continue skips only this scan's waiting calls, so the scans after it are still
            // checked.
            ADD_FAILURE() << "the scan still has a semaphore";
            continue;
        }
        // The out pointer starts at a local address that no block can have. If a failing call
        // wrote anything to it, even null, the comparison with &sentinel would show it.
        unsigned char sentinel = 0;
        unsigned char* data = &sentinel;
        EXPECT_EQ(buffer.GetBufferData(scan, &data), nullptr);
        EXPECT_EQ(buffer.GetBufferData(scan, 0, &data), nullptr);
        EXPECT_EQ(data, &sentinel);
        EXPECT_FALSE(buffer.Lock(scan));
    }
}

// The header lies at offset 0, so its address is that of the whole block. The result is null when
// the scan is not held; a test that fills memory through it must first have asserted that the
// creation succeeded.
unsigned char* BlockStart(CCameraBuffer& buffer, int scan)
{
    return reinterpret_cast<unsigned char*>(buffer.GetBufferInfo(scan));
}

TEST(CameraBufferNew, HoldsNothing)
{
    CCameraBuffer buffer;
    // A new object already reports one scan although it holds no block, so the scan count does not
    // tell whether anything is held. A non-null GetBufferInfo does.
    EXPECT_EQ(buffer.GetScanCount(), 1);
    EXPECT_EQ(buffer.GetBufferCount(), 0);
    EXPECT_EQ(buffer.GetBufferWidth(), 0);
    EXPECT_EQ(buffer.GetBufferHeight(), 0);
    EXPECT_EQ(buffer.GetBufferChannels(), 0);
    ExpectHoldsNothing(buffer, {-1, 0, 1});
}

TEST(CameraBufferCreate, BlockIsNamedFromTheBaseAndSharesItsMemory)
{
    const std::string base = UniqueName("Sapera_00");
    CCameraBuffer buffer;
    // One slot takes 8 * 4 * 2 = 64 bytes, so ten slots and the header make 16 + 10 * 64 = 656
    // bytes.
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(base.c_str()), 1), 1);
    EXPECT_EQ(buffer.GetScanCount(), 1);
    EXPECT_EQ(buffer.GetBufferCount(), 10);
    EXPECT_EQ(buffer.GetBufferWidth(), 8);
    EXPECT_EQ(buffer.GetBufferHeight(), 4);
    EXPECT_EQ(buffer.GetBufferChannels(), 2);

    // The same memory under base + "_SCAN_000", 656 bytes long: what one side writes, the other
    // reads, header at offset 0 and the last slot's last byte at 655.
    CRawBlock block;
    ASSERT_TRUE(block.Open(base + "_SCAN_000", 656));
    // Offset 655 is 16 + 9 * 64 + 63, byte 63 of slot 9. Writes go in both directions here,
    // because one direction alone would not show that both sides can read and write.
    block.Bytes()[655] = 0x5A;
    EXPECT_EQ(buffer.GetBufferData(0, 9)[63], 0x5A);
    buffer.GetBufferData(0, 3)[0] = 0xA5;
    EXPECT_EQ(block.Bytes()[16 + 3 * 64], 0xA5);
    // The four bytes of the value all differ, so the comparison at offset 12 fixes both the place
    // of the frame number in the header and its byte order.
    buffer.GetBufferInfo(0)->m_nFrameNumber = 0x01020304;
    const unsigned char littleEndian[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(block.Bytes() + 12, littleEndian, 4), 0);

    EXPECT_EQ(buffer.GetBufferData(0, 10), nullptr);
    EXPECT_EQ(buffer.GetBufferData(0, -1), nullptr);
    ExpectHoldsNothing(buffer, {-1, 1});
}

TEST(CameraBufferCreate, SlotsFollowTheHeaderPackedAndStartZeroed)
{
    struct Case {
        int width, height, channels, frames;
        int frameBytes, blockSize;
    };
    // The 3x5x3 row has 45-byte frames, so its slots start at 16, 61, 106 and so on. Padding each
    // slot to a multiple of 4 or 8 would break both the offsets and the size 16 + 7 * 45 = 331.
    const Case cases[] = {
        {8, 4, 2, 10, 64, 656}, {8, 4, 2, 5, 64, 336}, {3, 5, 3, 7, 45, 331},
        {1, 1, 1, 1, 1, 17},    {8, 4, 2, 0, 64, 16},  // a block of the header alone
        {0, 4, 2, 3, 0, 16},                           // frames of no bytes: every slot starts where the header ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels) +
                     " x " + std::to_string(c.frames));
        CCameraBuffer buffer;
        ASSERT_EQ(
            buffer.CreateBuffer(c.width, c.height, c.channels, c.frames, CString(UniqueName("layout").c_str()), 1), 1);
        const unsigned char* start = BlockStart(buffer, 0);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(buffer.GetBufferData(0), start + kHeader);
        const CCameraBuffer& constant = buffer;
        EXPECT_EQ(static_cast<const void*>(constant.GetBufferInfo(0)), start);
        for (int j = 0; j < c.frames; ++j) {
            EXPECT_EQ(buffer.GetBufferData(0, j), start + kHeader + j * c.frameBytes) << "slot " << j;
            EXPECT_EQ(constant.GetBufferData(0, j), start + kHeader + j * c.frameBytes) << "slot " << j;
        }
        // The first slot number past the end is refused. With no frames that is slot 0 itself,
        // while GetBufferData without a slot still gives the address just after the header.
        EXPECT_EQ(buffer.GetBufferData(0, c.frames), nullptr);
        // Zeros can be expected only from a block that this creation made itself. Attaching to a
        // block that is already held keeps its content, as the recreation test shows.
        EXPECT_TRUE(AllBytesAre(start, static_cast<std::size_t>(c.blockSize), 0));
    }
}

TEST(CameraBufferCreate, ScanNumbersHaveAtLeastThreeDigits)
{
    const std::string base = UniqueName("scans");
    // Every block holds an open file on POSIX; 1001 of them need more than a soft limit of 1024.
    if (!camctl_test::RaiseOpenFileLimit(1200)) {
        GTEST_SKIP() << "the open-file limit cannot be raised to the 1200 this test needs";
    }
    CCameraBuffer buffer;
    // Blocks of the header alone, so that 1001 of them stay small.
    ASSERT_EQ(buffer.CreateBuffer(0, 0, 0, 4, CString(base.c_str()), 1001), 1)
        << "1001 small blocks could not be created (open file limit?)";
    struct Case {
        int scan;
        const char* suffix;
    };
    // Scans 999 and 1000 lie on either side of the padding: three digits are a minimum, and a
    // fourth is added rather than cut off.
    const Case cases[] = {
        {0, "_SCAN_000"}, {7, "_SCAN_007"}, {12, "_SCAN_012"}, {999, "_SCAN_999"}, {1000, "_SCAN_1000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        ASSERT_NE(buffer.GetBufferInfo(c.scan), nullptr);
        // The mark runs from 1 to 250 and is never 0: scan 999 gives 250, scan 1000 gives 1.
        // CRawBlock creates a block when the name is not in use, and such a block reads 0, so only
        // a nonzero mark proves that the expected name was found.
        buffer.GetBufferInfo(c.scan)->m_Reserved[0] = static_cast<unsigned char>(c.scan % 250 + 1);
        CRawBlock block;
        ASSERT_TRUE(block.Open(base + c.suffix, kHeader));
        EXPECT_EQ(block.Bytes()[0], c.scan % 250 + 1);
    }
    EXPECT_EQ(buffer.GetBufferInfo(1001), nullptr);
}

TEST(CameraBufferCreate, RefusesWhatTheBlockFormatCannotHold)
{
    struct Case {
        const char* what;
        int width, height, channels, frames, scans;
    };
    // In the first three rows a frame still fits an int and the block is too large: 2 * 2147483640
    // + 16 is exactly 2^32, one more than 32 bits can hold. In the row 65536 x 32768 the frame of
    // 2^31 bytes is one above the largest int, though its block would fit. In the row with two
    // negatives, -8 * -4 * 2 is 64, so checking only the product would let it pass.
    const Case cases[] = {
        {"block of 4,294,967,296 bytes", 2147483640, 1, 1, 2, 1},
        {"block far above the limit", 2147483639, 1, 1, 3, 1},
        {"block of 2^32 + 16 bytes, 16 in its low 32 bits", 32768, 32768, 1, 4, 1},
        {"frame count -1", 8, 4, 2, -1, 1},
        {"frame of 2^31 bytes", 65536, 32768, 1, 1, 1},
        {"frame of 2^32 bytes, 0 in 32 bits", 65536, 65536, 1, 1, 1},
        {"frame of 2^32 - 1 bytes, -1 in 32 bits", 65537, 65535, 1, 1, 1},
        {"frame of 2^32 + 16 bytes, 16 in 32 bits", 268435457, 16, 1, 1, 1},
        {"negative width", -8, 4, 2, 10, 1},
        {"negative height", 8, -4, 2, 10, 1},
        {"negative channels", 8, 4, -2, 10, 1},
        {"two negatives whose product is positive", -8, -4, 2, 10, 1},
        {"negative scan count", 8, 4, 2, 10, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = UniqueName("refused");
        // A block already held under the first name: a creation that went as far as the
        // mapping with a size cut to 32 bits would attach to it and succeed.
        CRawBlock existing;
        // One MiB is more than the cut sizes need: 2^32 + 16, for example, becomes 16. The refusal
        // of an existing block that is too small therefore cannot hide a missing size check.
        ASSERT_TRUE(existing.Open(FirstBlockName(base), 1 << 20));

        CCameraBuffer buffer;
        // The object holds a block before the refused call, so the check at the end also shows
        // that a refused creation lets go of what was held earlier.
        ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 2, CString(UniqueName("held").c_str()), 1), 1);
        EXPECT_EQ(buffer.CreateBuffer(c.width, c.height, c.channels, c.frames, CString(base.c_str()), c.scans), 0);
        // A refused creation still stores its arguments, negative ones included. The getters
        // therefore report the last geometry asked for, not that of a block in hand.
        EXPECT_EQ(buffer.GetBufferWidth(), c.width);
        EXPECT_EQ(buffer.GetBufferHeight(), c.height);
        EXPECT_EQ(buffer.GetBufferChannels(), c.channels);
        EXPECT_EQ(buffer.GetBufferCount(), c.frames);
        EXPECT_EQ(buffer.GetScanCount(), c.scans);
        ExpectHoldsNothing(buffer, {0});
    }
}

TEST(CameraBufferCreate, ZeroScansSucceedHoldingNothing)
{
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(UniqueName("none").c_str()), 1), 1);
    // Zero scans is a valid request, unlike -1, and returns 1. The block from the first creation
    // is released all the same, so a result of 1 does not mean that scan 0 can be used.
    EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(UniqueName("none").c_str()), 0), 1);
    EXPECT_EQ(buffer.GetScanCount(), 0);
    EXPECT_EQ(buffer.GetBufferCount(), 10);
    ExpectHoldsNothing(buffer, {-1, 0, 1});
}

TEST(CameraBufferLifecycle, RecreationLetsGoFirstUnlessAnotherHolderKeepsTheBlock)
{
    const CString base(UniqueName("again").c_str());
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, base, 1), 1);
    // Without a nonzero fill, the check for zeros below would also pass if the old block had been
    // kept.
    std::memset(BlockStart(buffer, 0), 0x77, 656);

    // Alone: the old block goes before the new one is made, so it starts zeroed.
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, base, 1), 1);
    EXPECT_TRUE(AllBytesAre(BlockStart(buffer, 0), 656, 0));

    // With a second frame buffer holding it, a recreation attaches to the same content.
    std::memset(BlockStart(buffer, 0), 0x33, 656);
    CCameraBuffer other;
    ASSERT_EQ(other.CreateBuffer(8, 4, 2, 10, base, 1), 1);
    EXPECT_TRUE(AllBytesAre(BlockStart(other, 0), 656, 0x33));
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, base, 1), 1);
    EXPECT_TRUE(AllBytesAre(BlockStart(buffer, 0), 656, 0x33));
    // Equal content could also come from a copy. A byte written through one object and read
    // through the other shows that both map the same memory.
    BlockStart(other, 0)[100] = 0x01;
    EXPECT_EQ(BlockStart(buffer, 0)[100], 0x01);
}

TEST(CameraBufferLifecycle, DeleteKeepsTheGeometryAndRepeatsHarmlessly)
{
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(UniqueName("delete").c_str()), 2), 1);
    // The second round calls DeleteBuffer when nothing is left to release. The geometry must
    // survive both rounds, and the creation after the loop shows that the object can still be
    // used.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("DeleteBuffer #" + std::to_string(round + 1));
        buffer.DeleteBuffer();
        EXPECT_EQ(buffer.GetScanCount(), 2);
        EXPECT_EQ(buffer.GetBufferCount(), 10);
        EXPECT_EQ(buffer.GetBufferWidth(), 8);
        EXPECT_EQ(buffer.GetBufferHeight(), 4);
        EXPECT_EQ(buffer.GetBufferChannels(), 2);
        ExpectHoldsNothing(buffer, {0, 1});
    }
    EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(UniqueName("delete").c_str()), 2), 1);
    EXPECT_NE(buffer.GetBufferInfo(1), nullptr);
}

// Slot writes on a block of 3 slots of 128 bytes, every byte 0xEE before each call.
TEST(CameraBufferWrite, SetBufferDataCopiesOnlyWhatFitsTheSlot)
{
    constexpr int kFrame = 128;
    constexpr int kBlock = kHeader + 3 * kFrame;
    struct Case {
        const char* what;
        int frame, length;
        bool withHeader, nullData, nullInfo;
        int expected;
    };
    // Length 0 succeeds with a valid pointer but not with a null one, and with a header it still
    // writes the header. A refused call must leave the header untouched too, even when only the
    // slot or the length is wrong.
    const Case cases[] = {
        {"part of slot 0", 0, 100, false, false, false, 1},
        {"all of slot 2", 2, kFrame, false, false, false, 1},
        {"nothing", 0, 0, false, false, false, 1},
        {"one byte more than a frame", 0, kFrame + 1, false, false, false, 0},
        {"negative length", 0, -1, false, false, false, 0},
        {"slot past the last", 3, 10, false, false, false, 0},
        {"negative slot", -1, 10, false, false, false, 0},
        {"null bytes", 0, 10, false, true, false, 0},
        {"null bytes, nothing to copy", 0, 0, false, true, false, 0},
        {"with header, part of slot 1", 1, 100, true, false, false, 1},
        {"with header, nothing", 1, 0, true, false, false, 1},
        {"with header, too long", 1, kFrame + 1, true, false, false, 0},
        {"with header, negative length", 1, -5, true, false, false, 0},
        {"with header, slot past the last", 3, 10, true, false, false, 0},
        {"with null header", 1, 10, true, false, true, 0},
        {"with header, null bytes", 1, 10, true, true, false, 0},
    };
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(16, 8, 1, 3, CString(UniqueName("write").c_str()), 1), 1);
    // The source is one byte longer than a frame, so a copy of the refused length 129 would still
    // read inside it. Its values run from 1 to 129 and never equal the fill 0xEE, so every copied
    // byte shows.
    std::vector<unsigned char> source(kFrame + 1);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<unsigned char>(i + 1);
    }
    CCameraBufferInfo header{{1, 2, 3, 4, 5, 6, 7, 8}, 9, 10, 11};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* block = BlockStart(buffer, 0);
        std::memset(block, 0xEE, kBlock);
        unsigned char* data = c.nullData ? nullptr : source.data();
        int result = c.withHeader ? buffer.SetBufferData(0, c.frame, c.nullInfo ? nullptr : &header, data, c.length)
                                  : buffer.SetBufferData(0, c.frame, data, c.length);
        EXPECT_EQ(result, c.expected);

        // The whole block is compared with an expected image, so a stray write anywhere in it is
        // found. For 100 bytes with a header into slot 1, bytes 0 to 15 and 144 to 243 change and
        // the rest stays 0xEE.
        std::vector<unsigned char> expected(kBlock, 0xEE);
        if (c.expected == 1) {
            if (c.withHeader) {
                std::memcpy(expected.data(), &header, kHeader);
            }
            std::memcpy(expected.data() + kHeader + c.frame * kFrame, source.data(),
                        static_cast<std::size_t>(c.length));
        }
        EXPECT_EQ(std::memcmp(block, expected.data(), kBlock), 0);
    }
}

TEST(CameraBufferWrite, SetBufferInfoCopiesAllSixteenBytes)
{
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 2, CString(UniqueName("info").c_str()), 1), 1);
    unsigned char* block = BlockStart(buffer, 0);
    std::memset(block, 0xEE, kHeader + 2 * 64);

    CCameraBufferInfo header{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, -2, 7, 0x01020304};
    EXPECT_EQ(buffer.SetBufferInfo(0, &header), 1);
    EXPECT_EQ(std::memcmp(block, &header, kHeader), 0);
    EXPECT_TRUE(AllBytesAre(block + kHeader, 2 * 64, 0xEE));

    std::memset(block, 0xEE, kHeader);
    EXPECT_EQ(buffer.SetBufferInfo(0, nullptr), 0);
    // Only scan 0 was created, so scan 1 is refused although the header is valid, and the write
    // must not land in scan 0 instead.
    EXPECT_EQ(buffer.SetBufferInfo(1, &header), 0);
    EXPECT_TRUE(AllBytesAre(block, kHeader, 0xEE));
}

TEST(CameraBufferClear, ZeroesEverySlotOfOneScanAndKeepsItsHeader)
{
    constexpr int kBlock = kHeader + 3 * 64;
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 3, CString(UniqueName("clear").c_str()), 2), 1);
    // Each scan gets its own pattern, header included, so the checks can tell a cleared header, a
    // slot left out and a write into the other scan apart.
    std::memset(BlockStart(buffer, 0), 0xAB, kBlock);
    std::memset(BlockStart(buffer, 1), 0xCD, kBlock);

    EXPECT_EQ(buffer.ClearBuffer(0), 1);
    EXPECT_TRUE(AllBytesAre(BlockStart(buffer, 0), kHeader, 0xAB));
    EXPECT_TRUE(AllBytesAre(buffer.GetBufferData(0), 3 * 64, 0));
    EXPECT_TRUE(AllBytesAre(BlockStart(buffer, 1), kBlock, 0xCD));

    EXPECT_EQ(buffer.ClearBuffer(2), 0);
    EXPECT_EQ(buffer.ClearBuffer(-1), 0);
}

// A block that already exists under the name keeps its creator's size; one smaller than this
// geometry needs (here by more than a page, which is what a Windows view can be told apart by)
// is refused instead of being written past its end, and the same creation succeeds once it is gone.
TEST(CameraBufferCreate, RefusesAnExistingBlockSmallerThanItsGeometry)
{
    const std::string base = UniqueName("smaller");
    CRawBlock smaller;
    ASSERT_TRUE(smaller.Open(base + "_SCAN_000", 16));

    CCameraBuffer buffer;
    // This geometry needs 16 + 10 * 4096 = 40976 bytes, while the block already under the name was
    // made with 16.
    EXPECT_EQ(buffer.CreateBuffer(64, 64, 1, 10, CString(base.c_str()), 1), 0);
    EXPECT_EQ(buffer.GetBufferInfo(0), nullptr);
    EXPECT_EQ(buffer.GetBufferData(0, 9), nullptr);

    // This must be the last handle to the small block. Had the refused creation kept one, the name
    // would still lead to the small block and the next creation would fail as well.
    smaller.Close();
    ASSERT_EQ(buffer.CreateBuffer(64, 64, 1, 10, CString(base.c_str()), 1), 1);
    unsigned char* last = buffer.GetBufferData(0, 9);
    ASSERT_NE(last, nullptr);
    last[64 * 64 - 1] = 0x5A;  // the last byte of the block is writable
    EXPECT_EQ(last[64 * 64 - 1], 0x5A);
}

}  // namespace
