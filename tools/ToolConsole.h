// The tools' console and the place of their executable.
#pragma once

#include <string>

namespace camctl_tools {

// Whether standard output is a terminal (status lines are then refreshed in place).
bool StdoutIsTerminal();
// The folder of the running executable, without a trailing separator; empty when unknown.
std::string ExecutableDirectory();

}  // namespace camctl_tools
