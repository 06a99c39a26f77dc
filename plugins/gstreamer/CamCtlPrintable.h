// Text of outside origin made safe to show: what camctlsrc puts into its messages and logs of a
// block's name, a companion's format or a reader's reason.
#pragma once

#include <cstddef>
#include <string>

// At most the first most bytes of text (up to its NUL), with every byte that a terminal could
// take for a command written as \xNN: C0 controls, DEL, C1 controls (as UTF-8) and every byte
// that is not part of a whole UTF-8 character. Other characters, non-ASCII ones included, stay
// as they are, so the result is valid UTF-8, as GStreamer's messages must be. "(null)" for null.
std::string CamCtlPrintable(const char* text, std::size_t most = static_cast<std::size_t>(-1));
