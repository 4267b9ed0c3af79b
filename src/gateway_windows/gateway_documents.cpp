/*
 * Prepares the document a window is about to show and turns it into web view settings.
 * open_gateway_document checks the address, grants the window its request permission for the
 * origin, resolves storage, commits the registry record and then composes the page script. Each
 * step that can fail comes before the commit or is the commit's own lock, so a failed opening
 * leaves the window's record as it was. The resulting DocumentPlan feeds the web view recipe,
 * whose navigation guard carries the token the commit stored. The registry lock is taken in short
 * separate scopes and let go before the app, the store or the disk is called.
 */
#include "gateway_windows/gateway_documents.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/windows.hpp"
#include "gateway_windows/native_gateways.hpp"
#include "gateway_windows/navigation_guard.hpp"
#include "gateway_windows/windows_sync.hpp"
#include "korvi/services/opener.hpp"
#include "platform/crypto.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

std::string compiled_page(std::string_view path) {
    auto bytes = app_context::compiled_asset_table().get(path);
    if (!bytes) platform::fatal("the compiled-in asset " + std::string(path) + " is missing");
    return std::string(bytes->begin(), bytes->end());
}

// Grants are remembered as pairs of window label and origin, not full address. A second opening of
// the same origin in "main" finds its pair and adds nothing, while the same origin in another
// window needs its own capability.
platform::Result<void> grant_gateway_requests(GatewayWindows& windows, const korvi::AppHandle& app,
                                              std::string_view label, const Url& url, const std::string& origin) {
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        if ((*state)->granted_origins.contains({std::string(label), origin})) return {};
    }
    auto capability = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::Gateways, label,
                                                           url.href());
    if (!capability) return platform::fail(std::string(k_selection_refused));
    // The capability names the web view as well as its window.
    capability->webviews = {std::string(label)};
    if (auto added = app.add_capability(*capability); !added) return platform::fail(std::string(k_selection_refused));
    // The pair is recorded only once the capability has been added, so a refused grant is tried
    // again on the next opening. The lock is taken afresh because it was not held during the call
    // to the app.
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(state.error());
    (*state)->granted_origins.emplace(std::string(label), origin);
    return {};
}

// Both members stay empty for the primary and for discovered Gateways. An empty dir makes
// apply_document_plan leave the caller's storage settings alone.
struct Storage {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> revision;
};

platform::Result<Storage> resolve_storage(GatewayWindows& windows, const korvi::AppHandle& app,
                                          std::string_view gateway_id) {
    if (gateway_id == k_primary_id) return Storage{};
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        if ((*state)->discovered.contains(gateway_id)) return Storage{};
    }
    // What is neither primary nor discovered can only be a saved Gateway, and without a store
    // there is none to find.
    if (!windows.store) return platform::fail(std::string(saved_gateways::k_no_such_gateway));
    auto base = gateway_profiles_dir(app);
    if (!base) return std::unexpected(base.error());
    // The main thread never waits for the credential store: it finds the
    // Gateway in the registry the store last read, and asks the store itself
    // only when it has read none yet.
    std::optional<saved_gateways::SavedGateway> saved;
    std::filesystem::path path;
    if (auto cached = app.is_main_thread() ? windows.store->cached_registry() : nullptr) {
        auto found = saved_gateways::find_saved_gateway(*cached, gateway_id);
        if (!found) return std::unexpected(found.error());
        saved = std::move(*found);
        // Both branches have to arrive at the same directory for one Gateway, or its browser data
        // would be split according to the thread that opened it.
        path = *base / windows.store->storage_namespace() / saved_gateways::storage_dir_name(*saved);
    } else {
        auto read = windows.store->get_saved_gateway(gateway_id);
        if (!read) return std::unexpected(read.error());
        saved = std::move(*read);
        auto located = windows.store->saved_gateway_storage_path(*base, gateway_id);
        if (!located) return std::unexpected(located.error());
        path = std::move(*located);
    }
    auto created = create_gateway_storage_dir(path);
    if (!created) return std::unexpected(created.error());
    return Storage{std::move(*created), saved->revision};
}

// The caller holds the registry lock. The old record is read first, for the carry and the
// placeholder check, and overwritten afterwards, so the order of the two halves matters.
void commit_document(GatewayWindowsState& state, std::string_view label, std::string_view gateway_id, const Url& url,
                     const std::string& token, std::optional<std::string> revision) {
    WindowEntry& entry = window_entry(state, label);
    CarryState carry;
    // The carry survives only within the same Gateway. A pending document that is not superseded
    // wins over the active one, even when its own carry is empty; a switch from Gateway "a" to "b"
    // with nothing pending for "b" starts from a default CarryState.
    if (entry.pending && entry.pending->document.gateway_id == gateway_id && !entry.pending->superseded) {
        carry = entry.pending->carry.value_or(CarryState{});
    } else if (entry.gateway_id == gateway_id && entry.active) {
        carry = entry.active->carry.value_or(CarryState{});
    }
    // A document that takes "main" from the windows sync's placeholder sends
    // the sync back to planning, which it does once this document is ready.
    if (label == windows::k_main_label && held_for_initial_selection(entry)) forget_awaited_main_document(state);
    ++entry.generation;
    entry.pending.reset();
    entry.gateway_id = std::string(gateway_id);
    const bool primary = gateway_id == k_primary_id;
    if (primary) {
        entry.primary_generation_seen = state.primary_generation;
    } else {
        entry.primary_generation_seen.reset();
    }
    // Recovery is what lets a window other than settings manage saved Gateways, so a window that
    // gets a Gateway document gives that right up here.
    entry.recovery.reset();
    ActiveDocument active;
    active.carry = carry;
    active.document_token = token;
    active.base_url = url;
    // Nothing has loaded yet, so only the target is known. No granted token is set either, which
    // makes publish_window_script hold notices back for this document.
    active.current_url = Url();
    active.target_url = url;
    active.saved_revision = std::move(revision);
    // A primary whose remoteness is not yet known counts as not remote.
    active.primary_remote = primary && state.primary_remote.value_or(false);
    active.phase = DocumentPhase::Created;
    entry.active = std::move(active);
}

}  // namespace

