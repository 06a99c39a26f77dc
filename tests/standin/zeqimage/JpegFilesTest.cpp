// Tests of the JPEG files: read back with libjpeg, within the tolerance of a lossy format.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include "TestSupport.h"
#include "ZeqImageData.h"
#include "ZeqImageTestSupport.h"

using camctl_test::CScratchFolder;
using camctl_test::ReadFileBytes;
using zeqimage_test::FillPattern;

namespace {

// Saves images through SaveImage, decodes the files with libjpeg and compares the samples with
// what was put into the buffer. SaveAndRead writes into the fixture's scratch folder and calls
// ReadJpeg, which lets ReadJpegRaw fill a plain struct and then copies the result into a vector.
// Image buffers hold blue first while decoded samples come red first, so the comparisons swap the
// two. The quality test decodes nothing and compares file sizes and bytes instead.
struct JpegErrorJump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's default handler ends the process, and a replacement must not return either, so this
// one jumps back into ReadJpegRaw. The cast holds only while manager is the first member of
// JpegErrorJump, since err points at that member.
void OnReadError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrorJump*>(info->err)->jump, 1); }
void OnReadMessage(j_common_ptr /*info*/) {}

struct JpegRaw {
    int width;
    int height;
    int components;
    unsigned char* data;  // malloc'd, packed rows: grey, or red-green-blue
};

// Plain C data only across the setjmp.
bool ReadJpegRaw(const char* path, JpegRaw* out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    JpegErrorJump error{};
    jpeg_decompress_struct decompress{};
    // jpeg_std_error fills the whole manager with defaults, so the two handlers must be set after
    // it.
    decompress.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnReadError;
    error.manager.output_message = OnReadMessage;
    // Set before jpeg_create_decompress, as that call can already raise an error. The structs are
    // zeroed above, so destroying a decompressor that was never fully created does no harm.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&decompress);
        std::fclose(file);
        std::free(out->data);
        // ReadJpeg frees this pointer again after a failure; null makes that second free do
        // nothing.
        out->data = nullptr;
        return false;
    }
    jpeg_create_decompress(&decompress);
    jpeg_stdio_src(&decompress, file);
    jpeg_read_header(&decompress, TRUE);
    // The choice has to fall between reading the header, which sets the default output format, and
    // starting the decompression, which fixes it.
    decompress.out_color_space = decompress.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&decompress);
    out->width = static_cast<int>(decompress.output_width);
    out->height = static_cast<int>(decompress.output_height);
    out->components = decompress.output_components;
    const std::size_t rowBytes = decompress.output_width * static_cast<std::size_t>(decompress.output_components);
    out->data = static_cast<unsigned char*>(std::malloc(rowBytes * decompress.output_height));
    if (out->data == nullptr) {
        // Takes the same clean-up path as a libjpeg error.
        std::longjmp(error.jump, 1);
    }
    // jpeg_read_scanlines advances output_scanline itself, which moves the row pointer on and ends
    // the loop.
    while (decompress.output_scanline < decompress.output_height) {
        JSAMPROW row = out->data + decompress.output_scanline * rowBytes;
        jpeg_read_scanlines(&decompress, &row, 1);
    }
    jpeg_finish_decompress(&decompress);
    jpeg_destroy_decompress(&decompress);
    std::fclose(file);
    return true;
}

struct JpegFile {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    std::vector<unsigned char> samples;
};

// Keeps the vector and other C++ objects out of the function that longjmp leaves, where skipping
// their destructors would be undefined. The raw struct starts zeroed, so its pointer is null if
// reading fails before the allocation.
JpegFile ReadJpeg(const std::string& path)
{
    JpegRaw raw{};
    JpegFile file;
    file.ok = ReadJpegRaw(path.c_str(), &raw);
    if (file.ok) {
        file.width = raw.width;
        file.height = raw.height;
        file.components = raw.components;
        file.samples.assign(raw.data, raw.data + static_cast<std::size_t>(raw.width) * raw.height * raw.components);
    }
    std::free(raw.data);
    return file;
}

class ZeqImageJpeg : public testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros return without a value and so don't compile here.
    // After a failed save the file is still read, and callers check ok.
    JpegFile SaveAndRead(CZeqImageData& image, const char* name, int quality = 95)
    {
        const std::string path = m_folder.Path(name);
        EXPECT_EQ(image.SaveImage(CString(path.c_str()), quality), 1);
        return ReadJpeg(path);
    }

    CScratchFolder m_folder;
};

