// The tools' command lines: numbers, options and their messages.
#include "ToolOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace camctl_tools {

// Reads numbers, options and listen addresses from command-line text. ReadOptions walks the
// arguments and gives each either to the word action or to ReadOption, whose result goes to the
// option action; the first failure ends the walk with a message in error. The parsing functions
// write their results only on success, so a caller's defaults survive a refused value.
// CommonRequest is a separate scan for help and version that checks no other option.
bool ParseInt(const char* text, int min, int max, int& value)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool ParseDouble(const char* text, double min, double max, double& value)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // The finite check is needed for "nan", which would pass both range comparisons because any
    // comparison with it is false.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max) {
        return false;
    }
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
    // Only the first '=' splits, so "--set=Gain=5" gives the name --set and the value "Gain=5". An
    // argument with a single dash is never split.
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
        // Moves the caller's index onto the value, so that its loop goes on after it. The next
        // argument is taken whatever it starts with, which lets a value be a negative number such
        // as -5.
        value = argv[++index];
    }
    option = {name, value};
    return true;
}

bool ReadOptions(int argc, char** argv, std::initializer_list<const char*> flags,
                 std::initializer_list<const char*> valued, const CWordAction& word, const COptionAction& option,
                 std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        // Without a word action every argument is read as an option. With one, an empty argument
        // counts as a word, since its first character is the terminating NUL.
        if (word && argv[i][0] != '-') {
            if (!word(argv[i], error)) {
                return false;
            }
            continue;
        }
        CToolOption read;
        if (!ReadOption(argc, argv, i, flags, valued, read, error)) {
            return false;
        }
        std::string expected;
        if (!option(read, expected)) {
            // The action says only what it expected; the option's name and the refused value are
            // added here.
            error = OptionValueError(read, expected);
            return false;
        }
    }
    return true;
}

const char* ToolVersion() { return CAMCTL_VERSION; }

CToolRequest CommonRequest(int argc, char** argv)
{
    CToolRequest request = CToolRequest::kNone;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // Returns at once, while --version is only noted, so that a later --help can still
            // replace it.
            return CToolRequest::kHelp;  // help wins over the version, wherever each stands
        }
        if (arg == "--version") {
            request = CToolRequest::kVersion;
        }
    }
    return request;
}

std::string OptionValueError(const CToolOption& option, const std::string& expected)
{
    return option.m_strName + " wants " + expected + ", not \"" + option.m_strValue + "\"";
}

// Reads PORT, :PORT or HOST:PORT; host holds the default on entry. "8080" and ":8080" keep that
// host, and "[::1]:8080" gives the host "[::1]", brackets included, with port 8080. Port 0 is
// accepted.
bool ParseListen(const std::string& text, std::string& host, int& port)
{
    std::string address = host;
    std::string number = text;
    // The last colon separates the port, because an IPv6 address has colons of its own. "::1:8080"
    // leaves the address "::1", which is refused for want of brackets.
    const std::string::size_type colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        number = text.substr(colon + 1);
        if (address.empty()) {
            address = host;
        } else if (address.find(':') != std::string::npos && (address.front() != '[' || address.back() != ']')) {
            return false;  // an IPv6 address goes in brackets
        }
    }
    int value = 0;
    if (!ParseInt(number.c_str(), 0, 65535, value)) {
        return false;
    }
    // Both results are set only now, after every check, so a refusal changes neither.
    host = address;
    port = value;
    return true;
}

}  // namespace camctl_tools
