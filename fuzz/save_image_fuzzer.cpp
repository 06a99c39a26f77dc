// Fuzzes the image library's file writers with random image geometry and pixels. Every file a
// writer says it wrote is read back with a reader written from the file format itself: the
// structure must be valid and, for PNG (where zlib is there to inflate it), BMP and Netpbm, the
// pixels must be the image's. A writer refuses exactly what its format cannot hold (a PGM holds
// grey only; a PPM shows grey as colour). SaveImage, which picks the writer by the extension,
// leaves the target file on success and nothing at all on failure.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"
#include "ImageWriters.h"
#include "TestSupport.h"
#include "ZeqImageData.h"

#if defined(CAMCTL_FUZZ_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kJpegLargest = 65500;
// The limit leaves room for the widest case the entry point builds: one line of 65501 pixels with
// four channels is 262004 bytes, just under the 262144 allowed.
constexpr std::int64_t kLargestImage = 1 << 18;  // bytes of pixels; larger images are left out

// Each byte is widened to 32 unsigned bits before its shift, because a byte of 0x80 or more moved
// up by 24 would not fit the signed int it promotes to. The bytes 00 00 01 02 give 258.
std::uint32_t BigEndian32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

std::uint32_t LittleEndian32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[3]) << 24 | static_cast<std::uint32_t>(at[2]) << 16 |
           static_cast<std::uint32_t>(at[1]) << 8 | at[0];
}

std::uint16_t LittleEndian16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// The file a writer put into a temporary stream, or nothing when it refused.
bool Write(bool (*writer)(const zeqimage::ImageView&, std::FILE*), const zeqimage::ImageView& view, Bytes& file)
{
    // The stream is opened for binary update, so no line-end translation alters the bytes, and
    // closing it deletes the file.
    std::FILE* stream = std::tmpfile();
    FUZZ_CHECK(stream != nullptr);
    const bool written = writer(view, stream);
    // Cleared on a refusal too, because the caller passes the same vector to one writer after
    // another and must not find the previous file in it.
    file.clear();
    if (written) {
        // Flushing brings out a write error still held in the buffer, and repositioning is
        // required before a stream that was written may be read.
        FUZZ_CHECK(std::fflush(stream) == 0 && std::fseek(stream, 0, SEEK_END) == 0);
        const long length = std::ftell(stream);
        // Rejects a writer that reports success without output, and also the -1 of a failed ftell
        // before it turns into a huge unsigned size.
        FUZZ_CHECK(length > 0);
        file.resize(static_cast<std::size_t>(length));
        std::rewind(stream);
        FUZZ_CHECK(std::fread(file.data(), 1, file.size(), stream) == file.size());
    }
    std::fclose(stream);
    return written;
}

// Held outside the function because Write takes a plain function pointer with no place for a
// quality. The entry point sets it on each run before the JPEG writer is called.
int g_nJpegQuality = 95;
bool WriteJpegAtQuality(const zeqimage::ImageView& view, std::FILE* file)
{
    return zeqimage::WriteJpeg(view, g_nJpegQuality, file);
}

// The pixel bytes a format stores for the image's: samples as the format orders them.
//   order "rgb": blue-green-red pixels turned into red-green-blue; "keep": as they are.
Bytes Reordered(const zeqimage::ImageView& image, bool rgb, bool keepFourth, bool grey16BigEndian)
{
    Bytes out;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t p = 0; p < pixels; ++p) {
        // Pixels are taken as packed, with no padding between rows, so one running index covers
        // the whole image.
        const std::uint8_t* in = image.pixels + p * image.channels;
        switch (image.channels) {
            case 1:
                out.push_back(in[0]);
                break;
            case 2:
                // Two channels are one 16-bit grey sample with its low byte first in memory:
                // 0x1234 lies there as 34 12 and comes out as 12 34 when big-endian is asked for.
                out.push_back(grey16BigEndian ? in[1] : in[0]);
                out.push_back(grey16BigEndian ? in[0] : in[1]);
                break;
            default:
                out.push_back(rgb ? in[2] : in[0]);
                out.push_back(in[1]);
                out.push_back(rgb ? in[0] : in[2]);
                // The fourth byte is kept for PNG, which stores it, and dropped for Netpbm, which
                // has only three samples to a pixel.
                if (image.channels == 4 && keepFourth) {
                    out.push_back(in[3]);
                }
                break;
        }
    }
    return out;
}

