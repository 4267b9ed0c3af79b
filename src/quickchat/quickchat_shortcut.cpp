/*
 * Keeps the Quick Chat key combination in step across a preference file, the global shortcut
 * registry and a lock-guarded state that is read through copies. Loading falls back to the
 * built-in combination when the stored text can't be used. A change validates first, then
 * registers the new combination, releases the old one, saves and publishes, and tries to undo the
 * registry steps when a later one fails. Whether the shortcut is switched on is stored separately,
 * as a marker file whose mere presence means off.
 */
#include "quickchat/quickchat_shortcut.hpp"

#include <system_error>

#include "korvi/format.hpp"
#include "platform/fatal.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "quickchat/quickchat.hpp"

namespace zentrova_desktop::quickchat_shortcut {

namespace {

constexpr std::string_view k_state_unavailable = "Quick Chat shortcut state is unavailable.";
// A preference file holds one accelerator; anything longer is not one.
constexpr std::size_t k_max_preference_bytes = 4096;

// Only for accelerators that are constants of the program: a parse failure here ends in fatal,
// whereas text from a user or a file goes through check_reserved_shortcut and gets an error
// result.
korvi::Accelerator builtin(std::string_view text, const char* fatal_text) {
    auto parsed = korvi::parse_accelerator(text);
    if (!parsed) platform::fatal(fatal_text);
    return *parsed;
}

}  // namespace

StoredShortcut default_quickchat_shortcut() {
    return {std::string(k_builtin_accelerator),
            builtin(k_builtin_accelerator, "the built-in Quick Chat shortcut must be valid")};
}

platform::Result<korvi::Accelerator> check_reserved_shortcut(std::string_view accelerator,
                                                             const std::optional<korvi::Accelerator>& exempt) {
    auto parsed = korvi::parse_accelerator(accelerator);
    if (!parsed)
        return platform::fail(korvi::format("Invalid shortcut \"{}\": {}", accelerator, parsed.error().message));
    // The exemption compares parsed combinations rather than spelling, and has to come before the
    // reserved test, which would otherwise refuse an exempt New Session combination.
    if (exempt && *exempt == *parsed) return parsed;
    constexpr const char* reserved_fatal = "the built-in New Session shortcuts must be valid";
    if (*parsed == builtin(k_new_session_accelerator, reserved_fatal) ||
        *parsed == builtin(k_new_session_alt_accelerator, reserved_fatal)) {
        return platform::fail(
            korvi::format("Shortcut \"{}\" is reserved for New Session in the main window.", accelerator));
    }
    return parsed;
}

StoredShortcut read_quickchat_shortcut(const std::filesystem::path& dir) {
    auto text = platform::fs::read_file_bounded(dir / k_shortcut_file, k_max_preference_bytes);
    // A missing file is the normal case while the built-in combination is in use, so the fallback
    // isn't logged.
    if (!text) return default_quickchat_shortcut();
    return shortcut_from_preference(*text);
}

StoredShortcut shortcut_from_preference(std::string_view bytes) {
    if (!platform::text::is_valid_utf8(bytes)) return default_quickchat_shortcut();
    const std::string trimmed(platform::text::trim(bytes));
    if (trimmed.empty()) return default_quickchat_shortcut();
    const auto new_session = builtin(k_new_session_accelerator, "the built-in New Session shortcut must be valid");
    // Only the first New Session combination is exempt. A stored "CmdOrCtrl+N" is kept, while a
    // stored "CmdOrCtrl+Shift+O" is refused here and gives way to the built-in one.
    auto checked = check_reserved_shortcut(trimmed, new_session);
    if (!checked) return default_quickchat_shortcut();
    return {trimmed, *checked};
}

StoredShortcut load_quickchat_shortcut(const korvi::AppHandle& app) {
    auto dir = app.paths().app_config_dir();
    if (!dir) {
        platform::log::line({"Could not resolve Quick Chat preference path: ", dir.error().message});
        return default_quickchat_shortcut();
    }
    return read_quickchat_shortcut(*dir);
}

bool read_quickchat_shortcut_switched_on(const platform::Result<std::filesystem::path>& dir) {
    if (!dir) {
        platform::log::line({"Could not resolve Quick Chat shortcut preference path: ", dir.error().message});
        return true;
    }
    std::error_code error;
    // A missing marker doesn't set the error code, so a first run gets past the error branch and
    // counts as switched on.
    const bool marked = std::filesystem::exists(*dir / k_shortcut_disabled_file, error);
    if (error) {
        platform::log::line({"Could not read Quick Chat shortcut preference: ", error.message()});
        return true;
    }
    return !marked;
}

// The result has the switched-on sense: true when no marker exists, false when one does.
bool load_quickchat_shortcut_disabled(const korvi::AppHandle& app) {
    return read_quickchat_shortcut_switched_on(app.paths().app_config_dir());
}

void persist_quickchat_shortcut_disabled(const korvi::AppHandle& app, bool enabled) {
    auto dir = app.paths().app_config_dir();
    platform::Result<void> done;
    if (!dir) {
        done = std::unexpected(dir.error());
    } else {
        // An absent value removes the marker and a present one writes it; the reader tests only
        // that the file exists, never its contents.
        done = write_or_remove_preference_file(*dir / k_shortcut_disabled_file,
                                               enabled ? std::nullopt : std::optional<std::string>(""));
    }
    if (!done) platform::log::line({"Could not persist Quick Chat shortcut preference: ", done.error().message});
}

platform::Result<void> write_or_remove_preference_file(const std::filesystem::path& path,
                                                       const std::optional<std::string>& contents) {
    std::error_code error;
    if (!contents) {
        std::filesystem::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory) return platform::fail(error.message());
        return {};
    }
    // Directories that already exist are no error here, so the first save and later ones take the
    // same path.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return platform::fail(error.message());
    platform::fs::AtomicWriteOptions options;
    options.mode = 0644;
    return platform::fs::write_file_atomic(path, *contents, options);
}

