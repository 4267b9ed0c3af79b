#include "desktop_node/native_device_settings.hpp"

#include <cstdlib>

#include "connection/native_control_auth.hpp"
#include "context/app_context.hpp"
#include "core/desktop_state.hpp"
#include "platform/crypto.hpp"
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
    return native_browser_bridge::native_browser_token_scripts(bridge, report_json,
                                                               native_browser_bridge::TokenScriptKind::device_settings);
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

namespace {

constexpr std::string_view k_not_current = "This desktop settings document is no longer current.";
constexpr std::string_view k_not_supported = "This setting is not supported by Zentrova-Korvi.";
constexpr std::string_view k_document_changed = "The desktop settings document changed.";
constexpr std::string_view k_invalid_action = "Invalid Chrome setup action. Choose inspect, install, or verify.";

std::optional<ChromeSetupAction> action_named(std::string_view name) {
    if (name == "inspect") return ChromeSetupAction::inspect;
    if (name == "install") return ChromeSetupAction::install;
    if (name == "verify") return ChromeSetupAction::verify;
    return std::nullopt;
}

}  // namespace

std::optional<DesktopDocumentAuthority> desktop_document_authority(
    native_browser_bridge::NativeBrowserBridgeState& bridge, const korvi::WebView& webview, std::string_view token) {
    if (webview.label() != app_context::main_window_label) return std::nullopt;
    auto current_text = webview.url();
    if (!current_text) return std::nullopt;
    auto current = platform::url::Url::parse(*current_text);
    if (!current) return std::nullopt;
    auto fields = bridge.fields.lock_or("native browser bridge");
    if (!fields) return std::nullopt;
    const auto& document = (*fields)->document;
    if (!document || !(*fields)->ready || document->token.empty()) return std::nullopt;
    if (!platform::crypto::constant_time_equal(token, document->token)) return std::nullopt;
    auto base = platform::url::Url::parse(document->base);
    if (!base || !native_control_auth::url_is_within_base(*current, *base)) return std::nullopt;
    return DesktopDocumentAuthority{std::move(*base), document->token, (*fields)->document_generation, true};
}

platform::Result<ChromeSetupAction> read_device_settings_request(const nlohmann::json& message) {
    const auto refuse = [] { return platform::fail(std::string(k_invalid_action)); };
    if (!message.is_object()) return refuse();
    auto type = message.find("type");
    if (type == message.end() || *type != "chrome-extension-setup") return refuse();
    if (message.size() != 2 || !message.contains("action")) return refuse();
    const auto& action = message.at("action");
    if (action.is_string()) {
        if (auto named = action_named(action.get_ref<const std::string&>())) return *named;
        return refuse();
    }
    if (action.is_object() && action.size() == 1) {
        // The iterator must outlive the key and value it hands out: items()'
        // proxy is a temporary.
        const auto first = action.cbegin();
        const nlohmann::json& value = first.value();
        auto named = action_named(first.key());
        if (named && (value.is_null() || (value.is_object() && value.empty()))) return *named;
    }
    return refuse();
}

platform::Result<nlohmann::json> native_device_settings_request(const korvi::AppHandle& app,
                                                                const korvi::WebView& webview,
                                                                const nlohmann::json& message, std::string_view token) {
    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    auto entry = desktop_document_authority(*bridge, webview, token);
    if (!entry) return platform::fail(std::string(k_not_current));
    const std::uint64_t generation = entry->document_generation;
    auto hooks = app.try_state<DeviceSettingsHooks>();

    const auto type = message.is_object() ? message.find("type") : message.end();
    if (!message.is_object() || type == message.end() || !type->is_string())
        return platform::fail(std::string(k_not_supported));
    const std::string& kind = type->get_ref<const std::string&>();
    std::optional<nlohmann::json> setup_result;
    if (kind == "set") {
        auto key = message.find("key");
        if (key == message.end() || *key != "capabilities.desktopSharingEnabled")
            return platform::fail(std::string(k_not_supported));
        auto value = message.find("value");
        if (value == message.end() || !value->is_boolean())
            return platform::fail("Desktop sharing must be true or false.");
        if (!hooks || !hooks->apply_desktop_sharing || !app.try_state<desktop_node::DesktopNode>())
            return platform::fail("Desktop sharing preference could not be saved.");
        if (auto applied = hooks->apply_desktop_sharing(app, generation, value->get<bool>()); !applied)
            return std::unexpected(applied.error());
    } else if (kind == "open") {
        auto panel = message.find("panel");
        if (panel == message.end() || !panel->is_string()) return platform::fail("Missing panel.");
        auto [sender, receiver] = platform::async::OneShot<platform::Result<void>>::make();
        const bool posted =
            hooks && hooks->open_panel &&
            app.main_thread().post([app, hooks, token = std::string(token), panel = panel->get<std::string>(),
                                    sender = std::move(sender)]() mutable {
                hooks->open_panel(app, std::move(token), std::move(panel), std::move(sender));
            });
        if (!posted) return platform::fail(korvi::event_loop_unavailable);
        auto opened = receiver.wait();
        if (!opened) return platform::fail("Opening the panel was interrupted.");
        if (!*opened) return std::unexpected(opened->error());
        return nlohmann::json(nullptr);
    } else if (kind == "status") {
    } else if (kind == "chrome-extension-setup") {
        auto action = read_device_settings_request(message);
        if (!action) return std::unexpected(action.error());
        // The setup's queue lives in the desktop state.
        auto desktop = app.try_state<DesktopState>();
        if (!desktop) return platform::fail(std::string(chrome_setup::k_queue_unavailable));
        auto ran = chrome_setup::start_chrome_setup_worker(*desktop, app, *action, generation);
        if (!ran) return std::unexpected(ran.error());
        setup_result = std::move(*ran);
    } else {
        return platform::fail(std::string(k_not_supported));
    }

    auto final_check = desktop_document_authority(*bridge, webview, token);
    if (!final_check || final_check->document_generation != generation)
        return platform::fail(std::string(k_document_changed));
    if (setup_result) return std::move(*setup_result);
    auto report = native_device_settings_report(app);
    if (!report) return platform::fail("Desktop sharing is not ready.");
    push_native_device_settings(app);
    return nlohmann::json::parse(compact(*report));
}

}  // namespace zentrova_desktop::native_device_settings
