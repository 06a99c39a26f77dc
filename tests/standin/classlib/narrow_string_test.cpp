// Tests of CString: construction, assignment, appending, formatting and comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "NarrowString.h"

namespace {

// Each row is checked through the text, the length and the empty flag, the last two derived from
// the expected literal, so a constructor that set the text but miscounted its length would fail.
TEST(NarrowString, ConstructsFromTextAndLength)
{
    struct Case {
        const char* what;
        CString value;
        const char* expected;
    };
    // Neither array ends in a NUL. With a length of 4, reading withNul ends at index 2 and gives
    // "ab", while noNul shows that the constructor must stop at the given length by itself.
    const char withNul[] = {'a', 'b', '\0', 'c'};
    const char noNul[] = {'x', 'y', 'z'};
    const Case cases[] = {
        {"default", CString(), ""},
        {"null", CString(nullptr), ""},
        {"text", CString("Sapera_00"), "Sapera_00"},
        {"length", CString("SCAN_000", 4), "SCAN"},
        {"length zero", CString("abc", 0), ""},
        {"length negative", CString("abc", -1), ""},
        {"stops at NUL", CString(withNul, 4), "ab"},
        {"no terminator needed", CString(noNul, 3), "xyz"},
        {"null with length", CString(nullptr, 5), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(c.value.GetString(), c.expected);
        EXPECT_EQ(c.value.GetLength(), static_cast<int>(std::strlen(c.expected)));
        EXPECT_EQ(c.value.IsEmpty(), c.expected[0] == '\0');
    }
    CString text("abc");
    EXPECT_EQ(text.GetAt(0), 'a');
    EXPECT_EQ(text.GetAt(2), 'c');
    // An index equal to the length, or a negative one, yields NUL rather than reading outside the
    // text.
    EXPECT_EQ(text.GetAt(3), '\0');
    EXPECT_EQ(text.GetAt(-1), '\0');
    EXPECT_STREQ(static_cast<const char*>(text), "abc");
    text.Empty();
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_STREQ(text.GetString(), "");
}

TEST(NarrowString, CopiesMovesAndAssignsIndependently)
{
    CString original("frame");
    CString copy(original);
    // Appending to the copy would show up in the original if the two shared storage.
    copy += "s";
    EXPECT_EQ(original, "frame");
    EXPECT_EQ(copy, "frames");

    CString moved(std::move(copy));
    EXPECT_EQ(moved, "frames");
    // Stricter than the usual promise for moved-from objects: the source must be empty, not merely
    // valid.
    EXPECT_TRUE(copy.IsEmpty());

    // The target starts out longer than its new value, so a leftover tail would be noticed.
    CString target("something longer than the rest");
    target = original;
    EXPECT_EQ(target, "frame");
    target = target;
    EXPECT_EQ(target, "frame");
    target = "x";
    EXPECT_EQ(target, "x");
    // The cast selects the assignment from a C string; a null pointer there counts as empty text.
    target = static_cast<const char*>(nullptr);
    EXPECT_TRUE(target.IsEmpty());
    target = std::move(moved);
    EXPECT_EQ(target, "frames");

    // Assigning a part of the string itself.
    CString self("prefix_name");
    // The source points into the string's own buffer, just past the 7 characters of "prefix_", so
    // the assignment must not release or overwrite that text before copying it.
    self = self.GetString() + 7;
    EXPECT_EQ(self, "name");
}

TEST(NarrowString, AppendsAndConcatenates)
{
    CString name("Sapera_00");
    name += "_";
    name += CString("SCAN_");
    name += '0';
    // Neither a null pointer nor a NUL character adds to the length: 9 + 1 + 5 + 1 = 16.
    name += static_cast<const char*>(nullptr);
    name += '\0';
    EXPECT_EQ(name, "Sapera_00_SCAN_0");
    EXPECT_EQ(name.GetLength(), 16);

    CString twice("ab");
    twice += twice;
    EXPECT_EQ(twice, "abab");
    // The pointer starts at index 1 of "abab", so "bab" is appended from the buffer that may have
    // to grow: "ababbab".
    twice += twice.GetString() + 1;
    EXPECT_EQ(twice, "ababbab");

    EXPECT_EQ(CString("a") + CString("b"), "ab");
    EXPECT_EQ(CString("a") + "b", "ab");
    EXPECT_EQ("a" + CString("b"), "ab");

    // Growing one character at a time keeps every character.
    CString grown;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        grown += c;
        expected += c;
    }
    EXPECT_EQ(grown.GetLength(), 5000);
    EXPECT_EQ(std::string(grown.GetString()), expected);
}

TEST(NarrowString, Formats)
{
    struct Case {
        CString value;
        const char* expected;
    };
    // Formatting over existing text shows that Format replaces the content instead of appending to
    // it.
    auto format = [](auto... args) {
        CString s("old content");
        s.Format(args...);
        return s;
    };
    // The width in the format is a minimum: 123 under %02d and 1000 under %03d keep their extra
    // digit.
    const Case cases[] = {
        {format("Sapera_%02d", 0), "Sapera_00"}, {format("Sapera_%02d", 123), "Sapera_123"},
        {format("SCAN_%03d", 12), "SCAN_012"},   {format("SCAN_%03d", 1000), "SCAN_1000"},
        {format("%s/%d", "dir", -5), "dir/-5"},  {format("%s", ""), ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.value.GetString(), c.expected);
        EXPECT_EQ(c.value.GetLength(), static_cast<int>(std::strlen(c.expected)));
    }

    // Longer than any fixed buffer.
    std::string big(10000, 'q');
    CString longer;
    // The result has 10,002 characters, the 10,000 of big plus the two brackets.
    longer.Format("<%s>", big.c_str());
    EXPECT_EQ(std::string(longer.GetString()), "<" + big + ">");

    // The arguments may be the string's own characters.
    CString self("abc");
    // Format has to finish reading its arguments before it gives up or overwrites the old buffer;
    // the second string repeats this with a result of 10,001 characters.
    self.Format("%s-%s", self.GetString(), self.GetString());
    EXPECT_EQ(self, "abc-abc");
    CString selfLong(big.c_str());
    selfLong.Format("%s!", selfLong.GetString());
    EXPECT_EQ(std::string(selfLong.GetString()), big + "!");
}

TEST(NarrowString, FormatErrorLeavesItEmpty)
{
    // A wide character that the C library cannot convert in the "C" locale makes printf fail.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0xE9), 0};
    // With a null buffer and size 0 snprintf only measures, and a negative result reports a
    // conversion error. The probe uses the same format and argument as the check below.
    if (std::snprintf(nullptr, 0, "%ls", unconvertible) >= 0) {
        GTEST_SKIP() << "this C library converts the character: no formatting error to provoke";
    }
    CString s("old content");
    s.Format("%ls", unconvertible);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.GetString(), "");
}

TEST(NarrowString, ComparesInStrcmpOrder)
{
    CString b("b");
    EXPECT_EQ(b.Compare("b"), 0);
    EXPECT_LT(b.Compare("c"), 0);
    EXPECT_GT(b.Compare("a"), 0);
    // Null compares like empty text: "b" is greater than it, and an empty string equals it.
    EXPECT_GT(b.Compare(nullptr), 0);
    EXPECT_EQ(CString().Compare(nullptr), 0);
    EXPECT_TRUE(CString("ab") == CString("ab"));
    EXPECT_TRUE(CString("ab") != CString("abc"));
    EXPECT_TRUE(CString("ab") != "a");
    // The first differing character decides, not the length: "ab" sorts before the shorter "b".
    EXPECT_TRUE(CString("ab") < CString("b"));
    EXPECT_FALSE(CString("b") < CString("ab"));
    EXPECT_FALSE(CString("ab") < CString("ab"));
}

}  // namespace
