/*
 * Answers the list, save, remove and open requests that pages send about saved Gateways.
 * gateway_profile_request checks the caller and reads the message, then splits: an open takes a
 * turn and awaits the window's load, while the other actions run on a pool thread that calls the
 * store directly and hops to the main thread for registry and window steps. After a save or
 * removal, the windows that showed the Gateway are invalidated, their old documents closed, and
 * new loads started from the tickets that come back. The store is changed before the windows are,
 * so a failure while they follow does not undo the change.
 */
#include "gateway_windows/gateway_profile_request.hpp"

#include <utility>

#include "core/app_runtime.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/document_recovery.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/window_opening.hpp"
#include "platform/crypto.hpp"
#include "platform/json/read.hpp"

namespace zentrova_desktop::gateway_windows {

using nlohmann::json;
using platform::url::Url;

namespace {

using Tickets = std::vector<WindowDocument>;

// A main-thread step from the command's own thread; a hop that failed, or a
// step dropped unrun, answers the cancelled sentence.
template <class F>
auto on_main_thread(const korvi::AppHandle& app, F step) -> decltype(step()) {
    // The wait is what allows callers to pass steps that capture their locals by reference. The
    // step has to return a platform::Result, since a failed hop is reported through the same type.
    auto answer = app.main_thread().run_and_wait(std::move(step));
    if (!answer) return std::unexpected(window_changed());
    return std::move(*answer);
}

// The registry is keyed by window, so the window's label is preferred and the web view's own label
// only fills in when that is empty.
std::string label_of(const korvi::WebView& webview) {
    std::string label = webview.window_label();
    return label.empty() ? webview.label() : label;
}

// A member of the wrong type counts as missing: {"id": 7} reads as a message without an id.
std::optional<std::string> text_member(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer is borrowed from windows, which has to outlive its use.
platform::Result<saved_gateways::SavedGatewayStore*> store_of(GatewayWindows& windows) {
    if (!windows.store) return platform::fail(std::string(saved_gateways::k_unreadable));
    return windows.store.get();
}

// The first step of every main-thread closure: the caller is still there
// and still allowed.
platform::Result<void> caller_still_manages(const korvi::AppHandle& app, GatewayWindows& windows,
                                            std::string_view label) {
    // The web view is looked up again by label, so a window that closed while the request waited
    // is refused here.
    auto webview = app.get_webview(label);
    if (!webview || !may_manage_saved_gateways(windows, *webview)) return std::unexpected(window_changed());
    return {};
}

// selectedId is present even when nothing is selected: with no saved Gateways the answer is
// {"profiles":[],"selectedId":null}.
json list_answer(const std::vector<saved_gateways::SavedGatewaySummary>& summaries,
                 const std::optional<std::string>& selected) {
    json profiles = json::array();
    for (const auto& summary : summaries) profiles.push_back(saved_gateways::saved_gateway_summary_value(summary));
    return json{{"profiles", std::move(profiles)}, {"selectedId", selected ? json(*selected) : json(nullptr)}};
}

// A name the store never checked may hold bytes that are not UTF-8: the
// answer must still be written out for the page.
bool writable(const json& value) {
    // Called without an error handler, dump is strict and throws on invalid UTF-8, which is the
    // case being tested for.
    try {
        (void)value.dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// What a save or a removal changed, for the windows to follow.
struct ProfileChange {
    bool remove = false;
    std::optional<std::string> previous_id;  // the message's id
    std::string affected;                    // the Gateway whose windows change
    std::optional<std::string> replacement;  // the stored entry's id after a save
    bool follow = false;                     // the current selection moves with the edit
    bool answer_writable = true;
};

// Main thread: the windows follow a change the store has made.
platform::Result<Tickets> follow_profile_change(const korvi::AppHandle& app, std::string_view caller,
                                                const ProfileChange& change) {
    auto windows = app.state<GatewayWindows>();
    // The selection moves before the writable check below. The store has already saved the entry,
    // so the selection must name its stored id even if the caller ends up with an error.
    if (change.follow && change.replacement) {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        (*state)->selected_gateway_id = *change.replacement;
    }
    // Returns before any document is invalidated and before other pages are told.
    if (!change.answer_writable) return platform::fail(std::string(k_unreadable_gateway_details));

    std::vector<std::string> labels;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        // Done under the same lock as the invalidation, so no other thread sees one without the
        // other.
        retire_awaited_main_document(**state);
        labels = invalidate_gateway_documents(**state, change.affected);
    }
    // After a removal the main window falls back to the primary Gateway; after a save the windows
    // move to the stored entry. If "main" and a second window both show a removed Gateway, "main"
    // goes to the primary and the second one closes.
    const std::string replacement = change.remove ? std::string(k_primary_id) : change.replacement.value_or("");
    Tickets tickets;
    for (const std::string& label : labels) {
        if (change.remove && label != windows::k_main_label) {
            close_gateway_window(*windows, app, label);
            continue;
        }
        WindowDocument retiring;
        {
            auto state = windows->registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(window_changed());
            const bool closing = (*state)->closing;
            const std::uint64_t sequence = (*state)->load_sequence;
            // This first ticket serves only to retire the old document. The one that is loaded is
            // begun further down, once the old web view is gone.
            retiring = begin_window_document(**state, label, replacement, std::nullopt).document;
            // gateway_in_current_selection accepts a carry whose tag is not zero and whose value
            // equals the load sequence, so with a sequence of 7 the pair {2, 7} marks this window
            // as part of the current selection. The line after relies on begin_window_document
            // having left a pending document in the entry.
            if (!change.remove && change.follow && !closing) {
                (*state)->windows.find(label)->second.pending->carry = CarryState{2, sequence};
            }
        }
        // A window whose old document cannot be closed gets a notice and no ticket; the other
        // windows still follow.
        if (auto retired = close_retired_document(app, retiring, ""); !retired) {
            publish_window_script(app, label, retired.error().message);
            continue;
        }
        // Other main-thread work may have run meanwhile: the document the
        // window loads is begun after its old one is gone.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(window_changed());
        tickets.push_back(begin_window_document(**state, label, replacement, std::nullopt).document);
    }
    // The loads have not started at this point: the tickets are only handed back, and
    // apply_profile_request spawns them.
    broadcast_gateway_profiles_changed(app, caller, change.previous_id, change.replacement);
    schedule_native_gateways_publish(app);
    return tickets;
}

platform::Result<json> list_saved(saved_gateways::SavedGatewayStore& store, const korvi::AppHandle& app) {
    auto listed = store.list_saved_gateways();
    if (!listed) return std::unexpected(listed.error());
    auto selected = store.selected_saved_gateway_id();
    if (!selected) return std::unexpected(selected.error());
    // The store has just been read, and the publish works from the list it last read, so Gateway
    // pages can catch up with this answer.
    schedule_native_gateways_publish(app);
    return list_answer(*listed, *selected);
}

// Fills answer only once the store has saved. The name and connection are checked first, so an
// incomplete message never reaches the store.
platform::Result<ProfileChange> save_saved(const korvi::AppHandle& app, GatewayWindows& windows,
                                           saved_gateways::SavedGatewayStore& store, const ProfileMessage& message,
                                           json& answer) {
    if (!message.name) return platform::fail(std::string(k_enter_gateway_name));
    if (!message.connection) return platform::fail(std::string(k_enter_gateway_connection));
    auto connection = read_profile_connection(*message.connection);
    if (!connection) return std::unexpected(connection.error());
    // Read before the save, so that whether the selection follows is judged by how things stood
    // before the edit.
    auto selected = store.selected_saved_gateway_id();
    if (!selected) return std::unexpected(selected.error());

    ProfileChange change;
    change.previous_id = message.id;
    // A new entry has no earlier id, so no selection can follow it and follow stays false.
    if (message.id) {
        auto follow = on_main_thread(app, [&]() -> platform::Result<bool> {
            auto state = windows.registry.lock_or(k_window_changed);
            if (!state) return std::unexpected(window_changed());
            const auto& current = (*state)->selected_gateway_id;
            // The edit is followed if a window in the current selection shows this Gateway, or if
            // the store has it selected and the registry does not disagree. With "a" selected in
            // the store and "b" in the registry, editing "a" follows only through the first test.
            return gateway_in_current_selection(**state, *message.id) ||
                   (*selected == message.id && (!current || *current == *message.id));
        });
        if (!follow) return std::unexpected(follow.error());
        change.follow = *follow;
    }
    auto saved = store.save_saved_gateway(*message.name, message.id, *connection);
    if (!saved) return std::unexpected(saved.error());
    answer = saved_gateways::saved_gateway_summary_value(*saved);
    change.answer_writable = writable(answer);
    // Windows are still registered under the old id, so that is the one to invalidate, while the
    // replacement is whatever id the store gave back. If "a" is saved as "b", windows on "a" are
    // invalidated and begin "b".
    change.affected = message.id.value_or(saved->id);
    change.replacement = saved->id;
    return change;
}

// The change carries no replacement, which is how other pages tell a removal: their event has
// previousId but no id.
platform::Result<ProfileChange> remove_saved(saved_gateways::SavedGatewayStore& store, const ProfileMessage& message) {
    if (!message.id) return platform::fail(std::string(k_choose_saved_gateway));
    if (auto removed = store.remove_saved_gateway(*message.id); !removed) return std::unexpected(removed.error());
    ProfileChange change;
    change.remove = true;
    change.previous_id = message.id;
    change.affected = *message.id;
    return change;
}

// "list", "save", "remove" and any other word.
platform::Result<json> apply_profile_request(const korvi::AppHandle& app, GatewayWindows& windows,
                                             const std::string& label, const ProfileMessage& message) {
    // The caller was checked when the request arrived, but its page may have moved on before this
    // pool thread got to run.
    auto allowed = on_main_thread(app, [&] { return caller_still_manages(app, windows, label); });
    if (!allowed) return std::unexpected(allowed.error());
    const std::string& action = message.action;
    // Tested before the store is fetched, so an unknown word gets its own error even when there is
    // no store.
    if (action != "list" && action != "save" && action != "remove") {
        return platform::fail(std::string(k_unknown_profile_action));
    }
    auto store = store_of(windows);
    if (!store) return std::unexpected(store.error());
    if (action == "list") return list_saved(**store, app);

    json answer = nullptr;
    auto change = action == "save" ? save_saved(app, windows, **store, message, answer) : remove_saved(**store, message);
    if (!change) return std::unexpected(change.error());
    auto tickets = on_main_thread(app, [&] { return follow_profile_change(app, label, *change); });
    // An error here concerns only the windows: the save or removal already stands in the store.
    if (!tickets) return std::unexpected(tickets.error());
    // The loads run on after the answer; each shows its own failure in its
    // window.
    for (auto& ticket : *tickets) spawn_load_window_document(app, std::move(ticket));
    // A removal leaves this null; a save returns the summary of the stored entry.
    return answer;
}

// Parameters are taken by value because they must live in the coroutine's frame across its
// suspensions.
boost::asio::awaitable<platform::Result<json>> open_saved(korvi::AppHandle app, std::shared_ptr<GatewayWindows> windows,
                                                          std::string label, ProfileMessage message) {
    if (!message.id) co_return platform::fail(std::string(k_choose_saved_gateway));
    if (auto store = store_of(*windows); !store) co_return std::unexpected(store.error());
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return std::unexpected(window_changed());
    const std::string id = *message.id;
    // Only whether it exists: the window's load reads it again.
    auto exists = [store = windows->store, id]() -> platform::Result<void> {
        auto saved = store->get_saved_gateway(id);
        if (!saved) return std::unexpected(saved.error());
        return {};
    };
    // The lookup can block on the credential store, so it runs on the pool while this coroutine is
    // suspended. A missing Gateway is thus reported to the page before any window is touched.
    if (auto found = co_await (*runtime)->spawn_blocking(std::move(exists)); !found) {
        co_return std::unexpected(found.error());
    }
    platform::Result<void> opened;
    // The settings window stays as it is and the Gateway opens in a new window. Any other caller
    // is a window in recovery, which loads the Gateway in place of its Gateways page.
    if (label == k_settings_label) {
        GatewayWindowTarget target;
        target.kind = GatewayWindowTarget::Kind::NewWindow;
        auto open = open_gateway_window(app, id, std::nullopt, std::move(target));
        opened = co_await std::move(open);
    } else {
        auto begin = [app, label, id] { return open_profile_in_window(app, label, id); };
        auto ticket = co_await main_thread_step(app, std::move(begin));
        if (!ticket) co_return std::unexpected(ticket.error());
        auto load = load_window_document(app, std::move(*ticket));
        opened = co_await std::move(load);
    }
    if (!opened) co_return std::unexpected(opened.error());
    co_return json(nullptr);
}

}  // namespace

// Only the action is required here. Which of the other members are needed depends on the action,
// so their absence is reported by the code that uses them, and the connection stays raw JSON until
// a save reads it.
platform::Result<ProfileMessage> read_profile_message(const json& message) {
    if (!message.is_object()) return platform::fail(std::string(k_missing_profile_action));
    auto action = text_member(message, "action");
    if (!action) return platform::fail(std::string(k_missing_profile_action));
    ProfileMessage read;
    read.action = std::move(*action);
    read.id = text_member(message, "id");
    read.name = text_member(message, "name");
    if (auto it = message.find("connection"); it != message.end()) read.connection = *it;
    return read;
}

platform::Result<remote_gateway::RemoteGatewayRequest> read_profile_connection(const json& connection) {
    auto read = platform::json::read_value(remote_gateway::remote_gateway_request_record(), connection);
    // The reader's own error is dropped in favour of one fixed sentence for the page.
    if (!read) return platform::fail(std::string(k_invalid_gateway_connection));
    return std::move(*read);
}

// Two things must hold at the time of the call: the web view shows the Gateways page, and its
// window is either settings or in recovery. A window that navigates away loses the right at once.
// The registry lock is taken in here, so callers in this file ask while not holding it.
bool may_manage_saved_gateways(GatewayWindows& windows, const korvi::WebView& webview) {
    auto address = webview.url();
    if (!address) return false;
    auto parsed = Url::parse(*address);
    if (!parsed || !is_gateways_page_url(*parsed)) return false;
    const std::string label = label_of(webview);
    if (label == k_settings_label) return true;
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return false;
    auto it = (*state)->windows.find(label);
    return it != (*state)->windows.end() && it->second.recovery.has_value();
}

// The caller holds the lock and uses the returned labels to decide which windows reload or close.
std::vector<std::string> invalidate_gateway_documents(GatewayWindowsState& state, std::string_view gateway_id) {
    std::vector<std::string> labels;
    for (auto& [label, entry] : state.windows) {
        bool raised = false;
        // A window may be loading this Gateway while it still shows another. Its load is
        // cancelled, but its label is not returned, so it keeps what it shows.
        if (entry.pending && entry.pending->document.gateway_id == gateway_id) {
            ++entry.generation;
            entry.pending.reset();
            raised = true;
        }
        if (entry.gateway_id != gateway_id) continue;
        // The generation goes up once per window: if the Gateway is both pending and shown, 4
        // becomes 5, not 6.
        if (!raised) ++entry.generation;
        // Also drops a pending load of some other Gateway in a window that shows this one.
        entry.pending.reset();
        if (entry.active) {
            // The old web view's load signals no longer match, and its page's
            // token is no longer honoured.
            entry.active->document_token = platform::crypto::uuid_v4();
            entry.active->granted_token.reset();
        }
        labels.push_back(label);
    }
    return labels;
}

// Looks for a window that shows, recovers or is loading the Gateway and bears the current load
// sequence. A stamp {2, 7} stops counting as soon as load_sequence moves past 7, so older
// selections drop out without being cleared.
bool gateway_in_current_selection(const GatewayWindowsState& state, std::string_view gateway_id) {
    const auto stamped = [&](const std::optional<CarryState>& carry) {
        return carry && carry->tag != 0 && carry->value == state.load_sequence;
    };
    for (const auto& [label, entry] : state.windows) {
        if (entry.gateway_id == gateway_id && ((entry.active && stamped(entry.active->carry)) || stamped(entry.recovery))) {
            return true;
        }
        if (!entry.pending || entry.pending->document.gateway_id != gateway_id ||
            !window_document_matches(state, entry.pending->document)) {
            continue;
        }
        // The carry is read from the window that the pending document names, which must still
        // exist and still have something pending.
        auto owner = state.windows.find(entry.pending->document.label);
        if (owner != state.windows.end() && owner->second.pending && stamped(owner->second.pending->carry)) return true;
    }
    return false;
}

// Missing ids are left out, not sent as null. A new entry gives {"id":"b"}, a removal
// {"previousId":"a"}, and an edit gives both.
json profiles_changed_detail(const std::optional<std::string>& previous_id, const std::optional<std::string>& id) {
    json detail = json::object();
    if (previous_id) detail["previousId"] = *previous_id;
    if (id) detail["id"] = *id;
    return detail;
}

void broadcast_gateway_profiles_changed(const korvi::AppHandle& app, std::string_view caller_label,
                                        const std::optional<std::string>& previous_id,
                                        const std::optional<std::string>& id) {
    auto windows = app.state<GatewayWindows>();
    const json detail = profiles_changed_detail(previous_id, id);
    // The settings window is listed before the lock is tried, so it is told even if the registry
    // cannot be read. The pages are notified after the lock is released, because the check inside
    // notify_gateway_profiles_changed takes it again.
    std::vector<std::string> targets{std::string(k_settings_label)};
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        for (const auto& [label, entry] : (*state)->windows) {
            if (entry.recovery) targets.push_back(label);
        }
    }
    for (const auto& target : targets) {
        // The caller learns the outcome from its own answer.
        if (target == caller_label) continue;
        if (auto webview = app.get_webview(target)) notify_gateway_profiles_changed(*windows, *webview, detail);
    }
}

void notify_gateway_profiles_changed(GatewayWindows& windows, const korvi::WebView& webview, const json& detail) {
    if (!may_manage_saved_gateways(windows, webview)) return;
    auto address = webview.url();
    if (!address) return;
    const auto literal = [](const json& value) {
        return value.dump(-1, ' ', true, json::error_handler_t::replace);
    };
    // The script runs later than this check, so it compares the page's address with the one just
    // read and does nothing if the page has navigated since. Address, event name and detail are
    // all written as JSON literals, so none of them can break out of the script.
    webview.eval("if(window===window.top && location.href===" + literal(json(*address)) +
                 ") window.dispatchEvent(new CustomEvent(" + literal(json(std::string(k_profiles_changed_event))) +
                 ",{detail:" + literal(detail) + "}));");
}

// Main-thread step of an open in place. The right to manage is checked again here, and before the
// lock is taken, since that check locks the registry itself.
platform::Result<WindowDocument> open_profile_in_window(const korvi::AppHandle& app, std::string_view label,
                                                        std::string_view gateway_id) {
    auto windows = app.state<GatewayWindows>();
    auto webview = app.get_webview(label);
    if (!webview || !may_manage_saved_gateways(*windows, *webview)) return std::unexpected(window_changed());
    auto address = webview->url();
    if (!address) return std::unexpected(window_changed());
    auto shown = Url::parse(*address);
    if (!shown) return std::unexpected(window_changed());
    auto state = windows->registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(window_changed());
    retire_awaited_main_document(**state);
    WindowDocument ticket = begin_window_document(**state, label, gateway_id, std::nullopt).document;
    // The ticket remembers the page shown at this moment as the one the load starts from. It has
    // to be set before the ticket is passed on to the selection.
    ticket.expected_url = std::move(*shown);
    commit_window_selection(**state, ticket, true);
    return ticket;
}

boost::asio::awaitable<platform::Result<json>> gateway_profile_request(korvi::AppHandle app, korvi::WebView caller,
                                                                       json message) {
    auto windows = app.state<GatewayWindows>();
    // The caller is checked before its message is read, so a page without the right learns nothing
    // about what is wrong with the message.
    if (!may_manage_saved_gateways(*windows, caller)) co_return platform::fail(std::string(k_settings_only));
    std::string label = label_of(caller);
    auto read = read_profile_message(message);
    if (!read) co_return std::unexpected(read.error());
    if (read->action == "open") {
        // One open of a page at a time: each one loads a window.
        auto wait_turn = windows->page_actions.take_turn(label, "open-saved");
        // The turn is a local of this frame and is kept until the open has finished, loading
        // included.
        auto turn = co_await std::move(wait_turn);
        if (!turn) co_return std::unexpected(turn.error());
        auto open = open_saved(app, windows, std::move(label), std::move(*read));
        co_return co_await std::move(open);
    }
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return std::unexpected(window_changed());
    // The store blocks on the Secret Service, and the windows follow on the
    // main thread: a pool thread may wait for both, neither needs the pool.
    auto change = [app, windows, label, message = std::move(*read)] {
        // The closure owns copies of the app handle and the shared pointer, so the registry and
        // store stay alive while the pool thread works.
        return apply_profile_request(app, *windows, label, message);
    };
    co_return co_await (*runtime)->spawn_blocking(std::move(change));
}

}  // namespace zentrova_desktop::gateway_windows
