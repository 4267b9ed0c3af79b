// Gateway documents: preparing the document a window will show (its
// run-time permission to call gateway_request, its committed registry
// record with a fresh document token, its web storage, and the composed
// notice and switch scripts), and the recipe of the web view built from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_invalid_gateway_address = "Invalid Gateway address.";
inline constexpr std::string_view k_selection_refused = "Could not enable Gateway selection in this window.";
inline constexpr std::string_view k_storage_unlocated = "Could not locate saved Gateway browser storage.";
inline constexpr std::string_view k_storage_not_created = "Could not create saved Gateway browser storage.";

// A prepared document of one window, from which its web view is built.
struct DocumentPlan {
    korvi::AppHandle app;
    std::string label;
    std::string script;
    std::string document_token;
    std::optional<std::filesystem::path> storage_dir;
};

// The compiled-in page scripts, byte for byte.
const std::string& gateway_notice_page_script();
const std::string& gateway_switch_page_script();
// The notice script, an empty line, then the switch function applied to the
// compact configuration {base, origin, snapshot}.
std::string compose_document_script(const platform::url::Url& url, const nlohmann::json& snapshot);

// Any thread. Commits a new active document for the window, raising its
// generation; `url` becomes the document's base.
platform::Result<DocumentPlan> open_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                     std::string_view label, std::string_view gateway_id,
                                                     const platform::url::Url& url);
platform::Result<std::filesystem::path> gateway_profiles_dir(const korvi::AppHandle& app);
// Makes every missing directory of the path with mode 0700.
platform::Result<std::filesystem::path> create_gateway_storage_dir(const std::filesystem::path& path);
// The navigation guard, and the saved Gateway's own storage when it has one.
korvi::WebViewSettings& apply_document_plan(korvi::WebViewSettings& settings, const DocumentPlan& plan);
// The whole recipe: about:blank with one main-frame script (the caller's
// prefix, a line feed, the plan's script), private browsing as asked, the
// app's new-window handler, then apply_document_plan.
korvi::WebViewSettings document_webview_settings(const DocumentPlan& plan, std::string_view prefix_script,
                                                 bool private_browsing);
// Refuses every new window; an http(s) address without credentials goes to
// the system's URL handler instead.
std::function<std::optional<korvi::NewWindowTarget>(korvi::WebView&, const korvi::NavigationRequest&)>
external_new_window_handler(korvi::AppHandle app);

}  // namespace zentrova_desktop::gateway_windows