// A PGM (grey pixels) or a PPM (colour, or grey repeated in all three samples).
void CheckNetpbm(const zeqimage::ImageView& image, const Bytes& file, bool ppm)
{
    // The lambda below advances this position, so the tokens must be taken in file order, and
    // afterwards it marks where the pixels start.
    std::size_t at = 0;
    // The next header token, skipping white space and comments; then the one white-space byte
    // that ends the header.
    auto token = [&]() {
        for (;;) {
            // strchr also finds the terminating zero of its search string, so a zero byte would
            // pass for white space without the separate test.
            while (at < file.size() && std::strchr(" \t\r\n\v\f", file[at]) != nullptr && file[at] != 0) {
                ++at;
            }
            if (at < file.size() && file[at] == '#') {
                while (at < file.size() && file[at] != '\n') {
                    ++at;
                }
                continue;
            }
            break;
        }
        std::string text;
        // Here the same behaviour of strchr is useful: a zero byte ends the token. At the end of
        // the file the token comes out empty and fails the comparisons below.
        while (at < file.size() && std::strchr(" \t\r\n\v\f#", file[at]) == nullptr) {
            text += static_cast<char>(file[at++]);
        }
        return text;
    };
    const std::string magic = token();
    const std::string width = token();
    const std::string height = token();
    const std::string maxval = token();
    FUZZ_CHECK(at < file.size() && file[at] != 0 && std::strchr(" \t\r\n\v\f", file[at]) != nullptr);
    // Exactly one byte is skipped, because the first pixel may itself have the value of a space or
    // a line feed.
    ++at;
    const bool grey = image.channels <= 2;
    FUZZ_CHECK(magic == (ppm ? "P6" : "P5"));
    // Compared as text, so a number with leading zeros or a sign is rejected as well.
    FUZZ_CHECK(width == std::to_string(image.width) && height == std::to_string(image.height));
    FUZZ_CHECK(maxval == (image.channels == 2 ? "65535" : "255"));
    Bytes expected = Reordered(image, true, false, true);
    // Each whole sample is repeated, not each byte: the 16-bit sample 12 34 becomes 12 34 12 34 12
    // 34.
    if (ppm && grey) {
        Bytes colour;
        for (std::size_t i = 0; i < expected.size(); i += image.channels) {
            for (int repeat = 0; repeat < 3; ++repeat) {
                colour.insert(colour.end(), expected.begin() + static_cast<std::ptrdiff_t>(i),
                              expected.begin() + static_cast<std::ptrdiff_t>(i) + image.channels);
            }
        }
        expected.swap(colour);
    }
    // Equal lengths rule out trailing bytes and keep the comparison that follows inside the file.
    FUZZ_CHECK(file.size() - at == expected.size());
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), file.begin() + static_cast<std::ptrdiff_t>(at)));
}

