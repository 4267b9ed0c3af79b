// Window state kept across runs: size, position, maximized, visible,
// decorations and full screen of every window but the excluded ones, in one
// JSON file in the application's configuration directory, written
// atomically. Labels with a generated id suffix ("gateway-{uuid}",
// "browser-17") are never kept: each run makes new ones, and the file would
// grow without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvi/app.hpp"
#include "korvi/service.hpp"
#include "platform/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace korvi {

enum WindowStateFlag : std::uint32_t {
    window_state_size = 1,
    window_state_position = 2,
    window_state_maximized = 4,
    window_state_visible = 8,
    window_state_decorations = 16,
    window_state_fullscreen = 32,
    window_state_all = 63,
};

struct WindowStateRecord {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    friend bool operator==(const WindowStateRecord&, const WindowStateRecord&) = default;
};

inline constexpr const char* window_state_file_name = ".window-state.json";

// True for labels in the deny list and labels that end in a generated id: a
// hyphen followed by a UUID or by digits only.
bool is_window_state_excluded(std::string_view label, const std::vector<std::string>& denylist);

class WindowStateStore {
public:
    WindowStateStore(std::filesystem::path file, std::uint32_t flags, std::vector<std::string> denylist);

    const std::filesystem::path& file() const noexcept { return m_file; }
    std::uint32_t flags() const noexcept { return m_flags; }
    bool is_excluded(std::string_view label) const { return is_window_state_excluded(label, m_denylist); }

    // Reads the file; a missing file is an empty store. A file that does not
    // read leaves the store empty and answers why.
    platform::Result<void> load();
    // Writes every record atomically, creating the directory.
    platform::Result<void> save() const;

    std::optional<WindowStateRecord> get(std::string_view label) const;
    // Ignored for excluded labels.
    void put(const std::string& label, const WindowStateRecord& record);
    std::vector<std::string> labels() const;

    // Main thread, GTK: read the window into its record / apply its record.
    // While a window is maximized or full screen its normal size and
    // position are kept from before, so that leaving that state restores them.
    void capture(const std::string& label, GtkWindow* window);
    void restore(const std::string& label, GtkWindow* window) const;

private:
    std::filesystem::path m_file;
    std::uint32_t m_flags;
    std::vector<std::string> m_denylist;
    mutable std::mutex m_mutex;
    std::map<std::string, WindowStateRecord, std::less<>> m_records;
};

// The builder's window-state service: its setup hook loads the file from the
// app's configuration directory and manages the store; each window's state
// is restored once the shell has made and shown it, kept current from the
// window events (captured on resize, focus change and close request, written
// on a close request and when a window is destroyed) and written for every
// open window at exit, before the windows are destroyed.
Service window_state_service(std::uint32_t flags, std::vector<std::string> denylist);

// Captures every open window and writes the file (before the windows are
// destroyed at exit). Main thread.
platform::Result<void> save_window_state(const AppHandle& app);

}  // namespace korvi
