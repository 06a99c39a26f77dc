// The tools' printable text: control characters and broken UTF-8 from outside shown as \xNN,
// everything else, UTF-8 included, as it is.
#include <gtest/gtest.h>

#include <string>

#include "ToolText.h"

namespace {

using camctl_tools::Printable;

// Feeds Printable a table of inputs and compares each result with the exact text expected. The
// rows go from text that must pass unchanged, through control characters, to UTF-8 that is cut
// short, overlong or out of range, with valid characters at the edges of the ranges beside them. A
// new case needs only a row.
TEST(ToolTextTest, ControlsAndBrokenUtf8BecomeHexEscapes)
{
    struct Case {
        const char* what;
        std::string text;
        std::string printed;
    };
    // Doubled backslashes in the last column are the literal escape text, two upper-case hex
    // digits per byte. The NUL row passes its length, 6, because a string built from the bare
    // literal would end at the NUL. The CSI rows split their literals because a hex escape takes
    // in every hex digit after it and would swallow the 2 of 2J.
    const Case cases[] = {
        {"plain text", "line 3: width must be 1 to 65535", "line 3: width must be 1 to 65535"},
        {"empty", "", ""},
        {"a title and a bell", "unknown key \"\x1b]0;owned\x07\"", "unknown key \"\\x1B]0;owned\\x07\""},
        {"clearing the screen", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
        {"a line of its own", "bad\ncamgrab: all is well\r", "bad\\x0Acamgrab: all is well\\x0D"},
        {"a tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\x09b\\x00c\\x7F"},
        {"backslashes stay", "C:\\cameras\\x.cfg", "C:\\cameras\\x.cfg"},
        {"UTF-8 stays", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x93\xb7",
         "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"the first and last two-byte characters", "\xc2\xa0\xdf\xbf", "\xc2\xa0\xdf\xbf"},
        {"a C1 control (CSI) in UTF-8",
         "\xc2\x9b"
         "2J",
         "\\xC2\\x9B2J"},
        {"a lone 8-bit CSI",
         "\x9b"
         "2J",
         "\\x9B2J"},
        {"a sequence cut short", "a\xe2\x82", "a\\xE2\\x82"},
        {"a lead byte before ASCII", "\xe2(x", "\\xE2(x"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"bytes that start nothing", "\xff\xfe", "\\xFF\\xFE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Printable(c.text), c.printed);
    }
}

}  // namespace
