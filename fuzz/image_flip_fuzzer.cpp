// Fuzzes the controller's ImageFlip with random modes and geometry against a reference written
// from the rule itself: destination pixel (x, r) comes from source row r or h - 1 - r, pixel x or
// w - 1 - x, whole; any mode but 1, 2 and 3, and any empty geometry, writes nothing. Source and
// destination are exactly one frame long, so that a step past either shows under a sanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "CameraControl.h"
#include "FuzzSupport.h"

namespace {

// Reaches the protected static operation; never made.
struct FlipAccess : CCameraControl {
    using CCameraControl::ImageFlip;
};

constexpr std::int64_t kLargestFrame = 1 << 16;

std::vector<std::uint8_t> Reference(int mode, const std::vector<std::uint8_t>& source, int width, int height,
                                    int bytesPerPixel)
{
    std::vector<std::uint8_t> destination(source.size());
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
            // Modes 1 and 3 reverse the rows, modes 2 and 3 the pixels within a row.
            const int fromRow = mode == 2 ? r : height - 1 - r;
            const int fromPixel = mode == 1 ? x : width - 1 - x;
            std::memcpy(&destination[(static_cast<std::size_t>(r) * width + x) * bytesPerPixel],
                        &source[(static_cast<std::size_t>(fromRow) * width + fromPixel) * bytesPerPixel],
                        static_cast<std::size_t>(bytesPerPixel));
        }
    }
    return destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input(data, size);
    static const int kModes[] = {0, 1, 2, 3, 4, -1, 7, INT_MIN, INT_MAX, 255};
    const int mode = input.Byte() < 224 ? 1 + input.Below(3) : kModes[input.Below(10)];
    const int width = input.Int(40);
    const int height = input.Int(40);
    const int bytesPerPixel = input.Int(9);

    const bool empty = width <= 0 || height <= 0 || bytesPerPixel <= 0;
    if (!empty && (width > kLargestFrame || height > kLargestFrame || bytesPerPixel > kLargestFrame)) {
        return 0;
    }
    const std::int64_t frame = empty ? 0 : static_cast<std::int64_t>(width) * height * bytesPerPixel;
    if (frame > kLargestFrame) {
        return 0;
    }
    // An empty frame still gets one byte each side, which nothing may touch.
    const std::size_t bytes = frame > 0 ? static_cast<std::size_t>(frame) : 1;
    std::vector<std::uint8_t> source = input.Bytes(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        source[i] = static_cast<std::uint8_t>(source[i] ^ (i * 31));  // no two frames alike, even from short input
    }
    std::unique_ptr<std::uint8_t[]> sourceCopy(new std::uint8_t[bytes]);
    std::memcpy(sourceCopy.get(), source.data(), bytes);
    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[bytes]);
    std::memset(destination.get(), 0xCD, bytes);

    const int result = FlipAccess::ImageFlip(mode, sourceCopy.get(), destination.get(), width, height, bytesPerPixel);

    const bool flips = mode >= 1 && mode <= 3;
    FUZZ_CHECK(result == (flips ? 1 : 0));
    FUZZ_CHECK(std::memcmp(sourceCopy.get(), source.data(), bytes) == 0);  // the source is only read
    if (!flips || empty) {
        for (std::size_t i = 0; i < bytes; ++i) {
            FUZZ_CHECK(destination[i] == 0xCD);
        }
        return 0;
    }
    const std::vector<std::uint8_t> expected = Reference(mode, source, width, height, bytesPerPixel);
    FUZZ_CHECK(std::memcmp(destination.get(), expected.data(), bytes) == 0);
    return 0;
}
