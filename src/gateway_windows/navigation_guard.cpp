/*
 * Decides whether a Gateway document may navigate, and keeps the registry in step with the moves
 * that happen. For a Primary page the guard first refreshes the target, then decides under a new
 * registry lock: the move goes ahead, is blocked, or is blocked while a restaged document loads in
 * its place. Recording a move raises the window's generation and drops its pending document. Page
 * loads in a window without an active document take a separate path, which acts on the main window
 * alone.
 */
#include "gateway_windows/navigation_guard.hpp"

#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/primary_target.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_blank = "about:blank";

// The window's active document when it is the one the handler was built for.
const ActiveDocument* document_of(const GatewayWindowsState& state, std::string_view label, std::string_view token,
                                  const WindowEntry** entry_out = nullptr) {
    auto it = state.windows.find(label);
    // A handler left over from a replaced document carries the old token and gets null. The
    // returned pointers reach into the state, so they hold only while the registry lock does.
    if (it == state.windows.end() || !it->second.active || it->second.active->document_token != token) return nullptr;
    if (entry_out) *entry_out = &it->second;
    return &*it->second.active;
}

// A Primary window whose document was committed under an older Primary
// target, moving inside its dashboard.
bool stale_primary_move(const GatewayWindowsState& state, const WindowEntry& entry, const ActiveDocument& active,
                        std::string_view url) {
    // A window that has seen no generation counts as stale too. With the state at 4, a window that
    // saw 3 is stale and one that saw 4 is not.
    return entry.gateway_id == k_primary_id && active.primary_remote && url_is_within_base(url, active.base_url) &&
           (!entry.primary_generation_seen || *entry.primary_generation_seen != state.primary_generation);
}

}  // namespace

bool is_primary_navigation(const GatewayWindowsState& state, std::string_view label, std::string_view token,
                           std::string_view url) {
    const WindowEntry* entry = nullptr;
    const ActiveDocument* active = document_of(state, label, token, &entry);
    return active && entry->gateway_id == k_primary_id && active->primary_remote &&
           url_is_within_base(url, active->base_url);
}

NavigationDecision decide_gateway_navigation(GatewayWindowsState& state, std::string_view label,
                                             std::string_view token, std::string_view url) {
    if (state.closing) return {};
    const WindowEntry* entry = nullptr;
    const ActiveDocument* active = document_of(state, label, token, &entry);
    if (active) {
        switch (active->phase) {
        case DocumentPhase::Failed:
            break;
        case DocumentPhase::Created:
            if (url == k_blank) return {NavigationDecision::Kind::Allow, std::nullopt};
            break;
        // An attached page whose move is not stale may go anywhere, even outside its base; a stale
        // move falls through to the restage.
        case DocumentPhase::Attached:
            // The move is recorded when the top-level document changes.
            if (!stale_primary_move(state, *entry, *active, url)) return {NavigationDecision::Kind::Allow, std::nullopt};
            break;
        }
    }
    if (!active || active->phase != DocumentPhase::Attached || !stale_primary_move(state, *entry, *active, url)) {
        return {};
    }
    // A pending document for another Gateway means the window is already on its way there, and a
    // restage would replace it with the Primary.
    if (entry->pending && entry->pending->document.gateway_id != k_primary_id) return {};
    auto parsed = Url::parse(url);
    if (!parsed) return {};
    restage_primary_document(state, label);
    auto& pending = *state.windows.find(label)->second.pending;
    // The restage may have kept an older address; the one the page just asked for takes its place.
    pending.document.address = std::move(*parsed);
    return {NavigationDecision::Kind::Restage, pending.document};
}

bool record_document_navigation(GatewayWindowsState& state, std::string_view label, std::string_view token,
                                std::string_view url) {
    if (state.closing) return false;
    auto it = state.windows.find(label);
    if (it == state.windows.end() || !it->second.active) return false;
    WindowEntry& entry = it->second;
    ActiveDocument& active = *entry.active;
    if (active.document_token != token || active.phase != DocumentPhase::Attached) return false;
    // This comparison must come before the generation rises. With both at 7 the awaited document
    // matches and a sync is requested; after the increment 8 would not equal 7 and the status
    // would stay Awaiting.
    if (label == windows::k_main_label && state.main_status.kind == MainDocumentStatus::Kind::Awaiting &&
        state.main_status.window_token == entry.window_token && state.main_status.generation == entry.generation) {
        state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::SyncRequested, {}, 0};
    }
    ++entry.generation;
    entry.pending.reset();
    ++active.ready_sequence;
    // An address that does not parse leaves current_url as it was, yet the move still counts and
    // the granted token still goes.
    if (auto parsed = Url::parse(url)) active.current_url = std::move(*parsed);
    active.granted_token.reset();
    return true;
}

