// Key combinations as the shell's users write them ("CmdOrCtrl+Shift+Space",
// "Ctrl+KeyK", "Alt+F4") and one normal form for them, so that two spellings
// of the same combination compare equal. Keys are named by the key codes that
// pages produce ("KeyK", "Digit4", "F5", "Space", "Comma", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace korvi {

enum Modifier : std::uint8_t {
    modifier_ctrl = 1,
    modifier_alt = 2,
    modifier_shift = 4,
    modifier_super = 8,
};

struct Accelerator {
    std::uint8_t modifiers = 0;  // Modifier bits
    std::string key;             // a key-code name in its normal spelling, e.g. "KeyN", "Digit4", "Space"

    // "Ctrl+Alt+Shift+Super+<key>" with only the modifiers present, in that order.
    std::string to_string() const;
    // The X11 key symbol (also GDK's key value) of the key.
    std::uint32_t keysym() const;

    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Modifier and key names joined by "+", without regard to ASCII case, with
// white space around each name ignored. Modifiers: CmdOrCtrl,
// CommandOrControl, Ctrl, Control (all the Control key), Alt, Option, Shift,
// Super, Meta, Cmd, Command (the Super key). The key comes last: a letter or
// "Key<letter>", a digit or "Digit<digit>", F1 to F24, Space, named
// punctuation ("Comma" or ",", "Minus" or "-", ...) and named keys (Enter,
// Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, the
// arrows, PrintScreen).
platform::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace korvi
