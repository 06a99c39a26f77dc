// camview's stills: a frame of a block encoded as a PNG file in memory, with libpng.
#include "FramePng.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <new>

namespace camview {

namespace {

// libpng reports errors by a longjmp out of its own calls: nothing with a destructor lives across
// the setjmp in Encode, and the output string only grows through the write callback.

void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

void OnPngWrite(png_structp png, png_bytep data, png_size_t length)
{
    bool written = true;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (!written) {
        png_error(png, "out of memory");  // jumps: outside the catch block
    }
}

void OnPngFlush(png_structp /*png*/) {}

bool Encode(int width, int height, EPixelLayout layout, const unsigned char* pixels, std::size_t rowBytes,
            std::string* png)
{
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (writer == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return false;
    }
    png_set_write_fn(writer, png, OnPngWrite, OnPngFlush);
    png_set_user_limits(writer, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_compression_level(writer, Z_BEST_SPEED);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    const bool grey = layout == EPixelLayout::kGrey8 || layout == EPixelLayout::kGrey16;
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 layout == EPixelLayout::kGrey16 ? 16 : 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    if (layout == EPixelLayout::kGrey16) {
        png_set_swap(writer);  // little-endian samples in the block, big-endian in the file
    } else if (!grey) {
        png_set_bgr(writer);
        if (layout == EPixelLayout::kBgrx8) {
            png_set_filler(writer, 0, PNG_FILLER_AFTER);  // the fourth byte is left out
        }
    }
    for (int y = 0; y < height; ++y) {
        // libpng copies each row before it transforms it: the frame is only read.
        png_write_row(writer, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * rowBytes));
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

}  // namespace

EPixelLayout LayoutOf(const CCameraBlockGeometry& geometry)
{
    struct CNamed {
        const char* m_szFormat;
        int m_nBytesPerPixel;
        EPixelLayout m_eLayout;
    };
    static const CNamed kNamed[] = {
        {"mono8", 1, EPixelLayout::kGrey8},     {"mono16", 2, EPixelLayout::kGrey16},
        {"bgr8", 3, EPixelLayout::kBgr8},       {"bgra8", 4, EPixelLayout::kBgrx8},
        {"bayer_rg8", 1, EPixelLayout::kGrey8}, {"bayer_gr8", 1, EPixelLayout::kGrey8},
        {"bayer_gb8", 1, EPixelLayout::kGrey8}, {"bayer_bg8", 1, EPixelLayout::kGrey8},
    };
    for (const CNamed& named : kNamed) {
        if (std::strcmp(geometry.m_Format, named.m_szFormat) == 0) {
            // A known name with another pixel size is a block camview cannot trust to show.
            return geometry.m_nBytesPerPixel == named.m_nBytesPerPixel ? named.m_eLayout : EPixelLayout::kNone;
        }
    }
    switch (geometry.m_nBytesPerPixel) {
        case 1:
            return EPixelLayout::kGrey8;
        case 2:
            return EPixelLayout::kGrey16;
        case 3:
            return EPixelLayout::kBgr8;
        case 4:
            return EPixelLayout::kBgrx8;
        default:
            return EPixelLayout::kNone;
    }
}

bool EncodeFramePng(const CCameraBlockGeometry& geometry, const unsigned char* pixels, std::string& png)
{
    const EPixelLayout layout = LayoutOf(geometry);
    if (layout == EPixelLayout::kNone || geometry.m_nWidth < 1 || geometry.m_nHeight < 1 || pixels == nullptr) {
        return false;
    }
    png.clear();
    // A first guess of the size, so that most frames need no reallocation.
    png.reserve(static_cast<std::size_t>(geometry.m_nFrameBytes) / 2 + 1024);
    const std::size_t rowBytes =
        static_cast<std::size_t>(geometry.m_nWidth) * static_cast<std::size_t>(geometry.m_nBytesPerPixel);
    if (!Encode(geometry.m_nWidth, geometry.m_nHeight, layout, pixels, rowBytes, &png)) {
        png.clear();
        return false;
    }
    return true;
}

}  // namespace camview
