// CamCtlPrintable: control bytes and broken UTF-8 of outside text written as \xNN.
#include "CamCtlPrintable.h"

#include <cstdio>

namespace {

void AppendEscaped(std::string& out, unsigned char byte)
{
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// The length of the UTF-8 character at text (of at most left bytes) when it is whole, shortest
// and no surrogate; 0 otherwise.
std::size_t CharacterLength(const unsigned char* text, std::size_t left)
{
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned long code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (length > left) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (text[i] & 0x3Fu);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string CamCtlPrintable(const char* text, std::size_t most)
{
    if (text == nullptr) {
        return "(null)";
    }
    std::size_t size = 0;
    while (size < most && text[size] != '\0') {
        ++size;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve(size);
    for (std::size_t at = 0; at < size;) {
        const unsigned char byte = bytes[at];
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t length = byte >= 0x80 ? CharacterLength(bytes + at, size - at) : 0;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        if (length == 0 || (byte == 0xC2 && bytes[at + 1] < 0xA0)) {
            AppendEscaped(out, byte);
            ++at;
            continue;
        }
        out.append(text + at, length);
        at += length;
    }
    return out;
}
