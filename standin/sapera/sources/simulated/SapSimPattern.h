// The test pattern of the simulated camera: precomputed once, then one copy per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SapSimConfig.h"

// Brightness follows the exposure time (the acquisition's exposure parameter, in microseconds):
// a sample of the pattern at full scale is s; at exposure e it is s x e / kReferenceExposure,
// limited to 0 to 255. The reference exposure shows the pattern as designed, longer ones
// saturate, zero or negative ones are black. The scaled samples are precomputed whenever the
// exposure changes, never per frame.
//
// The patterns, sample by sample (a pixel's bytes are its samples; with three or four bytes
// per pixel the first three are blue, green and red):
//   gradient: sample c of pixel (x, y) in frame n is (x + y + n + 64 c) mod 256, so the ramp
//             moves one pixel per frame;
//   bars:     eight vertical bars, white, yellow, cyan, green, magenta, red, blue, black
//             (luminance with fewer than three bytes per pixel);
//   checker:  white and black squares, eight along the shorter side;
//   noise:    pseudo-random samples, different from frame to frame;
//   black:    zeros; rendering writes only the frame number.
// With stamp = blocks the low 32 bits of the frame number are then drawn as 32 squares, so that
// the number survives lossy compression (H.264) and colour conversion: bit i (bit 0 first) is
// square i, white (every sample 255) for 1 and black (0) for 0, at full scale whatever the
// exposure. The squares have side s, the largest of 32, 31, ... 1 pixels at which they fit the
// frame in rows of floor(width / s) squares from the top-left corner, left to right and then
// down: square i lies at x = (i mod perRow) s, y = (i div perRow) s. A 1920 x 1080 frame takes
// one row of 32 squares of 32 x 32 pixels. In a frame of fewer than 32 pixels only the first
// width x height bits are drawn. Read a square at its centre.
// Every rendered frame then carries in its first four bytes (fewer in a smaller frame) its
// frame number as a little-endian 32-bit count (over the first square with stamp = blocks, whose
// centre they cover only in squares of one pixel).
//
// Threads: one thread at a time (the host thread that starts a transfer, then the transfer
// thread while the transfer runs).
class SapSimPattern {
public:
    static constexpr std::int32_t kReferenceExposure = 10000;

    SapSimPattern() = default;
    SapSimPattern(const SapSimPattern&) = delete;
    SapSimPattern& operator=(const SapSimPattern&) = delete;

    // Sets up the pattern of config at the brightness of exposure, keeping what is already
    // computed for the same pattern and geometry. False when memory runs out; the pattern is
    // then as it was.
    bool Prepare(const SapSimConfig& config, std::int32_t exposure);
    // A new brightness for the prepared pattern; allocates nothing.
    void SetExposure(std::int32_t exposure);
    std::int32_t Exposure() const { return m_nExposure; }

    // Writes frame number frameNumber into frame, which holds width x height x bytes per pixel
    // bytes. Only after a successful Prepare.
    void Render(unsigned char* frame, std::uint64_t frameNumber) const;

    // The frame number into the first bytes of a frame of frameBytes bytes.
    static void Watermark(unsigned char* frame, std::size_t frameBytes, std::uint64_t frameNumber);

private:
    void Fill();
    void DrawBlocks(unsigned char* frame, std::uint32_t number) const;

    bool m_bPrepared = false;
    SapSimConfig::Pattern m_ePattern = SapSimConfig::Pattern::kBlack;
    SapSimConfig::Stamp m_eStamp = SapSimConfig::Stamp::kBytes;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    std::size_t m_nRowBytes = 0;
    std::size_t m_nFrameBytes = 0;
    int m_nSquare = 1;
    int m_nStampSide = 1;    // stamp = blocks: the side of a square
    int m_nStampPerRow = 1;  // and the squares in a row of them
    std::int32_t m_nExposure = kReferenceExposure;
    unsigned char m_Scale[256] = {};
    std::unique_ptr<unsigned char[]> m_pData;
    std::size_t m_nDataBytes = 0;
};
