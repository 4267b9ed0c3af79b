// The output summary that error sentences quote.
#include <platform/process_output.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using platform::process::summarize_process_output;

// Each case feeds raw output to summarize_process_output and compares the whole result. Together
// the cases fix the order of work: lines are trimmed, blank ones dropped, adjacent repeats
// collapsed, and the last twelve joined with "\n".
struct SummaryCase {
    const char* name;
    std::string output;
    // nullopt is expected when no line has visible text, which differs from an empty string.
    std::optional<std::string> summary;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// output.
void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.name;
}

class Summarize : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summarize, Cases) {
    EXPECT_EQ(summarize_process_output(GetParam().output), GetParam().summary);
}

// The separator goes between lines only, so a caller wanting a final line break adds it. With 19
// and 30 it gives twelve lines, the tail expected from thirty.
std::string numbered_lines(int from, int to, const char* separator) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        if (i != from) out += separator;
        out += "line " + std::to_string(i);
    }
    return out;
}

// In the last case fourteen raw lines collapse to twelve; cutting first would lose "keep". Case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Output, Summarize,
    testing::Values(
        SummaryCase{"adjacent_repeat_dropped_later_repeat_kept", "a\n\n  b  \r\nb\nc\nb\n",
                    "a\nb\nc\nb"},
        SummaryCase{"no_output", "", std::nullopt},
        SummaryCase{"only_blank_lines", "\n \n\t\r\n\u00A0\u3000\n", std::nullopt},
        SummaryCase{"thirty_lines_keep_the_last_twelve", numbered_lines(1, 30, "\n") + "\n",
                    numbered_lines(19, 30, "\n")},
        SummaryCase{"exactly_twelve", numbered_lines(1, 12, "\r\n"), numbered_lines(1, 12, "\n")},
        SummaryCase{"last_line_without_break_counts", "first\nlast", "first\nlast"},
        SummaryCase{"invalid_utf8_replaced", "bad \xFF byte\n\xE2\x82\n",
                    "bad \uFFFD byte\n\uFFFD"},
        SummaryCase{"unicode_white_space_trimmed", "\u2003 indented\u00A0\n", "indented"},
        // A blank line between two equal lines does not separate them: the
        // repeat is judged against the line kept before.
        SummaryCase{"repeat_across_blank_line", "same\n   \nsame\n", "same"},
        SummaryCase{"repeat_after_trimming", "x\n  x\t\n", "x"},
        SummaryCase{"inner_carriage_return_kept", "a\rb\n", "a\rb"},
        // Repeats collapse before the last twelve are taken.
        SummaryCase{"repeats_do_not_use_up_the_twelve",
                    "keep\n" + numbered_lines(1, 11, "\n") + "\nline 11\nline 11\n",
                    "keep\n" + numbered_lines(1, 11, "\n")}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

}  // namespace
