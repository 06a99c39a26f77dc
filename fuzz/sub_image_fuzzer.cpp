// Fuzzes CZeqImageData::GetSubImage with random image geometry and random regions against a
// reference written from the rule itself: a region wholly inside the image, of at least one
// pixel, with the image's channels and a destination, is copied row by row as packed rows;
// anything else gives 0 and writes nothing. The destination is exactly as long as the region (or
// one byte when nothing may be written), so that a step past it shows under a sanitizer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "ZeqImageData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input(data, size);
    const int imageWidth = input.Int(33);
    const int imageHeight = input.Int(33);
    const int imageChannels = input.Int(6);
    CZeqImageData image;
    const bool created = imageWidth >= 1 && imageHeight >= 1 && imageWidth <= 512 && imageHeight <= 512 &&
                         imageChannels >= 1 && imageChannels <= 4 &&
                         image.CreateImage(imageWidth, imageHeight, 8, imageChannels) == 1;
    std::vector<std::uint8_t> pixels;
    if (created) {
        pixels = input.Bytes(static_cast<std::size_t>(image.GetImageSize()));
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<std::uint8_t>(pixels[i] ^ (i * 37 + 11));
        }
        std::memcpy(image.GetImageBuffer(), pixels.data(), pixels.size());
    }
    const int width = created ? image.GetWidth() : 0;
    const int height = created ? image.GetHeight() : 0;
    const int channels = created ? image.GetChannels() : 0;

    const int left = input.Int(34);
    const int top = input.Int(34);
    const int regionWidth = input.Int(34);
    const int regionHeight = input.Int(34);
    const int regionChannels = input.Byte() < 200 ? channels : input.Int(6);
    const bool noDestination = input.Below(16) == 0;

    const bool inside = created && left >= 0 && top >= 0 && regionWidth >= 1 && regionHeight >= 1 &&
                        static_cast<std::int64_t>(left) + regionWidth <= width &&
                        static_cast<std::int64_t>(top) + regionHeight <= height;
    const bool copies = inside && regionChannels == channels && !noDestination;
    const std::size_t bytes = copies ? static_cast<std::size_t>(regionWidth) * regionHeight * channels : 1;
    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[bytes]);
    std::memset(destination.get(), 0xEE, bytes);

    const int result = image.GetSubImage(left, top, regionWidth, regionHeight, regionChannels,
                                         noDestination ? nullptr : destination.get());
    FUZZ_CHECK(result == (copies ? 1 : 0));
    if (created) {
        FUZZ_CHECK(std::memcmp(image.GetImageBuffer(), pixels.data(), pixels.size()) == 0);
    }
    if (!copies) {
        FUZZ_CHECK(destination[0] == 0xEE);
        return 0;
    }
    const std::size_t row = static_cast<std::size_t>(regionWidth) * channels;
    for (int y = 0; y < regionHeight; ++y) {
        const std::uint8_t* from = pixels.data() + ((static_cast<std::size_t>(top) + y) * width + left) * channels;
        FUZZ_CHECK(std::memcmp(destination.get() + static_cast<std::size_t>(y) * row, from, row) == 0);
    }
    return 0;
}
