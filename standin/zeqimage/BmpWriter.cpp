// Windows bitmap writer: 8-bit grey with a grey palette, 24-bit and 32-bit pixels, bottom-up rows.
#include <cstdint>
#include <cstring>

#include "ImageWriters.h"

namespace zeqimage {
namespace {

// Sizes are all worked out before anything is written, because the stream is only appended to and
// the header states them ahead of the pixels. WriteBmp then sends the header, the palette for grey
// images, and the rows from last to first, stopping at the first short write. The Put helpers
// store integers low byte first whatever the host's byte order; the caller provides the room.
void PutU16(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void PutU32(unsigned char* at, std::uint32_t value)
{
    PutU16(at, value & 0xFFFFu);
    PutU16(at + 2, value >> 16);
}

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch

}  // namespace

// The two checks at the top run before any output, so a refusal there leaves the stream untouched.
bool WriteBmp(const ImageView& image, std::FILE* file)
{
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        return false;
    }
    // Pixels are kept as they lie in memory: blue, green, red (and the fourth byte), as bitmaps
    // want them. Every row is padded to a multiple of four bytes.
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.channels);
    // Rounds up to the next multiple of four: 5 pixels of 3 bytes make 15, stored as 16, while 16
    // stays 16.
    const std::uint64_t stride = (rowBytes + 3) & ~static_cast<std::uint64_t>(3);
    const std::uint32_t paletteSize = image.channels == 1 ? 256u * 4u : 0u;
    // Pixels start at 14 + 40 + 1024 = 1078 for grey and at 54 otherwise.
    const std::uint64_t offset = kFileHeaderSize + kInfoHeaderSize + paletteSize;
    const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(image.height);
    // The sum is 64-bit, so it is compared before it could wrap; the narrowing casts below then
    // lose nothing.
    if (offset + pixelBytes > UINT32_MAX) {
        return false;  // the file's size field cannot hold it
    }

    // Zeroed because bytes 6 to 9 are reserved and not set below.
    unsigned char header[kFileHeaderSize + kInfoHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    PutU32(header + 2, static_cast<std::uint32_t>(offset + pixelBytes));
    PutU32(header + 10, static_cast<std::uint32_t>(offset));
    unsigned char* info = header + kFileHeaderSize;
    PutU32(info + 0, kInfoHeaderSize);
    PutU32(info + 4, static_cast<std::uint32_t>(image.width));
    PutU32(info + 8, static_cast<std::uint32_t>(image.height));  // positive: bottom-up
    PutU16(info + 12, 1);                                        // planes
    PutU16(info + 14, static_cast<std::uint32_t>(image.channels * 8));
    PutU32(info + 16, 0);  // uncompressed
    PutU32(info + 20, static_cast<std::uint32_t>(pixelBytes));
    PutU32(info + 24, kPixelsPerMetre);
    PutU32(info + 28, kPixelsPerMetre);
    PutU32(info + 32, image.channels == 1 ? 256 : 0);
    PutU32(info + 36, 0);
    if (std::fwrite(header, 1, sizeof header, file) != sizeof header) {
        return false;
    }

    if (paletteSize != 0) {
        unsigned char palette[256 * 4];
        // Entry i is grey level i, so pixel bytes serve unchanged as palette indexes.
        for (unsigned i = 0; i < 256; ++i) {
            palette[i * 4 + 0] = static_cast<unsigned char>(i);
            palette[i * 4 + 1] = static_cast<unsigned char>(i);
            palette[i * 4 + 2] = static_cast<unsigned char>(i);
            palette[i * 4 + 3] = 0;
        }
        if (std::fwrite(palette, 1, sizeof palette, file) != sizeof palette) {
            return false;
        }
    }

    const unsigned char padding[3] = {0, 0, 0};
    const std::size_t padBytes = static_cast<std::size_t>(stride - rowBytes);
    // y must be signed for the loop to end after row 0. Rows in memory are rowBytes apart, not
    // stride.
    for (int y = image.height - 1; y >= 0; --y) {
        const unsigned char* row = image.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowBytes);
        if (std::fwrite(row, 1, static_cast<std::size_t>(rowBytes), file) != rowBytes) {
            return false;
        }
        if (padBytes != 0 && std::fwrite(padding, 1, padBytes, file) != padBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace zeqimage
