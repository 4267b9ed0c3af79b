/*
 * Decides which window shows a Gateway and whether it needs a new document, then loads that
 * document. The decision, show_gateway_window, runs as a main-thread step and returns a ticket
 * only when there is something to load; open_gateway_window awaits the load and closes a window it
 * made if the load leaves it empty. Selections are ordered by the registry's load_sequence:
 * selecting raises it and stamps the chosen document with the new value, so an older stamp no
 * longer counts. The registry lock is taken in short stretches and released around window work, so
 * state is looked up afresh after each one.
 */
#include "gateway_windows/window_opening.hpp"

#include <utility>
#include <vector>

#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/primary_window.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

constexpr std::string_view k_window_title = "Gateway";

// The window's name for a new window: on the main thread the store's last
// known registry, never the store itself.
platform::Result<std::string> new_window_name(GatewayWindows& windows, const std::string& gateway_id) {
    if (gateway_id == k_primary_id) return std::string(k_primary_window_name);
    if (windows.store) {
        if (auto cached = windows.store->cached_registry()) {
            if (auto saved = saved_gateways::find_saved_gateway(*cached, gateway_id)) return saved->name;
        }
    }
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(window_changed());
    auto found = (*state)->discovered.find(gateway_id);
    if (found == (*state)->discovered.end()) return platform::fail(std::string(k_gateway_unavailable));
    return found->second.name;
}

// A stamp counts only while no later selection was made: {1, 7} is current as long as
// load_sequence is 7 and stale once another select makes it 8. A tag of 0 never counts.
bool is_current_stamp(const GatewayWindowsState& state, const std::optional<CarryState>& carry) {
    return carry && carry->tag != 0 && carry->value == state.load_sequence;
}

// The shell's Gateway windows, each with its web view; the manager's is not
// one of them.
std::size_t gateway_window_count(const korvi::AppHandle& app) {
    std::size_t count = 0;
    for (const auto& label : app.window_labels()) {
        if (label.starts_with("gateway-") && label != k_settings_label) ++count;
    }
    return count;
}

// The parameters are taken by value so that the coroutine owns them after the menu call has
// returned. Nobody awaits the outcome, so an error is told to the main window. Only the kind is
// filled in, which suits the kinds that need no label.
boost::asio::awaitable<void> gateway_menu_open_task(korvi::AppHandle app, std::string gateway_id,
                                                    GatewayWindowTarget::Kind kind) {
    GatewayWindowTarget target;
    target.kind = kind;
    auto opened = co_await open_gateway_window(app, std::move(gateway_id), std::nullopt, std::move(target));
    if (!opened) publish_window_script(app, windows::k_main_label, opened.error().message);
}

}  // namespace

// Call with the registry lock held. Underway means a document for this Gateway is already on its
// way and is kept; Shown means the page is already there; NeedsDocument asks the caller to begin a
// new one. A label without an entry changes nothing and gives NeedsDocument.
Retarget retarget_gateway_window(GatewayWindowsState& state, std::string_view label, std::string_view gateway_id,
                                 bool reconnect, bool select) {
    auto it = state.windows.find(label);
    if (it != state.windows.end()) {
        WindowEntry& entry = it->second;
        // A pending document is kept only if it is for the same Gateway, not superseded and still
        // matching. Returning here, before the generation is raised below, leaves its load valid.
        if (entry.pending && entry.pending->document.gateway_id == gateway_id && !entry.pending->superseded &&
            window_document_matches(state, entry.pending->document)) {
            const WindowDocument ticket = entry.pending->document;
            commit_window_selection(state, ticket, select);
            return Retarget::Underway;
        }
        // This document has left the pending stage, but its page has no granted token yet. It
        // still counts as under way unless it failed or its carry was taken away.
        if (entry.gateway_id == gateway_id && entry.active && entry.active->carry && !entry.active->granted_token &&
            entry.active->phase != DocumentPhase::Failed) {
            // The waiting page gets the newest stamp, for example 8 in place of 7; with the old
            // one it would no longer count as the current selection.
            if (select) {
                ++state.load_sequence;
                state.selected_gateway_id = std::string(gateway_id);
                entry.active->carry = CarryState{1, state.load_sequence};
            }
            return Retarget::Underway;
        }
    }
    Retarget outcome = Retarget::NeedsDocument;
    // A reconnect never ends as Shown, because it asks for a new document even where the page
    // looks right.
    if (select && !reconnect && it != state.windows.end()) {
        const WindowEntry& entry = it->second;
        // Other Gateways pass at once. A Primary window must have seen the present generation: one
        // that saw 4 while the registry is at 5 needs a new document.
        const bool current_primary = gateway_id != k_primary_id || (entry.primary_generation_seen &&
                                                                    *entry.primary_generation_seen == state.primary_generation);
        if (entry.gateway_id == gateway_id && !entry.recovery && entry.active && entry.active->granted_token &&
            current_primary) {
            outcome = Retarget::Shown;
        }
    }
    if (it != state.windows.end()) {
        // A select of what the window already shows still cancels any other
        // request under way for it.
        WindowEntry& entry = it->second;
        ++entry.generation;
        entry.pending.reset();
        if (entry.active) entry.active->carry.reset();
    }
    return outcome;
}