// A flat picture has no detail to lose, so a tolerance of 4 covers the rounding of the colour
// conversion. Swapped channels would be off by 255 for pure blue or pure red.
TEST_F(ZeqImageJpeg, FlatColoursDecodeInRedGreenBlueOrder)
{
    struct Case {
        unsigned char blue, green, red;
        const char* what;
    };
    const Case cases[] = {
        {255, 0, 0, "pure blue"}, {0, 255, 0, "pure green"}, {0, 0, 255, "pure red"},
        {230, 120, 10, "orange"}, {40, 200, 90, "olive"},
    };
    for (int channels : {3, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << channels << " channels");
            CZeqImageData image;
            ASSERT_NE(image.CreateImage(24, 16, 8, channels), 0);
            unsigned char* pixels = reinterpret_cast<unsigned char*>(image.GetImageBuffer());
            for (int i = 0; i < 24 * 16; ++i) {
                pixels[i * channels + 0] = c.blue;
                pixels[i * channels + 1] = c.green;
                pixels[i * channels + 2] = c.red;
                if (channels == 4) {
                    // Runs through 0 to 255 and starts again at pixel 256, so a fourth byte
                    // leaking into the colours would break the flat result.
                    pixels[i * channels + 3] = static_cast<unsigned char>(i);  // dropped
                }
            }
            const JpegFile jpeg = SaveAndRead(image, "flat.jpg");
            ASSERT_TRUE(jpeg.ok);
            ASSERT_EQ(jpeg.components, 3);
            ASSERT_EQ(jpeg.width, 24);
            ASSERT_EQ(jpeg.height, 16);
            for (int i = 0; i < 24 * 16; ++i) {
                ASSERT_NEAR(jpeg.samples[i * 3 + 0], c.red, 4) << "pixel " << i;
                ASSERT_NEAR(jpeg.samples[i * 3 + 1], c.green, 4) << "pixel " << i;
                ASSERT_NEAR(jpeg.samples[i * 3 + 2], c.blue, 4) << "pixel " << i;
            }
        }
    }
}

TEST_F(ZeqImageJpeg, SmoothImagesComeBackClose)
{
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        CZeqImageData image;
        const int width = 64;
        const int height = 48;
        ASSERT_NE(image.CreateImage(width, height, 8, channels), 0);
        unsigned char* pixels = reinterpret_cast<unsigned char*>(image.GetImageBuffer());
        std::vector<int> expected;  // grey, or red, green, blue
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                unsigned char* p = pixels + (y * width + x) * channels;
                if (channels == 1) {
                    // At most 63 x 2 + 47 x 2 = 220, so the ramp never wraps round to 0 and makes
                    // a sharp edge, which JPEG would blur.
                    p[0] = static_cast<unsigned char>(x * 2 + y * 2);
                    expected.push_back(p[0]);
                } else {
                    // The colour ramps stay in range too: blue ends at 252, green at 235, and red
                    // falls from 255 to 82.
                    p[0] = static_cast<unsigned char>(x * 4);            // blue
                    p[1] = static_cast<unsigned char>(y * 5);            // green
                    p[2] = static_cast<unsigned char>(255 - x * 2 - y);  // red
                    expected.insert(expected.end(), {p[2], p[1], p[0]});
                }
            }
        }
        // The upper-case long extension must select the JPEG format just as .jpg does.
        const JpegFile jpeg = SaveAndRead(image, "smooth.JPEG");
        ASSERT_TRUE(jpeg.ok);
        ASSERT_EQ(jpeg.components, channels == 1 ? 1 : 3);
        ASSERT_EQ(jpeg.samples.size(), expected.size());
        long total = 0;
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int error = std::abs(jpeg.samples[i] - expected[i]);
            total += error;
            worst = std::max(worst, error);
        }
        // The mean catches an error spread over the whole picture, while the looser limit on the
        // worst sample lets single ones stray.
        EXPECT_LT(static_cast<double>(total) / static_cast<double>(expected.size()), 2.0);
        EXPECT_LE(worst, 16);
    }
}

TEST_F(ZeqImageJpeg, QualityIsHonouredAndClamped)
{
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(128, 96, 8, 3), 0);
    FillPattern(image);  // much fine detail: the quality shows in the size
    const std::string high = m_folder.Path("high.jpg");
    const std::string low = m_folder.Path("low.jpg");
    ASSERT_EQ(image.SaveImage(CString(high.c_str()), 95), 1);
    ASSERT_EQ(image.SaveImage(CString(low.c_str()), 10), 1);
    EXPECT_GT(ReadFileBytes(high).size(), ReadFileBytes(low).size() * 2);

    struct Case {
        int given, clampedTo;
    };
    // Each out-of-range quality must give the same bytes as the nearest end of 1 to 100: 0 and -40
    // match 1, and 1000 matches 100. Equal bytes are a fair test because the same pixels are
    // encoded at the same setting.
    for (const Case& c : {Case{0, 1}, Case{-40, 1}, Case{1000, 100}}) {
        SCOPED_TRACE(testing::Message() << "quality " << c.given);
        const std::string given = m_folder.Path("given.jpg");
        const std::string clamped = m_folder.Path("clamped.jpg");
        ASSERT_EQ(image.SaveImage(CString(given.c_str()), c.given), 1);
        ASSERT_EQ(image.SaveImage(CString(clamped.c_str()), c.clampedTo), 1);
        EXPECT_EQ(ReadFileBytes(given), ReadFileBytes(clamped));
    }
}

}  // namespace
