// `native_browser_request`, the command through which the bridged dashboard
// drives the native browser: the caller must be the bridged, ready document
// holding its token, both before the work and after it, so that a document
// replaced, reset or reloaded meanwhile never hears the answer meant for
// the one that asked. An "open-link" message opens a web, mail or telephone
// link with the system's handler; every other message is a request for the
// tabs.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::native_browser_command {

inline constexpr std::string_view k_browser_unavailable = "The native browser is no longer available.";
inline constexpr std::string_view k_invalid_link = "Invalid external browser link.";
inline constexpr std::string_view k_document_changed = "The native browser document changed.";

// The link of an "open-link" message, in the form the URL parser gives it,
// when it is one that may open outside.
platform::Result<std::string> read_external_link(const nlohmann::json& message);

boost::asio::awaitable<platform::Result<nlohmann::json>> native_browser_request(korvi::AppHandle app,
                                                                                korvi::WebView caller,
                                                                                nlohmann::json message,
                                                                                std::string token);

}  // namespace zentrova_desktop::native_browser_command
