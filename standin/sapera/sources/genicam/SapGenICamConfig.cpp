// The GenICam camera's keys of a camera configuration file.
#include "SapGenICamConfig.h"

#include <mutex>
#include <new>
#include <utility>

namespace {

// Reads the GenICam keys of a camera file into a SapGenICamConfig and answers questions about the
// result. Parse applies the entries one by one to a local record, requires a device, appends the
// process-wide run features and only then hands the record over. SetRunFeatures replaces those run
// features under a mutex, so it affects later parses and not records already filled. This table is
// the one source of the accepted pixel formats: lookups return pointers into it, and FormatNames
// lists it in this order for the error message.
const SapGenICamConfig::PixelFormat kFormats[] = {
    {"Mono8", 0x01080001u, 1, 8, "mono8"},        {"Mono16", 0x01100007u, 2, 16, "mono16"},
    {"RGB8", 0x02180014u, 3, 24, "bgr8"},         {"BGR8", 0x02180015u, 3, 24, "bgr8"},
    {"BayerRG8", 0x01080009u, 1, 8, "bayer_rg8"}, {"BayerGR8", 0x01080008u, 1, 8, "bayer_gr8"},
    {"BayerGB8", 0x0108000Au, 1, 8, "bayer_gb8"}, {"BayerBG8", 0x0108000Bu, 1, 8, "bayer_bg8"},
};

const std::pair<const char*, bool> kEndians[] = {{"little", false}, {"big", true}};

constexpr std::string_view kFeaturePrefix = "feature.";

// The settings of SetRunFeatures, for every later Parse.
std::mutex g_RunFeaturesMutex;
std::vector<SapGenICamConfig::FeatureSetting> g_RunFeatures;

// A GenICam feature name: letters, digits and underscores, not starting with a digit.
bool IsFeatureName(std::string_view name)
{
    // The empty test comes first because front() needs at least one character.
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
        return false;
    }
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') {
            return false;
        }
    }
    return true;
}

// Four decimal numbers of 0 to 255 separated by dots, nothing else.
bool IsIpv4Address(std::string_view text)
{
    // Each round eats one number, and from the second on the dot before it. "1.2.3" fails in the
    // fourth round, where a dot is expected and the text is empty.
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            ++digits;
        }
        int value = 0;
        // The digit limit refuses long runs of leading zeros such as "0001", and the range refuses
        // 256 and above.
        if (digits == 0 || digits > 3 || !SapConfigFile::ParseInt(text.substr(0, digits), 0, 255, value)) {
            return false;
        }
        text.remove_prefix(digits);
    }
    // Text left after the fourth number, such as a fifth part or a port, makes this no address;
    // the device key then takes it as an id.
    return text.empty();
}

bool ParsePositive(std::string_view text, double& value)
{
    double parsed = 0.0;
    // Written as a negated comparison so that NaN is refused too: NaN > 0.0 is false.
    if (!SapConfigFile::ParseDouble(text, parsed) || !(parsed > 0.0)) {
        return false;
    }
    value = parsed;
    return true;
}

// Stores the value together with the entry's line, which is what makes Given() true. The parser
// works on a local value, so a refused text leaves the setting as it was.
template <typename T, typename Parser>
bool ParseSetting(const SapConfigEntry& entry, SapGenICamConfig::Setting<T>& setting, Parser parse)
{
    T value{};
    if (!parse(entry.m_strValue, value)) {
        return false;
    }
    setting.m_Value = value;
    setting.m_nLine = entry.m_nLine;
    return true;
}

