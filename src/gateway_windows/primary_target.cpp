/*
 * Keeps the windows that show the Primary Gateway in step with the native connection. When a
 * connection state is published, the hook at the end leads to a refresh that builds the sign-in
 * scripts from the connection's configuration and records the result as the registry's Primary
 * target. A different target raises the Primary generation and restages the windows concerned; the
 * same target with a new script is handed to the ready pages without a reload. Decisions are made
 * under the registry lock, with the configuration locked second, and carried out after both are
 * released.
 */
#include "gateway_windows/primary_target.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "connection/native_control_auth.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/navigation_guard.hpp"
#include "gateway_windows/windows_sync.hpp"
#include "platform/crypto.hpp"
#include "platform/secret_string.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

// JSON text that can stand as a JavaScript expression. Characters outside ASCII are written as
// escapes, and invalid UTF-8 becomes the replacement character, where the default handling would
// throw.
std::string literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Works on the strings stored in `value` through references, not on copies. It reaches only those
// directly inside the object and does not descend into nested values.
void wipe_strings(nlohmann::json& value) {
    for (auto& [key, item] : value.items()) {
        (void)key;
        if (item.is_string()) platform::wipe(item.get_ref<std::string&>());
    }
}

// What native-control-auth.js makes of its configuration, for a page that
// already ran it: the same object under the same name.
std::string page_auth_script(const std::string& gateway_url, const nlohmann::json& legacy) {
    std::string script = "(() => { const legacy = ";
    script += literal(legacy);
    script += "; const auth = { gatewayUrl: ";
    script += literal(gateway_url);
    // The order matters: the legacy fields are copied first, then a password clears the token,
    // then nativeConnectAuth is set over whatever was copied. {"password":"p"} gives gatewayUrl,
    // password "p", token null and nativeConnectAuth true; {} gives only the address and the flag.
    // The property is configurable so that a later run can define it again, though plain
    // assignment cannot change it.
    script += " }; for (const key of Object.keys(legacy)) auth[key] = legacy[key];"
              " if (typeof legacy.password === 'string') auth.token = null; auth.nativeConnectAuth = true;"
              " Object.defineProperty(window, '__ZENTROVA_NATIVE_CONTROL_AUTH__',"
              " { value: auth, configurable: true, enumerable: false, writable: false }); })();";
    return script;
}

// The Gateway and the credential the connection was given for it; not what
// the Gateway granted, which comes and goes with the connection. The
// Gateway is its key, not the address dialled: every SSH Gateway on the
// default remote port is dialled at the same loopback URL.
std::string connection_key(const gateway_target::GatewayTarget& target) {
    // The kind of credential is part of the text, so the token "x" and the password "x" give
    // different keys for the same Gateway. A token wins when both are set, and with neither the
    // key stands for the Gateway alone. The registry can compare the hash without holding the
    // credential in it.
    std::string text = target.key;
    text += '\n';
    if (target.token) {
        text += "token\n";
        text += target.token->expose();
    } else if (target.password) {
        text += "password\n";
        text += target.password->expose();
    }
    std::string key = platform::crypto::sha256_hex(text);
    platform::wipe(text);
    return key;
}

// For a window with nothing pending. "main" is left out because update_primary_target decides on
// it separately, under stricter conditions.
bool restages_without_pending(const std::string& label, const WindowEntry& entry) {
    return label != windows::k_main_label && entry.gateway_id == k_primary_id && entry.primary_generation_seen &&
           !entry.recovery;
}

}  // namespace

// Holds the configuration lock from the first read until `check` has returned, so the scripts, the
// key and the caller's decision rest on one state of the connection. `check` must therefore not
// lock the configuration itself.
platform::Result<NativeControl> native_control_script(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                      const NativeControlCheck& check) {
    auto config = client.config.lock_or(native_control_auth::k_configuration_unavailable);
    if (!config) return std::unexpected(config.error());
    const auto& target = (*config)->target;
    if (!target || target->url.empty()) return platform::fail(std::string(native_control_auth::k_configuration_unavailable));
    // A newer generation or a local target means that the connection the caller had in mind is no
    // longer there to describe.
    if (generation != client.generation.load() || !target->remote) {
        return platform::fail(std::string(native_control_auth::k_native_connection_changed));
    }
    const auto& grant = (*config)->native_control_grant;
    const bool up = client.current_state() == gateway_ws::GatewayConnectionState::Up;
    // The granted fields are used only while the connection is up. Otherwise the object is empty
    // and the scripts are still built, without those fields.
    nlohmann::json legacy = grant && up ? native_control_auth::legacy_auth_fields(grant->auth) : nlohmann::json::object();
    auto gateway_url = Url::parse(target->url);
    if (!gateway_url) {
        wipe_strings(legacy);
        return platform::fail(std::string(native_control_auth::k_invalid_address));
    }
    auto dashboard = ssh_tunnel::gateway_http_url(*gateway_url);
    if (!dashboard) {
        wipe_strings(legacy);
        return std::unexpected(dashboard.error());
    }
    NativeControl control{*dashboard, native_control_auth::native_control_auth_script(*dashboard, *gateway_url, legacy),
                          page_auth_script(gateway_url->href(), legacy), connection_key(*target)};
    // Wiped as soon as both scripts are built and before `check` can return early; the two
    // failures above wipe it themselves.
    wipe_strings(legacy);
    if (auto checked = check(control); !checked) return std::unexpected(checked.error());
    return control;
}

