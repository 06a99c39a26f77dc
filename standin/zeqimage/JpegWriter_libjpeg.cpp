// JPEG writer on libjpeg: grey from one channel, colour from three or four, at a given quality.
#include <csetjmp>
#include <new>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on

#include "ImageWriters.h"

// libjpeg reports errors through error_exit, which must not return: it jumps back to the setjmp
// in WriteJpeg. Everything there is plain C data: no object with a destructor may live across
// the setjmp, and nothing assigned after it is read after a jump.

namespace zeqimage {
namespace {

struct JpegErrorSink {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the sink
    std::jmp_buf jump;
};

void OnJpegError(j_common_ptr info)
{
    JpegErrorSink* sink = reinterpret_cast<JpegErrorSink*>(info->err);
    std::longjmp(sink->jump, 1);
}

void OnJpegMessage(j_common_ptr /*info*/) {}

void OnJpegEmit(j_common_ptr /*info*/, int /*level*/) {}

// Writes pixels of 1, 3 or 4 bytes.
bool WriteJpegFile(const ImageView& image, int quality, std::FILE* file)
{
    const bool grey = image.channels == 1;
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t channels = static_cast<std::size_t>(image.channels);
    // Colour rows are turned from blue-green-red(-fourth byte) into red-green-blue here.
    JSAMPLE* const row = grey ? nullptr : new (std::nothrow) JSAMPLE[width * 3];
    if (!grey && row == nullptr) {
        return false;
    }

    JpegErrorSink sink{};
    jpeg_compress_struct compress{};
    compress.err = jpeg_std_error(&sink.manager);
    sink.manager.error_exit = OnJpegError;
    sink.manager.output_message = OnJpegMessage;
    sink.manager.emit_message = OnJpegEmit;
    if (setjmp(sink.jump)) {
        jpeg_destroy_compress(&compress);
        delete[] row;
        return false;
    }

    jpeg_create_compress(&compress);
    jpeg_stdio_dest(&compress, file);
    compress.image_width = static_cast<JDIMENSION>(image.width);
    compress.image_height = static_cast<JDIMENSION>(image.height);
    compress.input_components = grey ? 1 : 3;
    compress.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, quality < 1 ? 1 : (quality > 100 ? 100 : quality), TRUE);
    jpeg_start_compress(&compress, TRUE);
    while (compress.next_scanline < compress.image_height) {
        const unsigned char* in = image.pixels + static_cast<std::size_t>(compress.next_scanline) * width * channels;
        JSAMPROW rows[1];
        if (grey) {
            rows[0] = const_cast<JSAMPLE*>(in);  // read only
        } else {
            for (std::size_t x = 0; x < width; ++x, in += channels) {
                row[x * 3 + 0] = in[2];
                row[x * 3 + 1] = in[1];
                row[x * 3 + 2] = in[0];
            }
            rows[0] = row;
        }
        jpeg_write_scanlines(&compress, rows, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    delete[] row;
    return true;
}

}  // namespace

bool WriteJpeg(const ImageView& image, int quality, std::FILE* file)
{
    return (image.channels == 1 || image.channels == 3 || image.channels == 4) && WriteJpegFile(image, quality, file);
}

}  // namespace zeqimage
