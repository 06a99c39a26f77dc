// The simulated camera's keys of a camera configuration file.
#include "SapSimConfig.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <string_view>

namespace {

// Slowest frame rate accepted besides 0: keeps every frame deadline within the clock's range.
constexpr double kMinFrameRate = 0.001;

bool ParseFrameRate(std::string_view text, double& value)
{
    double parsed = 0.0;
    if (!SapConfigFile::ParseDouble(text, parsed) || (parsed != 0.0 && !(parsed >= kMinFrameRate))) {
        return false;
    }
    value = parsed;
    return true;
}

std::string_view TrimSpaces(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A comma-separated list of 1-based frame numbers; an empty value is an empty list.
bool ParseFrameList(std::string_view text, std::vector<std::uint64_t>& list)
{
    std::vector<std::uint64_t> parsed;
    if (!text.empty()) {
        for (;;) {
            const std::size_t comma = text.find(',');
            const std::string_view item = TrimSpaces(text.substr(0, comma));
            long long frame = 0;
            if (!SapConfigFile::ParseInt(item, 1, std::numeric_limits<long long>::max(), frame)) {
                return false;
            }
            parsed.push_back(static_cast<std::uint64_t>(frame));
            if (comma == std::string_view::npos) {
                break;
            }
            text.remove_prefix(comma + 1);
        }
    }
    std::sort(parsed.begin(), parsed.end());
    parsed.erase(std::unique(parsed.begin(), parsed.end()), parsed.end());
    list.swap(parsed);
    return true;
}

const std::pair<const char*, SapSimConfig::Pattern> kPatterns[] = {
    {"gradient", SapSimConfig::Pattern::kGradient}, {"bars", SapSimConfig::Pattern::kBars},
    {"checker", SapSimConfig::Pattern::kChecker},   {"noise", SapSimConfig::Pattern::kNoise},
    {"black", SapSimConfig::Pattern::kBlack},
};

const std::pair<const char*, SapSimConfig::Stamp> kStamps[] = {
    {"bytes", SapSimConfig::Stamp::kBytes},
    {"blocks", SapSimConfig::Stamp::kBlocks},
};

const std::pair<const char*, SapSimConfig::Fault> kFaults[] = {
    {"none", SapSimConfig::Fault::kNone},     {"acquisition", SapSimConfig::Fault::kAcquisition},
    {"buffer", SapSimConfig::Fault::kBuffer}, {"transfer", SapSimConfig::Fault::kTransfer},
    {"start", SapSimConfig::Fault::kStart},   {"freeze", SapSimConfig::Fault::kFreeze},
};

// One entry into config; false with the reason when it is refused, or with a null reason for a
// key the simulated camera does not know.
bool ApplyEntry(std::string_view key, std::string_view value, SapSimConfig& config, bool& depthGiven,
                const char*& reason)
{
    if (key == "source") {
        reason = "source must be simulated, genicam, gstreamer or recording";
        return value == "simulated";
    }
    if (key == "width") {
        reason = "width must be 1 to 65535";
        return SapConfigFile::ParseInt(value, 1, 65535, config.m_nWidth);
    }
    if (key == "height") {
        reason = "height must be 1 to 65535";
        return SapConfigFile::ParseInt(value, 1, 65535, config.m_nHeight);
    }
    if (key == "bytes_per_pixel") {
        reason = "bytes_per_pixel must be 1 to 8";
        return SapConfigFile::ParseInt(value, 1, SapSimConfig::kMaxBytesPerPixel, config.m_nBytesPerPixel);
    }
    if (key == "pixel_depth") {
        reason = "pixel_depth must be 1 to 64";
        depthGiven = true;
        return SapConfigFile::ParseInt(value, 1, 8 * SapSimConfig::kMaxBytesPerPixel, config.m_nPixelDepth);
    }
    if (key == "frame_rate") {
        reason = "frame_rate must be 0 or a number of frames per second from 0.001";
        return ParseFrameRate(value, config.m_dFrameRate);
    }
    if (key == "pattern") {
        reason = "pattern must be gradient, bars, checker, noise or black";
        return SapConfigFile::ParseName(value, kPatterns, config.m_ePattern);
    }
    if (key == "stamp") {
        reason = "stamp must be bytes or blocks";
        return SapConfigFile::ParseName(value, kStamps, config.m_eStamp);
    }
    if (key == "servers") {
        reason = "servers must be 1 to 2147483647";
        return SapConfigFile::ParseInt(value, 1, std::numeric_limits<int>::max(), config.m_nServers);
    }
    if (key == "resources") {
        reason = "resources must be 1 to 2147483647";
        return SapConfigFile::ParseInt(value, 1, std::numeric_limits<int>::max(), config.m_nResources);
    }
    if (key == "fail") {
        reason = "fail must be none, acquisition, buffer, transfer, start or freeze";
        return SapConfigFile::ParseName(value, kFaults, config.m_eFail);
    }
    if (key == "trash") {
        reason = "trash must be a comma-separated list of frame numbers from 1";
        return ParseFrameList(value, config.m_Trash);
    }
    if (key == "no_address") {
        reason = "no_address must be a comma-separated list of frame numbers from 1";
        return ParseFrameList(value, config.m_NoAddress);
    }
    reason = nullptr;
    return false;
}

bool ParseEntries(const std::vector<SapConfigEntry>& entries, SapSimConfig& out, std::string& error)
{
    SapSimConfig config;
    bool depthGiven = false;
    int depthLine = 0;
    for (const SapConfigEntry& entry : entries) {
        const char* reason = nullptr;
        if (!ApplyEntry(entry.m_strKey, entry.m_strValue, config, depthGiven, reason)) {
            error =
                reason == nullptr ? SapConfigFile::UnknownKey(entry) : SapConfigFile::LineError(entry.m_nLine, reason);
            return false;
        }
        if (entry.m_strKey == "pixel_depth") {
            depthLine = entry.m_nLine;
        }
    }
    if (!depthGiven) {
        config.m_nPixelDepth = 8 * config.m_nBytesPerPixel;
    } else if (config.m_nPixelDepth > 8 * config.m_nBytesPerPixel) {
        char what[96];
        std::snprintf(what, sizeof(what), "pixel_depth %d does not fit in %d byte(s) per pixel", config.m_nPixelDepth,
                      config.m_nBytesPerPixel);
        error = SapConfigFile::LineError(depthLine, what);
        return false;
    }
    if (config.FrameBytes() > std::numeric_limits<std::int32_t>::max()) {
        char what[128];
        std::snprintf(what, sizeof(what), "a frame of %d x %d x %d bytes exceeds 2147483647 bytes", config.m_nWidth,
                      config.m_nHeight, config.m_nBytesPerPixel);
        error = what;
        return false;
    }
    out = std::move(config);
    return true;
}

}  // namespace

bool SapSimConfig::Parse(const std::vector<SapConfigEntry>& entries, SapSimConfig& config, std::string& error)
{
    try {
        return ParseEntries(entries, config, error);
    } catch (const std::bad_alloc&) {
        error.clear();
        return false;
    }
}

bool SapSimConfig::Load(const char* path, SapSimConfig& config, std::string& error)
{
    std::vector<SapConfigEntry> entries;
    return SapConfigFile::Read(path, entries, error) && Parse(entries, config, error);
}

std::int64_t SapSimConfig::FrameBytes() const
{
    return static_cast<std::int64_t>(m_nWidth) * m_nHeight * m_nBytesPerPixel;
}

bool SapSimConfig::IsTrash(std::uint64_t frame) const
{
    return std::binary_search(m_Trash.begin(), m_Trash.end(), frame);
}

bool SapSimConfig::IsNoAddress(std::uint64_t frame) const
{
    return std::binary_search(m_NoAddress.begin(), m_NoAddress.end(), frame);
}
