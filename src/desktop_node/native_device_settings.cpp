#include "desktop_node/native_device_settings.hpp"

#include <cstdlib>

#include "context/app_context.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::native_device_settings {

namespace {

using Json = nlohmann::ordered_json;

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json profile_name() {
    const char* value = std::getenv("ZENTROVA_PROFILE");
    if (!value) return nullptr;
    const std::string_view text(value);
    if (platform::text::decode_utf8_lossy(text) != text) return nullptr;
    return std::string(text);
}

}  // namespace

Json device_settings_report(const desktop_node::DesktopNodeSnapshot& snapshot) {
    Json capabilities = Json::object();
    if (snapshot.enabled) capabilities["desktopSharingEnabled"] = *snapshot.enabled;
    Json sharing = {{"state", std::string(desktop_node::phase_word(snapshot.phase))}};
    if (snapshot.status) sharing["detail"] = *snapshot.status;
    const std::string version(app_context::app_version_text);
    return Json{
        {"contract", 1},
        {"revision", snapshot.revision},
        {"device",
         {{"platform", "linux"},
          {"formFactor", "desktop"},
          {"appVersion", version},
          {"appBuild", version},
          {"profileName", profile_name()}}},
        {"capabilities", std::move(capabilities)},
        {"desktopSharing", std::move(sharing)},
        {"permissions", {{"entries", Json::array()}}},
        {"voice", {{"supported", false}, {"wakeEnabled", false}}},
        {"browser", {{"chromeSetupActions", Json::array({"inspect", "install", "verify"})}}},
    };
}

std::optional<Json> native_device_settings_report(const korvi::AppHandle& app) {
    auto node = app.try_state<desktop_node::DesktopNode>();
    if (!node) return std::nullopt;
    return device_settings_report(desktop_node::desktop_node_snapshot(*node));
}

std::optional<std::string> device_settings_script(native_browser_bridge::NativeBrowserBridgeState& bridge,
                                                  const std::string& report_json) {
    auto fields = bridge.fields.lock_or("native browser bridge");
    if (!fields) return std::nullopt;
    const auto& document = (*fields)->document;
    if (!document || !(*fields)->ready) return std::nullopt;
    const std::string base = compact(Json(document->base));
    const std::string token = compact(Json(document->token));
    return "(function () {\n"
           "  if (window.top !== window) return;\n"
           "  var base = new URL(" +
           base +
           ");\n"
           "  if (window.location.origin !== base.origin) return;\n"
           "  var basePath = base.pathname.replace(/\\/+$/, \"\");\n"
           "  var path = window.location.pathname;\n"
           "  if (basePath !== \"\" && path !== basePath && path.indexOf(basePath + \"/\") !== 0) return;\n"
           "  (function () {\n"
           "  if (window.__ZENTROVA_NATIVE_BROWSER_TOKEN__ !== " +
           token +
           ") return;\n"
           "  window.__ZENTROVA_ACCEPT_NATIVE_DEVICE_SETTINGS__(" +
           report_json +
           ");\n"
           "  })();\n"
           "})();\n";
}

void push_native_device_settings(const korvi::AppHandle& app) {
    auto report = native_device_settings_report(app);
    if (!report) return;
    auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>();
    if (!bridge) return;
    auto script = device_settings_script(*bridge, compact(*report));
    if (!script) return;
    auto main = app.get_webview(app_context::main_window_label);
    if (!main) return;
    main->eval(std::move(*script));
}

}  // namespace zentrova_desktop::native_device_settings
