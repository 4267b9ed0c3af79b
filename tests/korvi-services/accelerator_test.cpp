// The accelerator grammar: spellings that must meet in one normal form, and
// the texts it refuses.
#include <gtest/gtest.h>

#include "korvi/services/accelerator.hpp"

namespace {

using korvi::parse_accelerator;

// Runs table rows of text through parse_accelerator and checks what comes out: the normal form,
// the exact error message, or the key symbol. Accepted rows are printed with to_string and parsed
// again, so printer and parser must agree on the normal form. Refused rows compare the whole
// message, so rewording an error in the parser means changing the table too.
TEST(Accelerator, SpellingsOfOneCombinationShareTheNormalForm) {
    // The rows also fix the order of modifiers: "Shift + Control" prints as Ctrl+Shift, and
    // "Super+Alt" as Alt+Super. Case and spaces around a name do not count, and a bare letter or
    // digit gains its prefix, so "4" becomes Digit4.
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+Shift+Space", "Ctrl+Shift+Space"},
        {"Ctrl+KeyN", "Ctrl+KeyN"},
        {"CmdOrCtrl+N", "Ctrl+KeyN"},
        {"commandorcontrol+n", "Ctrl+KeyN"},
        {" Shift + Control + keyn ", "Ctrl+Shift+KeyN"},
        {"Super+Alt+Digit4", "Alt+Super+Digit4"},
        {"Meta+4", "Super+Digit4"},
        {"Option+F24", "Alt+F24"},
        {"F5", "F5"},
        {"Ctrl+,", "Ctrl+Comma"},
        {"Ctrl+Esc", "Ctrl+Escape"},
        {"Alt+Return", "Alt+Enter"},
        {"Ctrl+Up", "Ctrl+ArrowUp"},
        {"Ctrl+Alt+Delete", "Ctrl+Alt+Delete"},
    };
    for (const auto& [text, normal] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->to_string(), normal) << text;
        auto again = parse_accelerator(parsed->to_string());
        ASSERT_TRUE(again) << normal;
        EXPECT_EQ(*again, *parsed) << "the normal form must read back to itself: " << normal;
    }
    // Compares the parsed values themselves, where the table compares their printed text.
    EXPECT_EQ(*parse_accelerator("Ctrl+KeyN"), *parse_accelerator("CmdOrCtrl+N"));
    EXPECT_NE(*parse_accelerator("Ctrl+KeyN"), *parse_accelerator("Ctrl+Shift+KeyN"));
    // Both keys carry the number 1, so a key kept as a bare number would make these two equal.
    EXPECT_NE(*parse_accelerator("Ctrl+Digit1"), *parse_accelerator("Ctrl+F1"));
}

TEST(Accelerator, RefusesWhatIsNotOneCombination) {
    // Messages quote names as the caller spelled them, hence "Control" and not "Ctrl" in the row
    // given twice. A trailing plus counts as a missing key, while two in a row count as an empty
    // name.
    const std::pair<const char*, const char*> cases[] = {
        {"", "the accelerator is empty"},
        {"   ", "the accelerator is empty"},
        {"Ctrl+", "invalid accelerator \"Ctrl+\": no key"},
        {"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": no key"},
        {"Ctrl++N", "invalid accelerator \"Ctrl++N\": empty name"},
        {"Hyper+N", "invalid accelerator \"Hyper+N\": unknown modifier \"Hyper\""},
        {"Ctrl+Foo", "invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\""},
        {"N+Ctrl", "invalid accelerator \"N+Ctrl\": the key \"N\" must come last"},
        {"Ctrl+A+B", "invalid accelerator \"Ctrl+A+B\": the key \"A\" must come last"},
        {"Ctrl+Control+N", "invalid accelerator \"Ctrl+Control+N\": modifier \"Control\" given twice"},
        {"Ctrl+F0", "invalid accelerator \"Ctrl+F0\": unknown key \"F0\""},
        {"Ctrl+F25", "invalid accelerator \"Ctrl+F25\": unknown key \"F25\""},
        {"Ctrl+F01", "invalid accelerator \"Ctrl+F01\": unknown key \"F01\""},
        {"Ctrl+KeyAB", "invalid accelerator \"Ctrl+KeyAB\": unknown key \"KeyAB\""},
        {"Ctrl+Digit", "invalid accelerator \"Ctrl+Digit\": unknown key \"Digit\""},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message, message) << text;
    }
}

TEST(Accelerator, KeysMapToTheirKeySymbols) {
    EXPECT_EQ(parse_accelerator("Ctrl+KeyK")->keysym(), 0x6bu);  // XK_k
    EXPECT_EQ(parse_accelerator("Digit4")->keysym(), 0x34u);     // XK_4
    EXPECT_EQ(parse_accelerator("F1")->keysym(), 0xffbeu);       // XK_F1
    // Function keys have consecutive symbols, so F24 lies 24 - 1 = 23 above F1.
    EXPECT_EQ(parse_accelerator("F24")->keysym(), 0xffbeu + 23);
    EXPECT_EQ(parse_accelerator("Space")->keysym(), 0x20u);
    EXPECT_EQ(parse_accelerator("Slash")->keysym(), 0x2fu);
}

}  // namespace