const PendingDocument& restage_primary_document(GatewayWindowsState& state, std::string_view label) {
    // What must survive is copied out before begin_window_document puts a new pending document in
    // place, and the entry is looked up again afterwards. An existing pending document is
    // preferred over the active one, as it is where the window was heading.
    WindowEntry& entry = state.windows.find(label)->second;
    std::optional<Url> expected;
    std::optional<Url> candidate;
    std::optional<CarryState> carry;
    std::optional<SourcePage> source;
    if (entry.pending) {
        expected = entry.pending->document.expected_url;
        if (entry.pending->document.address) {
            candidate = entry.pending->document.address;
        } else if (entry.active) {
            candidate = entry.active->current_url;
        }
        carry = entry.pending->carry;
        source = entry.pending->document.source;
    } else if (entry.active) {
        expected = entry.active->current_url;
        candidate = entry.active->current_url;
        carry = entry.active->carry;
    }
    // The old address is kept only if the active document's base is exactly the current Primary
    // address and the candidate lies within it. The expected address is carried over either way.
    const bool keep = candidate && entry.gateway_id == k_primary_id && entry.active && state.primary &&
                      entry.active->base_url.href() == state.primary->url.href() &&
                      url_is_within_base(*candidate, state.primary->url);
    if (!keep) candidate.reset();
    begin_window_document(state, label, k_primary_id, std::move(source));
    PendingDocument& pending = *state.windows.find(label)->second.pending;
    pending.document.expected_url = std::move(expected);
    pending.document.address = std::move(candidate);
    if (carry) pending.carry = carry;
    return pending;
}

bool guard_gateway_navigation(const GuardEnv& env, std::string_view url) {
    auto windows = env.app.try_state<GatewayWindows>();
    if (!windows) return false;
    bool primary = false;
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        primary = is_primary_navigation(**state, env.label, env.document_token, url);
    }
    if (primary) {
        auto client = env.app.try_state<gateway_ws::GatewayClient>();
        if (!client) return false;
        // Compared again under the connection's configuration lock.
        const auto generation = client->generation.load();
        if (!refresh_primary_target(*windows, env.app, *client, generation)) return false;
    }
    NavigationDecision decision;
    {
        // The first lock was released before the refresh, so the window may have changed since;
        // the decision looks it up again by label and token.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return false;
        decision = decide_gateway_navigation(**state, env.label, env.document_token, url);
    }
    switch (decision.kind) {
    case NavigationDecision::Kind::Allow:
        return true;
    case NavigationDecision::Kind::Block:
        return false;
    case NavigationDecision::Kind::Restage:
        // The web view's own move is refused because the restaged document already carries the
        // address the page asked for.
        spawn_load_window_document(env.app, std::move(*decision.document));
        return false;
    }
    return false;
}

void on_window_navigation(const korvi::Window& window, std::string_view url, bool started) {
    auto app = window.app();
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return;
    const std::string& label = window.label();
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        auto it = (*state)->windows.find(label);
        // Gateway documents are the guard's.
        if (it != (*state)->windows.end() && it->second.active) return;
    }
    if (label != windows::k_main_label) return;
    auto desktop = app.try_state<DesktopState>();
    if (!desktop) return;
    auto parsed = Url::parse(url);
    if (!parsed || !url_helpers::is_app_page_url(*desktop, *parsed)) return;
    if (url_helpers::is_connection_settings_url(*desktop, *parsed)) {
        if (auto state = windows->registry.lock_or(k_window_changed)) {
            // Runs at both the start and the end of this page's load, while the next step runs at
            // the start alone. The return keeps the settings page from reaching the notice and
            // sync below.
            retire_awaited_main_document(**state);
            if (started) retire_main_document(**state);
        }
        return;
    }
    // For other app pages the start only clears the Gateway document state; the notice and the
    // sync wait for the load's end.
    if (started) {
        if (auto state = windows->registry.lock_or(k_window_changed)) {
            forget_awaited_main_document(**state);
            retire_main_document(**state);
        }
        return;
    }
    if (auto notice = window_deferred_notice(*windows, label)) publish_window_script(app, label, *notice);
    schedule_gateway_windows_sync(app);
}

}  // namespace zentrova_desktop::gateway_windows
