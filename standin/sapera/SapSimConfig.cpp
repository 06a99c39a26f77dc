// Reading the simulated camera's configuration file: "key = value" lines.
#include "SapSimConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <string_view>

namespace {

// Slowest frame rate accepted besides 0: keeps every frame deadline within the clock's range.
constexpr double kMinFrameRate = 0.001;

// The result is a view into the caller's characters, valid only as long as they are. Carriage
// return counts as space, so lines ending in CR LF read the same; text of nothing but space gives
// an empty view.
std::string_view Trim(std::string_view text)
{
    const std::string_view space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Succeeds only if the number takes up the whole text: "12x" stops at the x and is refused, though
// value already holds 12 by then, so callers pass a local. Leading space or a plus sign is refused
// too.
template <typename T>
bool ParseInteger(std::string_view text, T& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Parses into a wider type first, so the narrowing cast happens only after the range check; value
// keeps its old content on refusal.
bool ParseIntRange(std::string_view text, int low, int high, int& value)
{
    long long parsed = 0;
    if (!ParseInteger(text, parsed) || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool ParseFrameRate(std::string_view text, double& value)
{
    double parsed = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed);
    // from_chars also accepts "inf" and "nan", hence the finiteness test.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed)) {
        return false;
    }
    // Zero passes on its own; 0.0005 and negative rates fail the lower bound.
    if (parsed != 0.0 && !(parsed >= kMinFrameRate)) {
        return false;
    }
    value = parsed;
    return true;
}

// A comma-separated list of 1-based frame numbers; an empty value is an empty list.
bool ParseFrameList(std::string_view text, std::vector<std::uint64_t>& list)
{
    // Collected aside, so that a bad item leaves the caller's list as it was.
    std::vector<std::uint64_t> parsed;
    if (!text.empty()) {
        for (;;) {
            const std::size_t comma = text.find(',');
            const std::string_view item = Trim(text.substr(0, comma));
            std::uint64_t frame = 0;
            // An empty item, as in "3,,5" or after the trailing comma of "3,", fails here as well.
            if (!ParseInteger(item, frame) || frame < 1) {
                return false;
            }
            parsed.push_back(frame);
            if (comma == std::string_view::npos) {
                break;
            }
            text.remove_prefix(comma + 1);
        }
    }
    // IsTrash and IsNoAddress search by bisection and need ascending order; "5, 2, 5" is stored as
    // 2, 5.
    std::sort(parsed.begin(), parsed.end());
    parsed.erase(std::unique(parsed.begin(), parsed.end()), parsed.end());
    list.swap(parsed);
    return true;
}

// The match is exact and case-sensitive, and value is left alone when no name fits.
template <typename E, std::size_t N>
bool ParseName(std::string_view text, const std::pair<const char*, E> (&names)[N], E& value)
{
    for (const auto& entry : names) {
        if (text == entry.first) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

// The names are repeated in the refusal text in ApplyLine, so a new entry has to be added there
// too.
const std::pair<const char*, SapSimConfig::Pattern> kPatterns[] = {
    {"gradient", SapSimConfig::Pattern::kGradient}, {"bars", SapSimConfig::Pattern::kBars},
    {"checker", SapSimConfig::Pattern::kChecker},   {"noise", SapSimConfig::Pattern::kNoise},
    {"black", SapSimConfig::Pattern::kBlack},
};

const std::pair<const char*, SapSimConfig::Fault> kFaults[] = {
    {"none", SapSimConfig::Fault::kNone},         {"acquisition", SapSimConfig::Fault::kAcquisition},
    {"buffer", SapSimConfig::Fault::kBuffer},     {"transfer", SapSimConfig::Fault::kTransfer},
    {"start", SapSimConfig::Fault::kStart},       {"freeze", SapSimConfig::Fault::kFreeze},
};

std::string LineError(int line, const char* what)
{
    // snprintf cuts a longer message at the buffer's end rather than overrunning it.
    char text[160];
    std::snprintf(text, sizeof(text), "line %d: %s", line, what);
    return text;
}

// One "key = value" line into config; the reason when it is refused.
bool ApplyLine(std::string_view key, std::string_view value, SapSimConfig& config, bool& depthGiven,
               const char*& reason)
{
    // Each branch sets reason before it parses, so reason means something only when false is
    // returned. A key given twice takes its last value; a second list replaces the first instead
    // of adding to it.
    if (key == "width") {
        reason = "width must be 1 to 65535";
        return ParseIntRange(value, 1, 65535, config.m_nWidth);
    }
    if (key == "height") {
        reason = "height must be 1 to 65535";
        return ParseIntRange(value, 1, 65535, config.m_nHeight);
    }
    if (key == "bytes_per_pixel") {
        reason = "bytes_per_pixel must be 1 to 4";
        return ParseIntRange(value, 1, 4, config.m_nBytesPerPixel);
    }
    if (key == "pixel_depth") {
        reason = "pixel_depth must be 1 to 32";
        depthGiven = true;
        return ParseIntRange(value, 1, 32, config.m_nPixelDepth);
    }
    if (key == "frame_rate") {
        reason = "frame_rate must be 0 or a number of frames per second from 0.001";
        return ParseFrameRate(value, config.m_dFrameRate);
    }
    if (key == "pattern") {
        reason = "pattern must be gradient, bars, checker, noise or black";
        return ParseName(value, kPatterns, config.m_ePattern);
    }
    if (key == "servers") {
        reason = "servers must be 1 to 2147483647";
        return ParseIntRange(value, 1, std::numeric_limits<int>::max(), config.m_nServers);
    }
    if (key == "resources") {
        reason = "resources must be 1 to 2147483647";
        return ParseIntRange(value, 1, std::numeric_limits<int>::max(), config.m_nResources);
    }
    if (key == "fail") {
        reason = "fail must be none, acquisition, buffer, transfer, start or freeze";
        return ParseName(value, kFaults, config.m_eFail);
    }
    if (key == "trash") {
        reason = "trash must be a comma-separated list of frame numbers from 1";
        return ParseFrameList(value, config.m_Trash);
    }
    if (key == "no_address") {
        reason = "no_address must be a comma-separated list of frame numbers from 1";
        return ParseFrameList(value, config.m_NoAddress);
    }
    // A null reason tells LoadFile that the key itself is unknown.
    reason = nullptr;
    return false;
}

bool LoadFile(const char* path, SapSimConfig& out, std::string& error)
{
    if (path == nullptr || *path == '\0') {
        error = "no configuration file given";
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        error = std::string("cannot open configuration file '") + path + "'";
        return false;
    }
    // Filled in place of out, which therefore changes only once the whole file has passed. Keys
    // absent from the file keep the values set here by construction.
    SapSimConfig config;
    bool depthGiven = false;
    int depthLine = 0;
    std::string text;
    int lineNo = 0;
    while (std::getline(file, text)) {
        ++lineNo;
        std::string_view line = text;
        // A '#' starts a comment anywhere in the line, even inside a value.
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        // The line is split at its first '='. Without one the whole line stands in as key and is
        // refused just below, as is "= 5" with its empty key. An empty value goes on to the key's
        // parser: "trash =" clears the list, "width =" is refused.
        const std::string_view key = equals == std::string_view::npos ? line : Trim(line.substr(0, equals));
        if (equals == std::string_view::npos || key.empty()) {
            error = LineError(lineNo, "expected key = value");
            return false;
        }
        const char* reason = nullptr;
        if (!ApplyLine(key, Trim(line.substr(equals + 1)), config, depthGiven, reason)) {
            if (reason == nullptr) {
                error = "line " + std::to_string(lineNo) + ": unknown key '" + std::string(key) + "'";
            } else {
                error = LineError(lineNo, reason);
            }
            return false;
        }
        // Remembered because the depth can be checked only after the last line: bytes_per_pixel
        // may still follow.
        if (key == "pixel_depth") {
            depthLine = lineNo;
        }
    }
    // getline ends the loop both at the end of the file and on a read error; bad() tells the two
    // apart.
    if (file.bad()) {
        error = std::string("cannot read configuration file '") + path + "'";
        return false;
    }
    // With 2 bytes per pixel an absent depth becomes 16 and a given 12 fits; with 1 byte, 12 is
    // refused under its own line number.
    if (!depthGiven) {
        config.m_nPixelDepth = 8 * config.m_nBytesPerPixel;
    } else if (config.m_nPixelDepth > 8 * config.m_nBytesPerPixel) {
        char what[96];
        std::snprintf(what, sizeof(what), "pixel_depth %d does not fit in %d byte(s) per pixel",
                      config.m_nPixelDepth, config.m_nBytesPerPixel);
        error = LineError(depthLine, what);
        return false;
    }
    // Width and height can each be in range and still fail together: 32768 x 32768 x 2 is
    // 2147483648, one byte too many.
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

// An empty error with a false result means memory ran out; other failures carry a text.
bool SapSimConfig::Load(const char* path, SapSimConfig& config, std::string& error)
{
    try {
        return LoadFile(path, config, error);
    } catch (const std::bad_alloc&) {
        error.clear();  // the caller reports the want of memory
        return false;
    }
}

std::int64_t SapSimConfig::FrameBytes() const
{
    // Widening the first factor makes the whole product 64-bit; the largest accepted settings give
    // about 17 thousand million, beyond a 32-bit int.
    return static_cast<std::int64_t>(m_nWidth) * m_nHeight * m_nBytesPerPixel;
}

bool SapSimConfig::IsTrash(std::uint64_t frame) const
{
    // Relies on the sorted list that ParseFrameList leaves; a list filled otherwise must be sorted
    // first.
    return std::binary_search(m_Trash.begin(), m_Trash.end(), frame);
}

bool SapSimConfig::IsNoAddress(std::uint64_t frame) const
{
    return std::binary_search(m_NoAddress.begin(), m_NoAddress.end(), frame);
}
