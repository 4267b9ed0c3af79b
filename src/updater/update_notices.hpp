// How an update run tells the user what happened: five kinds of notice, each
// recorded in the lifecycle and then shown as an event for the main page
// (while it shows the application page) or as a desktop notification; and
// the two events that reach the main page only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "updater_plugin/error.hpp"

namespace zentrova_desktop::update_notices {

enum class UpdateNoticeKind { NotAvailable, CheckFailed, AvailableManual, Ready, UpdateFailed };

inline constexpr std::string_view k_not_available = "updater://not-available";
inline constexpr std::string_view k_available = "updater://available";
inline constexpr std::string_view k_available_manual = "updater://available-manual";
inline constexpr std::string_view k_progress = "updater://progress";
inline constexpr std::string_view k_ready = "updater://ready";
inline constexpr std::string_view k_error = "updater://error";
inline constexpr std::string_view k_notification_title = "Zentrova";

// Payloads, with their keys in the order the page receives them.
nlohmann::ordered_json update_available_payload(const std::string& version, const std::optional<std::string>& notes);
nlohmann::ordered_json manual_update_payload(const std::string& version, const std::optional<std::string>& notes,
                                             std::string_view release_url);
nlohmann::ordered_json update_progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);
nlohmann::ordered_json update_error_payload(const std::string& message);

// `interactive` is the updater's flag as it stands when the notice is made.
void emit_update_event(const korvi::AppHandle& app, bool interactive, UpdateNoticeKind kind, std::string_view event,
                       const nlohmann::ordered_json& payload, const std::string& message);
// A CheckFailed or UpdateFailed notice from an error of the updater service.
void report_update_error(const korvi::AppHandle& app, bool interactive, UpdateNoticeKind kind,
                         const korvi_plugin_updater::UpdaterError& error);
// A desktop notification titled "Zentrova" with the message as its body. The
// message is plain text (an error's text may quote what a server sent): the
// notification service escapes it for a server that shows body markup.
void show_update_notification(const korvi::AppHandle& app, const std::string& message);
// "updater://available" or "updater://progress", to the main page only while
// it shows the application page; dropped otherwise.
void emit_to_app_page(const korvi::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace zentrova_desktop::update_notices