void CheckBmp(const zeqimage::ImageView& image, const Bytes& file)
{
    // 54 bytes are the 14-byte file header and the smallest accepted info header of 40, which
    // makes the fixed offsets read before the bit-field masks valid.
    FUZZ_CHECK(file.size() >= 54 && file[0] == 'B' && file[1] == 'M');
    FUZZ_CHECK(LittleEndian32(&file[2]) == file.size());
    const std::uint32_t offset = LittleEndian32(&file[10]);
    const std::uint32_t infoSize = LittleEndian32(&file[14]);
    FUZZ_CHECK(infoSize >= 40 && 14 + infoSize <= file.size());
    FUZZ_CHECK(static_cast<std::int32_t>(LittleEndian32(&file[18])) == image.width);
    FUZZ_CHECK(static_cast<std::int32_t>(LittleEndian32(&file[22])) == image.height);  // positive: bottom-up
    FUZZ_CHECK(LittleEndian16(&file[26]) == 1);
    const int bits = LittleEndian16(&file[28]);
    const std::uint32_t compression = LittleEndian32(&file[30]);
    FUZZ_CHECK(bits == 8 * image.channels);
    if (compression == 3) {  // bit fields: only the plain byte order is a match for the pixels
        // An info header of 52 bytes reaches to offset 66, so the three masks at 54, 58 and 62 lie
        // inside it.
        FUZZ_CHECK(bits == 32 && infoSize >= 52);
        // Read as a little-endian number, these masks put blue in byte 0, green in byte 1 and red
        // in byte 2, which is the order of the image's own pixels.
        FUZZ_CHECK(LittleEndian32(&file[54]) == 0x00FF0000u && LittleEndian32(&file[58]) == 0x0000FF00u &&
                   LittleEndian32(&file[62]) == 0x000000FFu);
    } else {
        FUZZ_CHECK(compression == 0);
    }
    // With 256 places, whatever value a stored byte has is a valid index.
    std::vector<std::uint8_t> grey(256);
    if (bits == 8) {
        const std::uint32_t used = LittleEndian32(&file[46]);
        // A count of zero stands for the full palette, 256 entries at 8 bits. The entries must end
        // before the pixel data begins.
        const std::uint32_t entries = used == 0 ? 256 : used;
        FUZZ_CHECK(entries <= 256 && 14 + infoSize + 4 * entries <= offset);
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint8_t* entry = &file[14 + infoSize + 4 * i];
            FUZZ_CHECK(entry[0] == entry[1] && entry[1] == entry[2]);
            grey[i] = entry[0];
        }
    }
    const std::size_t row = static_cast<std::size_t>(image.width) * image.channels;
    // Rows are padded to a multiple of four bytes: five pixels of three channels are 15 bytes and
    // take 16, while a row of 16 stays 16.
    const std::size_t stride = (row + 3) / 4 * 4;
    // The first comparison keeps the subtraction from wrapping below zero.
    FUZZ_CHECK(offset <= file.size() && file.size() - offset >= stride * image.height);
    for (int y = 0; y < image.height; ++y) {
        // The last image row is stored first: with three rows, image row 0 is read from stored row
        // 2.
        const std::uint8_t* stored = &file[offset + stride * static_cast<std::size_t>(image.height - 1 - y)];
        const std::uint8_t* pixels = image.pixels + row * y;
        for (std::size_t i = 0; i < row; ++i) {
            // Grey pixels are compared after the palette lookup, so a palette in another order
            // passes if it yields the same greys. The padding bytes are not compared.
            FUZZ_CHECK((bits == 8 ? grey[stored[i]] : stored[i]) == pixels[i]);
        }
    }
}

#if defined(CAMCTL_FUZZ_HAVE_ZLIB)
// Picks the neighbour (a left, b above, c above left) closest to a + b - c; a tie goes to a, then
// to b, and decoding needs that same order. With a = 10, b = 20, c = 12 the estimate is 18, the
// distances are 8, 2 and 6, and the result is 20.
int Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}
#endif

// Walks the chunks while gathering the image data, then inflates it and undoes the row filters.
// Without zlib only the structure and the header fields are checked, not the checksums or the
// pixels.
void CheckPng(const zeqimage::ImageView& image, const Bytes& file)
{
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    FUZZ_CHECK(file.size() >= 8 && std::memcmp(file.data(), kSignature, 8) == 0);
    std::size_t at = 8;
    Bytes compressed;
    bool header = false;
    bool end = false;
    int depth = 0;
    int colour = 0;
    while (at < file.size()) {
        FUZZ_CHECK(!end);  // nothing after IEND
        // Twelve bytes are the least a chunk takes: length, type and checksum of four each. This
        // also keeps the next subtraction from wrapping.
        FUZZ_CHECK(file.size() - at >= 12);
        const std::uint32_t length = BigEndian32(&file[at]);
        FUZZ_CHECK(length <= file.size() - at - 12);
        const std::uint8_t* type = &file[at + 4];
        const std::uint8_t* data = type + 4;
#if defined(CAMCTL_FUZZ_HAVE_ZLIB)
        // The checksum covers the type and the data but not the length, so it is carried from one
        // call into the next.
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0, type, 4), data, length));
        FUZZ_CHECK(BigEndian32(data + length) == crc);
#endif
        const std::string name(reinterpret_cast<const char*>(type), 4);
        FUZZ_CHECK(header || name == "IHDR");
        if (name == "IHDR") {
            FUZZ_CHECK(!header && length == 13);
            header = true;
            FUZZ_CHECK(BigEndian32(data) == static_cast<std::uint32_t>(image.width));
            FUZZ_CHECK(BigEndian32(data + 4) == static_cast<std::uint32_t>(image.height));
            depth = data[8];
            colour = data[9];
            FUZZ_CHECK(data[10] == 0 && data[11] == 0 && data[12] == 0);  // deflate, adaptive filters, no interlace
        } else if (name == "IDAT") {
            // The chunks are pieces of one zlib stream and may be cut anywhere, so they are joined
            // before inflating.
            compressed.insert(compressed.end(), data, data + length);
        } else if (name == "IEND") {
            FUZZ_CHECK(length == 0);
            end = true;
        }
        at += 12 + length;
    }
    FUZZ_CHECK(header && end);
    // Indexed by channel count: one and two are grey (0), three is colour (2), four is colour with
    // alpha (6). Entry 0 only fills the place.
    static const int kColour[5] = {0, 0, 0, 2, 6};
    FUZZ_CHECK(colour == kColour[image.channels]);
    FUZZ_CHECK(depth == (image.channels == 2 ? 16 : 8));
