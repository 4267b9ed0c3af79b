/*
 * Turns the outcome of an update run into something the user sees. emit_update_event first records
 * the outcome in the shared lifecycle, then refreshes the tray, and only then decides whether to
 * tell the user and by which route. Events go to the main window while it shows the application
 * page, and a desktop notification stands in otherwise. The payload builders are pure, so a caller
 * builds the payload first and passes it in with the plain message the notification would use.
 */
#include "updater/update_notices.hpp"

#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "notify/notify.hpp"
#include "platform/fatal.hpp"
#include "platform/url/url.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::update_notices {

namespace {

constexpr std::string_view k_main = "main";

// Whether window "main" shows the application page; none when there is no
// such window or its address cannot be read.
std::optional<bool> main_shows_app_page(const korvi::AppHandle& app) {
    auto view = app.get_webview(k_main);
    if (!view) return std::nullopt;
    auto address = view->url();
    if (!address) return std::nullopt;
    auto parsed = platform::url::Url::parse(*address);
    if (!parsed) return std::nullopt;
    return url_helpers::is_app_page_url(*app.state<DesktopState>(), *parsed);
}

void emit(const korvi::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    // Compact output with invalid UTF-8 replaced: in its default strict mode dump throws on a bad
    // byte, and notes or error texts may hold one.
    app.emit_json_to(k_main, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void show_update_notification(const korvi::AppHandle& app, const std::string& message) {
    notify::show_desktop_notification(app, std::string(k_notification_title), message);
}

nlohmann::ordered_json update_available_payload(const std::string& version, const std::optional<std::string>& notes) {
    nlohmann::ordered_json payload;
    payload["version"] = version;
    // Missing notes become an explicit null, so the page finds the key either way.
    payload["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    return payload;
}

nlohmann::ordered_json manual_update_payload(const std::string& version, const std::optional<std::string>& notes,
                                             std::string_view release_url) {
    nlohmann::ordered_json payload = update_available_payload(version, notes);
    payload["releaseUrl"] = std::string(release_url);
    return payload;
}

nlohmann::ordered_json update_progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    nlohmann::ordered_json payload;
    payload["downloaded"] = downloaded;
    payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    return payload;
}

nlohmann::ordered_json update_error_payload(const std::string& message) {
    nlohmann::ordered_json payload;
    payload["message"] = message;
    return payload;
}

void emit_update_event(const korvi::AppHandle& app, bool interactive, UpdateNoticeKind kind, std::string_view event,
                       const nlohmann::ordered_json& payload, const std::string& message) {
    const auto state = app.state<updater::UpdaterState>();
    {
        auto lifecycle = state->lifecycle.lock();
        // Ready and CheckFailed leave the mark alone, so a check that fails does not withdraw a
        // release page offer made earlier.
        if (kind == UpdateNoticeKind::NotAvailable) lifecycle->manual = false;
        if (kind == UpdateNoticeKind::AvailableManual || kind == UpdateNoticeKind::UpdateFailed) {
            lifecycle->manual = true;
        }
    }
    // Called after the lock's scope has ended, because the tray reads the record back through the
    // same lock.
    state->refresh_menu(app);

    // A background run stays silent when it finds nothing or cannot check; the record and the tray
    // are already up to date by then.
    const bool reported =
        interactive || (kind != UpdateNoticeKind::NotAvailable && kind != UpdateNoticeKind::CheckFailed);
    if (!reported) return;
    const auto on_app_page = main_shows_app_page(app);
    // An unknown page counts as not the application page, so the message still reaches the user.
    if (!on_app_page || !*on_app_page) {
        show_update_notification(app, message);
        return;
    }
    emit(app, event, payload);
    if (kind == UpdateNoticeKind::AvailableManual || kind == UpdateNoticeKind::Ready) {
        auto window = app.get_window(k_main);
        if (!window) return;
        auto focused = window->is_focused();
        // The page has the event, but a user working in another window would miss it. If the focus
        // cannot be read, no notification is added.
        if (focused && !*focused) show_update_notification(app, message);
    }
}

void report_update_error(const korvi::AppHandle& app, bool interactive, UpdateNoticeKind kind,
                         const korvi_plugin_updater::UpdaterError& error) {
    std::string title;
    if (kind == UpdateNoticeKind::CheckFailed) title = "Update check failed";
    else if (kind == UpdateNoticeKind::UpdateFailed) title = "Update failed";
    else platform::fatal("an update error was reported as a notice that is no error");
    emit_update_event(app, interactive, kind, k_error, update_error_payload(error.message()),
                      title + ": " + error.message());
}

void emit_to_app_page(const korvi::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    const auto on_app_page = main_shows_app_page(app);
    if (on_app_page && *on_app_page) emit(app, event, payload);
}

}  // namespace zentrova_desktop::update_notices
