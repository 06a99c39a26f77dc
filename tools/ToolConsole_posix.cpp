// The tools' console and executable location on POSIX systems.
#include <unistd.h>

#include <climits>

#include "ToolConsole.h"

namespace camctl_tools {

// Asks the system whether standard output is a terminal, and finds the executable's folder through
// the /proc/self/exe link.
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string ExecutableDirectory()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the length it returns bounds the string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string executable(path, static_cast<std::string::size_type>(length));
    const std::string::size_type slash = executable.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    // "/camread" gives "/" rather than an empty string.
    return executable.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace camctl_tools
