// Tests of every frame kernel set this build contains and this processor runs: copies and
// flips, with and without non-temporal stores, against a plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FrameKernels.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using camctl_test::Flipped;

// Marks the bytes around a frame. A stray write goes unnoticed only where it happens to store this
// same value, so keep it different from the fill values the tests give their buffers.
constexpr unsigned char kGuard = 0xA5;
// The least number of guard bytes on either side of a frame: a store that overshoots by up to 64
// bytes still lands inside the storage, where GuardsIntact finds it.
constexpr std::size_t kGuardBytes = 64;
// Destination offsets from a 64-byte boundary: every alignment the vector paths tell apart.
constexpr std::size_t kOffsets[] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 17, 24, 31, 32, 33, 48};

// Bytes that differ between neighbouring bytes, pixels and rows.
void FillPattern(unsigned char* bytes, std::size_t count, unsigned seed)
{
    for (std::size_t i = 0; i < count; ++i) {
        // With seed 0 the bytes start 1, 132, 7. The product alone would repeat every 256 bytes; i
        // / 253 shifts it, so bytes 256 apart differ by 1 or 2 and a copy displaced by 256 bytes
        // is noticed.
        bytes[i] = static_cast<unsigned char>(i * 131 + i / 253 + seed * 17 + 1);
    }
}

// A buffer whose frame starts offset bytes past a 64-byte boundary, with guard bytes around it.
class GuardedBuffer {
public:
    // The extra 64 bytes pay for the alignment padding of at most 63, so at least 65 guard bytes
    // remain behind the frame. If the storage begins 16 bytes past a boundary and offset is 3, the
    // padding is 48, skip is 51 and the frame starts at storage byte 115, which is 131 bytes past
    // that boundary, or 3 past a later one.
    GuardedBuffer(std::size_t bytes, std::size_t offset, unsigned char fill)
        : m_Storage(bytes + offset + 2 * kGuardBytes + 64, kGuard), m_nBytes(bytes)
    {
        const auto base = reinterpret_cast<std::uintptr_t>(m_Storage.data()) + kGuardBytes;
        // The outer remainder turns a padding of 64 into 0 when base is already on a boundary.
        const std::size_t skip = static_cast<std::size_t>((64 - base % 64) % 64) + offset;
        m_pFrame = m_Storage.data() + kGuardBytes + skip;
        std::fill(m_pFrame, m_pFrame + bytes, fill);
    }

    unsigned char* Frame() { return m_pFrame; }
    // Returns a copy, so a content taken before an operation can be compared with the buffer
    // afterwards.
    Bytes Content() const { return Bytes(m_pFrame, m_pFrame + m_nBytes); }

    // True when no byte outside the frame changed.
    bool GuardsIntact() const
    {
        for (const unsigned char* p = m_Storage.data(); p < m_pFrame; ++p) {
            if (*p != kGuard) {
                return false;
            }
        }
        // Runs to the end of the storage, so it also covers whatever alignment padding was left
        // over behind the frame.
        for (const unsigned char* p = m_pFrame + m_nBytes; p < m_Storage.data() + m_Storage.size(); ++p) {
            if (*p != kGuard) {
                return false;
            }
        }
        return true;
    }

private:
    Bytes m_Storage;
    std::size_t m_nBytes;
    // Points into m_Storage, which must therefore not be resized or reallocated after
    // construction.
    unsigned char* m_pFrame;
};

std::string KernelTrace(const CFrameKernel& kernel, bool stream)
{
    return std::string(kernel.m_pszName) + (stream ? ", streamed" : ", cached");
}

TEST(FrameKernelsTest, TableListsThePortableSetFirstAndTheBestLast)
{
    // Fatal on failure, because the lines below index the first and the last entry.
    ASSERT_GE(CFrameKernels::GetCount(), 1);
    EXPECT_STREQ(CFrameKernels::Get(0).m_pszName, "plain");
    // Compares addresses: Best must return the table's own last entry, not an equal copy of it.
    EXPECT_EQ(&CFrameKernels::Best(), &CFrameKernels::Get(CFrameKernels::GetCount() - 1));
    std::set<std::string> names;
    for (int i = 0; i < CFrameKernels::GetCount(); ++i) {
        const CFrameKernel& kernel = CFrameKernels::Get(i);
        // The insertion reports false for a name already in the set, which would make the traces
        // of two sets indistinguishable.
        EXPECT_TRUE(names.insert(kernel.m_pszName).second) << "two sets named " << kernel.m_pszName;
        EXPECT_NE(kernel.m_pfnCopy, nullptr);
        for (const CFrameKernel::MirrorFn mirror : kernel.m_pfnMirror) {
            EXPECT_NE(mirror, nullptr) << kernel.m_pszName;
        }
    }
    // The threshold test below subtracts 1 from this unsigned value, which would wrap around at 0.
    EXPECT_GT(CFrameKernels::GetStreamThreshold(), 0u);
}

