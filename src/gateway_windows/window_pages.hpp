// Loading a page into window "main". Its web view is never navigated to a
// new page: it is replaced, so that a page of the old document can never act
// under the new one. A Gateway document is committed in the registry before
// its web view exists, starts on about:blank with its scripts, and is sent to
// its Gateway by its load task; any other page releases or forgets the main
// window's document. Also the small steps that other windows' flows share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_main_unavailable = "Main window is unavailable.";
inline constexpr std::string_view k_window_unprepared = "Could not prepare the window.";

// Main thread: window "main" shows `url` in a new web view. With a Gateway
// id ("primary" for the Primary Gateway) the page is that Gateway's
// document. `script` comes first in the page's one initialization script
// (none: the native desktop script), the document's scripts after it.
// `load_kind` 1 marks the remote dashboard for the main window's page
// handling. A failure after the old page was closed brings the app page back
// with the failure's sentence as its notice, and answers that sentence.
platform::Result<korvi::WebView> load_gateway_page(const korvi::AppHandle& app, const platform::url::Url& url,
                                                   std::optional<std::string> script, int load_kind,
                                                   std::optional<std::string> gateway_id);

// Main thread: the same, once the native browser bridge has taken `url`
// over; `detail` and the bridge's script go first. The bridge's refusal is
// answered unchanged, and a bridge that gives no script is "Could not
// prepare the window.".
platform::Result<korvi::WebView> load_gateway_page_with_bridge(const korvi::AppHandle& app,
                                                               const platform::url::Url& url,
                                                               std::optional<std::string> detail,
                                                               std::string gateway_id);

// Main thread: the window's page, if it has one, gets the system frame back,
// leaves the native browser overlay and closes; `failure` is the sentence
// when it cannot be closed.
platform::Result<void> detach_document_webview(const korvi::AppHandle& app, std::string_view label,
                                               std::string_view failure);

// The window keeps its entry (its window token and Gateway) but no document:
// for the main window of a saved Gateway while it shows the connection
// settings, so that the same Gateway comes back under the same window token.
// The main window's bridge is reset as well.
void release_main_document(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label);
// Window "main" belongs to a Gateway other than the Primary Gateway.
bool main_shows_other_gateway(GatewayWindows& windows);
const platform::url::Url& about_blank_url();

}  // namespace zentrova_desktop::gateway_windows
