// Helpers shared by the command-line tools: number options, camera files, block names.
#include "ToolSupport.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace camctl_tools {

namespace {

// Strips blanks at both ends and keeps inner ones; text of blanks alone gives an empty string.
// Including \r lets files with CRLF line ends parse.
std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const std::string::size_type last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool ParseInt(const char* text, int min, int max, int& value)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would refuse a
    // good number.
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    // end must reach the terminator, so "12x" is refused. The range is checked before the cast:
    // 4294967297 fails here instead of wrapping to 1.
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool ParseDouble(const char* text, double min, double max, double& value)
{
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // strtod also accepts "nan" and "inf". NaN compares false with both bounds, so only isfinite
    // stops it.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

bool ReadOption(int argc, char** argv, int& index, std::initializer_list<const char*> flags,
                std::initializer_list<const char*> valued, CToolOption& option, std::string& error)
{
    const auto named = [](std::initializer_list<const char*> names, const std::string& name) {
        for (const char* candidate : names) {
            if (name == candidate) {
                return true;
            }
        }
        return false;
    };
    std::string name = argv[index];
    std::string value;
    bool hasValue = false;
    const std::string::size_type equals = name.find('=');
    // Only the first "=" splits: "--save=a=b" gives the name "--save" and the value "a=b".
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.erase(equals);
        hasValue = true;
    }
    if (named(flags, name)) {
        option = {name, std::string()};
        return true;
    }
    if (!named(valued, name)) {
        error = "unknown option " + name;
        return false;
    }
    if (!hasValue) {
        if (index + 1 >= argc) {
            error = name + " needs a value";
            return false;
        }
        // The next argument is taken whatever it starts with, so "--exposure -5" works. index
        // stays on the value, and a caller stepping by one reaches the next option.
        value = argv[++index];
    }
    option = {name, value};
    return true;
}

std::string OptionValueError(const CToolOption& option, const std::string& expected)
{
    return option.m_strName + " wants " + expected + ", not \"" + option.m_strValue + "\"";
}

// Reads "key = value" lines, with "#" starting a comment. Values gather in a local copy, so a
// failure leaves geometry untouched; a key that is absent keeps what the default-constructed copy
// holds.
bool ReadCameraGeometry(const std::string& path, CCameraGeometry& geometry, std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    struct Key {
        const char* name;
        int min;
        int max;
        int CCameraGeometry::*field;
    };
    static const Key keys[] = {
        {"width", 1, 65535, &CCameraGeometry::m_nWidth},
        {"height", 1, 65535, &CCameraGeometry::m_nHeight},
        {"bytes_per_pixel", 1, 4, &CCameraGeometry::m_nChannels},
    };
    CCameraGeometry read;
    std::string line;
    // number counts blank and comment lines too, so messages match what an editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string::size_type hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected \"key = value\"";
            return false;
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        // An unknown key matches no row and is ignored; a repeated key overwrites the earlier
        // value. An empty value, as in "width =", fails in ParseInt.
        for (const Key& k : keys) {
            if (key != k.name) continue;
            if (!ParseInt(value.c_str(), k.min, k.max, read.*k.field)) {
                error = "line " + std::to_string(number) + ": " + k.name + " must be " + std::to_string(k.min) +
                        " to " + std::to_string(k.max);
                return false;
            }
        }
    }
    // getline also ends the loop on a read error; without this check a partly read file would pass
    // as complete.
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    geometry = read;
    return true;
}

// The camera number is padded to at least two digits: 7 gives "Sapera_07_SCAN_000", 123 gives
// "Sapera_123_SCAN_000".
std::string BlockName(int cameraNo)
{
    char name[64];
    std::snprintf(name, sizeof(name), "Sapera_%02d_SCAN_%03d", cameraNo, 0);
    return name;
}

}  // namespace camctl_tools
