// Tests of CZeqImageData: creation, regions, and saving to BMP and Netpbm files and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZeqImageData.h"
#include "ZeqImageStandIn.h"
#include "ZeqImageTestSupport.h"

using camctl_test::CScratchFolder;
using camctl_test::ReadFileBytes;
using zeqimage_test::FileOrder;
using zeqimage_test::FillPattern;
using zeqimage_test::Pixels;
using zeqimage_test::WriteBytes;

namespace {

// ---- CreateImage -----------------------------------------------------------------------------

TEST(ZeqImageCreate, NewImageIsEmpty)
{
    // Pins the state before the first CreateImage: zero geometry, zero size and a null buffer. The
    // depth is not checked here.
    CZeqImageData image;
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    EXPECT_EQ(image.GetChannels(), 0);
    EXPECT_EQ(image.GetImageSize(), 0);
    EXPECT_EQ(image.GetImageBuffer(), nullptr);
}

// FillPattern dirties the buffer between the creations, so the zeros found afterwards cannot be
// left over from an earlier CreateImage.
TEST(ZeqImageCreate, GivesZeroedPixelsOfTheGeometryAndReplacesEarlierOnes)
{
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(5, 3, 8, 3), 0);
    EXPECT_EQ(image.GetWidth(), 5);
    EXPECT_EQ(image.GetHeight(), 3);
    EXPECT_EQ(image.GetDepth(), 8);
    EXPECT_EQ(image.GetChannels(), 3);
    // 5 x 3 pixels of 3 bytes make 45 bytes, so the rows are packed. Rows of 15 bytes padded to a
    // multiple of 4 would give 48.
    EXPECT_EQ(image.GetImageSize(), 45);
    ASSERT_NE(image.GetImageBuffer(), nullptr);
    EXPECT_EQ(Pixels(image), std::vector<unsigned char>(45, 0));

    // The same geometry again, then another one: zero pixels each time.
    FillPattern(image, 1);
    // Equal geometry is the case in which a buffer could be kept and its clearing forgotten; the
    // pattern of seed 1 would then still be there.
    ASSERT_NE(image.CreateImage(5, 3, 8, 3), 0);
    EXPECT_EQ(Pixels(image), std::vector<unsigned char>(45, 0));
    FillPattern(image, 2);
    // The new image is smaller, 2 x 7 x 2 = 28 bytes against 45, so a size kept from the earlier
    // image shows too.
    ASSERT_NE(image.CreateImage(2, 7, 8, 2), 0);
    EXPECT_EQ(image.GetWidth(), 2);
    EXPECT_EQ(image.GetHeight(), 7);
    EXPECT_EQ(image.GetChannels(), 2);
    EXPECT_EQ(image.GetImageSize(), 28);
    EXPECT_EQ(Pixels(image), std::vector<unsigned char>(28, 0));
}