// One entry into config; false with the reason when it is refused, or with a null reason for a
// key the GenICam camera does not know.
bool ApplyEntry(const SapConfigEntry& entry, SapGenICamConfig& config, std::string& reason, bool& known)
{
    // The caller tells an unknown key from a bad value by this flag. Most branches fill reason
    // before they check, so reason means something only when the result is false.
    known = true;
    const std::string& key = entry.m_strKey;
    const std::string& value = entry.m_strValue;
    // Makes a parser for one inclusive range, in the form ParseSetting calls.
    const auto integer = [](int low, int high) {
        return [low, high](std::string_view text, int& out) { return SapConfigFile::ParseInt(text, low, high, out); };
    };
    if (key == "source") {
        reason = "source must be simulated, genicam, gstreamer or recording";
        return value == "genicam";
    }
    if (key == "device") {
        reason = "device must be fake, an IPv4 address or an Aravis device id";
        // Without this test an empty value would pass as a device id.
        if (value.empty()) {
            return false;
        }
        config.m_strDevice = value;
        config.m_nDeviceLine = entry.m_nLine;
        config.m_eDevice = value == "fake"        ? SapGenICamConfig::Device::kFake
                           : IsIpv4Address(value) ? SapGenICamConfig::Device::kAddress
                                                  : SapGenICamConfig::Device::kId;
        return true;
    }
    if (key == "width" || key == "height") {
        reason = key + " must be 1 to 65535";
        return ParseSetting(entry, key == "width" ? config.m_Width : config.m_Height, integer(1, 65535));
    }
    if (key == "offset_x" || key == "offset_y") {
        reason = key + " must be 0 to 65535";
        return ParseSetting(entry, key == "offset_x" ? config.m_OffsetX : config.m_OffsetY, integer(0, 65535));
    }
    if (key == "pixel_format") {
        reason = "pixel_format must be one of " + SapGenICamConfig::FormatNames();
        // The stored pointer leads into the static format table and is not null once the setting
        // is given; FileGeometry relies on that when it dereferences it.
        return ParseSetting(entry, config.m_PixelFormat,
                            [](std::string_view text, const SapGenICamConfig::PixelFormat*& out) {
                                out = SapGenICamConfig::FindFormat(text);
                                return out != nullptr;
                            });
    }
    if (key == "frame_rate") {
        reason = "frame_rate must be a number of frames per second above 0";
        return ParseSetting(entry, config.m_FrameRate, ParsePositive);
    }
    if (key == "exposure_us") {
        reason = "exposure_us must be a number of microseconds above 0";
        return ParseSetting(entry, config.m_Exposure, ParsePositive);
    }
    // Unlike frame_rate and exposure_us, gain has no lower bound here.
    if (key == "gain") {
        reason = "gain must be a number";
        return ParseSetting(entry, config.m_Gain, SapConfigFile::ParseDouble);
    }
    if (key == "packet_size") {
        reason = "packet_size must be 1 to 65535 bytes";
        return ParseSetting(entry, config.m_PacketSize, integer(1, 65535));
    }
    if (key.rfind(kFeaturePrefix, 0) == 0) {
        const std::string name = key.substr(kFeaturePrefix.size());
        reason = "feature." + name + ": not a feature name (letters, digits and _)";
        if (!IsFeatureName(name)) {
            return false;
        }
        // Only the name is checked; whether the value suits the feature needs the camera's node
        // map. Lines are kept in file order, repeated names included.
        config.m_Features.push_back({entry.m_nLine, name, value});
        return true;
    }
    if (key == "mono16_endian") {
        reason = "mono16_endian must be little or big";
        return SapConfigFile::ParseName(value, kEndians, config.m_bMono16BigEndian);
    }
    known = false;
    return false;
}

bool ParseEntries(const std::vector<SapConfigEntry>& entries, SapGenICamConfig& out, std::string& error)
{
    // Filled apart from out, so a refusal part way through leaves the caller's record untouched.
    SapGenICamConfig config;
    for (const SapConfigEntry& entry : entries) {
        std::string reason;
        bool known = true;
        if (!ApplyEntry(entry, config, reason, known)) {
            error = known ? SapConfigFile::LineError(entry.m_nLine, reason) : SapConfigFile::UnknownKey(entry);
            return false;
        }
    }
    // The device key records its line, so 0 here means that no entry gave one.
    if (config.m_nDeviceLine == 0) {
        error = "no device given: source = genicam needs device = fake, an IPv4 address or an Aravis device id";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_RunFeaturesMutex);
        // The run's settings come last, so where one names the same feature as a file line, it is
        // written to the camera after it.
        config.m_Features.insert(config.m_Features.end(), g_RunFeatures.begin(), g_RunFeatures.end());
    }
    out = std::move(config);
    return true;
}

}  // namespace

