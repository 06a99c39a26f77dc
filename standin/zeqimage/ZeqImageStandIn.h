// CZeqImageStandIn: what the image stand-in tells beyond the image library's interface.
#pragma once

#include <string>

#include "ZeqImageExport.h"

// The image library answers SaveImage with 1 or 0 only; the stand-in also keeps why a save
// failed, so that a tool can tell its user.
//
// Threads: any thread; what it answers belongs to the calling thread.
class ZEQIMAGE_API CZeqImageStandIn {
public:
    // Why the last SaveImage called on this thread failed, e.g. "cannot write frame.png:
    // Permission denied" or "BMP cannot hold 16-bit grey pixels (2 bytes)"; a reason that lies
    // with a file names it. Empty when that save succeeded or none was made.
    static std::string GetLastError();
};
