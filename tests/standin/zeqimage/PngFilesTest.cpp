// Tests of the PNG files: both writers' files read back with libpng, sample for sample.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ImageWriters.h"
#include "TestSupport.h"
#include "ZeqImageData.h"
#include "ZeqImageTestSupport.h"

using camctl_test::CScratchFolder;
using zeqimage_test::FileOrder;
using zeqimage_test::FillPattern;
using zeqimage_test::Pixels;

namespace {

// What a PNG file holds, rows unpacked exactly as stored (16-bit samples big-endian).
struct PngRaw {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    int interlace;
    png_size_t rowBytes;
    unsigned char* data;  // malloc'd, rowBytes x height
};

// A libpng error handler must not return; this one jumps to the setjmp in ReadPngRaw and drops the
// message.
void OnReadError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
// Warnings are dropped without failing the read.
void OnReadWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Plain C data only across the setjmp: libpng leaves by longjmp on any error, including a bad
// chunk CRC or a bad zlib stream.
bool ReadPngRaw(const char* path, PngRaw* out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnReadError, OnReadWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // One check covers both failures, since info is also null when png is. png_destroy_read_struct
    // accepts a null png.
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(file);
        return false;
    }
    // Has to come before the first call that can raise an error. An error before the allocation
    // finds data still null from ReadPng's zeroed struct, so the free is harmless.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        std::free(out->data);
        out->data = nullptr;
        return false;
    }
    png_init_io(png, file);
    // Raises libpng's own limits on width and height to the largest the format allows, 2^31 - 1.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    out->colourType = png_get_color_type(png, info);
    out->interlace = png_get_interlace_type(png, info);
    // No transformations are requested, so this is the stored row size: 37 pixels of 16-bit RGB
    // take 37 x 6 = 222 bytes.
    out->rowBytes = png_get_rowbytes(png, info);
    out->data = static_cast<unsigned char*>(std::malloc(out->rowBytes * out->height));
    if (out->data == nullptr) {
        // Jumps to the setjmp above, so running out of memory is cleaned up like a damaged file.
        png_error(png, "out of memory");
    }
    for (png_uint_32 y = 0; y < out->height; ++y) {
        // A single pass over the rows is enough for a file without interlacing, which
        // ExpectPngHolds checks for.
        png_read_row(png, out->data + y * out->rowBytes, nullptr);
    }
    png_read_end(png, nullptr);  // the rest of the stream: its checksum and the chunks after it
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

// The colour type and interlace start at -1 because 0 is a real value for both: grey, and no
// interlacing.
struct PngFile {
    bool ok = false;
    int width = 0, height = 0, bitDepth = 0, colourType = -1, interlace = -1;
    std::vector<unsigned char> samples;
};

// Copies the C result into a vector, then frees the buffer on both paths; after a failure the
// pointer is null.
PngFile ReadPng(const std::string& path)
{
    PngRaw raw{};
    PngFile file;
    file.ok = ReadPngRaw(path.c_str(), &raw);
    if (file.ok) {
        file.width = static_cast<int>(raw.width);
        file.height = static_cast<int>(raw.height);
        file.bitDepth = raw.bitDepth;
        file.colourType = raw.colourType;
        file.interlace = raw.interlace;
        file.samples.assign(raw.data, raw.data + raw.rowBytes * raw.height);
    }
    std::free(raw.data);
    return file;
}

// Here channels counts bytes per pixel, not samples: 2 is one 16-bit grey sample, and 6 is three
// 16-bit colour samples.
struct Layout {
    int channels, bitDepth, colourType;
};
const Layout kLayouts[] = {
    {1, 8, PNG_COLOR_TYPE_GRAY},      {2, 16, PNG_COLOR_TYPE_GRAY}, {3, 8, PNG_COLOR_TYPE_RGB},
    {4, 8, PNG_COLOR_TYPE_RGB_ALPHA}, {6, 16, PNG_COLOR_TYPE_RGB},  {8, 16, PNG_COLOR_TYPE_RGB_ALPHA},
};

