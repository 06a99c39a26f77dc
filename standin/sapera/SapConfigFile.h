// The camera configuration file: its "key = value" lines, and the value parsers every frame source uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One "key = value" line of a camera configuration file.
struct SapConfigEntry {
    int m_nLine = 0;  // 1-based
    std::string m_strKey;
    std::string m_strValue;
};

// Reads a camera configuration file: text lines of "key = value"; '#' starts a comment, blank
// lines and the spaces around keys and values are ignored, a UTF-8 byte-order mark at the start
// is skipped and CR LF line ends are read as LF. Only a regular file is read (a FIFO, a device
// or a folder is refused without being opened for reading, so that nothing can hang the caller)
// and at most kMaxBytes of it.
//
// Threads: any thread; the functions keep no state.
class SapConfigFile {
public:
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    SapConfigFile() = delete;

    // The entries of the file at path in file order, keys given twice included. False, with the
    // reason in error ("line 3: expected key = value", "cannot open configuration file 'x': No
    // such file or directory"), otherwise; an empty error means memory ran out.
    static bool Read(const char* path, std::vector<SapConfigEntry>& entries, std::string& error);

    // The value of the last entry with this key, or null.
    static const SapConfigEntry* Find(const std::vector<SapConfigEntry>& entries, std::string_view key);

    // "line N: what".
    static std::string LineError(int line, const std::string& what);
    // "line N: unknown key 'key'".
    static std::string UnknownKey(const SapConfigEntry& entry);

    // Value parsers: true with value set when the whole text is valid, false with value untouched.
    // Integers are plain decimal digits with an optional '-' (no '+', no spaces, no suffix).
    static bool ParseInt(std::string_view text, long long low, long long high, long long& value);
    static bool ParseInt(std::string_view text, int low, int high, int& value);
    // A finite decimal number.
    static bool ParseDouble(std::string_view text, double& value);
    // One of names, exactly.
    template <typename E, std::size_t N>
    static bool ParseName(std::string_view text, const std::pair<const char*, E> (&names)[N], E& value)
    {
        for (const auto& entry : names) {
            if (text == entry.first) {
                value = entry.second;
                return true;
            }
        }
        return false;
    }

private:
    // Supplied per platform: the whole file at path, refused unless it is a regular file of at
    // most kMaxBytes.
    static bool ReadRegularFile(const char* path, std::string& text, std::string& error);
};
