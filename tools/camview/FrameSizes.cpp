// camview's sizes of a frame as it copies and serves it, computed from a block's geometry and checked.
#include "FrameSizes.h"

#include <cstdint>

namespace camview {

namespace {

// The largest 31-bit value. An area within it times another 31-bit factor stays below 2^62, so the
// 64-bit products below cannot wrap.
constexpr std::uint64_t kMaxFrameBytes = 0x7FFFFFFFu;
constexpr int kMaxStep = 64;

}  // namespace

bool FrameSizesOf(const CCameraBlockGeometry& geometry, std::size_t blockBytes, int step, CFrameSizes& sizes,
                  std::string& reason)
{
    // Sets the reason and yields false, so that a failed check can refuse and return in one
    // statement.
    const auto refuse = [&reason, &geometry](const char* why) {
        reason = "its companion describes " + std::to_string(geometry.m_nSlots) + " slots of " +
                 std::to_string(geometry.m_nWidth) + " x " + std::to_string(geometry.m_nHeight) + " x " +
                 std::to_string(geometry.m_nBytesPerPixel) + " bytes, stated as " +
                 std::to_string(geometry.m_nFrameBytes) + " bytes: " + why;
        return false;
    };
    // Checked before any arithmetic, as the step divides further down: 0 must not get there.
    if (step < 1 || step > kMaxStep) {
        reason = "a step of " + std::to_string(step) + " (1 to " + std::to_string(kMaxStep) + ")";
        return false;
    }
    // Must come before the casts to unsigned: a negative size would turn into a huge positive one
    // there.
    if (geometry.m_nWidth < 1 || geometry.m_nHeight < 1 || geometry.m_nBytesPerPixel < 1 || geometry.m_nSlots < 1 ||
        geometry.m_nFrameBytes < 1) {
        return refuse("a size below 1");
    }
    // Each product is checked before the next factor: none can wrap.
    const std::uint64_t area =
        static_cast<std::uint64_t>(geometry.m_nWidth) * static_cast<std::uint64_t>(geometry.m_nHeight);
    if (area > kMaxFrameBytes) {
        return refuse("more bytes than a frame may have");
    }
    const std::uint64_t frameBytes = area * static_cast<std::uint64_t>(geometry.m_nBytesPerPixel);
    // The stated size has to match exactly: 640 x 480 x 3 is 921600, and a geometry stating 921601
    // is refused.
    if (frameBytes > kMaxFrameBytes || frameBytes != static_cast<std::uint64_t>(geometry.m_nFrameBytes)) {
        return refuse("not the product of its sizes");
    }
    // The slots' frames are counted on top of one CCameraBufferInfo.
    const std::uint64_t needed = sizeof(CCameraBufferInfo) + static_cast<std::uint64_t>(geometry.m_nSlots) * frameBytes;
    if (needed > blockBytes) {
        return refuse(("more than the block's " + std::to_string(blockBytes) + " bytes hold").c_str());
    }
    // Rounded up, since pixel 0 is sent at every step: 641 at step 4 gives 644 / 4 = 161, and 3 at
    // step 64 gives 1, never 0.
    const std::uint64_t width = (static_cast<std::uint64_t>(geometry.m_nWidth) + step - 1) / step;
    const std::uint64_t height = (static_cast<std::uint64_t>(geometry.m_nHeight) + step - 1) / step;
    // Written only once every check has passed: a refusal leaves sizes as the caller had it.
    sizes.m_nFrameBytes = static_cast<std::size_t>(frameBytes);
    sizes.m_nWidth = static_cast<int>(width);
    sizes.m_nHeight = static_cast<int>(height);
    // At most the frame's: width <= W and height <= H.
    sizes.m_nSentBytes =
        static_cast<std::size_t>(width * height * static_cast<std::uint64_t>(geometry.m_nBytesPerPixel));
    return true;
}

}  // namespace camview