// One image goes through all the cases, and after each refusal its geometry, its buffer address
// and its bytes are compared with those taken before the loop.
TEST(ZeqImageCreate, RefusesBadArgumentsAndKeepsTheImage)
{
    struct Case {
        int width, height, depth, channels;
    };
    // The first rows break one argument at a time: sizes below 1, a depth other than 8, channels
    // outside 1 to 8. In the last rows each argument is acceptable by itself and only the byte
    // count is too large: 46341 x 46341 is 2147488281, above INT_MAX at 2147483647. The product
    // therefore has to be checked in a wider type or by division, as a wrapped count can look
    // small and valid.
    const Case cases[] = {
        {0, 1, 8, 1},
        {-1, 1, 8, 1},
        {1, 0, 8, 1},
        {4, -3, 8, 1},
        {4, 4, 16, 1},
        {4, 4, 0, 1},
        {4, 4, 7, 1},
        {4, 4, 8, 0},
        {4, 4, 8, 9},
        {4, 4, 8, -1},
        {INT_MIN, 1, 8, 1},
        {1, INT_MIN, 8, 1},
        {65536, 32768, 8, 1},  // 2^31 bytes: one past a signed 32-bit count
        {46341, 46341, 8, 1},  // width x height already past it
        {32768, 16384, 8, 4},  // only the channels take it past
        {16384, 16384, 8, 8},  // 8-byte pixels: 2^31 bytes
        {INT_MAX, INT_MAX, 8, 4},
        {1073741825, 1, 8, 4},  // x 4 wraps a 32-bit count round to 4 bytes
        {1431655766, 1, 8, 3},  // x 3 wraps it round to 2 bytes
        {INT_MAX, 2, 8, 1},
    };
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(3, 2, 8, 3), 0);
    FillPattern(image, 9);
    const std::vector<unsigned char> before = Pixels(image);
    // The address is compared as well as the bytes: a refusal that allocated anew and copied the
    // pixels back would pass the byte check, yet leave callers with a stale pointer.
    const char* buffer = image.GetImageBuffer();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " depth " << c.depth << " channels "
                                        << c.channels);
        EXPECT_EQ(image.CreateImage(c.width, c.height, c.depth, c.channels), 0);
        EXPECT_EQ(image.GetWidth(), 3);
        EXPECT_EQ(image.GetHeight(), 2);
        EXPECT_EQ(image.GetDepth(), 8);
        EXPECT_EQ(image.GetChannels(), 3);
        EXPECT_EQ(image.GetImageBuffer(), buffer);
        EXPECT_EQ(Pixels(image), before);
    }
}

// Pixels of up to 8 bytes (16-bit colour, with or without a fourth sample; 5 and 7 bytes as raw
// bytes) are created, filled, copied and cut into regions like the narrower ones.
TEST(ZeqImageCreate, TakesPixelsOfOneToEightBytes)
{
    // The pixel size is passed as the channel count and the depth stays 8, so a 16-bit grey pixel
    // is created as 2 channels, not as depth 16, which CreateImage refuses.
    for (int bytes = 1; bytes <= 8; ++bytes) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes per pixel");
        CZeqImageData image;
        ASSERT_EQ(image.CreateImage(5, 3, 8, bytes), 1);
        EXPECT_EQ(image.GetChannels(), bytes);
        EXPECT_EQ(image.GetImageSize(), 15 * bytes);
        EXPECT_EQ(Pixels(image), std::vector<unsigned char>(static_cast<std::size_t>(15 * bytes), 0));
        // The default seed 0 is used, so the expected bytes below need no seed term.
        FillPattern(image);

        // The 3 x 2 region whose top-left pixel is (1, 1), and one guard byte after it.
        std::vector<unsigned char> expected;
        // x and y are positions in the whole image, not in the region. The first expected byte is
        // 1 * 7 + 1 * 31 + 0 * 85 = 38.
        for (int y = 1; y < 3; ++y) {
            for (int x = 1; x < 4; ++x) {
                for (int c = 0; c < bytes; ++c) {
                    // The cast reduces modulo 256 exactly as FillPattern does: pixel (3, 2) has
                    // 253 in byte 2, and byte 3 would be 338, stored as 82.
                    expected.push_back(static_cast<unsigned char>(x * 7 + y * 31 + c * 85));
                }
            }
        }
        std::vector<unsigned char> region(expected.size() + 1, 0xEE);
        ASSERT_EQ(image.GetSubImage(1, 1, 3, 2, bytes, region.data()), 1);
        EXPECT_EQ(std::vector<unsigned char>(region.begin(), region.end() - 1), expected);
        EXPECT_EQ(region.back(), 0xEE);
        // The region is valid and only the channel count differs from the image's. An 8-byte image
        // is asked for 4 and the others for 8, so the number is one that CreateImage would accept.
        EXPECT_EQ(image.GetSubImage(1, 1, 3, 2, bytes == 8 ? 4 : 8, region.data()), 0);
    }
}

// ---- GetSubImage -----------------------------------------------------------------------------