// Call with the registry lock held. A ticket that no longer matches changes nothing, so a late
// caller can't take the selection from a newer document. The unchecked lookup further down relies
// on that match.
void commit_window_selection(GatewayWindowsState& state, const WindowDocument& ticket, bool select) {
    if (!window_document_matches(state, ticket)) return;
    if (select) {
        // The number and the selected id change together, so that a stamp of this value stands for
        // this Gateway.
        ++state.load_sequence;
        state.selected_gateway_id = ticket.gateway_id;
    }
    WindowEntry& entry = state.windows.find(ticket.label)->second;
    // With no pending document the selection made above stands, but there is nothing to store the
    // ticket or stamp in.
    if (!entry.pending) return;
    entry.pending->document = ticket;
    if (select) entry.pending->carry = CarryState{1, state.load_sequence};
}

// Windows that already belong to the Gateway are preferred; one that is only switching to it is
// found in the second pass. Among several, the first in the map's order wins.
std::optional<std::string> find_gateway_window(const GatewayWindowsState& state, std::string_view gateway_id) {
    for (const auto& [label, entry] : state.windows) {
        if (entry.gateway_id != gateway_id) continue;
        // A new window still on its default id while it switches to another
        // Gateway is no Primary window.
        if (gateway_id == k_primary_id && !entry.primary_generation_seen && entry.pending &&
            entry.pending->document.gateway_id != k_primary_id) {
            continue;
        }
        return label;
    }
    // Reached only when no window qualified by its own id, so a window in the middle of a switch
    // is found instead of a second one being made.
    for (const auto& [label, entry] : state.windows) {
        if (entry.pending && entry.pending->document.gateway_id == gateway_id) return label;
    }
    return std::nullopt;
}

// True for a window that was made hidden and has no pending document, and whose active page and
// recovery both lack the current stamp. If its page was stamped 7 and the user has since selected
// something else, making the sequence 8, nothing is left to bring it up. Whether it is really off
// screen is checked separately.
bool nothing_will_show(const GatewayWindowsState& state, const WindowEntry& entry) {
    if (!entry.made_hidden || entry.pending) return false;
    if (entry.active && is_current_stamp(state, entry.active->carry)) return false;
    return !is_current_stamp(state, entry.recovery);
}

// Looks for a window that this very document of the caller opened and that is still waiting for
// the same Gateway, so that a repeated request doesn't open a second one. Both label and document
// token must agree. Once the window's page has its granted token it is no longer reused, and a
// further request gets a new window.
std::optional<std::string> reuse_opened_window(GatewayWindowsState& state, const SourcePage& caller,
                                               std::string_view gateway_id) {
    for (auto& [label, entry] : state.windows) {
        if (!entry.opened_by || entry.opened_by->label != caller.label ||
            entry.opened_by->document_token != caller.document_token) {
            continue;
        }
        // A pending document decides alone: if it is for another Gateway or out of date, the
        // window is passed over whatever its active page is.
        if (entry.pending) {
            if (entry.pending->document.gateway_id != gateway_id || entry.pending->superseded ||
                !window_document_matches(state, entry.pending->document)) {
                continue;
            }
            const WindowDocument ticket = entry.pending->document;
            commit_window_selection(state, ticket, true);
            return label;
        }
        if (entry.gateway_id == gateway_id && entry.active && !entry.active->granted_token &&
            entry.active->phase != DocumentPhase::Failed) {
            // The repeated request counts as a new selection, so the waiting page is stamped again
            // to stay the current one.
            ++state.load_sequence;
            state.selected_gateway_id = std::string(gateway_id);
            entry.active->carry = CarryState{1, state.load_sequence};
            return label;
        }
    }
    return std::nullopt;
}

// Says yes only when the window exists and reports itself invisible. A missing window or a failed
// query gives false, so the caller doesn't close on a doubtful answer.
bool window_is_off_screen(const korvi::AppHandle& app, std::string_view label) {
    auto window = app.get_window(label);
    if (!window) return false;
    auto visible = window->is_visible();
    return visible && !*visible;
}