platform::Result<NativeControl> primary_control_script(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                       std::string_view document_url) {
    // The addresses are compared as text, so `document_url` has to be in the same serialized form
    // that href() gives. The view is only read during this call.
    return native_control_script(client, generation, [document_url](const NativeControl& control) -> platform::Result<void> {
        if (control.dashboard_url.href() != document_url) return platform::fail(std::string(k_window_changed));
        return {};
    });
}

PrimaryUpdate update_primary_target(GatewayWindowsState& state, const Url& url, std::optional<std::string> detail,
                                    bool remote, bool include_main, std::optional<std::string> key) {
    bool changed = !state.primary || state.primary->url.href() != url.href();
    if (!changed) {
        // If either side has a connection key, the keys decide and `detail` is ignored; a key on
        // one side only counts as a change. With key "a" on both sides and a new script, the
        // target is unchanged and generation 4 stays 4. With key "b" now given, it becomes 5.
        changed = key || state.primary->connection_key ? key != state.primary->connection_key
                                                       : detail != state.primary->detail;
    }
    // Has to be worked out before state.primary is overwritten. An unchanged target implies that
    // there is an earlier one, so the dereference is covered by the first test.
    const bool detail_moved = !changed && detail != state.primary->detail;
    if (changed) ++state.primary_generation;
    state.primary = PrimaryGatewayTarget{url, std::move(detail), std::move(key)};
    state.primary_remote = remote;

    PrimaryUpdate update;
    auto main = state.windows.find(std::string_view(windows::k_main_label));
    // The windows sync's placeholder does not keep the Primary Gateway out:
    // it holds "main" only while the store is read.
    auto main_free = [&] {
        if (main == state.windows.end()) return true;
        const WindowEntry& entry = main->second;
        return entry.gateway_id == k_primary_id && !entry.recovery &&
               (!entry.pending || held_for_initial_selection(entry));
    };
    if (!changed) {
        update.main_free = main_free();
        if (!detail_moved) return update;
        // The target is the same but its script is new. Only attached pages that hold a token and
        // show the current generation are noted, with the base address the script is meant for.
        for (const auto& [label, entry] : state.windows) {
            if (entry.gateway_id != k_primary_id || entry.recovery || !entry.active || !entry.active->granted_token ||
                entry.active->phase != DocumentPhase::Attached || !shows_current_primary(entry, state.primary_generation)) {
                continue;
            }
            update.in_place.emplace_back(label, entry.active->base_url);
        }
        return update;
    }

    // Labels are collected first and restaged after the loops, because restaging changes the
    // entries being walked here.
    std::vector<std::string> labels;
    for (const auto& [label, entry] : state.windows) {
        if (entry.pending) {
            // A pending document is replaced only if it is still wanted, is for the Primary
            // Gateway and matches the registry. A superseded one, such as "set-primary" stages
            // while it asks the user, stays as it is.
            if (!entry.pending->superseded && entry.pending->document.gateway_id == k_primary_id &&
                window_document_matches(state, entry.pending->document)) {
                labels.push_back(label);
            }
        } else if (restages_without_pending(label, entry)) {
            labels.push_back(label);
        }
    }
    if (include_main && main != state.windows.end() &&
        std::find(labels.begin(), labels.end(), windows::k_main_label) == labels.end()) {
        // "main" is restaged only while its page is still within its own base address, so a window
        // that has moved elsewhere is left there. refresh_primary_target brings current_url up to
        // date just before this is asked.
        const WindowEntry& entry = main->second;
        if (entry.gateway_id == k_primary_id && !entry.pending && !entry.recovery && entry.active &&
            url_is_within_base(entry.active->current_url, entry.active->base_url)) {
            labels.emplace_back(windows::k_main_label);
        }
    }
    for (const auto& label : labels) update.restage.push_back(restage_primary_document(state, label).document);
    // Asked after the restaging, so the answer describes the registry as this update leaves it.
    update.main_free = main_free();
    return update;
}