class ZeqImageSubImage : public testing::Test {
protected:
    // Runs before each test of the fixture, so each starts from a freshly filled 6 x 5 image. A
    // fatal failure here makes GoogleTest skip the test body, which may therefore rely on the
    // pixels.
    void SetUp() override
    {
        ASSERT_NE(m_image.CreateImage(kWidth, kHeight, 8, kChannels), 0);
        FillPattern(m_image);
    }

    // The bytes of pixel (x, y) as FillPattern made them.
    static std::vector<unsigned char> Expected(int left, int top, int width, int height)
    {
        // The bytes come from the pattern's formula and are not read back from m_image, so an
        // error in the image's own layout cannot cancel out. Expected(1, 2, 3, 2) has 3 * 2 * 3 =
        // 18 bytes and begins 69, 154, 239.
        std::vector<unsigned char> bytes;
        for (int y = top; y < top + height; ++y) {
            for (int x = left; x < left + width; ++x) {
                for (int c = 0; c < kChannels; ++c) {
                    bytes.push_back(static_cast<unsigned char>(x * 7 + y * 31 + c * 85));
                }
            }
        }
        return bytes;
    }

    // Width and height differ, so that swapped coordinates show, and a row of 6 * 3 = 18 bytes is
    // no multiple of 4, so that padded rows would show as well.
    static constexpr int kWidth = 6;
    static constexpr int kHeight = 5;
    static constexpr int kChannels = 3;
    CZeqImageData m_image;
};

// The regions reach the edges exactly, as with left 5 and width 1 in a 6-wide image: left + width
// equal to the image's width is still allowed.
TEST_F(ZeqImageSubImage, CopiesTheRegionAsPackedRows)
{
    struct Case {
        int left, top, width, height;
    };
    const Case cases[] = {
        {0, 0, kWidth, kHeight},  // the whole image
        {1, 2, 3, 2},             // inside
        {kWidth - 1, kHeight - 1, 1, 1},
        {0, kHeight - 1, kWidth, 1},  // the last row
        {kWidth - 2, 0, 2, kHeight},  // the right edge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.left << ", " << c.top << ") " << c.width << " x " << c.height);
        const std::vector<unsigned char> expected = Expected(c.left, c.top, c.width, c.height);
        // One guard byte past the region must stay as it was.
        std::vector<unsigned char> destination(expected.size() + 1, 0xEE);
        // The source rows lie 18 bytes apart, but the copied ones must follow each other directly:
        // for the 3 x 2 region the second row begins at byte 9 of the destination.
        ASSERT_EQ(m_image.GetSubImage(c.left, c.top, c.width, c.height, kChannels, destination.data()), 1);
        EXPECT_EQ(std::vector<unsigned char>(destination.begin(), destination.end() - 1), expected);
        EXPECT_EQ(destination.back(), 0xEE);
    }
}

