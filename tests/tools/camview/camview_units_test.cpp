// camview's own rules, apart from the server: the sizes it computes from a block's geometry, the
// memory of its frame copies, and how it escapes text that others wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FrameMemory.h"
#include "FrameSizes.h"
#include "ViewText.h"

namespace {

CCameraBlockGeometry GeometryOf(int width, int height, int bytesPerPixel, int slots, int frameBytes)
{
    CCameraBlockGeometry geometry;
    geometry.m_nWidth = width;
    geometry.m_nHeight = height;
    geometry.m_nBytesPerPixel = bytesPerPixel;
    geometry.m_nSlots = slots;
    geometry.m_nFrameBytes = frameBytes;
    return geometry;
}

// Geometries straight from a companion, whatever a reader would have said of them: only those
// that describe frames the block holds give sizes, and what is sent never exceeds the copy.
TEST(CamviewFrameSizesTest, OnlyAGeometryTheBlockHoldsGivesSizes)
{
    constexpr int kMax = 0x7FFFFFFF;
    struct Case {
        CCameraBlockGeometry geometry;
        std::size_t blockBytes;
        int step;
        bool ok;
        std::size_t frameBytes;
        int width;
        int height;
    };
    const Case cases[] = {
        {GeometryOf(640, 480, 3, 10, 921600), 16 + 10 * 921600, 1, true, 921600, 640, 480},
        {GeometryOf(640, 480, 3, 10, 921600), 16 + 10 * 921600, 3, true, 921600, 214, 160},
        {GeometryOf(1, 1, 1, 1, 1), 17, 64, true, 1, 1, 1},
        {GeometryOf(640, 480, 3, 10, 921600), 16 + 10 * 921600 - 1, 1, false, 0, 0, 0},  // one byte short
        {GeometryOf(1 << 30, 1 << 30, 64, 4, 0), 4096, 2, false, 0, 0, 0},               // wrapped to 0
        {GeometryOf(1 << 16, 1 << 16, 1, 1, 0), SIZE_MAX, 1, false, 0, 0, 0},            // 2^32 wrapped
        {GeometryOf(1 << 16, 1 << 15, 1, 1, kMax), SIZE_MAX, 1, false, 0, 0, 0},         // 2^31: too many
        {GeometryOf(46341, 46341, 1, 1, kMax), SIZE_MAX, 1, false, 0, 0, 0},             // area beyond 31 bits
        {GeometryOf(1 << 20, 1 << 10, 4, 1, 0), SIZE_MAX, 1, false, 0, 0, 0},            // 2^32 wrapped
        {GeometryOf(640, 480, 3, 10, 921599), SIZE_MAX, 1, false, 0, 0, 0},              // not the product
        {GeometryOf(-640, -480, 3, 10, 921600), SIZE_MAX, 1, false, 0, 0, 0},            // negative sizes
        {GeometryOf(640, 480, 0, 10, 0), SIZE_MAX, 1, false, 0, 0, 0},
        {GeometryOf(640, 480, 3, 0, 921600), SIZE_MAX, 1, false, 0, 0, 0},  // no slot
        {GeometryOf(640, 480, 3, kMax, 921600), 16 + 10 * 921600, 1, false, 0, 0, 0},
        {GeometryOf(640, 480, 3, 10, 921600), 16 + 10 * 921600, 0, false, 0, 0, 0},   // step 0
        {GeometryOf(640, 480, 3, 10, 921600), 16 + 10 * 921600, 65, false, 0, 0, 0},  // step beyond 64
    };
    for (const Case& c : cases) {
        const CCameraBlockGeometry& g = c.geometry;
        SCOPED_TRACE(std::to_string(g.m_nWidth) + " x " + std::to_string(g.m_nHeight) + " x " +
                     std::to_string(g.m_nBytesPerPixel) + " = " + std::to_string(g.m_nFrameBytes) + ", " +
                     std::to_string(g.m_nSlots) + " slots, step " + std::to_string(c.step));
        camview::CFrameSizes sizes;
        std::string reason;
        ASSERT_EQ(c.ok, camview::FrameSizesOf(g, c.blockBytes, c.step, sizes, reason)) << reason;
        if (!c.ok) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        EXPECT_EQ(c.frameBytes, sizes.m_nFrameBytes);
        EXPECT_EQ(c.width, sizes.m_nWidth);
        EXPECT_EQ(c.height, sizes.m_nHeight);
        EXPECT_EQ(static_cast<std::size_t>(c.width) * c.height * g.m_nBytesPerPixel, sizes.m_nSentBytes);
        EXPECT_LE(sizes.m_nSentBytes, sizes.m_nFrameBytes);
    }
}

// The copies in flight and the buffers kept for the next request stay within the budget: a kept
// buffer is taken again by a request of its size, and freed when another request needs its room.
TEST(CamviewFrameMemoryTest, KeepsBuffersWithinTheBudget)
{
    constexpr std::size_t kMiB = 1 << 20;
    CFrameMemory memory(24 * kMiB);
    unsigned char* kept = nullptr;
    {
        CFrameMemory::CLease feed = memory.Take(16 * kMiB, 4 * kMiB, 0);
        ASSERT_TRUE(feed.Held());
        ASSERT_NE(nullptr, feed.Second());
        kept = feed.First();
        EXPECT_FALSE(memory.Take(8 * kMiB, 0, 0).Held()) << "16 + 4 + 8 MiB in flight";
        EXPECT_TRUE(memory.Take(4 * kMiB, 0, 0).Held());
        EXPECT_FALSE(memory.Take(25 * kMiB, 0, 0).Held());
        EXPECT_FALSE(memory.Take(0, 0, 25 * kMiB).Held());
    }
    {
        // The next request of the same size takes the kept buffer; a larger one has no room
        // beside it, a smaller one takes the 4 MiB buffer.
        CFrameMemory::CLease again = memory.Take(16 * kMiB, 0, 0);
        ASSERT_TRUE(again.Held());
        EXPECT_EQ(kept, again.First());
        EXPECT_FALSE(memory.Take(9 * kMiB, 0, 0).Held());
        EXPECT_TRUE(memory.Take(3 * kMiB, 0, 0).Held());
    }
    // Nothing in flight: the kept buffers (16, 4 and 4 MiB) make room for a request that fits the
    // budget alone, also where one of them would fit it but leave too little beside it.
    CFrameMemory::CLease whole = memory.Take(12 * kMiB, 12 * kMiB, 0);
    EXPECT_TRUE(whole.Held());
    EXPECT_FALSE(memory.Take(1, 0, 0).Held());
    whole = CFrameMemory::CLease();
    EXPECT_TRUE(memory.Take(0, 0, 24 * kMiB).Held());
}

// Text from a companion or a request: inert in JSON (also inside a page), and without control
// bytes on the terminal.
TEST(CamviewTextTest, EscapesWhatOthersWrote)
{
    struct Case {
        std::string text;
        const char* json;
        const char* terminal;
    };
    const Case cases[] = {
        {"mono8", "\"mono8\"", "mono8"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\x5Cc"},
        {"\x1b[2J\r\n", "\"\\u001b[2J\\u000d\\u000a\"", "\\x1B[2J\\x0D\\x0A"},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"", "</script><b>&"},
        {std::string("n\0ul", 4), "\"n\\u0000ul\"", "n\\x00ul"},
        {"\x7f\xc3\xa9\xff", "\"\\u007f\\u00c3\\u00a9\\u00ff\"", "\\x7F\\xC3\\xA9\\xFF"},
        {"", "\"\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        EXPECT_EQ(c.json, camview::JsonString(c.text));
        EXPECT_EQ(c.terminal, camview::TerminalText(c.text));
    }
}

}  // namespace