#if defined(CAMCTL_FUZZ_HAVE_ZLIB)
    const std::size_t pixelBytes = image.channels == 2 ? 2 : static_cast<std::size_t>(image.channels);
    const std::size_t row = static_cast<std::size_t>(image.width) * pixelBytes;
    // Every row is preceded by one byte naming its filter.
    Bytes filtered((row + 1) * image.height);
    uLongf length = static_cast<uLongf>(filtered.size());
    uLong used = static_cast<uLong>(compressed.size());
    FUZZ_CHECK(uncompress2(filtered.data(), &length, compressed.data(), &used) == Z_OK);
    // uncompress2 sets used to the bytes it consumed, so extra data after the zlib stream is
    // caught along with a wrong pixel count.
    FUZZ_CHECK(length == filtered.size() && used == compressed.size());
    Bytes pixels(row * image.height);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t filter = filtered[(row + 1) * y];
        const std::uint8_t* in = &filtered[(row + 1) * y + 1];
        std::uint8_t* out = &pixels[row * y];
        const std::uint8_t* up = y > 0 ? &pixels[row * (y - 1)] : nullptr;
        FUZZ_CHECK(filter <= 4);
        for (std::size_t i = 0; i < row; ++i) {
            // Neighbours come from bytes already restored, which is why rows run downwards and
            // bytes from left to right. The distance to the left is a whole pixel, and neighbours
            // outside the image count as 0.
            const int a = i >= pixelBytes ? out[i - pixelBytes] : 0;
            const int b = up != nullptr ? up[i] : 0;
            const int c = up != nullptr && i >= pixelBytes ? up[i - pixelBytes] : 0;
            const int predictor = filter == 0   ? 0
                                  : filter == 1 ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                                : Paeth(a, b, c);
            // The sum wraps modulo 256, as the filters require: 250 plus a predictor of 10 gives
            // 4.
            out[i] = static_cast<std::uint8_t>(in[i] + predictor);
        }
    }
    FUZZ_CHECK(pixels == Reordered(image, true, true, true));
#endif
}

// Checks the segments up to the scan and the end marker, but not the pixels, since JPEG
// compression is lossy.
void CheckJpeg(const zeqimage::ImageView& image, const Bytes& file)
{
    FUZZ_CHECK(file.size() >= 4 && file[0] == 0xFF && file[1] == 0xD8);
    FUZZ_CHECK(file[file.size() - 2] == 0xFF && file[file.size() - 1] == 0xD9);
    std::size_t at = 2;
    bool frame = false;
    for (;;) {
        FUZZ_CHECK(file.size() - at >= 4 && file[at] == 0xFF);
        const std::uint8_t marker = file[at + 1];
        const std::size_t length = static_cast<std::size_t>(file[at + 2]) << 8 | file[at + 3];
        // The length counts its own two bytes but not the marker's two. A smaller value is
        // invalid, and the upper bound keeps the position within the file, so the loop ends at a
        // scan or a failed check.
        FUZZ_CHECK(length >= 2 && length <= file.size() - at - 2);
        const std::uint8_t* segment = &file[at + 4];
        // These are the frame headers. C4, C8 and CC fall in the same range but are Huffman
        // tables, a reserved marker and arithmetic-coding settings.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Eight bytes cover the length field and the six bytes read from the segment below.
            FUZZ_CHECK(!frame && length >= 8);
            frame = true;
            FUZZ_CHECK(segment[0] == 8);
            FUZZ_CHECK((segment[1] << 8 | segment[2]) == image.height);
            FUZZ_CHECK((segment[3] << 8 | segment[4]) == image.width);
            FUZZ_CHECK(segment[5] == (image.channels == 1 ? 1 : 3));
        }
        if (marker == 0xDA) {
            break;  // the scan: entropy-coded data up to the end marker
        }
        at += 2 + length;
    }
    FUZZ_CHECK(frame);
}