// Copies all three fields under one lock, so they belong together, and the caller can go on to
// slow registry or file work without holding it.
platform::Result<QuickChatShortcutSnapshot> quickchat_shortcut_snapshot(quickchat::QuickChatState& state) {
    auto guard = state.shortcut().lock_or(k_state_unavailable);
    if (!guard) return std::unexpected(guard.error());
    return QuickChatShortcutSnapshot{(*guard)->accelerator, (*guard)->shortcut, (*guard)->enabled};
}

platform::Result<nlohmann::ordered_json> quickchat_shortcut_status(quickchat::QuickChatState& state) {
    auto snapshot = quickchat_shortcut_snapshot(state);
    if (!snapshot) return std::unexpected(snapshot.error());
    nlohmann::ordered_json status;
    status["supported"] = true;
    status["enabled"] = snapshot->enabled;
    status["accelerator"] = snapshot->accelerator;
    return status;
}

void store_quickchat_shortcut(quickchat::QuickChatState& state, std::string accelerator, korvi::Accelerator shortcut,
                              bool enabled) {
    // A failed lock drops the update without a report; change_quickchat_shortcut still notices,
    // because it reads the state back for its answer.
    auto guard = state.shortcut().lock_or(k_state_unavailable);
    if (!guard) return;
    **guard = ShortcutState{std::move(accelerator), std::move(shortcut), enabled};
}

void set_quickchat_shortcut_enabled(quickchat::QuickChatState& state, bool enabled) {
    auto guard = state.shortcut().lock_or(k_state_unavailable);
    if (guard) (*guard)->enabled = enabled;
}

std::optional<korvi::Accelerator> current_quickchat_shortcut(quickchat::QuickChatState& state) {
    auto guard = state.shortcut().lock_or(k_state_unavailable);
    if (!guard) return std::nullopt;
    return (*guard)->shortcut;
}

// A matching combination isn't enough: while enabled is false, or when the lock fails, the answer
// is false.
bool is_quickchat_shortcut(quickchat::QuickChatState& state, const korvi::Accelerator& accelerator) {
    auto guard = state.shortcut().lock_or(k_state_unavailable);
    return guard && (*guard)->enabled && (*guard)->shortcut == accelerator;
}

