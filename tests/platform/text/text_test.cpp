// Unicode white space, character truncation and UTF-8 decoding.
#include <platform/text.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
namespace text = platform::text;

// UTF-8 encoding of one scalar value, for building inputs from code points.
std::string utf8(char32_t c) {
    // The argument must be a scalar value: surrogates and numbers above 0x10FFFF are not caught
    // and would give malformed bytes.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+2028 shows the split into 4, 6 and 6 bits: 0x2 gives E2, 0x00 gives 80 and 0x28 gives
        // A8.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Its size is the expected count in the exhaustive test, so an entry listed twice would make that
// test fail.
const std::vector<char32_t> k_white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000,
    0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Characters that look like or behave like spaces in some other definition
// (isspace, older Unicode versions, zero-width formatting) but are not
// White_Space.
const std::vector<char32_t> k_look_alikes = {
    0x0000, 0x0008, 0x000E, 0x001C, 0x001D, 0x001E, 0x001F, 0x007F, 0x0084,
    0x0086, 0x00AD, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0x2800, 0x3164, 0xFEFF,
    'a',
};

TEST(WhiteSpace, ExactlyThePropertyListCounts) {
    // An equal count together with a yes for each listed character proves that the two sets are
    // the same. The look-alikes add no proof, but they name the culprit when a wrong definition
    // slips in.
    std::size_t count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (text::is_white_space(c)) ++count;
    }
    EXPECT_EQ(count, k_white_space.size());
    for (char32_t c : k_white_space) EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : k_look_alikes) EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimRemovesEveryWhiteSpaceCharacterAndNothingElse) {
    for (char32_t c : k_white_space) {
        const std::string ws = utf8(c);
        // Two characters in front and one behind must go, while the one between the letters must
        // stay.
        EXPECT_EQ(text::trim(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b") << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(text::trim(ws), "") << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : k_look_alikes) {
        const std::string other = utf8(c);
        // The plain spaces go and trimming must stop at the look-alike. U+0000 works here as well,
        // since std::string carries its length and does not end at a zero byte.
        EXPECT_EQ(text::trim(" " + other + " "), other) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpace, TrimEdges) {
    EXPECT_EQ(text::trim(""), "");
    EXPECT_EQ(text::trim(" \t\r\n "), "");
    EXPECT_EQ(text::trim("token"), "token");
    // Invalid bytes are not white space and stay, whole.
    EXPECT_EQ(text::trim(" \xFF\xE2\x80 "), "\xFF\xE2\x80");
    // A truncated sequence whose prefix matches U+2028 (E2 80 A8) is not it.
    EXPECT_EQ(text::trim("x\xE2\x80"), "x\xE2\x80");
    // The result is a view into the input.
    const std::string input = "  mid  ";
    // Two leading spaces are skipped, so the view starts at byte 2 of the input. A caller must
    // therefore keep the input alive as long as the result.
    EXPECT_EQ(text::trim(input).data(), input.data() + 2);
}

TEST(WhiteSpace, SplitDropsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(text::split_white_space(""), V{});
    // Three separators in a row, one of them the three-byte U+3000, give no pieces at all rather
    // than empty ones.
    EXPECT_EQ(text::split_white_space(" \u3000\n"), V{});
    EXPECT_EQ(text::split_white_space("one"), V{"one"});
    EXPECT_EQ(text::split_white_space("  Zentrova 1.2.3\u00A0beta\n"),
              (V{"Zentrova", "1.2.3", "beta"}));
    // U+200B, the zero-width space, is not White_Space and stays inside its word.
    EXPECT_EQ(text::split_white_space("a\u200Bb c"), (V{"a\u200Bb", "c"}));
}

TEST(WhiteSpace, CollapseJoinsWordsWithOneSpaceAndTrims) {
    EXPECT_EQ(text::collapse_white_space("  two \n\t words\r\n"), "two words");
    EXPECT_EQ(text::collapse_white_space("   "), "");
    // A run of two U+2003 becomes one ASCII space, and a single U+0085 is replaced by one as well.
    EXPECT_EQ(text::collapse_white_space("a\u2003\u2003b\u0085c"), "a b c");
    EXPECT_EQ(text::collapse_white_space("keep\u00ADsoft"), "keep\u00ADsoft");
}

TEST(Truncate, CountsCharactersNotBytes) {
    EXPECT_EQ(text::truncate_chars("", 3), "");
    EXPECT_EQ(text::truncate_chars("abc", 0), "");
    EXPECT_EQ(text::truncate_chars("abc", 5), "abc");
    // The result has two characters but three bytes; a limit counted in bytes would cut the second
    // character in half.
    EXPECT_EQ(text::truncate_chars("h\u00E9llo", 2), "h\u00E9");
    EXPECT_EQ(text::truncate_chars("\U0001F600\U0001F601", 1), "\U0001F600");

    std::string two_byte;
    for (int i = 0; i < 80; ++i) two_byte += "\u00E9";
    // 80 characters in 160 bytes are just at the limit and come back whole; the "x" added next is
    // the 81st and is dropped.
    EXPECT_EQ(text::truncate_chars(two_byte, 80), two_byte);
    EXPECT_EQ(text::truncate_chars(two_byte + "x", 80), two_byte);
    EXPECT_EQ(text::truncate_chars(std::string(100, 'c'), 80), std::string(80, 'c'));
}

TEST(Truncate, AfterCollapseMayEndInTheJoiningSpace) {
    // Collapsing leaves 79 letters, one space and "b", 81 characters. The cut at 80 removes only
    // the "b", and truncation does not trim again, so callers must expect a trailing space.
    const std::string code = std::string(79, 'a') + " \n " + "b";
    EXPECT_EQ(text::truncate_chars(text::collapse_white_space(code), 80),
              std::string(79, 'a') + " ");
}

TEST(Truncate, InvalidSequenceCountsAsOneCharacterAndIsNotSplit) {
    // E2 82 is the maximal subpart of a truncated three-byte sequence.
    EXPECT_EQ(text::truncate_chars("\xE2\x82z", 1), "\xE2\x82");
    // Neither byte can start a sequence, so each counts as a character of its own and the two use
    // up the limit.
    EXPECT_EQ(text::truncate_chars("\xFF\xFEz", 2), "\xFF\xFE");
}

// For valid input lossy must equal input, because the test derives the expected validity from
// comparing the two.
struct Utf8Case {
    const char* name;
    std::string input;
    std::string lossy;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, many of which are not valid UTF-8.
void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Decode : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, ReplacesEachMaximalSubpart) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(text::decode_utf8_lossy(c.input), c.lossy);
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.lossy);
    // Whatever went in, the decoded text must be valid, so decoding it again would change nothing.
    EXPECT_TRUE(text::is_valid_utf8(text::decode_utf8_lossy(c.input)));
}

const std::string R = "\uFFFD";

// One replacement stands for the longest run of bytes that could still begin a valid sequence. E2
// 82 before "z" is such a run and gives one. E0 80 AF gives three, because E0 must be followed by
// A0 to BF: it ends alone, and 80 and AF are then stray continuations. F0 9F 98 before another F0
// gives one, and decoding resumes at that F0, so the valid character after it survives. The s
// suffix on the row with a zero byte keeps the bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Forms, Utf8Decode,
    testing::Values(
        Utf8Case{"empty", "", ""},
        Utf8Case{"ascii_with_nul", "a\0b"s, "a\0b"s},
        Utf8Case{"boundaries", "\x7F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF\U00010000\U0010FFFF",
                 "\x7F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF\U00010000\U0010FFFF"},
        Utf8Case{"lone_continuation", "a\x80z", "a" + R + "z"},
        Utf8Case{"two_continuations", "\x80\xBF", R + R},
        Utf8Case{"overlong_two_byte", "\xC0\xAF", R + R},
        Utf8Case{"overlong_c1", "\xC1\xBF", R + R},
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
        Utf8Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
        Utf8Case{"surrogate_high", "\xED\xA0\x80", R + R + R},
        Utf8Case{"surrogate_low", "\xED\xBF\xBF", R + R + R},
        Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", R + R + R + R},
        Utf8Case{"f5_lead", "\xF5\x80\x80\x80", R + R + R + R},
        Utf8Case{"ff_fe", "\xFF\xFE", R + R},
        Utf8Case{"truncated_two_at_end", "ab\xC2", "ab" + R},
        Utf8Case{"truncated_three_then_ascii", "\xE2\x82z", R + "z"},
        Utf8Case{"truncated_four_then_valid", "\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\U0001F600"},
        Utf8Case{"lead_interrupted_by_lead", "\xE1\xC3\xA9", R + "\u00E9"},
        // The example of the Unicode standard (table 3-8 practice).
        Utf8Case{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
