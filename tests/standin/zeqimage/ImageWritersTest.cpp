// Tests of the format writers on a stream whose every write fails: each reports false, quietly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ImageWriters.h"

namespace {

// Each row of the table sends one view of a shared grey buffer to the writer it names, with the
// output opened on a device that refuses every write. Standard error is captured around the call,
// so a case passes only if the writer returns false and prints nothing. A new writer needs its own
// branch in the name chain, because an unmatched name falls through to the PPM writer.
TEST(ZeqImageWriters, AFailingStreamFailsEveryWriterWithoutAWord)
{
    struct Case {
        int channels;
        const char* writer;
    };
    const Case cases[] = {
        {1, "png"},  {2, "png"},  {3, "png"}, {4, "png"},        {1, "stored png"}, {4, "stored png"},
        {1, "jpeg"}, {3, "jpeg"}, {1, "bmp"}, {3, "bmp"},        {2, "pgm"},        {4, "ppm"},
        {1, "ppm"},  {6, "png"},  {8, "ppm"}, {8, "stored png"},
    };
    const int width = 300;
    const int height = 200;
    // Sized for the largest case, 8 bytes per pixel: 300 x 200 x 8 = 480000 bytes. Views with
    // fewer channels use only the front of it.
    const std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 8, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writer << ", " << c.channels << " channels");
        // Every write to this device fails with "no space left"; unbuffered, each fwrite fails at
        // once, inside the writer.
        std::FILE* full = std::fopen("/dev/full", "wb");
        if (full == nullptr) {
            GTEST_SKIP() << "this system has no device that is always full";
        }
        ASSERT_EQ(std::setvbuf(full, nullptr, _IONBF, 0), 0);
        const zeqimage::ImageView view{pixels.data(), width, height, c.channels};
        const std::string writer = c.writer;
        testing::internal::CaptureStderr();
        bool written = true;
        if (writer == "png") {
            written = zeqimage::WritePng(view, full);
        } else if (writer == "stored png") {
            written = zeqimage::WritePngStored(view, full);
        } else if (writer == "jpeg") {
            written = zeqimage::WriteJpeg(view, 95, full);
        } else if (writer == "bmp") {
            written = zeqimage::WriteBmp(view, full);
        } else if (writer == "pgm") {
            written = zeqimage::WritePgm(view, full);
        } else {
            written = zeqimage::WritePpm(view, full);
        }
        // Fetching the text also ends the capture, which has to happen before the next case starts
        // another.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::fclose(full);
        EXPECT_FALSE(written);
    }
}

}  // namespace