// SaveImage through a file name: the file is there after a success, and nothing at all (no
// temporary file either) after a failure.
void CheckSave(CZeqImageData& image, const std::string& extension, int quality, bool expected)
{
    // Made once and shared by every run in the process, so each call has to leave it empty for the
    // next one's count.
    static const std::filesystem::path folder = [] {
        std::filesystem::path path = std::filesystem::temp_directory_path() / camctl_test::UniqueName("fzsave");
        std::filesystem::create_directories(path);
        return path;
    }();
    // Constructed after folder and therefore destroyed before it, so the path is still valid when
    // the destructor uses it.
    static struct Remover {
        ~Remover()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remover;
    const std::filesystem::path target = folder / ("image" + extension);
    const int result = image.SaveImage(CString(target.string().c_str()), quality);
    FUZZ_CHECK(result == (expected ? 1 : 0));
    std::vector<std::filesystem::path> left;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path());
    }
    if (expected) {
        // A temporary file left beside the target would make the count two.
        FUZZ_CHECK(left.size() == 1 && left[0] == target && std::filesystem::file_size(target) > 0);
    } else {
        FUZZ_CHECK(left.empty());
    }
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input(data, size);
    const int channels = 1 + input.Below(4);
    // Most images stay within 64 pixels of width; about one in eight may be up to 319 wide.
    int width = 1 + input.Below(64) + (input.Byte() < 32 ? input.Below(256) : 0);
    int height = 1 + input.Below(64);
    if (input.Below(32) == 0) {  // at and just past the largest JPEG
        width = kJpegLargest + input.Below(2);
        height = 1;
    }
    if (static_cast<std::int64_t>(width) * height * channels > kLargestImage) {
        return 0;
    }
    g_nJpegQuality = input.Int(101);

    CZeqImageData image;
    FUZZ_CHECK(image.CreateImage(width, height, 8, channels) == 1);
    const std::size_t bytes = static_cast<std::size_t>(image.GetImageSize());
    const Bytes pixels = input.Bytes(bytes);
    auto* buffer = reinterpret_cast<std::uint8_t*>(image.GetImageBuffer());
    for (std::size_t i = 0; i < bytes; ++i) {
        // Mixing in the position keeps a run of equal input bytes from giving a flat image:
        // positions 0 and 1 are combined with 3 and 32.
        buffer[i] = static_cast<std::uint8_t>(pixels[i] ^ (i * 29 + 3));
    }
    // The view borrows the image's buffer, so the image must outlive it. SaveImage later gets the
    // same pixels.
    const zeqimage::ImageView view{buffer, width, height, channels};

    Bytes file;
    FUZZ_CHECK(Write(zeqimage::WritePgm, view, file) == (channels <= 2));
    if (channels <= 2) {
        CheckNetpbm(view, file, false);
    }
    FUZZ_CHECK(Write(zeqimage::WritePpm, view, file));
    CheckNetpbm(view, file, true);
    FUZZ_CHECK(Write(zeqimage::WriteBmp, view, file) == (channels != 2));
    if (channels != 2) {
        CheckBmp(view, file);
    }
    FUZZ_CHECK(Write(zeqimage::WritePng, view, file));
    CheckPng(view, file);
    FUZZ_CHECK(Write(zeqimage::WritePngStored, view, file));
    CheckPng(view, file);
#if defined(CAMCTL_FUZZ_HAVE_JPEG)
    const bool jpeg = channels != 2 && width <= kJpegLargest && height <= kJpegLargest;
#else
    // Without JPEG support the writer must still exist and refuse every image.
    const bool jpeg = false;
#endif
    FUZZ_CHECK(Write(WriteJpegAtQuality, view, file) == jpeg);
    if (jpeg) {
        CheckJpeg(view, file);
    }

    static const char* const kExtensions[] = {".png", ".PNG", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif", ""};
    // The bound must match the number of extensions in the table.
    const std::string extension = kExtensions[input.Below(9)];
    // Stays false for ".tif" and for no extension at all, which SaveImage must refuse whatever the
    // image.
    bool saved = false;
    if (extension == ".png" || extension == ".PNG" || extension == ".ppm") {
        saved = true;
    } else if (extension == ".pgm") {
        saved = channels <= 2;
    } else if (extension == ".jpg" || extension == ".jpeg") {
        saved = jpeg;
    } else if (extension == ".bmp") {
        saved = channels != 2;
    }
    CheckSave(image, extension, g_nJpegQuality, saved);
    return 0;
}