// Call without the registry lock: it starts loads and calls into web views. With no script, the
// in-place pages are left as they are.
void follow_primary_update(const korvi::AppHandle& app, PrimaryUpdate update,
                           const std::optional<std::string>& auth_script) {
    for (auto& document : update.restage) spawn_load_window_document(app, std::move(document));
    if (!auth_script) return;
    for (const auto& [label, base] : update.in_place) {
        // The base noted under the lock goes with the script, since the window may show another
        // document by the time it is evaluated. A window that has closed is skipped.
        if (auto webview = app.get_webview(label)) webview->eval(scope_script_to_document(base, *auth_script));
    }
}

platform::Result<void> refresh_primary_target(GatewayWindows& windows, const korvi::AppHandle& app,
                                              gateway_ws::GatewayClient& client, std::uint64_t generation) {
    // Where each ready page stands now, read with the registry lock released
    // and kept only for the document it was read for.
    std::vector<std::pair<std::string, std::string>> ready;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        // An unset primary_remote is refused like a local Primary, before any web view is asked
        // for its address.
        if (!(*state)->primary_remote.value_or(false)) return platform::fail(std::string(k_window_changed));
        for (const auto& [label, entry] : (*state)->windows) {
            if (entry.active && entry.active->phase == DocumentPhase::Attached && entry.active->granted_token) {
                ready.emplace_back(label, entry.active->document_token);
            }
        }
    }
    // Each address carries its index into `ready`, because windows that are gone or have no
    // readable address are skipped and the two lists need not line up. A skipped window keeps the
    // address the registry already had.
    std::vector<std::pair<std::size_t, Url>> addresses;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        auto webview = app.get_webview(ready[i].first);
        if (!webview) continue;
        auto text = webview->url();
        if (!text) continue;
        if (auto parsed = Url::parse(*text)) addresses.emplace_back(i, std::move(*parsed));
    }

    PrimaryUpdate update;
    std::optional<std::string> auth_script;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        for (auto& [index, address] : addresses) {
            auto it = (*state)->windows.find(ready[index].first);
            // The registry was released while the addresses were read. One is stored only if the
            // same document is still active, or a new document would be given its predecessor's
            // address.
            if (it != (*state)->windows.end() && it->second.active &&
                it->second.active->document_token == ready[index].second) {
                it->second.active->current_url = std::move(address);
            }
        }
        // Lock order: the registry, then the connection's configuration.
        auto control = native_control_script(client, generation, [&](const NativeControl& built) -> platform::Result<void> {
            // A refresh follows the Primary already recorded and does not move it to another
            // address. As a key is always passed here, only a different connection key can count
            // as a change on this path.
            if (!(*state)->primary || (*state)->primary->url.href() != built.dashboard_url.href()) {
                return platform::fail(std::string(k_window_changed));
            }
            // Updating inside the check ties the registry to the configuration the scripts were
            // built from. If the script cannot be built or the address differs, the recorded
            // target is left untouched.
            update = update_primary_target(**state, built.dashboard_url, built.script, true, true, built.connection_key);
            return {};
        });
        if (!control) return std::unexpected(control.error());
        auth_script = control->page_auth_script;
    }
    // Both locks are released by now. The gateways are published afterwards even when no window
    // had to change.
    follow_primary_update(app, std::move(update), auth_script);
    schedule_native_gateways_publish(app);
    return {};
}

void on_connection_state_published(const korvi::AppHandle& app, gateway_ws::GatewayClient& client,
                                   std::uint64_t generation) {
    auto windows = app.try_state<GatewayWindows>();
    // The connection can publish a state while the app has no GatewayWindows to update.
    if (!windows) return;
    // A refusal means there is no remote Primary target to follow.
    (void)refresh_primary_target(*windows, app, client, generation);
}

namespace {

// Holds the app weakly, so a connection that keeps the hook does not keep the app alive through
// it. A state published after the app has gone does nothing.
class ConnectionWindows final : public connection_hooks::GatewayWindowsHook {
public:
    explicit ConnectionWindows(korvi::WeakAppHandle app) : m_app(std::move(app)) {}

    void refresh_for_connection(const std::shared_ptr<gateway_ws::GatewayClient>& client,
                                std::uint64_t generation) override {
        if (auto app = m_app.lock()) on_connection_state_published(*app, *client, generation);
    }

private:
    korvi::WeakAppHandle m_app;
};

}  // namespace

std::shared_ptr<connection_hooks::GatewayWindowsHook> connection_windows_hook(const korvi::AppHandle& app) {
    return std::make_shared<ConnectionWindows>(app.weak());
}

}  // namespace zentrova_desktop::gateway_windows
