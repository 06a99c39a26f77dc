// Tests of CCameraControl::ImageFlip against a plain pixel-by-pixel reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "TestCameraControl.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using camctl_test::Flipped;

// Written on both sides of the frame by Flip and expected to be intact after the call; 0xA5 also
// differs from the fills 0x00, 0xFF, 0x5A and 0x3C used as starting contents.
constexpr unsigned char kGuard = 0xA5;  // bytes around the destination frame
constexpr std::size_t kGuardBytes = 16;

// A frame in which no two bytes of neighbouring pixels, rows or byte positions coincide.
Bytes MakeFrame(int width, int height, int bytesPerPixel)
{
    // The cast on the first factor makes the whole product std::size_t. Dimensions must not be
    // negative here, as they would wrap to a huge size.
    Bytes frame(static_cast<std::size_t>(width) * height * bytesPerPixel);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Bytes 0, 1 and 2 become 7, 38 and 69. The i / 251 term breaks the period of 256 that i *
        // 31 alone would have: byte 256 gets 8, not 7 again.
        frame[i] = static_cast<unsigned char>(i * 31 + i / 251 + 7);
    }
    return frame;
}

// Runs the flip into a destination with guard bytes before and after the frame; returns the
// frame part and checks the guards.
int Flip(int mode, Bytes& source, int width, int height, int bytesPerPixel, Bytes& frame, const Bytes& initial)
{
    // The frame is as long as initial, not width * height * bytesPerPixel, so a call with an empty
    // or negative geometry still gets a real buffer to compare.
    Bytes destination(kGuardBytes + initial.size() + kGuardBytes, kGuard);
    std::copy(initial.begin(), initial.end(), destination.begin() + kGuardBytes);
    const int result = CTestCameraControl::ImageFlip(mode, source.data(), destination.data() + kGuardBytes, width,
                                                     height, bytesPerPixel);
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        EXPECT_EQ(destination[i], kGuard) << "written before the frame at " << i;
        // Counts back from the last byte, so the same loop covers the rear guard.
        EXPECT_EQ(destination[destination.size() - 1 - i], kGuard) << "written after the frame";
    }
    frame.assign(destination.begin() + kGuardBytes, destination.end() - kGuardBytes);
    return result;
}

TEST(ImageFlipTest, SmallFramesFlipAsDrawn)
{
    Bytes source = {'a', 'b', 'c', 'd'};
    const Bytes untouched(4, 0);
    Bytes frame;
    // Mode 1 swaps the rows ab and cd, mode 2 mirrors each row, and mode 3 does both, which
    // reverses the pixel order.
    ASSERT_EQ(Flip(1, source, 2, 2, 1, frame, untouched), 1);
    EXPECT_EQ(frame, (Bytes{'c', 'd', 'a', 'b'}));
    ASSERT_EQ(Flip(2, source, 2, 2, 1, frame, untouched), 1);
    EXPECT_EQ(frame, (Bytes{'b', 'a', 'd', 'c'}));
    ASSERT_EQ(Flip(3, source, 2, 2, 1, frame, untouched), 1);
    EXPECT_EQ(frame, (Bytes{'d', 'c', 'b', 'a'}));

    // A pixel moves whole: the bytes within it keep their order.
    Bytes row = {'p', 'q', 'r', 's', 't', 'u'};
    ASSERT_EQ(Flip(2, row, 2, 1, 3, frame, Bytes(6, 0)), 1);
    EXPECT_EQ(frame, (Bytes{'s', 't', 'u', 'p', 'q', 'r'}));
}

TEST(ImageFlipTest, MatchesReferenceForEveryModeGeometryAndPixelSize)
{
    struct Geometry {
        int width;
        int height;
    };
    // Odd sizes have a middle row or column that stays in place; a width or height of 1 leaves
    // nothing to swap in that direction.
    const Geometry geometries[] = {{1, 1}, {2, 2}, {3, 3}, {1, 7}, {7, 1}, {5, 4}, {16, 2}, {33, 17}, {640, 3}};
    const int pixelSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 16};

    for (const Geometry& g : geometries) {
        for (const int bpp : pixelSizes) {
            Bytes source = MakeFrame(g.width, g.height, bpp);
            const Bytes before = source;
            for (int mode = 1; mode <= 3; ++mode) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(g.width) + " x " +
                             std::to_string(g.height) + " x " + std::to_string(bpp));
                // Computed from source before the flip, so it holds only while ImageFlip leaves
                // source alone; the comparison with before checks that after each mode.
                const Bytes expected = Flipped(mode, source.data(), g.width, g.height, bpp);
                // Two different starting contents: a byte left unwritten cannot match both times.
                for (const int fill : {0x00, 0xFF}) {
                    Bytes frame;
                    const Bytes initial(source.size(), static_cast<unsigned char>(fill));
                    ASSERT_EQ(Flip(mode, source, g.width, g.height, bpp, frame, initial), 1);
                    EXPECT_EQ(frame, expected);
                }
                EXPECT_EQ(source, before) << "the source changed";
            }
        }
    }
}

TEST(ImageFlipTest, OtherModesWriteNothingAndReturnZero)
{
    Bytes source = MakeFrame(4, 3, 3);
    const Bytes initial(source.size(), 0x5A);
    // The low two bits of 5 and -3 equal 1 and those of -1 and INT_MAX equal 3, so a mode judged
    // by these bits alone would flip here.
    for (const int mode : {0, 4, 5, -1, -3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Bytes frame;
        EXPECT_EQ(Flip(mode, source, 4, 3, 3, frame, initial), 0);
        EXPECT_EQ(frame, initial);
    }
}

TEST(ImageFlipTest, EmptyOrNegativeGeometryWritesNothingAndReturnsOne)
{
    struct Case {
        int width;
        int height;
        int bytesPerPixel;
    };
    // Each case has at least one factor of zero or less. A valid mode with nothing to copy still
    // counts as success, unlike an unknown mode, which returns 0.
    const Case cases[] = {{0, 4, 1},  {4, 0, 1},  {4, 4, 0},       {-1, 4, 3},
                          {4, -2, 3}, {4, 4, -1}, {INT_MIN, 2, 1}, {0, 0, 0}};
    // The buffers keep a fixed 48 bytes for all cases, since these geometries cannot size one
    // themselves.
    Bytes source = MakeFrame(4, 4, 3);
    const Bytes initial(source.size(), 0x3C);
    for (const Case& c : cases) {
        for (int mode = 1; mode <= 3; ++mode) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + " x " + std::to_string(c.bytesPerPixel));
            Bytes frame;
            EXPECT_EQ(Flip(mode, source, c.width, c.height, c.bytesPerPixel, frame, initial), 1);
            EXPECT_EQ(frame, initial);
        }
    }
}

}  // namespace
