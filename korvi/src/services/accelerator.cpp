// The accelerator grammar: a table of key names with their aliases and key
// symbols, and a parser that answers the normal form.
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include "korvi/services/accelerator.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "korvi/format.hpp"
#include "platform/text.hpp"

namespace korvi {
namespace {

// An unused alias is an empty string. Aliases matter only while parsing: key_of answers the normal
// spelling, and that is the only one Accelerator::keysym looks up.
struct NamedKey {
    std::string_view name;  // normal spelling
    std::string_view alias1;
    std::string_view alias2;
    std::uint32_t keysym;
};

// Keys other than letters, digits and function keys.
constexpr std::array<NamedKey, 30> named_keys{{
    {"Space", "", "", XK_space},
    {"Comma", ",", "", XK_comma},
    {"Period", ".", "", XK_period},
    {"Slash", "/", "", XK_slash},
    {"Backslash", "\\", "", XK_backslash},
    {"Semicolon", ";", "", XK_semicolon},
    {"Quote", "'", "", XK_apostrophe},
    {"Backquote", "`", "", XK_grave},
    {"BracketLeft", "[", "", XK_bracketleft},
    {"BracketRight", "]", "", XK_bracketright},
    {"Minus", "-", "", XK_minus},
    {"Equal", "=", "", XK_equal},
    {"Enter", "Return", "", XK_Return},
    {"Tab", "", "", XK_Tab},
    {"Escape", "Esc", "", XK_Escape},
    {"Backspace", "", "", XK_BackSpace},
    {"Delete", "Del", "", XK_Delete},
    {"Insert", "", "", XK_Insert},
    {"Home", "", "", XK_Home},
    {"End", "", "", XK_End},
    {"PageUp", "", "", XK_Page_Up},
    {"PageDown", "", "", XK_Page_Down},
    {"ArrowUp", "Up", "", XK_Up},
    {"ArrowDown", "Down", "", XK_Down},
    {"ArrowLeft", "Left", "", XK_Left},
    {"ArrowRight", "Right", "", XK_Right},
    {"PrintScreen", "Print", "", XK_Print},
    {"Pause", "", "", XK_Pause},
    {"CapsLock", "", "", XK_Caps_Lock},
    {"ContextMenu", "Menu", "", XK_Menu},
}};

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using platform::text::ascii_iequals;

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Answers a view into the same text, so the result is valid only as long as the caller's string.
// Text of nothing but white space becomes empty.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Several names share one bit. "CmdOrCtrl" means Ctrl here, while "Cmd" alone means Super.
std::optional<std::uint8_t> modifier_of(std::string_view name) {
    for (std::string_view m : {"CmdOrCtrl", "CommandOrControl", "Ctrl", "Control"}) {
        if (ascii_iequals(name, m)) return modifier_ctrl;
    }
    for (std::string_view m : {"Alt", "Option"}) {
        if (ascii_iequals(name, m)) return modifier_alt;
    }
    if (ascii_iequals(name, "Shift")) return modifier_shift;
    for (std::string_view m : {"Super", "Meta", "Cmd", "Command"}) {
        if (ascii_iequals(name, m)) return modifier_super;
    }
    return std::nullopt;
}

// The normal spelling of a key name, or nothing.
std::optional<std::string> key_of(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() == 1 && letter(name[0])) {
        // Either case gives the same key: for "c", 'c' - 'a' is 2 and 'A' + 2 is 'C', so the
        // answer is "KeyC".
        return std::string("Key") + static_cast<char>(lower(name[0]) - 'a' + 'A');
    }
    if (name.size() == 4 && istarts_with(name, "key") && letter(name[3])) {
        return std::string("Key") + static_cast<char>(lower(name[3]) - 'a' + 'A');
    }
    if (name.size() == 1 && digit(name[0])) return std::string("Digit") + name[0];
    if (name.size() == 6 && istarts_with(name, "digit") && digit(name[5])) return std::string("Digit") + name[5];
    // At most two digits follow the F, so stoi cannot overflow, and a leading zero is refused,
    // which rules out "F0" and "F01". "F25" passes this test but not the range check below, finds
    // no row in the table and ends as nothing.
    if (name.size() >= 2 && name.size() <= 3 && lower(name[0]) == 'f' &&
        std::all_of(name.begin() + 1, name.end(), digit) && name[1] != '0') {
        const int number = std::stoi(std::string(name.substr(1)));
        if (number >= 1 && number <= 24) return korvi::format("F{}", number);
    }
    for (const auto& key : named_keys) {
        // Empty aliases are skipped rather than compared, so an unused column cannot match a name.
        if (ascii_iequals(name, key.name) || (!key.alias1.empty() && ascii_iequals(name, key.alias1)) ||
            (!key.alias2.empty() && ascii_iequals(name, key.alias2))) {
            return std::string(key.name);
        }
    }
    return std::nullopt;
}

}  // namespace

