// Binary Netpbm writers: PGM for grey (8-bit, or 16-bit big-endian), PPM for colour and for grey
// shown in colour.
#include <cstdio>
#include <memory>
#include <new>

#include "ImageWriters.h"

namespace zeqimage {
namespace {

// Writes the header and the rows, each pixel turned into its pixelOutBytes bytes of file samples
// by convert(in, out).
template <typename Convert>
bool WriteNetpbm(const ImageView& image, const char* magic, int maxval, std::size_t pixelOutBytes, std::FILE* file,
                 Convert convert)
{
    if (std::fprintf(file, "%s\n%d %d\n%d\n", magic, image.width, image.height, maxval) < 0) {
        return false;
    }
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t channels = static_cast<std::size_t>(image.channels);
    const std::size_t outBytes = width * pixelOutBytes;
    std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[outBytes]);
    if (!row) {
        return false;
    }
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* in = image.pixels + static_cast<std::size_t>(y) * width * channels;
        unsigned char* out = row.get();
        for (std::size_t x = 0; x < width; ++x, in += channels, out += pixelOutBytes) {
            convert(in, out);
        }
        if (std::fwrite(row.get(), 1, outBytes, file) != outBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WritePgm(const ImageView& image, std::FILE* file)
{
    switch (image.channels) {
        case 1:
            return WriteNetpbm(image, "P5", 255, 1, file,
                               [](const unsigned char* in, unsigned char* out) { out[0] = in[0]; });
        case 2:  // little-endian in memory, big-endian in the file
            return WriteNetpbm(image, "P5", 65535, 2, file, [](const unsigned char* in, unsigned char* out) {
                out[0] = in[1];
                out[1] = in[0];
            });
        default:
            return false;
    }
}

bool WritePpm(const ImageView& image, std::FILE* file)
{
    // Colour is blue, green, red (, fourth) in memory and red, green, blue in the file.
    switch (image.channels) {
        case 1:
            return WriteNetpbm(image, "P6", 255, 3, file,
                               [](const unsigned char* in, unsigned char* out) { out[0] = out[1] = out[2] = in[0]; });
        case 2:
            return WriteNetpbm(image, "P6", 65535, 6, file, [](const unsigned char* in, unsigned char* out) {
                for (int s = 0; s < 3; ++s) {
                    out[2 * s] = in[1];
                    out[2 * s + 1] = in[0];
                }
            });
        case 3:
        case 4:
            return WriteNetpbm(image, "P6", 255, 3, file, [](const unsigned char* in, unsigned char* out) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            });
        case 6:
        case 8:
            return WriteNetpbm(image, "P6", 65535, 6, file, [](const unsigned char* in, unsigned char* out) {
                for (int s = 0; s < 3; ++s) {
                    out[2 * s] = in[2 * (2 - s) + 1];
                    out[2 * s + 1] = in[2 * (2 - s)];
                }
            });
        default:
            return false;
    }
}

}  // namespace zeqimage
