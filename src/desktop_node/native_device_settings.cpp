/*
 * Serves the dashboard's device settings requests and pushes fresh reports into the page. A
 * request must first prove its document by window, address and token, and the generation found
 * then travels with it in an Asker. Message checks follow and refuse at once. Work that has to
 * wait becomes a coroutine that takes a turn in the lane of its kind and then runs a hook or the
 * Chrome setup worker. Except for opening a panel, it ends in final_answer, which proves the
 * document a second time before anything is reported.
 */
#include "desktop_node/native_device_settings.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "connection/native_control_auth.hpp"
#include "context/app_context.hpp"
#include "core/desktop_state.hpp"
#include "platform/async/turns.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::native_device_settings {

namespace {

using Json = nlohmann::ordered_json;

// Gives one line of JSON with non-ASCII characters left as they are. Bytes that are not valid
// UTF-8 become the replacement character, where the default error handler would throw.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Null when the variable is unset and also when its bytes are not valid UTF-8: lossy decoding
// alters such text, so it no longer equals what was read.
Json profile_name() {
    const char* value = std::getenv("ZENTROVA_PROFILE");
    if (!value) return nullptr;
    const std::string_view text(value);
    if (platform::text::decode_utf8_lossy(text) != text) return nullptr;
    return std::string(text);
}

}  // namespace

// A sharing preference or status that the snapshot lacks leaves its member out, so the page can
// tell "unknown" from "off". The permissions, voice and browser parts are the same in each report.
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

// Callers need no check beforehand: a missing node, bridge, ready document or main window each
// ends the push quietly, and the page keeps what it had.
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
    // The address is read and parsed before the bridge's lock is taken, so the lock is not held
    // across the call into the webview.
    auto current_text = webview.url();
    if (!current_text) return std::nullopt;
    auto current = platform::url::Url::parse(*current_text);
    if (!current) return std::nullopt;
    auto fields = bridge.fields.lock_or("native browser bridge");
    if (!fields) return std::nullopt;
    const auto& document = (*fields)->document;
    // The empty token is ruled out before the comparison, because a caller that sends an empty
    // token would otherwise match a record that has none.
    if (!document || !(*fields)->ready || document->token.empty()) return std::nullopt;
    if (!platform::crypto::constant_time_equal(token, document->token)) return std::nullopt;
    auto base = platform::url::Url::parse(document->base);
    if (!base || !native_control_auth::url_is_within_base(*current, *base)) return std::nullopt;
    // Token and generation are copied while the lock is still held, so they describe the same
    // document. The reference into the bridge's fields must not be used after this return.
    return DesktopDocumentAuthority{std::move(*base), document->token, (*fields)->document_generation, true};
}