TEST(FrameKernelsTest, CopyMovesExactlyTheBytesForEveryLengthAndAlignment)
{
    // Lengths just below, at and just above 16, 32, 64 and 128 bytes, and 4141, which is 64 blocks
    // of 64 bytes with a tail of 45. Length 0 leaves the guards as the real check.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 1000, 4096 + 45};
    for (int k = 0; k < CFrameKernels::GetCount(); ++k) {
        const CFrameKernel& kernel = CFrameKernels::Get(k);
        for (const bool stream : {false, true}) {
            for (const std::size_t length : lengths) {
                for (const std::size_t offset : kOffsets) {
                    SCOPED_TRACE(KernelTrace(kernel, stream) + ", " + std::to_string(length) + " bytes at +" +
                                 std::to_string(offset));
                    // Moves the source alignment independently of the destination's: offset 1
                    // gives 7 and offset 12 gives 20. Only at offsets 0 and 32 do both sides share
                    // the same alignment.
                    GuardedBuffer source(length, (offset * 7) % 64, 0);
                    FillPattern(source.Frame(), length, static_cast<unsigned>(offset));
                    GuardedBuffer destination(length, offset, 0x5A);
                    // The kernel and the kind of store are passed in, so short lengths run the
                    // streamed path too, whatever the threshold is.
                    CFrameKernels::Copy(kernel, destination.Frame(), source.Frame(), length, stream);
                    ASSERT_EQ(destination.Content(), source.Content());
                    ASSERT_TRUE(destination.GuardsIntact());
                }
            }
        }
    }
}

TEST(FrameKernelsTest, FlipsMatchTheReferenceForEverySetModeGeometryAndAlignment)
{
    struct Geometry {
        int width;
        int height;
    };
    // Rows from one pixel to several vectors long, with ends that no vector covers whole; the
    // last one tall enough that mode 3 fetches backwards (its mirrors then read rows downwards).
    const Geometry geometries[] = {{1, 1}, {2, 3}, {7, 2}, {16, 3}, {37, 3}, {67, 2}, {130, 3}, {521, 2}, {301, 17}};
    const int pixelSizes[] = {1, 2, 3, 4, 5, 6, 8};

    for (const Geometry& g : geometries) {
        for (const int bpp : pixelSizes) {
            const std::size_t bytes = static_cast<std::size_t>(g.width) * g.height * bpp;
            GuardedBuffer source(bytes, 3, 0);
            FillPattern(source.Frame(), bytes, static_cast<unsigned>(g.width * 8 + bpp));
            // Taken before the first flip and compared after the last one, so it covers every
            // mode, kernel and alignment of this geometry.
            const Bytes original = source.Content();
            for (int mode = 1; mode <= 3; ++mode) {
                // The reference result depends on neither kernel nor alignment, so it is computed
                // once per mode.
                const Bytes expected = Flipped(mode, source.Frame(), g.width, g.height, bpp);
                for (int k = 0; k < CFrameKernels::GetCount(); ++k) {
                    const CFrameKernel& kernel = CFrameKernels::Get(k);
                    for (const bool stream : {false, true}) {
                        for (const std::size_t offset : kOffsets) {
                            SCOPED_TRACE(KernelTrace(kernel, stream) + ", mode " + std::to_string(mode) + ", " +
                                         std::to_string(g.width) + " x " + std::to_string(g.height) + " x " +
                                         std::to_string(bpp) + " at +" + std::to_string(offset));
                            // Two starting contents: a byte left unwritten cannot match both times.
                            for (const unsigned char fill : {0x00, 0xFF}) {
                                GuardedBuffer destination(bytes, offset, fill);
                                // Flip takes the source before the destination, the reverse of
                                // Copy and Store.
                                ASSERT_EQ(CFrameKernels::Flip(kernel, mode, source.Frame(), destination.Frame(),
                                                              g.width, g.height, bpp, stream),
                                          1);
                                ASSERT_EQ(destination.Content(), expected);
                                ASSERT_TRUE(destination.GuardsIntact());
                            }
                        }
                    }
                }
            }
            EXPECT_EQ(source.Content(), original) << "the source changed";
        }
    }
}

