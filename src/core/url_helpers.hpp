// Small URL operations that many parts of the application share: telling the
// app's own page from a Gateway dashboard and building it in one of its
// modes, the dashboard's chat session route, and the checks that keep an
// embedded widget view on its own document.
//
// Nothing here keeps state. Everything but main_window_shows_app_page is a
// pure function of its arguments (and of the desktop state's immutable app
// page URL) and runs on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_state.hpp"
#include "korvi/webview.hpp"
#include "korvi/window.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::url_helpers {

// The values of the app page's "mode" query key that the desktop loads.
inline constexpr std::string_view k_mode_connection_settings = "connectionSettings";
inline constexpr std::string_view k_mode_remote_error = "remoteError";
inline constexpr std::string_view k_mode_error = "error";
inline constexpr std::string_view k_mode_missing_cli = "missingCli";
inline constexpr std::string_view k_mode_stopped = "stopped";
inline constexpr std::string_view k_mode_reconnecting = "reconnecting";

// Whether `url` is the app's own page, whatever its query and fragment: the
// rest (scheme, host, port, path) must match the app page URL exactly.
bool is_app_page_url(const platform::url::Url& app_page_url, const platform::url::Url& url);
bool is_app_page_url(const DesktopState& state, const platform::url::Url& url);

// Whether the window's web view shows the app's own page right now; false
// when the window has no web view or its URL cannot be read or parsed.
bool main_window_shows_app_page(const DesktopState& state, const korvi::Window& window);
bool main_window_shows_app_page(const DesktopState& state, const korvi::WebView& view);

// Whether `url` is the app page whose first "mode" pair is
// "connectionSettings" (the query read as form-urlencoded, so escapes are
// decoded before the comparison).
bool is_connection_settings_url(const platform::url::Url& app_page_url, const platform::url::Url& url);
bool is_connection_settings_url(const DesktopState& state, const platform::url::Url& url);

// The app page with its whole query replaced by the one pair mode=`mode`
// (form-urlencoded: a space becomes "+").
platform::url::Url append_mode_query(const platform::url::Url& app_page_url, std::string_view mode);
platform::url::Url append_mode_query(const DesktopState& state, std::string_view mode);

// The dashboard URL of a chat session on the Gateway at `gateway_url` (its
// WebSocket URL): {dashboard path}/chat?session={key}, or for the "global"
// session {dashboard path}/chat/{agent id}. The Gateway URL's query and
// fragment never reach the result. Fails with the URL parser's reason for
// a Gateway URL that does not parse, and with "Choose the global session's
// agent." when the global session has no usable agent id.
platform::Result<platform::url::Url> build_chat_session_url(std::string_view gateway_url,
                                                            std::string_view session_key,
                                                            std::string_view agent_id);

// Whether the authority of the URL text (what follows the first "://" up to
// the next "/", "?" or "#") holds an "@", that is a user name or password.
bool url_has_userinfo(std::string_view url_text);

// Whether `requested` is the same document as `reference`, fragment aside:
// equal scheme, host, port (defaults filled in), path and query, and no
// user info in the requested URL.
bool same_document_url(const platform::url::Url& requested, const platform::url::Url& reference);
// The same for a requested URL as text, as a web view reports it; a text
// that does not parse, or that names user info before parsing normalises
// it, is another document.
bool same_document_url(std::string_view requested, const platform::url::Url& reference);

// The text percent-decoded again and again until it stops changing, for
// checks that must see through escapes nested in escapes. None when an
// escape is malformed, when a pass yields bytes that are not UTF-8, or when
// the text still changes on the eighth pass. "+" stays "+".
std::optional<std::string> percent_decode_fully(std::string_view text);

using NavigationHandler = std::function<bool(korvi::WebView&, const korvi::NavigationRequest&)>;

// A navigation handler that keeps a view on the document it was created
// with: it may change its fragment or reload, and go nowhere else.
NavigationHandler same_document_guard(platform::url::Url view_url);

// A new-window handler that refuses every request, the view's own URL
// included: nothing opens, inside the application or outside it.
std::optional<korvi::NewWindowTarget> refuse_new_window(korvi::WebView& view, const korvi::NavigationRequest& request);

}  // namespace zentrova_desktop::url_helpers
