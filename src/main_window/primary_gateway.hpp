// The main window's page-load hooks, which move the remote status on as the
// dashboard loads and let go of the connection view once a Gateway document
// shows, and the handling of a Primary Gateway whose document failed to load.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_state.hpp"
#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::primary_gateway {

inline constexpr std::string_view k_primary_load_failed =
    "Could not load this Gateway. Check its address and connection, then try again.";
inline constexpr std::string_view k_primary_unavailable_title = "Primary Gateway unavailable";

// A document that `load_gateway_page` put into the main window finished
// loading; `load_kind` 1 is a remote dashboard.
// `bridge_token` is the native browser bridge's token when the page was set
// up.
void handle_main_page_load(const korvi::AppHandle& app, korvi::WebView& webview, int load_kind,
                           std::optional<std::uint64_t> generation, const std::optional<std::string>& url,
                           const std::optional<std::string>& bridge_token);

// The main window's Gateway document for the load of `url` got its ready
// delivery: its page handling runs, unless its load's finish already ran it.
void on_main_document_ready(const korvi::AppHandle& app, korvi::WebView& webview, const std::string& url,
                            const std::optional<std::string>& bridge_token);

// Once from the main loop after a remote dashboard load started.
void on_remote_load_started(const korvi::AppHandle& app, std::optional<std::uint64_t> generation,
                            const std::optional<std::string>& bridge_token, DesktopState& state);

// Window `label`, whose Gateway is the Primary Gateway, failed to load its
// document: the "remoteError" status, and for window "main" the connection
// settings in its place.
platform::Result<void> open_primary_gateway(const korvi::AppHandle& app, std::string_view label,
                                            std::string_view failure_text, bool bring_forward);

// Every page-load event of window "main": the registry and the bridge see it,
// and the loads of `load_gateway_page` reach the hooks above. `bridge_token`
// is the bridge's token read when the page was set up.
void on_main_window_page_event(const korvi::AppHandle& app, korvi::WebView& webview, const std::string& url,
                               korvi::PageLoadEvent event, const std::optional<std::string>& bridge_token);
// The same, as the handler of the main window's first page, which was set up
// before any dashboard.
std::function<void(korvi::WebView&, const std::string&, korvi::PageLoadEvent)> main_window_page_load_handler(
    korvi::AppHandle app);

}  // namespace zentrova_desktop::primary_gateway