// The two results differ: an unknown mode returns 0, while a valid mode with nothing to flip
// returns 1. In both cases the destination must keep its fill.
TEST(FrameKernelsTest, EverySetRefusesOtherModesAndWritesNothingForEmptyGeometry)
{
    GuardedBuffer source(4 * 3 * 3, 0, 0);
    FillPattern(source.Frame(), 4 * 3 * 3, 1);
    for (int k = 0; k < CFrameKernels::GetCount(); ++k) {
        const CFrameKernel& kernel = CFrameKernels::Get(k);
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(KernelTrace(kernel, stream));
            for (const int mode : {0, 4, -1}) {
                GuardedBuffer destination(4 * 3 * 3, 0, 0x3C);
                EXPECT_EQ(CFrameKernels::Flip(kernel, mode, source.Frame(), destination.Frame(), 4, 3, 3, stream), 0);
                EXPECT_EQ(destination.Content(), Bytes(4 * 3 * 3, 0x3C));
            }
            for (int mode = 1; mode <= 3; ++mode) {
                GuardedBuffer destination(4 * 3 * 3, 0, 0x3C);
                EXPECT_EQ(CFrameKernels::Flip(kernel, mode, source.Frame(), destination.Frame(), 0, 3, 3, stream), 1);
                // A negative height counts as empty. Converted to an unsigned size unchecked, it
                // would become a huge row count.
                EXPECT_EQ(CFrameKernels::Flip(kernel, mode, source.Frame(), destination.Frame(), 4, -1, 3, stream), 1);
                EXPECT_EQ(CFrameKernels::Flip(kernel, mode, source.Frame(), destination.Frame(), 4, 3, 0, stream), 1);
                // One check serves the three calls above, since they share this destination and
                // none may write to it.
                EXPECT_EQ(destination.Content(), Bytes(4 * 3 * 3, 0x3C));
                EXPECT_TRUE(destination.GuardsIntact());
            }
        }
    }
}

// The operations that choose the store kind by size: exact on both sides of the threshold.
TEST(FrameKernelsTest, StoreAndFlipAreExactAcrossTheStreamThreshold)
{
    const std::size_t threshold = CFrameKernels::GetStreamThreshold();
    const int width = 1000;  // rows of 1000 to 4000 bytes
    for (const int bpp : {1, 3, 4}) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * bpp;
        const int below = static_cast<int>((threshold - 1) / rowBytes);
        const int above = static_cast<int>(threshold / rowBytes + 1);
        for (const int height : {below, above}) {
            // A threshold no larger than one row makes below 0, and there is then no frame to test
            // on that side.
            if (height < 1) {
                continue;
            }
            const std::size_t bytes = rowBytes * height;
            SCOPED_TRACE(std::to_string(bpp) + " bytes per pixel, " + std::to_string(bytes) + " bytes, threshold " +
                         std::to_string(threshold));
            GuardedBuffer source(bytes, 0, 0);
            FillPattern(source.Frame(), bytes, static_cast<unsigned>(height));

            GuardedBuffer copy(bytes, 16, 0x11);
            // Unlike Copy above, neither Store nor this form of Flip is told a kernel or a kind of
            // store, so the buffer's size on either side of the threshold is what varies here.
            CFrameKernels::Store(copy.Frame(), source.Frame(), bytes);
            EXPECT_EQ(copy.Content(), source.Content());
            EXPECT_TRUE(copy.GuardsIntact());

            for (int mode = 1; mode <= 3; ++mode) {
                GuardedBuffer flipped(bytes, 16, 0x22);
                ASSERT_EQ(CFrameKernels::Flip(mode, source.Frame(), flipped.Frame(), width, height, bpp), 1);
                EXPECT_EQ(flipped.Content(), Flipped(mode, source.Frame(), width, height, bpp)) << "mode " << mode;
                EXPECT_TRUE(flipped.GuardsIntact());
            }
        }
    }
}

}  // namespace
