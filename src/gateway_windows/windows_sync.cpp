/*
 * Puts the stored Gateway selection into window "main" without overriding what the user has done
 * there meanwhile. A request is a state in main_status; a sync turns it into a placeholder
 * document that holds "main", reads the selection off the main thread, then either retargets the
 * placeholder to the saved Gateway and loads it, or drops it and brings the Primary Gateway's
 * document up to date. The registry lock is released between these steps, so each later step
 * proves by window token and generation that its ticket is still the awaited one. A request
 * arriving during a sync is remembered and starts another when the first ends.
 */
#include "gateway_windows/windows_sync.hpp"

#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/desktop_state.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/document_switching.hpp"
#include "gateway_windows/gateway_notices.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;
using Kind = MainDocumentStatus::Kind;

namespace {

// Token and generation must both match, so a ticket from a replaced document can neither retarget
// nor settle the round that followed it.
bool awaits(const GatewayWindowsState& state, const WindowDocument& ticket) {
    return state.main_status.kind == Kind::Awaiting && state.main_status.window_token == ticket.window_token &&
           state.main_status.generation == ticket.generation;
}

// The selection is applied, withdrawn or abandoned; a request that came
// meanwhile gets its turn.
void settle(GatewayWindowsState& state) {
    // Read before the assignment below clears it. Awaiting with the flag set becomes
    // SyncRequested, which begin_initial_selection accepts; without it the status becomes Settled,
    // and a new sync needs a new request.
    const bool again = state.main_status.requested_again;
    state.main_status = MainDocumentStatus{again ? Kind::SyncRequested : Kind::Settled, {}, 0, false};
}

// Other also covers a missing web view and an address that cannot be read or parsed, so doubt
// counts as "not the app's page".
enum class MainPage { Other, AppPage, ConnectionSettings };

// `address` is filled for AppPage alone; in the other cases it stays empty, which
// begin_initial_selection takes as "a Gateway document must hold the window".
MainPage main_page(const korvi::AppHandle& app, std::optional<Url>* address = nullptr) {
    auto desktop = app.try_state<DesktopState>();
    auto webview = app.get_webview(windows::k_main_label);
    if (!desktop || !webview) return MainPage::Other;
    auto text = webview->url();
    if (!text) return MainPage::Other;
    auto parsed = Url::parse(*text);
    if (!parsed || !url_helpers::is_app_page_url(*desktop, *parsed)) return MainPage::Other;
    if (url_helpers::is_connection_settings_url(*desktop, *parsed)) return MainPage::ConnectionSettings;
    if (address) *address = std::move(*parsed);
    return MainPage::AppPage;
}

// Without a store or a run time the answer is a successful "nothing selected", so "main" falls
// back to the Primary Gateway with no notice. An exception becomes a failure, whose sentence
// apply_initial_selection shows.
boost::asio::awaitable<platform::Result<std::optional<std::string>>> read_selection(korvi::AppHandle app) {
    auto windows = app.try_state<GatewayWindows>();
    auto runtime = app_runtime::app_runtime(app);
    if (!windows || !windows->store || !runtime) co_return std::optional<std::string>();
    try {
        auto job = [store = windows->store] { return store->selected_saved_gateway_id(); };
        co_return co_await (*runtime)->spawn_blocking(std::move(job));
    } catch (...) {
        co_return platform::fail(std::string(k_selection_unrestored));
    }
}

}  // namespace

// Records the request and starts nothing; spawn_gateway_windows_sync does that. While Awaiting,
// the status itself must stay, because the running sync is recognised by the token and generation
// in it; a second request therefore only sets the flag, and any number of them lead to one more
// round.
void mark_gateway_windows_sync_requested(GatewayWindowsState& state) {
    switch (state.main_status.kind) {
    case Kind::Idle:
    case Kind::Settled:
        state.main_status = MainDocumentStatus{Kind::SyncRequested, {}, 0, false};
        break;
    case Kind::Awaiting:
        state.main_status.requested_again = true;
        break;
    case Kind::SyncRequested:
        break;
    }
}

// True while the placeholder is pending; once retargeted, the pending document carries the real
// Gateway's id and this turns false.
bool held_for_initial_selection(const WindowEntry& entry) {
    return entry.pending && entry.pending->document.gateway_id == k_initial_selection_id;
}