void close_windows_nothing_will_show(const korvi::AppHandle& app, GatewayWindows& windows) {
    // Labels are gathered under the lock and the windows closed after it is released, so the map
    // is not changed while it is being walked.
    std::vector<std::string> unwanted;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return;
        for (const auto& [label, entry] : (*state)->windows) {
            if (nothing_will_show(**state, entry)) unwanted.push_back(label);
        }
    }
    for (const auto& label : unwanted) {
        if (window_is_off_screen(app, label)) close_gateway_window(windows, app, label);
    }
}

// The registry's granted token is only a record; the web view itself must still be authorized with
// it. The token is copied out so that the lock is free for that check.
bool window_page_is_live(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label) {
    std::optional<std::string> token;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return false;
        auto it = (*state)->windows.find(label);
        if (it == (*state)->windows.end() || !it->second.active) return false;
        token = it->second.active->granted_token;
    }
    if (!token) return false;
    auto webview = app.get_webview(label);
    return webview && authorize_page_token(windows, *webview, *token).has_value();
}

platform::Result<void> apply_gateway_selection(GatewayWindows& windows, const korvi::AppHandle& app,
                                               std::string_view label, const std::optional<std::string>& saved_id) {
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        // Recorded before the off-main work starts, so stamps from earlier selections are stale
        // from here on. Without a saved id the Primary Gateway becomes the selected one.
        ++(*state)->load_sequence;
        (*state)->selected_gateway_id = saved_id.value_or(std::string(k_primary_id));
    }
    select_saved_gateway_off_main(app, std::string(label), saved_id);
    return {};
}

// Runs in three stages: check the target and the caller, settle on a window, then begin a document
// for it. A result without a document means the window already shows the Gateway or is waiting for
// it, so there is nothing to load.
platform::Result<OpenedWindow> show_gateway_window(const korvi::AppHandle& app, const std::string& gateway_id,
                                                   const std::optional<SourcePage>& caller,
                                                   const GatewayWindowTarget& target) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return std::unexpected(window_changed());
    using Kind = GatewayWindowTarget::Kind;
    if (target.kind == Kind::InWindow && !app.get_window(target.label)) return std::unexpected(window_changed());
    // The caller's page must still hold its granted token and be the same document that asked. A
    // page replaced since then could otherwise open windows in the name of its predecessor.
    if (caller) {
        auto page = app.get_webview(caller->label);
        if (!page) return std::unexpected(window_changed());
        auto authorized = authorize_page_token(*windows, *page, caller->granted_token);
        if (!authorized) return std::unexpected(authorized.error());
        if (authorized->document_token != caller->document_token) return std::unexpected(window_changed());
    }
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        retire_awaited_main_document(**state);
        // A page asks again for the window it is still waiting for.
        if (target.kind == Kind::NewWindow && caller) {
            if (auto reused = reuse_opened_window(**state, *caller, gateway_id)) {
                return OpenedWindow{std::move(*reused), std::nullopt, false};
            }
        }
    }

    std::string label;
    bool reconnect = false;
    bool select = true;
    bool created = false;
    std::optional<korvi::Window> kept;
    // The target's kind settles the label: InWindow names it, FocusOrNew searches for it, and
    // NewWindow leaves it empty, which leads to a new window below. For InWindow, not selecting
    // means reconnecting.
    if (target.kind == Kind::InWindow) {
        label = target.label;
        select = target.select;
        reconnect = !target.select;
    } else if (target.kind == Kind::FocusOrNew) {
        std::optional<std::string> found;
        {
            auto state = windows->registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(window_changed());
            found = find_gateway_window(**state, gateway_id);
        }
        // The registry may still name a window that is gone. Then `kept` and the label stay empty
        // and a new window is made.
        if (found) kept = app.get_window(*found);
        if (kept) {
            label = *found;
            // A found window whose page is no longer live gets a new document instead of just
            // being brought forward.
            reconnect = !window_page_is_live(*windows, app, label);
        }
    }
    if (label.empty()) {
        label = "gateway-" + platform::crypto::uuid_v4();
        // The name is looked up first, so an unknown Gateway fails before any window is closed or
        // created.
        auto name = new_window_name(*windows, gateway_id);
        if (!name) return std::unexpected(name.error());
        // Hidden leftovers go before the count, so that they don't use up the limit and block a
        // window the user wants.
        close_windows_nothing_will_show(app, *windows);
        if (gateway_window_count(app) >= k_max_gateway_windows) return platform::fail(std::string(k_too_many_windows));
        // Its page, its chrome and its permissions come with the switch.
        auto window = create_gateway_window(app, label, *name);
        if (!window) return std::unexpected(window.error());
        created = true;
    } else {
        Retarget outcome = Retarget::NeedsDocument;
        {
            auto state = windows->registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(window_changed());
            outcome = retarget_gateway_window(**state, label, gateway_id, reconnect, select);
        }
        // The document under way will fill the window, so no second ticket is handed out.
        if (outcome == Retarget::Underway) return OpenedWindow{label, std::nullopt, false};
        if (outcome == Retarget::Shown) {
            // Set only for FocusOrNew; a window addressed by InWindow is not brought to the front
            // here.
            if (kept) {
                if (auto shown = show_and_focus_window(*kept, k_window_title); !shown) return std::unexpected(shown.error());
            }
            std::optional<std::string> saved;
            if (gateway_id.starts_with(k_saved_id_prefix)) saved = gateway_id;
            // A selection that can't be applied is reported in the window itself, and the opening
            // still counts as done because the page is there.
            if (auto applied = apply_gateway_selection(*windows, app, label, saved); !applied) {
                publish_window_script(app, label, applied.error().message);
            }
            return OpenedWindow{label, std::nullopt, false};
        }
    }
    // The document is begun, marked and committed under one lock, so no other request can come
    // between the ticket and its stamp.
    auto state = windows->registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(window_changed());
    WindowDocument ticket = begin_window_document(**state, label, gateway_id, caller).document;
    if (created) {
        WindowEntry& entry = (*state)->windows.find(label)->second;
        // This mark lets nothing_will_show consider the window later; windows that existed before
        // this request are not marked here.
        entry.made_hidden = true;
        // Only the label and document token are kept, which is all reuse_opened_window compares.
        if (caller) entry.opened_by = SourcePage{caller->label, caller->document_token, {}};
    }
    commit_window_selection(**state, ticket, select);
    return OpenedWindow{label, std::move(ticket), created};
}