// An unknown count records a failure and still returns a valid entry, so the caller can carry on.
const Layout& LayoutOf(int channels)
{
    for (const Layout& layout : kLayouts) {
        if (layout.channels == channels) {
            return layout;
        }
    }
    ADD_FAILURE() << "no PNG layout for " << channels << " bytes per pixel";
    return kLayouts[0];
}

// The ASSERT leaves only this function, so a caller's loop goes on to its next case after an
// unreadable file.
void ExpectPngHolds(const std::string& path, CZeqImageData& image, const Layout& layout)
{
    const PngFile png = ReadPng(path);
    ASSERT_TRUE(png.ok) << "libpng cannot read the file";
    EXPECT_EQ(png.width, image.GetWidth());
    EXPECT_EQ(png.height, image.GetHeight());
    EXPECT_EQ(png.bitDepth, layout.bitDepth);
    EXPECT_EQ(png.colourType, layout.colourType);
    EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both sample vectors.
    EXPECT_TRUE(png.samples == FileOrder(Pixels(image), layout.channels, true)) << "the samples differ";
}

// Every case saves to the same path, so each save after the first also replaces an existing file.
TEST(ZeqImagePng, SaveImageKeepsEverySampleForEachChannelCount)
{
    CScratchFolder folder;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(testing::Message() << layout.channels << " channels");
        CZeqImageData image;
        ASSERT_NE(image.CreateImage(37, 23, 8, layout.channels), 0);
        FillPattern(image, layout.channels);
        const std::string path = folder.Path("frame.png");
        ASSERT_EQ(image.SaveImage(CString(path.c_str()), 95), 1);
        ExpectPngHolds(path, image, layout);
    }
}

// The built-in encoder: deflate's stored blocks hold at most 65535 bytes and the encoder starts a
// new IDAT chunk about every megabyte, so the sizes straddle both limits.
TEST(ZeqImagePng, BuiltInEncoderWritesFilesThatLibpngReads)
{
    struct Case {
        int width, height, channels;
        const char* what;
    };
    // PNG puts a filter byte before each row, and it counts towards the block size. A row of 65534
    // grey pixels gives 65535 bytes, one full block, and one more pixel spills into a second. At
    // 8192 x 2 with 8 bytes per pixel, each row is 65537 bytes, longer than a block. 700 x 500
    // with 4 gives 2801 x 500 = 1400500 bytes, past the megabyte where a new chunk starts.
    const Case cases[] = {
        {1, 1, 1, "one pixel"},
        {65534, 1, 1, "one stored block exactly full"},
        {65535, 1, 1, "one byte into a second block"},
        {9, 5, 3, "colour"},
        {33, 17, 2, "16-bit grey"},
        {11, 7, 6, "16-bit colour"},
        {13, 6, 8, "16-bit colour with a fourth sample"},
        {8192, 2, 8, "16-bit colour across blocks"},
        {300, 400, 4, "several blocks in one chunk"},
        {700, 500, 4, "several chunks"},
        {1024, 1024, 1, "a whole number of blocks and chunks over many rows"},
    };
    CScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZeqImageData image;
        ASSERT_NE(image.CreateImage(c.width, c.height, 8, c.channels), 0);
        FillPattern(image, c.width);
        const std::string path = folder.Path("stored.png");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const zeqimage::ImageView view{reinterpret_cast<const unsigned char*>(image.GetImageBuffer()), c.width,
                                       c.height, c.channels};
        const bool written = zeqimage::WritePngStored(view, file);
        // Closing flushes the buffered bytes, so it must succeed before the file is read back. It
        // also comes before the check of written, so a failed write doesn't leave the file open.
        ASSERT_EQ(std::fclose(file), 0);
        ASSERT_TRUE(written);
        ExpectPngHolds(path, image, LayoutOf(c.channels));
    }
}

}  // namespace
