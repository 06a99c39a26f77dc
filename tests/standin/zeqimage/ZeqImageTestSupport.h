// Helpers for the image library's tests: test pictures, whole-file writes, file order of pixels.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ZeqImageData.h"

namespace zeqimage_test {

// A picture in which neighbouring bytes differ, so that a swapped channel, a wrong row or a lost
// byte shows: byte (x, y, c) = x * 7 + y * 31 + c * 85 + seed, modulo 256.
inline void FillPattern(CZeqImageData& image, int seed = 0)
{
    unsigned char* pixels = reinterpret_cast<unsigned char*>(image.GetImageBuffer());
    const int channels = image.GetChannels();
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            for (int c = 0; c < channels; ++c) {
                pixels[(static_cast<std::size_t>(y) * image.GetWidth() + x) * channels + c] =
                    static_cast<unsigned char>(x * 7 + y * 31 + c * 85 + seed);
            }
        }
    }
}

inline std::vector<unsigned char> Pixels(CZeqImageData& image)
{
    const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image.GetImageBuffer());
    return std::vector<unsigned char>(pixels, pixels + image.GetImageSize());
}

inline bool WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// The pixels as a file of the given layout stores them: grey as is, 16-bit grey big-endian,
// colour as red, green, blue (and the fourth sample where keepFourth is set), 16-bit colour
// (6 and 8 bytes) likewise with every sample big-endian.
inline std::vector<unsigned char> FileOrder(const std::vector<unsigned char>& pixels, int channels, bool keepFourth)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < pixels.size(); i += static_cast<std::size_t>(channels)) {
        const unsigned char* in = pixels.data() + i;
        switch (channels) {
            case 1:
                out.push_back(in[0]);
                break;
            case 2:
                out.insert(out.end(), {in[1], in[0]});
                break;
            case 6:
            case 8:
                out.insert(out.end(), {in[5], in[4], in[3], in[2], in[1], in[0]});
                if (channels == 8 && keepFourth) {
                    out.insert(out.end(), {in[7], in[6]});
                }
                break;
            default:
                out.insert(out.end(), {in[2], in[1], in[0]});
                if (channels == 4 && keepFourth) {
                    out.push_back(in[3]);
                }
                break;
        }
    }
    return out;
}

}  // namespace zeqimage_test