// Moves SyncRequested to Awaiting and returns the placeholder's ticket. Every refusal leaves the
// status untouched, so the request stays open for a later sync. `page_address` is the app page's
// address, or none when a Gateway document is showing.
std::optional<WindowDocument> begin_initial_selection(GatewayWindowsState& state,
                                                      const std::optional<Url>& page_address) {
    if (state.closing || state.main_status.kind != Kind::SyncRequested) return std::nullopt;
    WindowEntry& entry = window_entry(state, windows::k_main_label);
    // A window that belongs to another Gateway, or is already loading a document, keeps what it
    // has.
    if (entry.gateway_id != k_primary_id || entry.pending) return std::nullopt;
    std::optional<SourcePage> source;
    if (!page_address) {
        // Only a document that received its ready delivery holds "main".
        if (!entry.active || !entry.active->granted_token) return std::nullopt;
        source = SourcePage{std::string(windows::k_main_label), entry.active->document_token, *entry.active->granted_token};
    }
    begin_window_document(state, windows::k_main_label, k_initial_selection_id, std::move(source));
    PendingDocument& pending = *entry.pending;
    pending.document.expected_url = page_address;
    state.main_status = MainDocumentStatus{Kind::Awaiting, pending.document.window_token, pending.document.generation, false};
    return pending.document;
}

// Exchanges the placeholder for the selected Gateway's document and returns its new ticket, after
// which `plan` is no longer the ticket to settle with. No selection retires the placeholder and
// settles at once.
std::optional<WindowDocument> retarget_initial_selection(GatewayWindowsState& state, const WindowDocument& plan,
                                                         const std::optional<std::string>& gateway_id) {
    if (!awaits(state, plan) || !window_document_matches(state, plan)) return std::nullopt;
    if (!gateway_id) {
        retire_main_document(state);
        settle(state);
        return std::nullopt;
    }
    // Carried into the new status, or a request that came while the selection was being read would
    // be lost.
    const bool again = state.main_status.requested_again;
    begin_window_document(state, windows::k_main_label, *gateway_id, plan.source);
    PendingDocument& pending = *state.windows.find(std::string_view(windows::k_main_label))->second.pending;
    pending.document.expected_url = plan.expected_url;
    state.main_status = MainDocumentStatus{Kind::Awaiting, pending.document.window_token, pending.document.generation, again};
    return pending.document;
}

// Does nothing for a ticket that is no longer awaited, so it may be called after the round has
// already settled. A ticket that no longer matches the window's document leaves that document
// alone and only settles the status.
void finish_initial_selection(GatewayWindowsState& state, const WindowDocument& ticket) {
    if (!awaits(state, ticket)) return;
    // Never committed: its pending document goes.
    if (window_document_matches(state, ticket)) retire_main_document(state);
    settle(state);
}

// Main thread. An empty answer means there is nothing to sync now.
platform::Result<std::optional<WindowDocument>> plan_initial_selection(const korvi::AppHandle& app) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        if ((*state)->closing || (*state)->main_status.kind != Kind::SyncRequested) return std::nullopt;
        auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
        if (it != (*state)->windows.end() && it->second.active) return begin_initial_selection(**state, std::nullopt);
    }
    // The lock is not held while the web view is asked for its address, so begin_initial_selection
    // checks the status and the entry again afterwards.
    std::optional<Url> address;
    const MainPage page = main_page(app, &address);
    auto state = windows->registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(window_changed());
    if (page == MainPage::ConnectionSettings) {
        // The user is choosing a connection: the stored selection gives way.
        retire_awaited_main_document(**state);
        return std::nullopt;
    }
    return begin_initial_selection(**state, address);
}

// Main thread. Returns the ticket to load, or none when the round is over and the Primary
// Gateway's document has been seen to.
platform::Result<std::optional<WindowDocument>> apply_initial_selection(
    const korvi::AppHandle& app, const platform::Result<std::optional<std::string>>& selection,
    const WindowDocument& plan) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    bool holds = false;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        holds = window_document_matches(**state, plan);
    }
    // The registry may still match although the page has moved on, so the page is checked as well.
    if (holds) holds = plan_still_shown(app, *windows, plan);
    if (holds) {
        std::optional<std::string> selected;
        if (selection) {
            selected = *selection;
        } else {
            // `selected` stays empty, so after the notice a failed read goes on like a missing
            // selection.
            publish_window_script(app, windows::k_main_label, selection.error().message);
        }
        std::optional<WindowDocument> ticket;
        {
            auto state = windows->registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(window_changed());
            ticket = retarget_initial_selection(**state, plan, selected);
        }
        if (ticket) return ticket;
    } else {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        finish_initial_selection(**state, plan);
    }
    // Must follow the retiring of the placeholder: the refresh skips a window that has a pending
    // document.
    auto refreshed = refresh_primary_window_document(app, windows::k_main_label);
    if (!refreshed) return std::unexpected(refreshed.error());
    return std::nullopt;
}

