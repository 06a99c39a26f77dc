// Helpers of the GStreamer camera's tests: camera files, a pipe of frames the test writes, short
// video files made by GStreamer itself, and the pixels of the checkers test pattern in each frame format.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace gst_test {

using camctl_test::kDeadlineMs;

// A camera file of the GStreamer camera: "source = gstreamer", the pipeline, then extra lines.
std::string CameraFile(const std::string& pipeline, const std::string& extra = "");

// A pipe the test holds, from which a GStreamer camera reads 4 x 2 GRAY8 frames of 8 bytes: the
// camera gets a frame only when the test writes one, so that a wait for the next frame lasts as
// long as the test wants. Both ends are closed with the object. Threads: one thread at a time.
class CFramePipe {
public:
    CFramePipe();
    ~CFramePipe();
    CFramePipe(const CFramePipe&) = delete;
    CFramePipe& operator=(const CFramePipe&) = delete;

    // Whether the pipe was made.
    bool Ok() const { return m_nRead >= 0; }
    // The pipeline of a camera that reads the pipe.
    std::string Pipeline() const;
    // Writes one frame; false when not all of it was written.
    bool Write(const unsigned char (&frame)[8]);

private:
    int m_nRead = -1;
    int m_nWrite = -1;
};

// The videotestsrc description of frames counted frames of checkers-1 (see CheckersPixel),
// framerate frames per second, as fast as they can be made.
std::string CheckersSource(int frames, int framerate = 100);

// Makes a Matroska file of raw video at path: frames frames of checkers-1, width x height, in
// format (GRAY8 or BGR, which the muxer takes raw), 25 frames per second. False with GStreamer's
// reason otherwise.
bool MakeVideo(const std::string& path, const std::string& format, int width, int height, int frames,
               std::string& error);

// The bytes per pixel of a format key (GRAY8 1, GRAY16_LE 2, BGR 3, BGRx 4).
int BytesPerPixel(const std::string& format);

// Whether frame (packed rows of width pixels) is videotestsrc's checkers-1 in format: pixel (x, y)
// pure red where x + y is even and pure green elsewhere; as grey, their luma in studio range
// (BT.601: 16 + 219 x the weighted sum), scaled to 16 bits as GStreamer does (x 257).
::testing::AssertionResult IsCheckers(const unsigned char* frame, const std::string& format, int width, int height);

// The presentation time of frame n (from 0) of a stream of framerate frames per second, in ns.
std::uint64_t FrameTime(std::uint64_t n, int framerate);

}  // namespace gst_test
