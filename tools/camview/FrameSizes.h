// camview's sizes of a frame as it copies and serves it, computed from a block's geometry and checked.
#pragma once

#include <cstddef>
#include <string>

#include "CameraBlock.h"

namespace camview {

// What one frame of a block takes: its copy, and what is sent of it at a step (every step-th
// pixel of every step-th row).
struct CFrameSizes {
    std::size_t m_nFrameBytes = 0;  // the copy of a slot
    int m_nWidth = 0;               // pixels sent per row
    int m_nHeight = 0;              // rows sent
    std::size_t m_nSentBytes = 0;   // m_nWidth x m_nHeight x bytes per pixel, at most m_nFrameBytes
};

// The sizes of a frame of geometry in a block of blockBytes, sent at step (1 to 64): true with
// sizes set; false with the reason when the geometry describes no frames the block can hold
// (a factor below 1, a product that does not equal the frame bytes or does not fit 31 bits,
// slots beyond the block) or the step is out of range. camview computes no size from a geometry
// other than through this.
bool FrameSizesOf(const CCameraBlockGeometry& geometry, std::size_t blockBytes, int step, CFrameSizes& sizes,
                  std::string& reason);

}  // namespace camview
