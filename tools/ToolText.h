// The tools' text from outside (camera files, pipelines, the frame grabber, companions), made safe to print.
#pragma once

#include <string>

namespace camctl_tools {

// The text as a terminal may be shown it: every control character (the bytes 0x00 to 0x1F and
// 0x7F, and the C1 controls U+0080 to U+009F) and every byte that is not part of valid UTF-8
// becomes \xNN, two upper-case hex digits per byte ("\x1B[2J" for ESC [ 2 J), so that text from
// outside can neither drive the terminal (move the cursor, clear it, set its title) nor start a
// line of its own that looks like the tool's. Everything else, UTF-8 included, is kept as it is.
// Any thread.
std::string Printable(const std::string& text);

}  // namespace camctl_tools
