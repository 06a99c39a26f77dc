// Binary Netpbm writer: PGM for grey (8-bit, or 16-bit big-endian), PPM for colour.
#include <cstdio>
#include <memory>
#include <new>

#include "ImageWriters.h"

namespace zeqimage {

bool WriteNetpbm(const ImageView& image, std::FILE* file)
{
    const bool colour = image.channels >= 3;
    const int maxval = image.channels == 2 ? 65535 : 255;
    if (std::fprintf(file, "%s\n%d %d\n%d\n", colour ? "P6" : "P5", image.width, image.height, maxval) < 0) {
        return false;
    }

    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t channels = static_cast<std::size_t>(image.channels);
    const std::size_t outBytes = width * (colour ? 3 : channels);
    std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[outBytes]);
    if (!row) {
        return false;
    }
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* in = image.pixels + static_cast<std::size_t>(y) * width * channels;
        unsigned char* out = row.get();
        for (std::size_t x = 0; x < width; ++x, in += channels) {
            switch (image.channels) {
                case 1:
                    *out++ = in[0];
                    break;
                case 2:  // little-endian in memory, big-endian in the file
                    *out++ = in[1];
                    *out++ = in[0];
                    break;
                default:  // blue, green, red (, fourth byte) in memory; red, green, blue in the file
                    *out++ = in[2];
                    *out++ = in[1];
                    *out++ = in[0];
                    break;
            }
        }
        if (std::fwrite(row.get(), 1, outBytes, file) != outBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace zeqimage
