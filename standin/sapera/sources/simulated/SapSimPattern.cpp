// Precomputing and rendering the simulated camera's test patterns.
#include "SapSimPattern.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Extra noise beyond one frame: each frame is copied from its own offset into it.
constexpr std::size_t kNoiseSlack = 65536;

struct Rgb {
    unsigned char r, g, b;
};

constexpr Rgb kBars[8] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
};

unsigned char Luminance(const Rgb& c)
{
    return static_cast<unsigned char>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000);
}

std::uint64_t Mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

std::size_t DataBytes(SapSimConfig::Pattern pattern, std::size_t rowBytes, std::size_t frameBytes, int bytesPerPixel)
{
    switch (pattern) {
        case SapSimConfig::Pattern::kGradient:
            return rowBytes + 256 * static_cast<std::size_t>(bytesPerPixel);
        case SapSimConfig::Pattern::kBars:
            return rowBytes;
        case SapSimConfig::Pattern::kChecker:
            return 2 * rowBytes;
        case SapSimConfig::Pattern::kNoise:
            return frameBytes + kNoiseSlack;
        case SapSimConfig::Pattern::kBlack:
            break;
    }
    return 0;
}

constexpr int kStampBits = 32;
constexpr int kLargestStampSide = 32;

// The side of the stamp's squares in a frame of width x height (SapSimPattern.h).
int StampSide(int width, int height)
{
    for (int side = kLargestStampSide; side > 1; --side) {
        const int perRow = width / side;
        if (perRow > 0 && static_cast<std::int64_t>((kStampBits + perRow - 1) / perRow) * side <= height) {
            return side;
        }
    }
    return 1;
}

}  // namespace

bool SapSimPattern::Prepare(const SapSimConfig& config, std::int32_t exposure)
{
    const bool same = m_bPrepared && m_ePattern == config.m_ePattern && m_nWidth == config.m_nWidth &&
                      m_nHeight == config.m_nHeight && m_nBytesPerPixel == config.m_nBytesPerPixel;
    m_eStamp = config.m_eStamp;
    if (same) {
        if (exposure != m_nExposure) {
            SetExposure(exposure);
        }
        return true;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(config.m_nWidth) * config.m_nBytesPerPixel;
    const std::size_t frameBytes = rowBytes * static_cast<std::size_t>(config.m_nHeight);
    const std::size_t dataBytes = DataBytes(config.m_ePattern, rowBytes, frameBytes, config.m_nBytesPerPixel);
    std::unique_ptr<unsigned char[]> data;
    if (dataBytes > 0) {
        data.reset(new (std::nothrow) unsigned char[dataBytes]);
        if (!data) {
            return false;
        }
    }
    m_ePattern = config.m_ePattern;
    m_nWidth = config.m_nWidth;
    m_nHeight = config.m_nHeight;
    m_nBytesPerPixel = config.m_nBytesPerPixel;
    m_nRowBytes = rowBytes;
    m_nFrameBytes = frameBytes;
    m_nSquare = std::max(1, std::min(m_nWidth, m_nHeight) / 8);
    m_nStampSide = StampSide(m_nWidth, m_nHeight);
    m_nStampPerRow = std::max(1, m_nWidth / m_nStampSide);
    m_pData = std::move(data);
    m_nDataBytes = dataBytes;
    m_bPrepared = true;
    SetExposure(exposure);
    return true;
}

void SapSimPattern::SetExposure(std::int32_t exposure)
{
    m_nExposure = exposure;
    for (int s = 0; s < 256; ++s) {
        const std::int64_t v = static_cast<std::int64_t>(s) * exposure / kReferenceExposure;
        m_Scale[s] = static_cast<unsigned char>(std::clamp<std::int64_t>(v, 0, 255));
    }
    Fill();
}

void SapSimPattern::Fill()
{
    unsigned char* out = m_pData.get();
    const int bpp = m_nBytesPerPixel;
    switch (m_ePattern) {
        case SapSimConfig::Pattern::kGradient:
            for (std::size_t i = 0; i < m_nDataBytes; ++i) {
                const std::size_t pixel = i / static_cast<std::size_t>(bpp);
                const std::size_t sample = i % static_cast<std::size_t>(bpp);
                out[i] = m_Scale[(pixel + 64 * sample) & 255];
            }
            break;
        case SapSimConfig::Pattern::kBars:
            for (int x = 0; x < m_nWidth; ++x) {
                const Rgb& colour = kBars[static_cast<std::int64_t>(x) * 8 / m_nWidth];
                unsigned char* pixel = out + static_cast<std::size_t>(x) * bpp;
                for (int c = 0; c < bpp; ++c) {
                    unsigned char value = Luminance(colour);
                    if (bpp >= 3 && c < 3) {
                        value = c == 0 ? colour.b : c == 1 ? colour.g : colour.r;
                    }
                    pixel[c] = m_Scale[value];
                }
            }
            break;
        case SapSimConfig::Pattern::kChecker:
            for (std::size_t i = 0; i < m_nRowBytes; ++i) {
                const std::size_t x = i / static_cast<std::size_t>(bpp);
                const bool white = (x / static_cast<std::size_t>(m_nSquare)) % 2 == 0;
                out[i] = m_Scale[white ? 255 : 0];
                out[m_nRowBytes + i] = m_Scale[white ? 0 : 255];
            }
            break;
        case SapSimConfig::Pattern::kNoise: {
            std::uint64_t state = 0x9e3779b97f4a7c15ULL;
            std::size_t i = 0;
            while (i < m_nDataBytes) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                for (int b = 0; b < 8 && i < m_nDataBytes; ++b, ++i) {
                    out[i] = m_Scale[(state >> (8 * b)) & 255];
                }
            }
            break;
        }
        case SapSimConfig::Pattern::kBlack:
            break;
    }
}

