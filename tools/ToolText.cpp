// The tools' text from outside, made safe to print: control bytes and broken UTF-8 as \xNN.
#include "ToolText.h"

#include <cstddef>

namespace camctl_tools {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at text[at] that is not a control character: 1 to 4; 0
// when the bytes there must be escaped (a control, a C1 control, a byte that starts no valid
// sequence). Overlong forms, surrogates and code points above U+10FFFF are not valid.
std::size_t PrintableLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : static_cast<unsigned char>(0);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x20 || lead == 0x7F) {
        return 0;
    }
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range, by lead byte; every later byte is 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead == 0xC2) {
        low = 0xA0;  // 0xC2 0x80 to 0x9F: the C1 controls
        length = 2;
    } else if (lead > 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        low = 0xA0;
        length = 3;
    } else if (lead == 0xED) {
        high = 0x9F;
        length = 3;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        low = 0x90;
        length = 4;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        high = 0x8F;
        length = 4;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(byte(i))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string Printable(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = PrintableLength(text, at);
        if (length > 0) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // A C1 control is escaped as both of its bytes; anything else one byte at a time.
        const bool c1 = static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
                        static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[at + 1]) < 0xA0;
        const std::size_t escaped = c1 ? 2 : 1;
        for (std::size_t i = 0; i < escaped; ++i) {
            const unsigned char value = static_cast<unsigned char>(text[at + i]);
            out += "\\x";
            out += kHex[value >> 4];
            out += kHex[value & 0x0F];
        }
        at += escaped;
    }
    return out;
}

}  // namespace camctl_tools
