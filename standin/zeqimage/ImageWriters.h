// The file writers behind CZeqImageData::SaveImage: one function per format, chosen at build time.
#pragma once

#include <cstdio>

namespace zeqimage {

// A read-only view of an image's pixels: rows of width x channels bytes, first row first, packed.
// channels is the number of bytes per pixel, which says what a pixel holds:
//   1  8-bit grey                       2  16-bit grey, one little-endian sample
//   3  8-bit blue, green, red           4  8-bit blue, green, red and a fourth byte
//   6  16-bit blue, green, red          8  16-bit blue, green, red and a fourth sample
//   5, 7  raw bytes that no format holds
// (16-bit samples little-endian). The writers are called with width, height >= 1 and channels
// 1 to 8.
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

// PNG: grey 8 and 16, RGB 8 and 16, RGBA 8 and 16 (the fourth byte or sample as alpha).
// libpng where the build has it, else WritePngStored.
bool WritePng(const ImageView& image, std::FILE* file);
// PNG with uncompressed ("stored") deflate blocks; needs no outside library.
bool WritePngStored(const ImageView& image, std::FILE* file);
// JPEG at quality 1 to 100 (clamped): grey from 1 byte, colour from 3 or 4 (the fourth byte is
// dropped); false for other pixels and where the build has no JPEG library.
bool WriteJpeg(const ImageView& image, int quality, std::FILE* file);
// Windows bitmap, bottom-up: 8-bit grey with a grey palette, 24-bit, 32-bit; false for other pixels.
bool WriteBmp(const ImageView& image, std::FILE* file);
// Binary PGM (P5): grey of 1 byte (maxval 255) or 2 (maxval 65535, big-endian); false for others.
bool WritePgm(const ImageView& image, std::FILE* file);
// Binary PPM (P6): colour of 3 or 4 bytes (maxval 255) or 6 or 8 (maxval 65535, big-endian), the
// fourth byte or sample dropped; grey of 1 or 2 bytes with its sample in all three; false for 5
// and 7 bytes.
bool WritePpm(const ImageView& image, std::FILE* file);

}  // namespace zeqimage
