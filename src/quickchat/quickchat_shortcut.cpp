#include "quickchat/quickchat_shortcut.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fatal.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "quickchat/quickchat.hpp"

namespace zentrova_desktop::quickchat_shortcut {

platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(quickchat::QuickChatState& state) {
    auto guard = state.shortcut().lock_or("Quick Chat shortcut state is unavailable.");
    if (!guard) return std::unexpected(guard.error());
    return QuickChatShortcutSnapshot{(*guard)->accelerator, (*guard)->shortcut, (*guard)->enabled};
}

StoredShortcut load_quickchat_shortcut(const korvi::AppHandle&) {
    auto parsed = korvi::parse_accelerator(k_builtin_accelerator);
    if (!parsed) platform::fatal("the built-in Quick Chat shortcut must be valid");
    return {std::string(k_builtin_accelerator), *parsed};
}

void store_quickchat_shortcut(quickchat::QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled) {
    auto guard = state.shortcut().lock();
    *guard = ShortcutState{std::move(accelerator), std::move(shortcut), enabled};
}

void set_quickchat_shortcut_enabled(quickchat::QuickChatState& state, bool enabled) {
    state.shortcut().lock()->enabled = enabled;
}

std::optional<korvi::Accelerator> current_quickchat_shortcut(quickchat::QuickChatState& state) {
    auto guard = state.shortcut().lock_or("Quick Chat shortcut state is unavailable.");
    if (!guard) return std::nullopt;
    return (*guard)->shortcut;
}

void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled) {
    auto report = [](const std::string& reason) {
        platform::log::line({"Could not persist Quick Chat shortcut preference: ", reason});
    };
    auto dir = app.paths().app_config_dir();
    if (!dir) return report(dir.error().message);
    const auto mark = *dir / k_shortcut_disabled_file;
    std::error_code error;
    if (enabled) {
        std::filesystem::remove(mark, error);
        if (error) report(error.message());
        return;
    }
    std::filesystem::create_directories(*dir, error);
    if (error) return report(error.message());
    if (auto written = platform::fs::write_file_atomic(mark, ""); !written) report(written.error().message);
}

bool load_quickchat_shortcut_enabled(const korvi::AppHandle& app) {
    auto dir = app.paths().app_config_dir();
    if (!dir) {
        platform::log::line(dir.error().message);
        return true;
    }
    std::error_code error;
    return !std::filesystem::exists(*dir / k_shortcut_disabled_file, error);
}

}  // namespace zentrova_desktop::quickchat_shortcut
