// Fuzzes the simulated camera's configuration reader with arbitrary file contents. A refused file
// leaves the record as it was and gives a reason; an accepted one gives a camera within the
// documented limits, and writing that camera back out as a file and reading it again gives the
// same camera.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "FuzzSupport.h"
#include "SapSimConfig.h"

namespace {

bool Same(const SapSimConfig& a, const SapSimConfig& b)
{
    return a.m_nWidth == b.m_nWidth && a.m_nHeight == b.m_nHeight && a.m_nBytesPerPixel == b.m_nBytesPerPixel &&
           a.m_nPixelDepth == b.m_nPixelDepth && std::memcmp(&a.m_dFrameRate, &b.m_dFrameRate, sizeof(double)) == 0 &&
           a.m_ePattern == b.m_ePattern && a.m_nServers == b.m_nServers && a.m_nResources == b.m_nResources &&
           a.m_eFail == b.m_eFail && a.m_Trash == b.m_Trash && a.m_NoAddress == b.m_NoAddress;
}

// A record no file can produce, to show that a refused file leaves it alone.
SapSimConfig Sentinel()
{
    SapSimConfig config;
    config.m_nWidth = -7;
    config.m_nHeight = -8;
    config.m_nBytesPerPixel = 99;
    config.m_nPixelDepth = -1;
    config.m_dFrameRate = -3.5;
    config.m_nServers = -2;
    config.m_nResources = -3;
    config.m_Trash = {0, 0};
    config.m_NoAddress = {0};
    return config;
}

bool Ascending(const std::vector<std::uint64_t>& frames)
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] < 1 || (i > 0 && frames[i] <= frames[i - 1])) {
            return false;
        }
    }
    return true;
}

std::string List(const std::vector<std::uint64_t>& frames)
{
    std::string text;
    for (std::uint64_t frame : frames) {
        text += (text.empty() ? "" : ", ") + std::to_string(frame);
    }
    return text;
}

const char* PatternName(SapSimConfig::Pattern pattern)
{
    switch (pattern) {
        case SapSimConfig::Pattern::kGradient:
            return "gradient";
        case SapSimConfig::Pattern::kBars:
            return "bars";
        case SapSimConfig::Pattern::kChecker:
            return "checker";
        case SapSimConfig::Pattern::kNoise:
            return "noise";
        case SapSimConfig::Pattern::kBlack:
            return "black";
    }
    return "?";
}

const char* FaultName(SapSimConfig::Fault fault)
{
    switch (fault) {
        case SapSimConfig::Fault::kNone:
            return "none";
        case SapSimConfig::Fault::kAcquisition:
            return "acquisition";
        case SapSimConfig::Fault::kBuffer:
            return "buffer";
        case SapSimConfig::Fault::kTransfer:
            return "transfer";
        case SapSimConfig::Fault::kStart:
            return "start";
        case SapSimConfig::Fault::kFreeze:
            return "freeze";
    }
    return "?";
}

// The camera as a configuration file of every key.
std::string Describe(const SapSimConfig& config)
{
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.17g", config.m_dFrameRate);
    return "width = " + std::to_string(config.m_nWidth) + "\nheight = " + std::to_string(config.m_nHeight) +
           "\nbytes_per_pixel = " + std::to_string(config.m_nBytesPerPixel) +
           "\npixel_depth = " + std::to_string(config.m_nPixelDepth) + "\nframe_rate = " + rate +
           "\npattern = " + PatternName(config.m_ePattern) + "\nservers = " + std::to_string(config.m_nServers) +
           "\nresources = " + std::to_string(config.m_nResources) + "\nfail = " + FaultName(config.m_eFail) +
           "\ntrash = " + List(config.m_Trash) + "\nno_address = " + List(config.m_NoAddress) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::ScratchFile scratch("simcfg", ".cfg");
    const std::string& path = scratch.Write(data, size);

    SapSimConfig config = Sentinel();
    std::string error = "untouched";
    if (!SapSimConfig::Load(path.c_str(), config, error)) {
        FUZZ_CHECK(Same(config, Sentinel()));
        FUZZ_CHECK(error != "untouched");  // a reason, or empty when memory ran out
        return 0;
    }
    FUZZ_CHECK(config.m_nWidth >= 1 && config.m_nWidth <= 65535);
    FUZZ_CHECK(config.m_nHeight >= 1 && config.m_nHeight <= 65535);
    FUZZ_CHECK(config.m_nBytesPerPixel >= 1 && config.m_nBytesPerPixel <= SapSimConfig::kMaxBytesPerPixel);
    FUZZ_CHECK(config.m_nPixelDepth >= 1 && config.m_nPixelDepth <= 8 * config.m_nBytesPerPixel);
    FUZZ_CHECK(std::isfinite(config.m_dFrameRate) && (config.m_dFrameRate == 0.0 || config.m_dFrameRate >= 0.001));
    FUZZ_CHECK(config.m_nServers >= 1 && config.m_nResources >= 1);
    FUZZ_CHECK(config.FrameBytes() >= 1 && config.FrameBytes() <= std::numeric_limits<std::int32_t>::max());
    FUZZ_CHECK(Ascending(config.m_Trash) && Ascending(config.m_NoAddress));

    // The same camera, written out in full, reads back the same.
    const std::string text = Describe(config);
    scratch.Write(text.data(), text.size());
    SapSimConfig again = Sentinel();
    std::string againError;
    FUZZ_CHECK(SapSimConfig::Load(path.c_str(), again, againError));
    FUZZ_CHECK(Same(again, config));
    return 0;
}
