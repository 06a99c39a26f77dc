// camserve --add-user: the password, from the terminal without echo or from standard input.
#pragma once

#include <string>

namespace camserve {

// Reads the new password of user. From a terminal: asked twice on standard error with the echo
// off, and both must match; otherwise the first line of standard input. Never from the command
// line or the environment. False with the reason in error (no input, a mismatch, an empty one).
bool ReadNewPassword(const std::string& user, std::string& password, std::string& error);

}  // namespace camserve
