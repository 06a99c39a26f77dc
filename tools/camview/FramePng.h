// camview's stills: a frame of a block encoded as a PNG file in memory.
#pragma once

#include <string>

#include "CameraBlock.h"

namespace camview {

// How a frame's pixels are shown, from the block's format name and, for a format camview does not
// know, its bytes per pixel.
enum class EPixelLayout {
    kGrey8,   // mono8, bayer_*8 (the mosaic as it is), or 1 byte per pixel
    kGrey16,  // mono16: one little-endian 16-bit sample, or 2 bytes per pixel
    kBgr8,    // bgr8: blue, green, red, or 3 bytes per pixel
    kBgrx8,   // bgra8: blue, green, red and a fourth byte that is not shown, or 4 bytes per pixel
    kNone,    // nothing camview can show
};
EPixelLayout LayoutOf(const CCameraBlockGeometry& geometry);

// Encodes a frame of the geometry (pixels: its frame bytes) as a PNG file into png: grey 8 or 16
// bits, or RGB. Fast compression: a still is asked for often and seen once. False when the layout
// is kNone or libpng fails.
bool EncodeFramePng(const CCameraBlockGeometry& geometry, const unsigned char* pixels, std::string& png);

}  // namespace camview