void SapSimPattern::Render(unsigned char* frame, std::uint64_t frameNumber) const
{
    const unsigned char* data = m_pData.get();
    const std::size_t bpp = static_cast<std::size_t>(m_nBytesPerPixel);
    switch (m_ePattern) {
        case SapSimConfig::Pattern::kGradient:
            for (int y = 0; y < m_nHeight; ++y) {
                const std::size_t shift = (static_cast<std::uint64_t>(y) + frameNumber) & 255;
                std::memcpy(frame + static_cast<std::size_t>(y) * m_nRowBytes, data + shift * bpp, m_nRowBytes);
            }
            break;
        case SapSimConfig::Pattern::kBars:
            for (int y = 0; y < m_nHeight; ++y) {
                std::memcpy(frame + static_cast<std::size_t>(y) * m_nRowBytes, data, m_nRowBytes);
            }
            break;
        case SapSimConfig::Pattern::kChecker:
            for (int y = 0; y < m_nHeight; ++y) {
                const std::size_t phase = static_cast<std::size_t>(y / m_nSquare) % 2;
                std::memcpy(frame + static_cast<std::size_t>(y) * m_nRowBytes, data + phase * m_nRowBytes, m_nRowBytes);
            }
            break;
        case SapSimConfig::Pattern::kNoise:
            std::memcpy(frame, data + Mix(frameNumber) % (kNoiseSlack + 1), m_nFrameBytes);
            break;
        case SapSimConfig::Pattern::kBlack:
            break;
    }
    if (m_eStamp == SapSimConfig::Stamp::kBlocks) {
        DrawBlocks(frame, static_cast<std::uint32_t>(frameNumber));
    }
    Watermark(frame, m_nFrameBytes, frameNumber);
}

void SapSimPattern::DrawBlocks(unsigned char* frame, std::uint32_t number) const
{
    const std::size_t side = static_cast<std::size_t>(m_nStampSide);
    const std::size_t squareBytes = side * static_cast<std::size_t>(m_nBytesPerPixel);
    for (int bit = 0; bit < kStampBits; ++bit) {
        const std::size_t x = static_cast<std::size_t>(bit % m_nStampPerRow) * side;
        const std::size_t y = static_cast<std::size_t>(bit / m_nStampPerRow) * side;
        if (x + side > static_cast<std::size_t>(m_nWidth) || y + side > static_cast<std::size_t>(m_nHeight)) {
            break;  // a frame of fewer than 32 pixels: the bits that fit
        }
        const unsigned char value = ((number >> bit) & 1U) != 0 ? 255 : 0;
        unsigned char* row = frame + y * m_nRowBytes + x * static_cast<std::size_t>(m_nBytesPerPixel);
        for (std::size_t line = 0; line < side; ++line, row += m_nRowBytes) {
            std::memset(row, value, squareBytes);
        }
    }
}

void SapSimPattern::Watermark(unsigned char* frame, std::size_t frameBytes, std::uint64_t frameNumber)
{
    const std::uint32_t number = static_cast<std::uint32_t>(frameNumber);
    for (std::size_t i = 0; i < 4 && i < frameBytes; ++i) {
        frame[i] = static_cast<unsigned char>(number >> (8 * i));
    }
}