// The modifiers come out in this fixed order whatever order they were typed in, so equal
// accelerators give equal text: "shift+ctrl+a" parses and prints as "Ctrl+Shift+KeyA".
std::string Accelerator::to_string() const {
    std::string out;
    if (modifiers & modifier_ctrl) out += "Ctrl+";
    if (modifiers & modifier_alt) out += "Alt+";
    if (modifiers & modifier_shift) out += "Shift+";
    if (modifiers & modifier_super) out += "Super+";
    return out + key;
}

// Expects the normal spelling that key_of produces, because the comparisons here are
// case-sensitive. Letters map to the lowercase symbols: "KeyC" gives XK_a + 2, which is XK_c. A
// key that matches nothing, such as an empty one, gives 0.
std::uint32_t Accelerator::keysym() const {
    if (key.size() == 4 && key.starts_with("Key")) return static_cast<std::uint32_t>(XK_a + (key[3] - 'A'));
    if (key.size() == 6 && key.starts_with("Digit")) return static_cast<std::uint32_t>(XK_0 + (key[5] - '0'));
    if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
        // The function key symbols are consecutive, so "F5" gives XK_F1 + 5 - 1, which is XK_F5.
        return static_cast<std::uint32_t>(XK_F1 + std::stoi(key.substr(1)) - 1);
    }
    for (const auto& named : named_keys) {
        if (key == named.name) return named.keysym;
    }
    return 0;
}

// Splits at each plus sign, reads every part but the last as a modifier and the last as the key.
// "Ctrl + Shift + a" gives the Ctrl and Shift bits and "KeyA". The first problem found ends the
// parse with a message that quotes the input.
platform::Result<Accelerator> parse_accelerator(std::string_view text) {
    if (trim(text).empty()) return platform::fail("the accelerator is empty");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty parts are kept so that they can be reported. "Ctrl++" splits into "Ctrl" and two empty
    // parts and fails with an empty name, so the plus character itself cannot be given as a key.
    while (true) {
        const auto plus = text.find('+', start);
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    Accelerator out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto part = parts[i];
        if (part.empty()) return platform::fail(korvi::format("invalid accelerator \"{}\": empty name", text));
        const auto modifier = modifier_of(part);
        if (!modifier) {
            // The lookup only picks the better message: "A+Ctrl" is told that the key must come
            // last, not that "A" is an unknown modifier.
            if (key_of(part)) {
                return platform::fail(korvi::format("invalid accelerator \"{}\": the key \"{}\" must come last", text, part));
            }
            return platform::fail(korvi::format("invalid accelerator \"{}\": unknown modifier \"{}\"", text, part));
        }
        // The test is on the bit and not the name, so "Ctrl+Control+A" counts as a repeat too.
        if (out.modifiers & *modifier) {
            return platform::fail(korvi::format("invalid accelerator \"{}\": modifier \"{}\" given twice", text, part));
        }
        out.modifiers = static_cast<std::uint8_t>(out.modifiers | *modifier);
    }
    const auto last = parts.back();
    if (last.empty()) return platform::fail(korvi::format("invalid accelerator \"{}\": no key", text));
    auto key = key_of(last);
    if (!key) {
        // Text that ends in a modifier, such as "Ctrl+Shift", lacks a key; calling "Shift" an
        // unknown key would mislead.
        if (modifier_of(last)) return platform::fail(korvi::format("invalid accelerator \"{}\": no key", text));
        return platform::fail(korvi::format("invalid accelerator \"{}\": unknown key \"{}\"", text, last));
    }
    out.key = std::move(*key);
    return out;
}

}  // namespace korvi
