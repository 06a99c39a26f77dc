// Reading a camera configuration file on Windows: a regular file of bounded size only.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "SapConfigFile.h"

// Tests the kind of file before opening it, so a folder or a device is refused by its status
// alone.
bool SapConfigFile::ReadRegularFile(const char* path, std::string& text, std::string& error)
{
    const std::string quoted = std::string("'") + path + "'";
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code || !std::filesystem::exists(status)) {
        error = "cannot open configuration file " + quoted + ": " + std::strerror(ENOENT);
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = "configuration file " + quoted + " is not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open configuration file " + quoted;
        return false;
    }
    // One byte more than allowed is asked for: a file of exactly kMaxBytes passes, while a larger
    // one fills the extra byte and is refused below.
    text.resize(kMaxBytes + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the request sets the end and fail bits, which is the normal case here;
    // only the bad bit means a read error.
    if (file.bad()) {
        error = "cannot read configuration file " + quoted;
        return false;
    }
    const std::size_t total = static_cast<std::size_t>(file.gcount());
    if (total > kMaxBytes) {
        error = "configuration file " + quoted + " is larger than " + std::to_string(kMaxBytes / 1024) + " KiB";
        return false;
    }
    text.resize(total);
    return true;
}
