// camview's escaping of text it did not write itself (a companion's, a request's) for JSON, HTML and the terminal.
#pragma once

#include <string>

namespace camview {

// text as a JSON string, quotes included: '"' and '\' escaped, every byte outside printable ASCII
// and '<', '>', '&' as \u00XX (so that the string stays inert also inside an HTML page).
std::string JsonString(const std::string& text);

// text for a line on the terminal (or in a text/plain answer): printable ASCII as it is, every
// other byte (control bytes, escape sequences, bytes above 0x7E) and '\' as \xNN.
std::string TerminalText(const std::string& text);

}  // namespace camview
