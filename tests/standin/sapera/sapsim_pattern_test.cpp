// The simulated camera's frame number drawn as blocks: read back from the pixels by the layout the
// pattern's header documents, for any 32-bit number, geometry and pattern underneath.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SapSimConfig.h"
#include "SapSimPattern.h"

namespace {

struct Geometry {
    int width, height, bytesPerPixel;
    int side, perRow;  // the squares the layout gives this geometry
    int bits;          // the bits that fit
};

// Reads the stamp of frame as a client of the picture would: each square's samples at its centre,
// white above the middle grey. Also checks that every sample of each square is the bit's. In
// squares of one pixel the first four bytes (the number itself) cover the first squares: readable
// gets the bits whose centre lies beyond them.
std::uint32_t ReadBlocks(const std::vector<unsigned char>& frame, const Geometry& g, std::uint32_t& readable)
{
    readable = 0;
    const std::size_t rowBytes = static_cast<std::size_t>(g.width) * g.bytesPerPixel;
    std::uint32_t number = 0;
    for (int bit = 0; bit < g.bits; ++bit) {
        const int x0 = (bit % g.perRow) * g.side;
        const int y0 = (bit / g.perRow) * g.side;
        const std::size_t centre = static_cast<std::size_t>(y0 + g.side / 2) * rowBytes +
                                   static_cast<std::size_t>(x0 + g.side / 2) * g.bytesPerPixel;
        if (centre < 4) {
            continue;
        }
        readable |= 1u << bit;
        const bool one = frame[centre] > 127;
        number |= static_cast<std::uint32_t>(one ? 1 : 0) << bit;
        for (int y = y0; y < y0 + g.side; ++y) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(g.side * g.bytesPerPixel); ++i) {
                const std::size_t at =
                    static_cast<std::size_t>(y) * rowBytes + static_cast<std::size_t>(x0) * g.bytesPerPixel + i;
                if (at >= 4) {  // the first four bytes hold the number itself
                    EXPECT_EQ(frame[at], one ? 255 : 0) << "bit " << bit << " at byte " << at;
                }
            }
        }
    }
    return number;
}

TEST(SapSimStamp, BlocksReadBackAsTheFrameNumber)
{
    const Geometry geometries[] = {
        {1920, 1080, 3, 32, 60, 32},  // one row of 32 squares of 32 pixels
        {640, 480, 1, 32, 20, 32},    // two rows
        {100, 20, 2, 6, 16, 32},      // squares shrunk until two rows of 16 fit 20 lines
        {64, 2, 1, 2, 32, 32},        // one row of squares of two pixels
        {32, 1, 4, 1, 32, 32},        // one line of one-pixel squares
        {5, 5, 1, 1, 5, 25},          // fewer pixels than bits: the first 25
    };
    const SapSimConfig::Pattern patterns[] = {SapSimConfig::Pattern::kGradient, SapSimConfig::Pattern::kNoise,
                                              SapSimConfig::Pattern::kBars, SapSimConfig::Pattern::kBlack};
    const std::uint64_t numbers[] = {0, 1, 0xA5C30F1Eu, 0xFFFFFFFFu, 0x100000007ull};
    for (const Geometry& g : geometries) {
        for (SapSimConfig::Pattern pattern : patterns) {
            SapSimConfig config;
            config.m_nWidth = g.width;
            config.m_nHeight = g.height;
            config.m_nBytesPerPixel = g.bytesPerPixel;
            config.m_ePattern = pattern;
            config.m_eStamp = SapSimConfig::Stamp::kBlocks;
            SapSimPattern drawn;
            // Dark frames: the stamp stays at full scale whatever the exposure.
            ASSERT_TRUE(drawn.Prepare(config, SapSimPattern::kReferenceExposure / 4));
            std::vector<unsigned char> frame(static_cast<std::size_t>(config.FrameBytes()));
            for (std::uint64_t number : numbers) {
                SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << "x" << g.bytesPerPixel << " pattern "
                                                << static_cast<int>(pattern) << " number " << number);
                drawn.Render(frame.data(), number);
                const std::uint32_t fit = g.bits == 32 ? 0xFFFFFFFFu : (1u << g.bits) - 1;
                std::uint32_t readable = 0;
                const std::uint32_t read = ReadBlocks(frame, g, readable);
                EXPECT_EQ(readable & ~fit, 0u);
                if (g.side > 1) {
                    EXPECT_EQ(readable, fit);
                }
                EXPECT_EQ(read, static_cast<std::uint32_t>(number) & readable);
                // The first four bytes still hold the number exactly.
                std::uint32_t bytes = 0;
                for (std::size_t i = 0; i < 4 && i < frame.size(); ++i) {
                    bytes |= static_cast<std::uint32_t>(frame[i]) << (8 * i);
                }
                EXPECT_EQ(bytes, static_cast<std::uint32_t>(number));
            }
        }
    }
}

TEST(SapSimStamp, BytesAloneLeaveThePatternAndASwitchTakesEffect)
{
    SapSimConfig config;
    config.m_nWidth = 640;
    config.m_nHeight = 480;
    config.m_ePattern = SapSimConfig::Pattern::kBlack;
    SapSimPattern drawn;
    ASSERT_TRUE(drawn.Prepare(config, SapSimPattern::kReferenceExposure));
    std::vector<unsigned char> frame(static_cast<std::size_t>(config.FrameBytes()), 0);
    drawn.Render(frame.data(), 0xFFFFFFFFu);
    for (std::size_t i = 4; i < frame.size(); ++i) {
        ASSERT_EQ(frame[i], 0) << "at byte " << i;
    }
    // The same pattern and geometry with blocks asked for: prepared again, the blocks drawn.
    config.m_eStamp = SapSimConfig::Stamp::kBlocks;
    ASSERT_TRUE(drawn.Prepare(config, SapSimPattern::kReferenceExposure));
    drawn.Render(frame.data(), 0x80000001u);
    std::uint32_t readable = 0;
    EXPECT_EQ(ReadBlocks(frame, {640, 480, 1, 32, 20, 32}, readable), 0x80000001u);
    EXPECT_EQ(readable, 0xFFFFFFFFu);
}

}  // namespace