platform::Result<nlohmann::ordered_json> change_quickchat_shortcut(
    ShortcutRegistry& registry, const platform::Result<std::filesystem::path>& config_dir,
    quickchat::QuickChatState& state, const nlohmann::json& accelerator,
    const std::function<void(bool)>& set_menu_mark) {
    if (!accelerator.is_null() && !accelerator.is_string())
        return platform::fail(korvi::format("Invalid shortcut \"{}\": expected text", accelerator.dump()));
    // Null and blank text both end up empty here and mean a reset. A number such as 5 has already
    // been refused with its JSON text in the message.
    const std::string requested =
        accelerator.is_string() ? std::string(platform::text::trim(accelerator.get_ref<const std::string&>())) : "";
    const bool reset = requested.empty();
    const std::string chosen = reset ? std::string(k_builtin_accelerator) : requested;

    auto current = quickchat_shortcut_snapshot(state);
    if (!current) return std::unexpected(current.error());
    // The combination in use is exempt, so a user who still holds a reserved one from an earlier
    // preference can choose it again.
    auto wanted = check_reserved_shortcut(chosen, current->shortcut);
    if (!wanted) return std::unexpected(wanted.error());
    // Checked before the registry is touched, so this failure leaves nothing to roll back.
    if (!config_dir)
        return platform::fail(
            korvi::format("Could not resolve Quick Chat preference path: {}", config_dir.error().message));
    const auto file = *config_dir / k_shortcut_file;

    const korvi::Accelerator& next = *wanted;
    const korvi::Accelerator& previous = current->shortcut;
    const bool same = next == previous;
    // Taken before any registry call, because the roll-back needs to know whether the old
    // combination was held at the start.
    const bool was_registered = registry.is_registered(previous);
    const bool switched_on = read_quickchat_shortcut_switched_on(config_dir);

    // Skipped only when the same combination is already held. The new one is registered before the
    // old one is released, so a refusal leaves the old shortcut working.
    if (!(same && was_registered)) {
        if (auto registered = registry.register_shortcut(next); !registered)
            return platform::fail(
                korvi::format("Could not register shortcut \"{}\": {}", chosen, registered.error().message));
    }
    // Each roll-back step below is best effort: the failure being reported
    // is the one the user can act on.
    if (was_registered && !same) {
        if (auto released = registry.unregister(previous); !released) {
            (void)registry.unregister(next);
            return platform::fail(
                korvi::format("Could not replace shortcut \"{}\": {}", current->accelerator, released.error().message));
        }
    }
    // With the shortcut switched off, nothing may stay registered once the trial is over. This
    // also releases an unchanged combination that was still held.
    if (!switched_on) {
        // Registered only to prove that the service takes it.
        if (auto released = registry.unregister(next); !released) {
            if (was_registered && !same) (void)registry.register_shortcut(previous);
            return platform::fail(
                korvi::format("Could not finish validating shortcut \"{}\": {}", chosen, released.error().message));
        }
    }
    // A reset removes the file, but typing the built-in combination by hand writes it out as a
    // choice of its own.
    auto saved = write_or_remove_preference_file(file, reset ? std::nullopt : std::optional<std::string>(requested));
    if (!saved) {
        // The registry is asked again because the switched-off branch may already have released
        // the new combination. If old and new are the same and were held, it is released here and
        // taken again on the next line.
        if (registry.is_registered(next)) (void)registry.unregister(next);
        if (was_registered && !registry.is_registered(previous)) (void)registry.register_shortcut(previous);
        return platform::fail(korvi::format("Could not save the Quick Chat shortcut: {}", saved.error().message));
    }
    // Enabled takes both the user's switch and the registry's own answer, so state and menu mark
    // don't claim a shortcut that isn't held.
    const bool registered_now = switched_on && registry.is_registered(next);
    // Published only after the save succeeded, so the earlier failure returns leave the state and
    // the menu mark as they were.
    store_quickchat_shortcut(state, chosen, next, registered_now);
    if (set_menu_mark) set_menu_mark(registered_now);
    return quickchat_shortcut_status(state);
}

}  // namespace zentrova_desktop::quickchat_shortcut