// All the cases share one destination, which is compared in full after each call, so a partial
// copy before a refusal is caught in the case that made it.
TEST_F(ZeqImageSubImage, RefusesRegionsOutsideTheImageAndWritesNothing)
{
    struct Case {
        int left, top, width, height, channels;
        const char* what;
    };
    // The overflow rows matter because INT_MAX + 1 does not fit an int, and a bound check that
    // adds in int could wrap to a negative sum and accept the region. In the row with INT_MIN the
    // sum is -1, which lies below the width, so only a check of left itself can refuse it.
    const Case cases[] = {
        {-1, 0, 2, 2, kChannels, "left of the image"},
        {0, -1, 2, 2, kChannels, "above the image"},
        {0, 0, 0, 2, kChannels, "no width"},
        {0, 0, 2, 0, kChannels, "no height"},
        {0, 0, -2, 2, kChannels, "negative width"},
        {0, 0, 2, -2, kChannels, "negative height"},
        {kWidth - 1, 0, 2, 1, kChannels, "one column past the right"},
        {0, kHeight - 1, 1, 2, kChannels, "one row past the bottom"},
        {kWidth, 0, 1, 1, kChannels, "starts at the right edge"},
        {0, 0, kWidth + 1, 1, kChannels, "wider than the image"},
        {INT_MAX, 0, 1, 1, kChannels, "left + width overflows"},
        {1, 0, INT_MAX, 1, kChannels, "width + left overflows"},
        {0, INT_MAX, 1, 1, kChannels, "top + height overflows"},
        {0, 1, 1, INT_MAX, kChannels, "height + top overflows"},
        {INT_MIN, 0, INT_MAX, 1, kChannels, "most negative left"},
        {0, 0, 1, 1, 1, "fewer channels"},
        {0, 0, 1, 1, 4, "more channels"},
        {0, 0, 1, 1, 0, "no channels"},
    };
    std::vector<unsigned char> destination(64, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m_image.GetSubImage(c.left, c.top, c.width, c.height, c.channels, destination.data()), 0);
        EXPECT_EQ(destination, std::vector<unsigned char>(64, 0xEE));
    }
    // The region and the channel count are valid here, so the null destination is the only ground
    // for the refusal.
    EXPECT_EQ(m_image.GetSubImage(0, 0, 1, 1, kChannels, nullptr), 0);

    // An empty image has 0 channels, so a request for 0 channels matches it. It must still be
    // refused, because a 1 x 1 region does not fit in a 0 x 0 image.
    CZeqImageData empty;
    EXPECT_EQ(empty.GetSubImage(0, 0, 1, 1, 0, destination.data()), 0);
    EXPECT_EQ(empty.GetSubImage(0, 0, 1, 1, 1, destination.data()), 0);
    EXPECT_EQ(destination, std::vector<unsigned char>(64, 0xEE));
}

// ---- Readers for the checks below ------------------------------------------------------------

std::uint32_t U16(const std::vector<unsigned char>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
// Little-endian, built from two 16-bit halves with the low one first: the bytes 36 04 00 00 (hex)
// give 1078. No bounds are checked, so four bytes must exist at the given position.
std::uint32_t U32(const std::vector<unsigned char>& b, std::size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

// Shared result of the two readers. ok turns true only after the last check has passed; until then
// the other fields may be partly filled, so the tests assert ok before they look at them.
struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    int bitsPerPixel = 0;               // BMP
    int maxval = 0;                     // Netpbm
    std::string magic;                  // Netpbm
    std::vector<unsigned char> pixels;  // rows top first, packed, as the file orders the samples
};

// An uncompressed bitmap: checks the headers, the grey palette of an 8-bit file, the row padding.
Decoded ReadBmp(const std::string& path)
{
    Decoded d;
    const std::vector<unsigned char> b = ReadFileBytes(path);
    // The length is tested first, and || stops there for a short file, so the header reads stay
    // inside the data. The others demand the stored file size, a 40-byte info header, one plane
    // and no compression.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || U32(b, 2) != b.size() || U32(b, 14) != 40 || U16(b, 26) != 1 ||
        U32(b, 30) != 0) {
        return d;
    }
    d.width = static_cast<int>(U32(b, 18));
    d.height = static_cast<int>(U32(b, 22));
    d.bitsPerPixel = static_cast<int>(U16(b, 28));
    const std::size_t offset = U32(b, 10);
    const std::size_t bytesPerPixel = static_cast<std::size_t>(d.bitsPerPixel / 8);
    // A height below 1 is refused, so a top-down bitmap, which stores its height as a negative
    // number, does not pass. Depths below 8 bits give 0 bytes per pixel and fail too.
    if (d.width < 1 || d.height < 1 || bytesPerPixel < 1) {
        return d;
    }
    if (d.bitsPerPixel == 8) {
        // The palette of 256 entries of 4 bytes, 1024 in all, lies between the 54 header bytes and
        // the pixels, which puts the pixels at 1078.
        if (U32(b, 46) != 256 || offset != 54 + 1024) {
            return d;
        }
        for (std::size_t i = 0; i < 256; ++i) {
            // Grey means that blue, green and red of entry i all equal i. The fourth byte of the
            // entry is not looked at.
            if (b[54 + i * 4] != i || b[55 + i * 4] != i || b[56 + i * 4] != i) {
                return d;
            }
        }
    }
    const std::size_t rowBytes = static_cast<std::size_t>(d.width) * bytesPerPixel;
    // Rounds the row up to a multiple of 4: 5 bytes become 8, 21 become 24, and 12 stay 12.
    const std::size_t stride = (rowBytes + 3) / 4 * 4;
    // The exact size is required before any row is copied, which keeps the ranges below inside the
    // file. A 5 x 3 grey image needs 1078 + 3 * 8 = 1102 bytes.
    if (offset + stride * static_cast<std::size_t>(d.height) != b.size()) {
        return d;
    }
    // The last row in the file is the top of the picture, so counting down appends the rows in the
    // order in which Pixels() returns them.
    for (int y = d.height - 1; y >= 0; --y) {  // bottom-up
        const std::size_t at = offset + static_cast<std::size_t>(y) * stride;
        d.pixels.insert(d.pixels.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + rowBytes));
        for (std::size_t p = rowBytes; p < stride; ++p) {
            if (b[at + p] != 0) {
                return d;
            }
        }
    }
    d.ok = true;
    return d;
}

