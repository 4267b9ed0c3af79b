// Desktop entry files (the freedesktop.org format) as the autostart and
// deep-link services write them: the Exec line's quoting and the escapes of
// string values. Internal to the services library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace korvi::detail {

// One Exec argument, quoted when it holds a reserved character, with "%"
// doubled so that it is never read as a field code.
std::string quote_exec_argument(const std::string& argument);

// The value of a string key: backslash, line breaks and tabs escaped.
std::string escape_entry_value(const std::string& value);

// The lines every entry we write starts with: the group, an application of
// format version 1.0 with its name and Exec line (escaped here), run without
// a terminal. The caller appends its own keys.
std::string entry_header(const std::string& name, const std::string& exec);

// The program that a desktop entry should start: the AppImage when the
// program runs from one (its own executable lives in a mount that is gone
// after exit), else the executable itself.
platform::Result<std::filesystem::path> launch_program();

// The user's XDG base directory under the variable, else the fallback under HOME.
platform::Result<std::filesystem::path> xdg_directory(const char* variable, const char* fallback);

// Writes the file atomically, creating its directory first.
platform::Result<void> write_entry(const std::filesystem::path& path, const std::string& contents);

}  // namespace korvi::detail
