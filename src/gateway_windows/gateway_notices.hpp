// The page events Gateway windows receive besides the ready delivery: the
// Gateway notice, the snapshot change, and the guards that keep each script
// to the page it is meant for (a Gateway document within its base, or the
// app's own main and Gateways pages).
#pragma once

#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

// The script that dispatches "zentrova:gateway-notice" with {message}. The
// message travels as a JSON string (ASCII, invalid UTF-8 replaced), so no
// text can end the string and become code.
std::string gateway_notice_script(std::string_view message);
// Runs `script` only in the top document of the base's origin, at or below
// its base path.
std::string scope_script_to_document(const platform::url::Url& base, std::string_view script);
// Runs `script` only in the top document of one of `allowed` pages, their
// query and fragment ignored.
std::string scope_script_to_app_pages(const platform::url::Url& app_page_url, std::string_view script);
// Main thread: every Gateway page that holds a token gets a fresh snapshot
// with its own current Gateway.
void publish_native_gateways(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::gateway_windows
