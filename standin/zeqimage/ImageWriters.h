// The file writers behind CZeqImageData::SaveImage: one function per format, chosen at build time.
#pragma once

#include <cstdio>

namespace zeqimage {

// A read-only view of an image's pixels: rows of width x channels bytes, first row first, packed.
// Channels: 1 grey, 2 one little-endian 16-bit grey sample, 3 blue-green-red, 4 blue-green-red
// and a fourth byte. The writers are called with width, height >= 1 and channels 1 to 4.
struct ImageView {
    const unsigned char* pixels;
    int width;
    int height;
    int channels;
};

// Each writer puts the whole file into an open, empty binary stream and returns true when every
// byte was handed to it; false when the format cannot hold the image or a write failed (the
// stream then holds a partial file, which the caller discards). Nothing is printed or thrown.
// Called by one thread per stream; the writers keep no state between calls.

// PNG: grey 8, grey 16, RGB 8, RGBA 8. libpng where the build has it, else WritePngStored.
bool WritePng(const ImageView& image, std::FILE* file);
// PNG with uncompressed ("stored") deflate blocks; needs no outside library.
bool WritePngStored(const ImageView& image, std::FILE* file);
// JPEG at quality 1 to 100 (clamped): grey from 1 channel, colour from 3 or 4 (the fourth byte
// is dropped); false for 2 channels and where the build has no JPEG library.
bool WriteJpeg(const ImageView& image, int quality, std::FILE* file);
// Windows bitmap, bottom-up: 8-bit grey with a grey palette, 24-bit, 32-bit; false for 2 channels.
bool WriteBmp(const ImageView& image, std::FILE* file);
// Binary Netpbm: PGM (P5) for 1 and 2 channels (maxval 65535, big-endian, for 2), PPM (P6) for
// 3 and 4 channels (the fourth byte is dropped).
bool WriteNetpbm(const ImageView& image, std::FILE* file);

}  // namespace zeqimage