// Looks at the registry again because another request may have used the window since the load
// failed. It is closed only if its entry has no active page, no pending document and no recovery.
void close_empty_gateway_window(const korvi::AppHandle& app, std::string_view label) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return;
        auto it = (*state)->windows.find(label);
        if (it == (*state)->windows.end() || it->second.active || it->second.pending || it->second.recovery) return;
    }
    close_gateway_window(*windows, app, label);
}

// The window is settled on the main thread first, then its document is loaded. The arguments are
// held by value because the coroutine may outlive its caller's variables.
boost::asio::awaitable<platform::Result<void>> open_gateway_window(korvi::AppHandle app, std::string gateway_id,
                                                                   std::optional<SourcePage> caller,
                                                                   GatewayWindowTarget target) {
    auto show = [app, gateway_id, caller, target]() { return show_gateway_window(app, gateway_id, caller, target); };
    auto opened = co_await main_thread_step(app, std::move(show));
    if (!opened) co_return std::unexpected(opened.error());
    // Already shown or under way: success without a load.
    if (!opened->document) co_return platform::Result<void>{};
    auto loaded = co_await load_window_document(app, std::move(*opened->document));
    // Only a window made for this request is cleaned up after a failed load; one that was there
    // before stays. The caller receives the load's own error, not the outcome of closing.
    if (opened->created && !loaded) {
        auto close = [app, label = opened->label]() -> platform::Result<void> {
            close_empty_gateway_window(app, label);
            return {};
        };
        // Whether it could still be closed changes nothing for the request.
        (void)co_await main_thread_step(app, std::move(close));
    }
    co_return loaded;
}

// Returns at once while the task runs on the application's runtime. Without a runtime the request
// is dropped.
void spawn_gateway_menu_open(const korvi::AppHandle& app, std::string gateway_id, GatewayWindowTarget::Kind kind) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return;
    (*runtime)->spawn(gateway_menu_open_task(app, std::move(gateway_id), kind));
}

// For callers that have just an id: an existing window is preferred, and no page is named as the
// opener, so the caller checks don't apply. It is a plain function that hands on the other
// overload's awaitable, with its arguments moved in.
boost::asio::awaitable<platform::Result<void>> open_gateway_window(korvi::AppHandle app, std::string id) {
    GatewayWindowTarget target;
    target.kind = GatewayWindowTarget::Kind::FocusOrNew;
    return open_gateway_window(std::move(app), std::move(id), std::nullopt, std::move(target));
}

}  // namespace zentrova_desktop::gateway_windows
