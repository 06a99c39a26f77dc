// PNG writer on libpng: grey, RGB and RGBA of 8 and 16 bits, compressed.
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "ImageWriters.h"

// libpng reports errors by longjmp out of its own calls. Everything below is plain C data: no
// object with a destructor may live across the setjmp in WritePng, and nothing assigned after it
// is read after a jump.

namespace zeqimage {
namespace {

void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void OnPngWrite(png_structp png, png_bytep data, png_size_t length)
{
    std::FILE* file = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, file) != length) {
        png_error(png, "write failed");
    }
}

void OnPngFlush(png_structp /*png*/) {}

}  // namespace

bool WritePng(const ImageView& image, std::FILE* file)
{
    // Colour type and bit depth by bytes per pixel; 0 depth: no PNG holds such pixels.
    static const int kColourType[9] = {0,
                                       PNG_COLOR_TYPE_GRAY,
                                       PNG_COLOR_TYPE_GRAY,
                                       PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA,
                                       0,
                                       PNG_COLOR_TYPE_RGB,
                                       0,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    static const int kBitDepth[9] = {0, 8, 16, 8, 8, 0, 16, 0, 16};
    if (image.channels < 1 || image.channels > 8 || kBitDepth[image.channels] == 0) {
        return false;
    }
    const int depth = kBitDepth[image.channels];
    const bool colour = image.channels >= 3;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }

    png_set_write_fn(png, file, OnPngWrite, OnPngFlush);
    // Any size the format allows; the image itself already fits a signed 32-bit byte count.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), depth,
                 kColourType[image.channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (depth == 16) {
        png_set_swap(png);  // little-endian samples in memory, big-endian in the file
    }
    if (colour) {
        png_set_bgr(png);  // blue, green, red in memory
    }
    const png_size_t rowBytes = static_cast<png_size_t>(image.width) * static_cast<png_size_t>(image.channels);
    for (int y = 0; y < image.height; ++y) {
        // libpng copies each row before transforming it; the image is not written to.
        png_write_row(png, const_cast<png_bytep>(image.pixels + static_cast<png_size_t>(y) * rowBytes));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace zeqimage
