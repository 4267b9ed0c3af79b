// Quick Chat before it lands: the state with the built-in shortcut, and
// commands that refuse every caller but the Quick Chat web view and then say
// that Quick Chat is unavailable.
#include "quickchat.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/fatal.hpp"
#include "platform/fs.hpp"

namespace zentrova_desktop::quickchat {

// The state starts enabled with the built-in shortcut. A failed parse can only come from the
// constant itself, so it ends the program instead of being reported to a caller.
std::shared_ptr<QuickChatState> new_quickchat_state(bool supported) {
    auto parsed = korvi::parse_accelerator(k_builtin_accelerator);
    if (!parsed) platform::fatal("the built-in Quick Chat shortcut must be valid");
    return std::make_shared<QuickChatState>(supported,
                                            ShortcutState{std::string(k_builtin_accelerator), *parsed, true});
}

void on_quickchat_shortcut(const std::shared_ptr<QuickChatState>& state, const korvi::AppHandle& app,
                           const korvi::Accelerator& accelerator, korvi::ShortcutState key_state) {
    // Only the press counts; reacting to the release as well would trigger twice for one
    // keystroke.
    if (key_state != korvi::ShortcutState::Pressed || !state) return;
    auto snapshot = quickchat_shortcut_snapshot(*state);
    // The accelerator is compared with the current state, so an event for a shortcut that has
    // since been replaced or disabled is ignored. A snapshot that cannot be taken is treated the
    // same way.
    if (!snapshot || !snapshot->enabled || !(snapshot->shortcut == accelerator)) return;
    show_quickchat(app);
}

void request_quickchat_hide(const korvi::AppHandle& app) {
    // The flag is set before the event goes out, so a page that answers at once already finds the
    // request recorded. Without a state the event is still sent.
    if (auto state = app.try_state<QuickChatState>()) state->hide_requested.store(true);
    app.emit_to(k_quickchat_label, "quickchat:hide-requested", nullptr);
}

// The web view's label is the whole check; the commands below call it before anything else.
platform::Result<void> require_quickchat_webview(const korvi::WebView& caller) {
    if (caller.label() == k_quickchat_label) return {};
    return platform::fail(std::string(k_quickchat_only));
}

platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(QuickChatState& state) {
    // All three fields are copied under one lock, so the snapshot cannot mix an old accelerator
    // with a new enabled flag. The caller may use it after the lock is released.
    auto guard = state.shortcut().lock_or("Quick Chat shortcut state is unavailable.");
    if (!guard) return std::unexpected(guard.error());
    return QuickChatShortcutSnapshot{(*guard)->accelerator, (*guard)->shortcut, (*guard)->enabled};
}

void show_quickchat(const korvi::AppHandle&) {}

platform::Result<nlohmann::json> quickchat_set_shortcut(const korvi::WebView& caller, const korvi::AppHandle&,
                                                        QuickChatState&, const nlohmann::json&) {
    // The caller is checked first, so another web view gets the refusal meant for it and not the
    // sentence about availability.
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

platform::Result<void> quickchat_set_expanded(const korvi::WebView& caller, bool) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

platform::Result<nlohmann::json> quickchat_command(const korvi::AppHandle&, const korvi::WebView& caller,
                                                   std::string_view, const nlohmann::json&) {
    if (auto allowed = require_quickchat_webview(caller); !allowed) return std::unexpected(allowed.error());
    return platform::fail(std::string(k_quickchat_unavailable));
}

StoredShortcut load_quickchat_shortcut(const korvi::AppHandle&) {
    auto parsed = korvi::parse_accelerator(k_builtin_accelerator);
    if (!parsed) platform::fatal("the built-in Quick Chat shortcut must be valid");
    return {std::string(k_builtin_accelerator), *parsed};
}

void store_quickchat_shortcut(QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled) {
    // Text, parsed form and enabled flag are replaced together under the lock, which keeps them
    // describing the same shortcut.
    auto guard = state.shortcut().lock();
    *guard = ShortcutState{std::move(accelerator), std::move(shortcut), enabled};
}

// The temporary guard lives to the end of the statement, so the write happens under the lock.
void set_quickchat_shortcut_enabled(QuickChatState& state, bool enabled) { state.shortcut().lock()->enabled = enabled; }

// Returns the shortcut even when it is disabled; an empty result means only that the lock could
// not be taken.
std::optional<korvi::Accelerator> current_quickchat_shortcut(QuickChatState& state) {
    auto guard = state.shortcut().lock_or("Quick Chat shortcut state is unavailable.");
    if (!guard) return std::nullopt;
    return (*guard)->shortcut;
}

// The preference is stored as the presence of a marker file: there means disabled, absent means
// enabled. Failures are printed and not returned, so the caller goes on with the setting in
// memory.
void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled) {
    auto report = [](const std::string& reason) {
        std::fprintf(stderr, "Could not persist Quick Chat shortcut preference: %s\n", reason.c_str());
    };
    auto dir = app.paths().app_config_dir();
    if (!dir) return report(dir.error().message);
    const auto mark = *dir / k_shortcut_disabled_file;
    std::error_code error;
    if (enabled) {
        // Removing a file that does not exist sets no error, so enabling twice is quiet.
        std::filesystem::remove(mark, error);
        if (error) report(error.message());
        return;
    }
    // The configuration directory may not exist yet on a first run; an existing one is no error.
    std::filesystem::create_directories(*dir, error);
    if (error) return report(error.message());
    if (auto written = platform::fs::write_file_atomic(mark, ""); !written) report(written.error().message);
}

bool load_quickchat_shortcut_enabled(const korvi::AppHandle& app) {
    auto dir = app.paths().app_config_dir();
    // Without a configuration directory no marker can be read, so the shortcut counts as enabled,
    // as it does in a new state.
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().message.c_str());
        return true;
    }
    std::error_code error;
    // With an error code `exists` does not throw and gives false on failure, so an unreadable
    // marker also means enabled.
    return !std::filesystem::exists(*dir / k_shortcut_disabled_file, error);
}

}  // namespace zentrova_desktop::quickchat