// A failed plan ends as quietly as an empty one. From the plan on, the status is Awaiting, so each
// later path has to settle it, here or in apply_initial_selection.
boost::asio::awaitable<void> sync_gateway_windows(korvi::AppHandle app) {
    auto plan_step = [app] { return plan_initial_selection(app); };
    auto planned = co_await main_thread_step(app, std::move(plan_step));
    if (!planned || !*planned) co_return;
    const WindowDocument plan = **planned;

    auto selection = co_await read_selection(app);
    auto apply_step = [app, selection, plan] { return apply_initial_selection(app, selection, plan); };
    auto applied = co_await main_thread_step(app, std::move(apply_step));

    std::optional<WindowDocument> ticket;
    platform::Result<void> outcome;
    // With neither a failure nor a ticket, `outcome` keeps its default success and nothing is
    // loaded.
    if (!applied) {
        outcome = std::unexpected(applied.error());
    } else if (*applied) {
        ticket = **applied;
        outcome = co_await load_window_document(app, *ticket);
    }
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) co_return;
    bool again = false;
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        // Only a sync that got this far settles; one that ended with
        // nothing further has settled already.
        if (!applied || ticket) finish_initial_selection(**state, ticket.value_or(plan));
        // Read after settling, which is what turns a remembered request into SyncRequested.
        again = (*state)->main_status.kind == Kind::SyncRequested;
    }
    // A window that changed under the sync is no failure to tell the user about.
    if (!outcome && outcome.error().message != k_window_changed) {
        publish_window_script(app, windows::k_main_label, outcome.error().message);
    }
    // A request that came while this one held "main".
    if (again) spawn_gateway_windows_sync(app);
}

// Returns at once. Without a run time nothing starts and the recorded request stays as it is.
void spawn_gateway_windows_sync(const korvi::AppHandle& app) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(sync_gateway_windows(app));
}

// Main thread. Success also covers the cases where the window is left alone: closing, no Primary
// Gateway, another Gateway's window, a pending document or recovery, or a document that is already
// current.
platform::Result<void> refresh_primary_window_document(const korvi::AppHandle& app, std::string_view label) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    PrimaryDocumentTarget target;
    std::optional<Url> old_base;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        auto it = (*state)->windows.find(label);
        if ((*state)->closing || !(*state)->primary || it == (*state)->windows.end()) return {};
        const WindowEntry& entry = it->second;
        if (entry.gateway_id != k_primary_id || entry.pending || entry.recovery ||
            shows_current_primary(entry, (*state)->primary_generation)) {
            return {};
        }
        auto client = app.try_state<gateway_ws::GatewayClient>();
        auto built = build_primary_document_target(**state, client.get());
        if (!built) return std::unexpected(built.error());
        target = std::move(*built);
        // Copied out because `entry` must not be used once the lock is released.
        if (entry.active) old_base = entry.active->base_url;
    }
    auto webview = app.get_webview(label);
    if (!webview) return {};
    auto text = webview->url();
    if (!text) return {};
    auto address = Url::parse(*text);
    if (!address) return {};
    if (!old_base) {
        // Only the main window on the app's own page comes back by itself.
        if (label != windows::k_main_label || main_page(app) != MainPage::AppPage) return {};
    } else if (!url_is_within_base(*address, *old_base)) {
        return {};  // the user has left the Gateway
    }
    std::optional<Url> return_to;
    if (old_base && old_base->href() == target.url.href() && url_is_within_base(*address, target.url)) {
        return_to = std::move(*address);
    }
    auto switched = switch_window_to_gateway(app, label, k_primary_id, target);
    if (!switched) return std::unexpected(switched.error());
    // Only after the switch, since the address has to be opened in the new document, not the one
    // being replaced.
    if (return_to) {
        auto window = app.get_window(label);
        if (!window) return std::unexpected(window_changed());
        auto moved = navigate_gateway_document(*windows, *window, *return_to);
        if (!moved) return std::unexpected(moved.error());
    }
    return attach_tunnel_process(app, label, std::nullopt);
}

}  // namespace zentrova_desktop::gateway_windows