// A binary PGM or PPM as the writer lays it out: magic, width, height, maxval, one newline each.
Decoded ReadNetpbm(const std::string& path)
{
    Decoded d;
    const std::vector<unsigned char> b = ReadFileBytes(path);
    const std::string text(b.begin(), b.end());
    std::size_t at = 0;
    // Each call moves the shared position at past leading whitespace and one word, and leaves it
    // on the byte that ended the word. For "P5\n5\n4\n255\n" the fourth call ends at index 10, the
    // newline before the samples.
    auto token = [&]() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        return text.substr(start, at - start);
    };
    d.magic = token();
    // atoi gives 0 for text that is not a number, which the check for sizes below 1 then refuses.
    d.width = std::atoi(token().c_str());
    d.height = std::atoi(token().c_str());
    d.maxval = std::atoi(token().c_str());
    if (at >= text.size() || text[at] != '\n' || d.width < 1 || d.height < 1) {
        return d;
    }
    // Exactly one byte is skipped and token() is not used for it, because a sample may have the
    // value of a space or a newline and would be lost as whitespace.
    ++at;  // the one whitespace byte before the samples
    const std::size_t samples = d.magic == "P6" ? 3 : 1;
    const std::size_t sampleBytes = d.maxval > 255 ? 2 : 1;
    const std::size_t size =
        static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * samples * sampleBytes;
    // Neither missing nor trailing bytes are accepted: a 5 x 4 colour file of 16-bit samples must
    // hold 5 * 4 * 3 * 2 = 120 bytes here.
    if (b.size() - at != size) {
        return d;
    }
    d.pixels.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    d.ok = true;
    return d;
}

// ---- SaveImage: BMP and Netpbm ---------------------------------------------------------------

class ZeqImageSave : public testing::Test {
protected:
    // GoogleTest builds a new fixture, and with it a new folder object, for each test. Several
    // tests compare Entries() with an exact set, so helper files must not be put in this folder.
    CScratchFolder m_folder;
};

