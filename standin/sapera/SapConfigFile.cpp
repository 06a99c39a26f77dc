// Splitting a camera configuration file into its "key = value" entries, and parsing values.
#include "SapConfigFile.h"

#include <charconv>
#include <cmath>
#include <new>

namespace {

// The result is a view into text, so it must not outlive it. Text of nothing but white space gives
// an empty view. The carriage return counts as space, which is how CR LF line ends come to read as
// LF.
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

// Collects into a local list and swaps it in at the end, so entries stays as it was when a line is
// refused.
bool Split(const std::string& text, std::vector<SapConfigEntry>& entries, std::string& error)
{
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    std::vector<SapConfigEntry> parsed;
    for (int lineNo = 1; !rest.empty(); ++lineNo) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The comment is cut before trimming: " width = 640 # px" becomes "width = 640". A '#'
        // inside a value starts a comment too.
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        // The first '=' divides the line, so a value may hold more of them: "pipeline =
        // videotestsrc pattern=ball" gives the value "videotestsrc pattern=ball". An empty value
        // is accepted here and left to the source's own parser.
        const std::size_t equals = line.find('=');
        const std::string_view key = equals == std::string_view::npos ? line : Trim(line.substr(0, equals));
        if (equals == std::string_view::npos || key.empty()) {
            error = SapConfigFile::LineError(lineNo, "expected key = value");
            return false;
        }
        parsed.push_back({lineNo, std::string(key), std::string(Trim(line.substr(equals + 1)))});
    }
    entries.swap(parsed);
    return true;
}

}  // namespace

bool SapConfigFile::Read(const char* path, std::vector<SapConfigEntry>& entries, std::string& error)
{
    try {
        if (path == nullptr || *path == '\0') {
            error = "no configuration file given";
            return false;
        }
        std::string text;
        return ReadRegularFile(path, text, error) && Split(text, entries, error);
    } catch (const std::bad_alloc&) {
        error.clear();  // the caller reports the want of memory
        return false;
    }
}

// Searches from the back, so the later of two equal keys wins. The pointer is into entries and is
// good only while that vector is unchanged.
const SapConfigEntry* SapConfigFile::Find(const std::vector<SapConfigEntry>& entries, std::string_view key)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->m_strKey == key) {
            return &*it;
        }
    }
    return nullptr;
}

std::string SapConfigFile::LineError(int line, const std::string& what)
{
    return "line " + std::to_string(line) + ": " + what;
}

std::string SapConfigFile::UnknownKey(const SapConfigEntry& entry)
{
    return LineError(entry.m_nLine, "unknown key '" + entry.m_strKey + "'");
}

// Both bounds are inclusive. "12px" is refused because parsing stops at the 'p', before end, and a
// number too large for long long is refused by the error code.
bool SapConfigFile::ParseInt(std::string_view text, long long low, long long high, long long& value)
{
    long long parsed = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// Goes through long long so that "4294967297" fails the range test instead of wrapping to 1.
bool SapConfigFile::ParseInt(std::string_view text, int low, int high, int& value)
{
    long long parsed = 0;
    if (!ParseInt(text, static_cast<long long>(low), static_cast<long long>(high), parsed)) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// from_chars also takes "inf" and "nan", hence the test for a finite value; "1e3" is valid and
// gives 1000.
bool SapConfigFile::ParseDouble(std::string_view text, double& value)
{
    double parsed = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}