// Both {"type": "chrome-extension-setup", "action": "install"} and the same message with
// {"install": null} as its action give install. An action of {"install": {"x": 1}} is refused,
// since the inner object is not empty. Each refusal uses the same sentence.
platform::Result<ChromeSetupAction> read_device_settings_request(const nlohmann::json& message) {
    const auto refuse = [] { return platform::fail(std::string(k_invalid_action)); };
    if (!message.is_object()) return refuse();
    auto type = message.find("type");
    if (type == message.end() || *type != "chrome-extension-setup") return refuse();
    // Two members, of which one is "type" and the other "action", leave no room for an extra one.
    if (message.size() != 2 || !message.contains("action")) return refuse();
    const auto& action = message.at("action");
    if (action.is_string()) {
        if (auto named = action_named(action.get_ref<const std::string&>())) return *named;
        return refuse();
    }
    // The size check also makes it valid to dereference the first iterator below; an empty object
    // would have nothing there.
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

namespace {

using Ordered = nlohmann::ordered_json;
using Answer = platform::Result<Ordered>;
using Deferred = app_runtime::Deferred<Ordered>;

Answer refuse(std::string_view sentence) { return platform::fail(std::string(sentence)); }

using platform::async::TurnLane;

// One lane per kind that waits, made by the first request that needs them.
struct DeviceSettingsTurns {
    // Separate lanes keep kinds from holding each other back: a long Chrome setup does not delay a
    // change of the sharing switch.
    std::shared_ptr<TurnLane> sharing = std::make_shared<TurnLane>();
    std::shared_ptr<TurnLane> panels = std::make_shared<TurnLane>();
    std::shared_ptr<TurnLane> setups = std::make_shared<TurnLane>();
};

std::shared_ptr<DeviceSettingsTurns> turns_of(const korvi::AppHandle& app) {
    if (auto turns = app.try_state<DeviceSettingsTurns>()) return turns;
    // Of two first requests at once, the lanes managed first serve both.
    (void)app.manage(std::make_shared<DeviceSettingsTurns>());
    return app.state<DeviceSettingsTurns>();
}

// At once when none of the kind is under way, after the earlier ones
// otherwise, or `busy` when k_waiting_requests already wait.
boost::asio::awaitable<platform::Result<TurnLane::Turn>> take_turn(std::shared_ptr<TurnLane> lane,
                                                                   std::string_view busy) {
    return TurnLane::take(std::move(lane), k_waiting_requests, busy);
}

// The last step of "set", "status" and "chrome-extension-setup": the
// answer counts only while the document that asked is still the one shown.
// What already ran is not undone.
Answer final_answer(const korvi::AppHandle& app, const korvi::WebView& webview, std::string_view token,
                    std::uint64_t generation, std::optional<nlohmann::json> setup_result) {
    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    auto final_check = desktop_document_authority(*bridge, webview, token);
    // The generation is compared as well as the token, so a later document that passes the first
    // check still does not receive an answer meant for the earlier one.
    if (!final_check || final_check->document_generation != generation) return refuse(k_document_changed);
    // A setup result goes back as it is, without a report and without a push.
    if (setup_result) return Ordered(*setup_result);
    auto report = native_device_settings_report(app);
    if (!report) return refuse("Desktop sharing is not ready.");
    // The push takes its own snapshot, so it can carry a later revision than the report answered
    // here.
    push_native_device_settings(app);
    // Going through the compact text gives the answer the same UTF-8 repair as pushed reports.
    // Parsing into plain json also sorts object members by name, so the answer's order differs
    // from the pushed one.
    return Ordered(nlohmann::json::parse(compact(*report)));
}

// What a request carries to its wait: the caller and the document it proved.
struct Asker {
    // Held by value because the coroutines go on after the request function has returned, when its
    // reference and string_view parameters may no longer be valid.
    korvi::AppHandle app;
    korvi::WebView webview;
    std::string token;
    std::uint64_t generation = 0;
};

// Takes its turn, runs the hook on the blocking pool, then answers with a fresh report. The
// runtime is a plain pointer and has to outlive the coroutine.
Deferred set_desktop_sharing(Asker asker, std::shared_ptr<DeviceSettingsHooks> hooks,
                             platform::async::Runtime* runtime, bool enabled) {
    auto waiting = take_turn(turns_of(asker.app)->sharing, k_sharing_changes_waiting);
    // The turn stays a local until the coroutine ends, so it covers the blocking job and the final
    // answer, not just the start. An error here means no turn was given, and nothing has run yet.
    auto turn = co_await std::move(waiting);
    if (!turn) co_return std::unexpected(turn.error());
    // The switch waits on the store and the desktop node's lock.
    auto job = [app = asker.app, generation = asker.generation, hooks, enabled]() -> platform::Result<void> {
        // An exception from the hook becomes an ordinary refusal here, so the page still gets an
        // answer.
        try {
            return hooks->apply_desktop_sharing(app, generation, enabled);
        } catch (...) {
            return platform::fail("Desktop sharing preference could not be saved.");
        }
    };
    auto applied = co_await runtime->spawn_blocking(std::move(job));
    if (!applied) co_return std::unexpected(applied.error());
    co_return final_answer(asker.app, asker.webview, asker.token, asker.generation, std::nullopt);
}

// The hook runs on the main thread while this coroutine waits on a one-shot channel for its
// result. Unlike the other kinds, it does not prove the document again afterwards; the hook is
// given the token.
Deferred open_panel(Asker asker, std::shared_ptr<DeviceSettingsHooks> hooks, std::string panel) {
    auto waiting = take_turn(turns_of(asker.app)->panels, k_panels_waiting);
    auto turn = co_await std::move(waiting);
    if (!turn) co_return std::unexpected(turn.error());
    auto slot = platform::async::OneShot<platform::Result<void>>::make();
    // The lambda is mutable because token, panel and sender are moved on into the hook, which
    // therefore can be called only once per posted task.
    const bool posted = asker.app.main_thread().post(
        [app = asker.app, hooks, token = asker.token, panel = std::move(panel),
         sender = std::move(slot.first)]() mutable {
            hooks->open_panel(app, std::move(token), std::move(panel), std::move(sender));
        });
    if (!posted) co_return refuse(korvi::event_loop_unavailable);
    auto opened = co_await slot.second.receive();
    // Two layers of failure: the outer one means that no result came through the channel, the
    // inner one is the hook's own refusal, passed on unchanged.
    if (!opened) co_return refuse("Opening the panel was interrupted.");
    if (!*opened) co_return std::unexpected(opened->error());
    // There is nothing to report about an opened panel, so success is JSON null.
    co_return Ordered(nullptr);
}

Deferred run_chrome_setup(Asker asker, std::shared_ptr<DesktopState> desktop, ChromeSetupAction action) {
    auto waiting = take_turn(turns_of(asker.app)->setups, k_setups_waiting);
    auto turn = co_await std::move(waiting);
    if (!turn) co_return std::unexpected(turn.error());
    // The worker start takes the desktop state by reference; the shared pointer in this
    // coroutine's frame keeps that state alive through the wait. The generation goes along so the
    // setup is tied to the document that asked.
    auto setup = chrome_setup::start_chrome_setup_worker(*desktop, asker.app, action, asker.generation);
    auto ran = co_await std::move(setup);
    if (!ran) co_return std::unexpected(ran.error());
    co_return final_answer(asker.app, asker.webview, asker.token, asker.generation, std::move(*ran));
}

}  // namespace

// Proves the document before looking at the message, so an outdated page hears that it is no
// longer current whatever it sent. Values needed later are copied out of the message, since it is
// only borrowed for this call.
app_runtime::CommandAnswer<nlohmann::ordered_json> native_device_settings_request(const korvi::AppHandle& app,
                                                                                  const korvi::WebView& webview,
                                                                                  const nlohmann::json& message,
                                                                                  std::string_view token) {
    auto bridge = app.state<native_browser_bridge::NativeBrowserBridgeState>();
    auto entry = desktop_document_authority(*bridge, webview, token);
    if (!entry) return refuse(k_not_current);
    Asker asker{app, webview, std::string(token), entry->document_generation};
    // May be null. Only "set" and "open" need hooks, and each checks for its own, so "status" and
    // Chrome setup work without them.
    auto hooks = app.try_state<DeviceSettingsHooks>();

    const auto type = message.is_object() ? message.find("type") : message.end();
    // The string check must come before get_ref, which throws on another type.
    if (!message.is_object() || type == message.end() || !type->is_string()) return refuse(k_not_supported);
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "set") {
        auto key = message.find("key");
        if (key == message.end() || *key != "capabilities.desktopSharingEnabled") return refuse(k_not_supported);
        auto value = message.find("value");
        // Only a JSON boolean counts: 1 or "true" is refused, not converted.
        if (value == message.end() || !value->is_boolean()) return refuse("Desktop sharing must be true or false.");
        // Checked before a turn is taken, so a request that cannot succeed is refused at once and
        // does not occupy the lane.
        if (!hooks || !hooks->apply_desktop_sharing || !app.try_state<desktop_node::DesktopNode>())
            return refuse("Desktop sharing preference could not be saved.");
        auto runtime = app_runtime::app_runtime(app);
        if (!runtime) return std::unexpected(runtime.error());
        return set_desktop_sharing(std::move(asker), std::move(hooks), *runtime, value->get<bool>());
    }
    if (kind == "open") {
        auto panel = message.find("panel");
        if (panel == message.end() || !panel->is_string()) return refuse("Missing panel.");
        if (!hooks || !hooks->open_panel) return refuse(korvi::event_loop_unavailable);
        return open_panel(std::move(asker), std::move(hooks), panel->get<std::string>());
    }
    // Waits for nothing and takes no turn, so it is answered even while the lanes are full. It
    // also pushes the report, as a finished "set" does.
    if (kind == "status") return final_answer(app, webview, token, asker.generation, std::nullopt);
    if (kind == "chrome-extension-setup") {
        auto action = read_device_settings_request(message);
        if (!action) return std::unexpected(action.error());
        // The setup's queue lives in the desktop state.
        auto desktop = app.try_state<DesktopState>();
        if (!desktop) return refuse(chrome_setup::k_queue_unavailable);
        return run_chrome_setup(std::move(asker), std::move(desktop), *action);
    }
    return refuse(k_not_supported);
}

}  // namespace zentrova_desktop::native_device_settings