// The unpadded rows are 5, 21, 12, 1 and 12 bytes long, so rows with and without padding both
// occur. ReadBmp checks that the padding is zero and leaves it out of the pixels.
TEST_F(ZeqImageSave, BmpKeepsEveryPixel)
{
    struct Case {
        int width, height, channels, bitsPerPixel;
    };
    // Odd widths, so that rows need padding.
    const Case cases[] = {{5, 3, 1, 8}, {7, 4, 3, 24}, {3, 2, 4, 32}, {1, 1, 1, 8}, {4, 5, 3, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        CZeqImageData image;
        ASSERT_NE(image.CreateImage(c.width, c.height, 8, c.channels), 0);
        // The channel count serves as the seed, so the pictures differ between pixel sizes.
        FillPattern(image, c.channels);
        // The cases all save to the same path, so from the second one on the save also has to
        // replace the file of the case before.
        const std::string path = m_folder.Path("picture.bmp");
        ASSERT_EQ(image.SaveImage(CString(path.c_str()), 95), 1);
        const Decoded d = ReadBmp(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(d.pixels, Pixels(image));  // bitmaps keep blue, green, red as memory does
    }
}

// The samples of a PPM file made from the image's pixels: colour as red, green, blue, grey
// repeated in all three; 16-bit samples (2, 6 and 8 bytes per pixel) big-endian.
std::vector<unsigned char> PpmSamples(const std::vector<unsigned char>& pixels, int bytes)
{
    // Colour needs no repeating. With keepFourth false, FileOrder drops the fourth sample, so an
    // 8-byte pixel yields 6 bytes and a 4-byte pixel 3.
    if (bytes != 1 && bytes != 2) {
        return FileOrder(pixels, bytes, false);
    }
    std::vector<unsigned char> out;
    // The grey samples are put into file order first, so each group of this many bytes is one
    // finished sample that can be copied three times. A 16-bit pixel held as 03 58 (hex) becomes
    // 58 03 58 03 58 03.
    const std::vector<unsigned char> grey = FileOrder(pixels, bytes, false);
    for (std::size_t i = 0; i < grey.size(); i += static_cast<std::size_t>(bytes)) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            out.insert(out.end(), grey.begin() + static_cast<std::ptrdiff_t>(i),
                       grey.begin() + static_cast<std::ptrdiff_t>(i) + bytes);
        }
    }
    return out;
}

// The extension chooses the file: a .pgm holds grey, a .ppm colour, whatever the pixels.
TEST_F(ZeqImageSave, NetpbmKeepsEveryPixelInTheFilesOrder)
{
    struct Case {
        const char* name;
        int bytes;
        const char* magic;
        int maxval;
    };
    // Two rows store grey pixels as .ppm and expect P6, which shows that the name and not the
    // pixel size picks the format. The maximum follows the sample width: 65535 for 2, 6 and 8
    // bytes per pixel, otherwise 255.
    const Case cases[] = {
        {"grey.pgm", 1, "P5", 255},       {"deep.pgm", 2, "P5", 65535},       {"colour.ppm", 3, "P6", 255},
        {"colour4.ppm", 4, "P6", 255},    {"grey-as-ppm.ppm", 1, "P6", 255},  {"deep-as-ppm.PPM", 2, "P6", 65535},
        {"colour16.ppm", 6, "P6", 65535}, {"colour16x4.ppm", 8, "P6", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZeqImageData image;
        ASSERT_NE(image.CreateImage(5, 4, 8, c.bytes), 0);
        FillPattern(image, 3);
        const std::string path = m_folder.Path(c.name);
        ASSERT_EQ(image.SaveImage(CString(path.c_str()), 95), 1);
        const Decoded d = ReadNetpbm(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.magic, c.magic);
        EXPECT_EQ(d.width, 5);
        EXPECT_EQ(d.height, 4);
        EXPECT_EQ(d.maxval, c.maxval);
        // A P5 file holds one sample per pixel, so FileOrder alone gives its contents; a P6 file
        // needs three, which PpmSamples supplies for grey too.
        if (d.magic == "P5") {
            EXPECT_EQ(d.pixels, FileOrder(Pixels(image), c.bytes, false));
        } else {
            EXPECT_EQ(d.pixels, PpmSamples(Pixels(image), c.bytes));
        }
    }
}

// The image is 8-bit grey, which all the formats listed here can store, so a failure points at the
// reading of the name. In "g.x.pgm" only the part after the last dot counts.
TEST_F(ZeqImageSave, ExtensionIsReadWithoutRegardToCase)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> signature;
    };
    const Case cases[] = {
        {"a.PNG", {0x89, 'P', 'N', 'G'}},
        {"b.Png", {0x89, 'P', 'N', 'G'}},
        {"c.BMP", {'B', 'M'}},
        {"d.bMp", {'B', 'M'}},
        {"e.PGM", {'P', '5'}},
        {"f.Ppm", {'P', '6'}},
        {"g.x.pgm", {'P', '5'}},
    };
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(4, 4, 8, 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder.Path(c.name);
        ASSERT_EQ(image.SaveImage(CString(path.c_str()), 95), 1);
        const std::vector<unsigned char> bytes = ReadFileBytes(path);
        // This must be fatal: std::equal reads as many bytes from the file's data as the signature
        // has, and would run past the end of a shorter file.
        ASSERT_GE(bytes.size(), c.signature.size());
        EXPECT_TRUE(std::equal(c.signature.begin(), c.signature.end(), bytes.begin()));
    }
}

