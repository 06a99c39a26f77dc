// The tools' console and executable location on Windows.
#include <io.h>

#include <cstdio>

#include "ToolConsole.h"
#include "Win32.h"

namespace camctl_tools {

// Asks the C runtime whether standard output is a terminal, and cuts the executable's folder out
// of its module path.
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::string ExecutableDirectory()
{
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means that the path was cut short, so the folder counts as unknown.
    if (length == 0 || length >= MAX_PATH) {
        return std::string();
    }
    std::string executable(path, length);
    const std::string::size_type separator = executable.find_last_of("\\/");
    if (separator == std::string::npos) {
        return std::string();
    }
    return executable.substr(0, separator);
}

}  // namespace camctl_tools
