// Desktop entry quoting and the directories and program the entries name.
#include "desktop_entry.hpp"

#include <cstdlib>
#include <system_error>

#include "korvi/format.hpp"
#include "platform/fs.hpp"

namespace korvi::detail {

// This is the Exec key's own quoting; entry_header adds the escaping of entry values on top. A
// percent sign is doubled because a single one starts a field code, but it does not call for
// quotes: "50%" becomes 50%%, while "$5" becomes "\$5" inside double quotes.
std::string quote_exec_argument(const std::string& argument) {
    // Reserved characters of the Exec key; an argument holding one of them
    // (or nothing at all) goes in double quotes.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string out;
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

// Works character by character, so the backslashes it adds are not escaped again. A newline
// becomes two characters and cannot start a new key.
std::string escape_entry_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The group is left open at the end, so callers append their own keys straight after it.
std::string entry_header(const std::string& name, const std::string& exec) {
    std::string out = "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Version=1.0\n";
    out += "Name=" + escape_entry_value(name) + "\n";
    out += "Exec=" + escape_entry_value(exec) + "\n";
    out += "Terminal=false\n";
    return out;
}

platform::Result<std::filesystem::path> launch_program() {
    // Inside an AppImage, /proc/self/exe points into a temporary mount that is gone after exit, so
    // the image file itself has to be named.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::filesystem::path(appimage);
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return platform::fail(korvi::format("could not find the program's path: {}", error.message()));
    return exe;
}

// A relative value is ignored as if unset: with XDG_CONFIG_HOME=conf and HOME=/home/u, the
// fallback ".config" gives /home/u/.config.
platform::Result<std::filesystem::path> xdg_directory(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return platform::fail(korvi::format("{} is not set and there is no home directory", variable));
    return std::filesystem::path(home) / fallback;
}

platform::Result<void> write_entry(const std::filesystem::path& path, const std::string& contents) {
    std::error_code error;
    // The directory may not exist yet on a fresh account, and the write needs it; one that already
    // exists is no error.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return platform::fail(korvi::format("could not create {}: {}", path.parent_path().string(), error.message()));
    platform::fs::AtomicWriteOptions options;
    // The owner may write the entry and everyone may read it.
    options.mode = 0644;
    auto written = platform::fs::write_file_atomic(path, contents, options);
    if (!written) return platform::fail(korvi::format("could not write {}: {}", path.string(), written.error().message));
    return {};
}

}  // namespace korvi::detail