// Every refusal leaves nothing behind and gives its own reason through
// CZeqImageStandIn::GetLastError(); a success clears it.
TEST_F(ZeqImageSave, RefusesWhatItCannotWriteLeavesNoFileAndSaysWhy)
{
    struct Case {
        int bytes;  // 0: an empty image
        std::string name;
        const char* reason;
    };
    // The extension is what follows the last dot, so "picture.png.bak" is judged by .bak. A name
    // that only begins with a dot, such as ".png", has none, and neither has one that ends with
    // its dot.
    const Case cases[] = {
        {1, "picture.tif", "unknown extension \".tif\""},
        {1, "picture", "no extension"},
        {1, "picture.", "no extension"},
        {1, ".png", "no extension"},
        {1, "picture.png.bak", "unknown extension \".bak\""},
        {1, "png", "no extension"},
        {0, "empty.png", "the image is empty"},
        {0, "empty.bmp", "the image is empty"},
        {2, "deep.jpg", "JPEG cannot hold 16-bit grey pixels (2 bytes)"},
        {2, "deep.jpeg", "JPEG cannot hold 16-bit grey pixels (2 bytes)"},
        {2, "deep.bmp", "BMP cannot hold 16-bit grey pixels (2 bytes)"},
        {3, "colour.pgm", "PGM cannot hold 8-bit colour pixels (3 bytes); a .ppm file can"},
        {4, "colour4.PGM", "PGM cannot hold 8-bit colour pixels with a fourth byte (4 bytes); a .ppm file can"},
        {6, "colour16.pgm", "PGM cannot hold 16-bit colour pixels (6 bytes); a .ppm file can"},
        {6, "colour16.jpg", "JPEG cannot hold 16-bit colour pixels (6 bytes)"},
        {8, "colour16x4.bmp", "BMP cannot hold 16-bit colour pixels with a fourth sample (8 bytes)"},
        {5, "raw5.png", "PNG cannot hold pixels of 5 bytes"},
        {5, "raw5.ppm", "PPM cannot hold pixels of 5 bytes"},
        {7, "raw7.bmp", "BMP cannot hold pixels of 7 bytes"},
        {7, "raw7.jpg", "JPEG cannot hold pixels of 7 bytes"},
        {1, "missing/picture.png", "cannot create a file in the folder of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each case: with bytes at 0 CreateImage is not called, and the image
        // stays empty.
        CZeqImageData image;
        if (c.bytes != 0) {
            ASSERT_NE(image.CreateImage(4, 3, 8, c.bytes), 0);
        }
        EXPECT_EQ(image.SaveImage(CString(m_folder.Path(c.name).c_str()), 95), 0);
        // The reason is searched for as a part of the message, since the last case gives only the
        // words in front of the path.
        EXPECT_NE(CZeqImageStandIn::GetLastError().find(c.reason), std::string::npos)
            << CZeqImageStandIn::GetLastError();
        // Checked inside the loop, so a file left behind is reported under the name of the case
        // that made it.
        EXPECT_TRUE(m_folder.Entries().empty());
    }
    EXPECT_EQ(CZeqImageData().SaveImage(CString(""), 95), 0);

    // The refusals above have left a reason set, so an empty text after this save shows that the
    // success removed it.
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(4, 3, 8, 1), 0);
    ASSERT_EQ(image.SaveImage(CString(m_folder.Path("good.pgm").c_str()), 95), 1);
    EXPECT_EQ(CZeqImageStandIn::GetLastError(), "");
}

