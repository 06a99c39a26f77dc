// CSapExtras: what the back end asks of the frame grabber beyond the class library's objects.
#pragma once

#include "CameraBuffer.h"
#include "SapClassBasic.h"
#include "SapParameterIds.h"

// The one place where the back end meets the frame-grabber stand-in's own additions: the pixel
// format of the buffers and what the camera told of a frame (SapBuffer::GetFormatName and
// GetFrameInfo, SapFrameInfo), and the names of the acquisition parameters (SapParameterId). A
// build against the real class library replaces this header and SapExtras.cpp with its own
// answers (the parameter names from the library's headers, the format from what its buffers
// say); nothing else of the back end changes.
//
// Threads: any thread; each call reads only the buffer object it is given, which the caller
// keeps created meanwhile.
class CSapExtras {
public:
    CSapExtras() = delete;

    // The pixel format of the buffers, as the block's companion names it ("mono8", "mono16",
    // "bgr8", "bgra8", "bayer_rg8", ...), or "unknown".
    static const char* FormatName(const SapBuffer& buffers);
    // What the camera told of the frame in the buffer filled last: its own timestamp and frame id
    // and the frames its source lost since the start, into stamp. The fields the camera does not
    // give are left as they are.
    static void ReadCameraStamp(const SapBuffer& buffers, CCameraFrameStamp& stamp);
};