const std::string& gateway_notice_page_script() {
    // Read once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid. C++ makes this initialisation safe when threads race to it.
    static const std::string text = compiled_page("/gateway-notice.js");
    return text;
}

const std::string& gateway_switch_page_script() {
    static const std::string text = compiled_page("/gateway-switch.js");
    return text;
}

// The notice script must end its last statement itself: JavaScript would otherwise read the
// opening parenthesis on the next line as a call. The switch script must be a single function
// expression, since it is wrapped in parentheses and called.
std::string compose_document_script(const Url& url, const nlohmann::json& snapshot) {
    const nlohmann::json config{
        {"origin", url.origin().serialize()}, {"base", trimmed_base_path(url)}, {"snapshot", snapshot}};
    std::string script = gateway_notice_page_script();
    script += "\n(";
    script += gateway_switch_page_script();
    script += ")(";
    // Invalid UTF-8 in the snapshot becomes the replacement character instead of making dump
    // throw.
    script += config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    script += ");";
    return script;
}

platform::Result<DocumentPlan> open_gateway_document(GatewayWindows& windows, const korvi::AppHandle& app,
                                                     std::string_view label, std::string_view gateway_id,
                                                     const Url& url) {
    if (!is_http_url_without_credentials(url)) return platform::fail(std::string(k_invalid_gateway_address));
    const std::string origin = url.origin().serialize();
    if (auto granted = grant_gateway_requests(windows, app, label, url, origin); !granted) {
        return std::unexpected(granted.error());
    }
    // One token goes into the registry record and, through the plan, into the navigation guard, so
    // both name the same document. invalidate_gateway_documents parts them by replacing the
    // registry's copy.
    std::string token = platform::crypto::uuid_v4();
    auto storage = resolve_storage(windows, app, gateway_id);
    if (!storage) return std::unexpected(storage.error());
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        // This follows the storage step, whose errors must not disturb the old record, and
        // precedes the snapshot, which is taken for this window's label and so has to see the new
        // Gateway.
        commit_document(**state, label, gateway_id, url, token, storage->revision);
    }
    // The main thread never waits for the credential store: it lists the
    // saved Gateways the store last read.
    const auto snapshot = app.is_main_thread() ? cached_native_gateways_snapshot(windows, label)
                                               : native_gateways_snapshot(windows, label);
    return DocumentPlan{app, std::string(label), compose_document_script(url, snapshot), std::move(token),
                        std::move(storage->dir)};
}

platform::Result<std::filesystem::path> gateway_profiles_dir(const korvi::AppHandle& app) {
    auto data = app.paths().app_data_dir();
    if (!data) return platform::fail(std::string(k_storage_unlocated));
    return *data / "gateway-profiles";
}

platform::Result<std::filesystem::path> create_gateway_storage_dir(const std::filesystem::path& path) {
    if (path.empty()) return platform::fail(std::string(k_storage_not_created));
    std::filesystem::path walked;
    // For "/a/b" the walk tries "/", "/a" and "/a/b". Directories that exist are passed over and
    // keep their mode.
    for (const auto& part : path) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return platform::fail(std::string(k_storage_not_created));
    }
    // EEXIST is also the answer when a plain file has the name, so the last component is checked
    // to be a directory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return platform::fail(std::string(k_storage_not_created));
    return path;
}

korvi::WebViewSettings& apply_document_plan(korvi::WebViewSettings& settings, const DocumentPlan& plan) {
    // The guard holds copies of the app, label and token, because the settings may outlive the
    // plan.
    settings.on_navigation = [env = GuardEnv{plan.app, plan.label, plan.document_token}](
                                 korvi::WebView&, const korvi::NavigationRequest& request) {
        return guard_gateway_navigation(env, request.url);
    };
    if (plan.storage_dir) {
        settings.incognito = false;
        settings.data_directory = *plan.storage_dir;
    }
    return settings;
}

korvi::WebViewSettings document_webview_settings(const DocumentPlan& plan, std::string_view prefix_script,
                                                 bool private_browsing) {
    korvi::WebViewSettings settings;
    settings.url = "about:blank";
    std::string script(prefix_script);
    script += "\n";
    script += plan.script;
    settings.init_scripts = {std::move(script)};
    settings.incognito = private_browsing;
    settings.on_new_window = external_new_window_handler(plan.app);
    // Applied after the private browsing choice on purpose: with private_browsing true and a
    // storage directory in the plan, incognito ends up false and the saved Gateway keeps its data.
    apply_document_plan(settings, plan);
    return settings;
}

std::function<std::optional<korvi::NewWindowTarget>(korvi::WebView&, const korvi::NavigationRequest&)>
external_new_window_handler(korvi::AppHandle app) {
    return [app = std::move(app)](korvi::WebView&,
                                  const korvi::NavigationRequest& request) -> std::optional<korvi::NewWindowTarget> {
        auto url = Url::parse(request.url);
        if (url && is_http_url_without_credentials(*url)) {
            // Without a registered opener, or when it fails, the request is dropped with a log
            // line that leaves out the address.
            auto opener = app.try_state<korvi::Opener>();
            const bool opened = opener && opener->open_url(url->href(), {"https", "http"}).has_value();
            if (!opened) platform::log::line({"Could not open the external sign-in page."});
        }
        return std::nullopt;
    };
}

}  // namespace zentrova_desktop::gateway_windows