TEST_F(ZeqImageSave, AFolderAtThePathStaysAndNoTemporaryIsLeft)
{
    // A folder bears the very name of the picture to be saved, so the save cannot put its file
    // there and must not remove the folder to make room.
    std::filesystem::create_directory(m_folder.Path("taken.bmp"));
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(4, 3, 8, 3), 0);
    EXPECT_EQ(image.SaveImage(CString(m_folder.Path("taken.bmp").c_str()), 95), 0);
    EXPECT_NE(CZeqImageStandIn::GetLastError().find("is a folder"), std::string::npos)
        << CZeqImageStandIn::GetLastError();
    EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path("taken.bmp")));
    // The exact set also rules out a temporary file left beside the folder.
    EXPECT_EQ(m_folder.Entries(), std::set<std::string>{"taken.bmp"});
}

TEST_F(ZeqImageSave, AFailedSaveKeepsTheExistingFile)
{
    struct Case {
        int width, height, channels;
        const char* name;
        const char* what;
        const char* reason;
    };
    // Covers both moments of failure. Two channels are 16-bit grey, which is refused by pixel
    // size; 70000 pixels are a valid image for CreateImage but exceed the 65535 that JPEG can
    // store in its size fields, so that failure comes from the JPEG writer.
    const Case cases[] = {
        {4, 3, 2, "old.bmp", "refused before writing: 16-bit grey to BMP", "BMP cannot hold 16-bit grey pixels"},
        {4, 3, 2, "old.jpg", "refused before writing: 16-bit grey to JPEG", "JPEG cannot hold 16-bit grey pixels"},
        {70000, 1, 1, "old.jpg", "failing while writing: too wide for JPEG",
         "the JPEG writer could not store an image of 70000 x 1 pixels"},
    };
    const std::vector<unsigned char> old = {'o', 'l', 'd', '\n'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_folder.Path(c.name);
        ASSERT_TRUE(WriteBytes(path, old));
        CZeqImageData image;
        ASSERT_NE(image.CreateImage(c.width, c.height, 8, c.channels), 0);
        // Only the save runs during the capture. The captured text must be empty because the
        // failure is to be reported through GetLastError() and not printed, as JPEG libraries
        // commonly do by default.
        testing::internal::CaptureStderr();
        const int result = image.SaveImage(CString(path.c_str()), 95);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, 0);
        EXPECT_NE(CZeqImageStandIn::GetLastError().find(c.reason), std::string::npos)
            << CZeqImageStandIn::GetLastError();
        EXPECT_EQ(ReadFileBytes(path), old);
        EXPECT_EQ(m_folder.Entries(), std::set<std::string>{c.name});
        // The folder is shared by the cases and Entries() must hold just the current name; without
        // this, old.bmp would still be there in the next case.
        std::filesystem::remove(path);
    }
}

TEST_F(ZeqImageSave, ASuccessfulSaveReplacesTheExistingFile)
{
    const std::string path = m_folder.Path("frame.pgm");
    // The old file is far longer than the new one, which takes 11 header bytes and 6 samples.
    // Writing over it without cutting it off would leave a tail, and ReadNetpbm refuses files with
    // extra bytes.
    ASSERT_TRUE(WriteBytes(path, std::vector<unsigned char>(10000, 'x')));
    CZeqImageData image;
    ASSERT_NE(image.CreateImage(3, 2, 8, 1), 0);
    FillPattern(image);
    ASSERT_EQ(image.SaveImage(CString(path.c_str()), 95), 1);
    const Decoded d = ReadNetpbm(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, Pixels(image));
    EXPECT_EQ(m_folder.Entries(), std::set<std::string>{"frame.pgm"});
}

}  // namespace
