// Helpers of the GStreamer camera's tests: camera files, a pipe of frames, video files and the
// checkers pattern.
#include "GStreamerTestSupport.h"

#include <gst/gst.h>
#include <unistd.h>

#include <cmath>

namespace gst_test {

std::string CameraFile(const std::string& pipeline, const std::string& extra)
{
    return "source = gstreamer\npipeline = " + pipeline + "\n" + extra;
}

// When pipe() fails, both ends stay -1, so Ok() is false, Write refuses and the destructor closes
// nothing.
CFramePipe::CFramePipe()
{
    int ends[2];
    if (::pipe(ends) == 0) {
        m_nRead = ends[0];
        m_nWrite = ends[1];
    }
}

CFramePipe::~CFramePipe()
{
    if (Ok()) {
        ::close(m_nRead);
        ::close(m_nWrite);
    }
}

// A frame is 4 x 2 x 1 = 8 bytes, and blocksize=8 makes each read of fdsrc one whole frame. The
// descriptor is passed by its number, so this object must outlive the pipeline that reads it.
std::string CFramePipe::Pipeline() const
{
    return "fdsrc fd=" + std::to_string(m_nRead) +
           " blocksize=8 ! video/x-raw,format=GRAY8,width=4,height=2,framerate=25/1";
}

bool CFramePipe::Write(const unsigned char (&frame)[8])
{
    return Ok() && ::write(m_nWrite, frame, sizeof(frame)) == static_cast<ssize_t>(sizeof(frame));
}

std::string CheckersSource(int frames, int framerate)
{
    return "videotestsrc pattern=checkers-1 num-buffers=" + std::to_string(frames) +
           " ! video/x-raw,framerate=" + std::to_string(framerate) + "/1";
}

bool MakeVideo(const std::string& path, const std::string& format, int width, int height, int frames,
               std::string& error)
{
    GError* gerror = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerror)) {
        error = gerror != nullptr ? gerror->message : "gst_init failed";
        return false;
    }
    // The path stands in quotes so that the pipeline parser keeps a path with spaces in one piece.
    const std::string description = "videotestsrc pattern=checkers-1 num-buffers=" + std::to_string(frames) +
                                    " ! video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                                    ",height=" + std::to_string(height) +
                                    ",framerate=25/1 ! matroskamux ! filesink location=\"" + path + "\"";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &gerror);
    // gst_parse_launch can return a pipeline and still set an error, so either sign counts as a
    // refusal and both objects are released if present.
    if (pipeline == nullptr || gerror != nullptr) {
        error = gerror != nullptr ? gerror->message : "the pipeline did not parse";
        if (gerror != nullptr) {
            g_error_free(gerror);
        }
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the sink has seen the end of the stream, an element reports an error, or the
    // deadline passes, which gives a null message. The state change above is not checked: a
    // failure to start arrives here as an error message.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(kDeadlineMs) * GST_MSECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message == nullptr) {
        error = "the video was not written within the deadline";
    } else if (!ok) {
        gchar* debug = nullptr;
        // gerror is null again at this point, since a parse error has already returned; the call
        // hands over a new error and debug text, both freed below.
        gst_message_parse_error(message, &gerror, &debug);
        error = gerror != nullptr ? gerror->message : "error";
        g_clear_error(&gerror);
        g_free(debug);
    }
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // An element must be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

int BytesPerPixel(const std::string& format)
{
    if (format == "GRAY16_LE") {
        return 2;
    }
    if (format == "BGR") {
        return 3;
    }
    if (format == "BGRx") {
        return 4;
    }
    return 1;
}

::testing::AssertionResult IsCheckers(const unsigned char* frame, const std::string& format, int width, int height)
{
    // Studio-range luma of pure red and pure green.
    const auto luma = [](double r, double g, double b) {
        // Red gives 16 + 65.481 = 81.481, rounded to 81; green gives 16 + 128.553 = 144.553,
        // rounded to 145.
        return static_cast<int>(std::lround(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0));
    };
    const int bpp = BytesPerPixel(format);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool red = (x + y) % 2 == 0;
            unsigned char expected[4] = {0, 0, 0, 0};
            if (format == "GRAY8") {
                expected[0] = static_cast<unsigned char>(red ? luma(255, 0, 0) : luma(0, 255, 0));
            } else if (format == "GRAY16_LE") {
                // Times 257 repeats the byte in both halves: 81 becomes 20817, which is 0x5151.
                // The low byte is compared first, as the format is little-endian.
                const int value = 257 * (red ? luma(255, 0, 0) : luma(0, 255, 0));
                expected[0] = static_cast<unsigned char>(value & 0xFF);
                expected[1] = static_cast<unsigned char>(value >> 8);
            } else {
                expected[0] = 0;              // blue
                expected[1] = red ? 0 : 255;  // green
                expected[2] = red ? 255 : 0;  // red
                expected[3] = 255;            // BGRx: the unused byte
            }
            const unsigned char* pixel = frame + (static_cast<std::size_t>(y) * width + x) * bpp;
            // Only bpp bytes are compared, so for BGR the fourth expected byte plays no part.
            for (int c = 0; c < bpp; ++c) {
                if (pixel[c] != expected[c]) {
                    return ::testing::AssertionFailure()
                           << format << " " << width << " x " << height << ": byte " << c << " of pixel (" << x << ", "
                           << y << ") is " << static_cast<int>(pixel[c]) << ", not " << static_cast<int>(expected[c]);
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::uint64_t FrameTime(std::uint64_t n, int framerate)
{
    // Multiplying before dividing keeps the rounding from adding up: frame 3 at 30 per second is
    // 100000000 ns, not 3 x 33333333. framerate must not be 0.
    return n * 1000000000ULL / static_cast<std::uint64_t>(framerate);
}

}  // namespace gst_test