bool SapGenICamConfig::Parse(const std::vector<SapConfigEntry>& entries, SapGenICamConfig& config, std::string& error)
{
    try {
        return ParseEntries(entries, config, error);
    } catch (const std::bad_alloc&) {
        error.clear();
        return false;
    }
}

bool SapGenICamConfig::SetRunFeatures(const std::vector<std::string>& settings, std::string& error)
{
    try {
        // Collected in full before the shared list is touched, so one bad setting leaves the
        // earlier list in force.
        std::vector<FeatureSetting> parsed;
        for (const std::string& setting : settings) {
            // Splits at the first '=', so "A=b=c" is the feature A with the value "b=c". With no
            // '=' the name is the whole text, and the next test refuses it.
            const std::size_t equals = setting.find('=');
            const std::string name = setting.substr(0, equals);
            if (equals == std::string::npos || !IsFeatureName(name)) {
                error = "not NAME=VALUE with a feature name (letters, digits and _): " + setting;
                return false;
            }
            parsed.push_back({0, name, setting.substr(equals + 1)});
        }
        std::lock_guard<std::mutex> lock(g_RunFeaturesMutex);
        // The swap cannot throw, and an empty list clears the settings. The old list is freed
        // after the lock is released, since parsed was declared before it.
        g_RunFeatures.swap(parsed);
        return true;
    } catch (const std::bad_alloc&) {
        error.clear();
        return false;
    }
}

bool SapGenICamConfig::HasRunFeatures()
{
    // The answer may be out of date once the lock is gone, if another thread sets features.
    std::lock_guard<std::mutex> lock(g_RunFeaturesMutex);
    return !g_RunFeatures.empty();
}

std::string SapGenICamConfig::Where(const FeatureSetting& setting)
{
    // A run setting has no line, so it is shown by its name and value.
    return setting.m_nLine > 0 ? "line " + std::to_string(setting.m_nLine)
                               : "set " + setting.m_strName + "=" + setting.m_strValue;
}

// The match is exact, case included. The result points into the static table, so the caller does
// not free it.
const SapGenICamConfig::PixelFormat* SapGenICamConfig::FindFormat(std::string_view name)
{
    for (const PixelFormat& format : kFormats) {
        if (name == format.m_pszName) {
            return &format;
        }
    }
    return nullptr;
}

const SapGenICamConfig::PixelFormat* SapGenICamConfig::FindFormat(std::uint32_t code)
{
    for (const PixelFormat& format : kFormats) {
        if (code == format.m_nCode) {
            return &format;
        }
    }
    return nullptr;
}

std::string SapGenICamConfig::FormatNames()
{
    std::string names;
    for (const PixelFormat& format : kFormats) {
        names += names.empty() ? "" : ", ";
        names += format.m_pszName;
    }
    return names;
}

SapGenICamConfig::Conversion SapGenICamConfig::ConversionFor(const PixelFormat& format) const
{
    if (format.m_nCode == 0x02180014u) {
        return Conversion::kSwapRedBlue;  // RGB8 is stored as BGR, as every 3-byte pixel of the system
    }
    // Mono16 is the one 2-byte format in the table, so mono16_endian has no effect on the others.
    if (format.m_nBytesPerPixel == 2 && m_bMono16BigEndian) {
        return Conversion::kSwapBytes16;
    }
    return Conversion::kNone;
}

bool SapGenICamConfig::FileGeometry(int& width, int& height, int& bytesPerPixel) const
{
    // Run features count too, since Parse has merged them into m_Features. On false the three
    // outputs are not written; with 640, 480 and Mono16 they become 640, 480 and 2.
    if (!m_Width.Given() || !m_Height.Given() || !m_PixelFormat.Given() || !m_Features.empty()) {
        return false;
    }
    width = m_Width.m_Value;
    height = m_Height.m_Value;
    bytesPerPixel = m_PixelFormat.m_Value->m_nBytesPerPixel;
    return true;
}
