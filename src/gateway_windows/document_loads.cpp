/*
 * Takes a window's Gateway document from its first navigation to a ready page or to recovery from
 * a failed load. A load checks that the view answers, moves the document from Created to Attached
 * and navigates; page events then lead either to the delivery of a token and a snapshot, or to a
 * failure report that closes the window or opens the Primary Gateway in it. The registry of
 * windows is shared by these steps and locked only for short stretches, so each step identifies
 * its document again by label and tokens before changing it.
 */
#include "gateway_windows/document_loads.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/main_thread_dispatch.hpp"
#include "core/url_helpers.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_recovery.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/native_gateways.hpp"
#include "gateway_windows/window_opening.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

namespace {

constexpr std::string_view k_blank_page = "about:blank";

// A ticket is current only while its window has an active document and the window token, document
// token and ready sequence all agree: a ticket of sequence 3 is refused once the document is at 4.
// The entry given through `out` points into the registry, so it may be used only while the caller
// holds the lock, and it is left untouched when the answer is false.
bool document_matches(const GatewayWindowsState& state, const LoadTicket& ticket, const WindowEntry** out = nullptr) {
    if (state.closing) return false;
    auto it = state.windows.find(ticket.label);
    if (it == state.windows.end() || !it->second.active) return false;
    const WindowEntry& entry = it->second;
    if (entry.window_token != ticket.window_token || entry.active->document_token != ticket.document_token ||
        entry.active->ready_sequence != ticket.sequence) {
        return false;
    }
    if (out) *out = &entry;
    return true;
}

boost::asio::awaitable<void> run_document_load(WindowLoadContext context) {
    // Starts out as a failure, so a window whose view is already gone reaches the attach step as a
    // failed load.
    platform::Result<void> wired = platform::fail(std::string(k_window_changed));
    if (auto webview = context.app.get_webview(context.label)) {
        // The view's handlers were installed with it; this step only makes
        // sure the view is still there and answering.
        auto posted = webview->post_for_reply([](WebKitWebView*) { return true; });
        if (!posted) {
            wired = std::unexpected(posted.error());
        } else {
            auto answer = co_await context.app.main_thread().await_reply(std::move(*posted));
            wired = answer ? platform::Result<void>{}
                           : platform::Result<void>(std::unexpected(main_thread_dispatch::browser_reply_failure(answer.error())));
        }
    }
    // Posted even when the check of the view failed, because the attach step is what turns that
    // failure into a report for the user.
    auto attached = context.app.main_thread().post_for_reply(
        [context, wired]() { return attach_document_target(context, wired); });
    if (!attached) co_return;
    // Every outcome reaches the user through the failure report.
    (void)co_await context.app.main_thread().await_reply(std::move(*attached));
}

void report_stale(const korvi::AppHandle& app, const LoadTicket& ticket) { start_load_failure_report(app, ticket); }

constexpr std::string_view k_selection_not_saved = "Could not save the selected Gateway: ";

// What follows a selection write (the windows sync that reads it) runs
// whatever became of the write: a store that throws must not leave "main"
// waiting for a sync that never comes.
void note_store_job_failure(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        platform::log::line({k_selection_not_saved, e.what()});
    } catch (...) {
        platform::log::line({k_selection_not_saved, "unknown error"});
    }
}

void run_store_job_here(const std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        note_store_job_failure(std::current_exception());
    }
}

// Runs `then` once the job has ended, whether it returned or threw. The job runs on the blocking
// pool, while `then` runs in this coroutine, so it should only schedule further work.
boost::asio::awaitable<void> run_store_job(platform::async::Runtime* runtime, std::function<void()> job,
                                           std::function<void()> then) {
    std::exception_ptr thrown;
    try {
        co_await runtime->spawn_blocking(std::move(job));
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) note_store_job_failure(thrown);
    if (then) then();
}

}  // namespace

// Saves the selection and then calls `then`, on each of three routes: at once when there is no
// store, after a job run on the calling thread when there is no run time, and otherwise after a
// job on the blocking pool. A selection the store refuses is shown in the window named by `label`;
// one that throws is only logged.
void select_saved_gateway_off_main(const korvi::AppHandle& app, std::string label, std::optional<std::string> id,
                                   std::function<void()> then) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows || !windows->store) {
        if (then) then();
        return;
    }
    // Holds its own copies of the label, the id and the store pointer, since the job may run after
    // this function has returned.
    std::function<void()> job = [app, label, id, store = windows->store] {
        if (auto selected = store->select_saved_gateway(id); !selected) {
            publish_window_script(app, label, selected.error().message);
        }
    };
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) {
        run_store_job_here(job);
        if (then) then();
        return;
    }
    (*runtime)->spawn(run_store_job(*runtime, std::move(job), std::move(then)));
}

void install_load_handlers(korvi::WebViewSettings& settings, const WindowLoadContext& context) {
    settings.on_page_load = [context](korvi::WebView&, const std::string& url, korvi::PageLoadEvent event) {
        // Asked before the address is looked at, so the load signals also take in the events of
        // the blank page.
        auto kind = load_event_for(*context.signals, event);
        if (!kind) return;
        // The blank page a document view starts on is never the Gateway's:
        // its commit leaves the page's token in place, and its finish, which
        // may come once the view has been sent on, readies nothing.
        if (url == k_blank_page) return;
        on_gateway_window_event(context, *kind, url);
    };
    settings.on_load_failed = [context](korvi::WebView&, const korvi::LoadFailure& failure) {
        if (auto kind = load_event_for(*context.signals, failure)) on_gateway_window_event(context, *kind, failure.url);
    };
}

WindowLoadContext load_context_for(const DocumentPlan& plan, AfterReady after_ready) {
    WindowLoadContext context{plan.app, plan.label, plan.document_token};
    if (after_ready) context.after_ready = std::make_shared<const AfterReady>(std::move(after_ready));
    return context;
}

void start_document_load(const WindowLoadContext& context) {
    auto runtime = app_runtime::app_runtime(context.app);
    if (!runtime) {
        // Without a run time the main thread does both steps in turn.
        (void)context.app.main_thread().post([context] { (void)attach_document_target(context, {}); });
        return;
    }
    (*runtime)->spawn(run_document_load(context));
}

// Sends the view to the document's target, or fails the document when that cannot be done. It
// needs the main thread, and `wired` says whether the view answered beforehand. A failed document
// is reported separately, so this still returns success for it; an error here means that the
// window state could not be reached.
platform::Result<void> attach_document_target(const WindowLoadContext& context, platform::Result<void> wired) {
    auto windows = context.app.try_state<GatewayWindows>();
    if (!windows) return platform::fail(std::string(k_window_changed));
    std::optional<Url> target;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        auto it = (*state)->windows.find(context.label);
        // Another document, or this one past Created, means that the step came too late or ran
        // twice. That is no failure, and the newer state is left alone.
        if (it == (*state)->windows.end() || !it->second.active ||
            it->second.active->document_token != context.document_token ||
            it->second.active->phase != DocumentPhase::Created) {
            return {};
        }
        if (wired) {
            it->second.active->phase = DocumentPhase::Attached;
            // The address is moved out so that it is used for one navigation only. When `wired` is
            // a failure the target stays empty, which leads to the failure path below.
            target = std::exchange(it->second.active->target_url, std::nullopt);
        }
    }
    if (target) {
        auto webview = context.app.get_webview(context.label);
        // Only an accepted navigation ends here. No target, no view and a refused navigation all
        // fall through to failing the document, with the lock taken anew because it was released
        // for the navigation.
        if (webview && webview->navigate(target->href())) return {};
    }
    std::optional<LoadTicket> ticket;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        ticket = fail_window_document(**state, context.label, context.document_token);
    }
    if (ticket) report_stale(context.app, *ticket);
    return {};
}

namespace {

using SavedRead = platform::Result<saved_gateways::SavedGateway>;

platform::Result<void> deliver_ready(const WindowLoadContext& context, const LoadTicket& ticket,
                                     std::optional<SavedRead> read);

// The store is read on the blocking pool, and the delivery goes on on the
// main thread with what it read, checking its document again. A store that
// throws is a store that could not be read: the delivery still goes on, so
// that the window, hidden until ready, fails with its recovery page instead
// of never appearing.
boost::asio::awaitable<void> read_saved_then_deliver(platform::async::Runtime* runtime, WindowLoadContext context,
                                                     LoadTicket ticket, std::string gateway_id) {
    auto windows = context.app.state<GatewayWindows>();
    auto read = [store = windows->store, gateway_id] { return store->get_saved_gateway(gateway_id); };
    SavedRead saved = platform::fail(std::string(saved_gateways::k_unreadable));
    try {
        saved = co_await runtime->spawn_blocking(std::move(read));
    } catch (...) {
        // Left as the unreadable store's failure.
    }
    (void)context.app.main_thread().post(
        [context, ticket, saved = std::move(saved)]() mutable { (void)deliver_ready(context, ticket, std::move(saved)); });
}

// May run twice for one ticket. The first pass comes without `read`; if the document has a saved
// revision and the store has nothing cached, it starts a read and returns, and the second pass
// brings the result. Nothing may therefore be granted or consumed before the store check, and the
// second pass repeats the tests above it.
platform::Result<void> deliver_ready(const WindowLoadContext& context, const LoadTicket& ticket,
                                     std::optional<SavedRead> read) {
    const korvi::AppHandle& app = context.app;
    auto windows = app.state<GatewayWindows>();
    std::string gateway_id;
    std::optional<std::string> revision;
    const bool off_screen = window_is_off_screen(app, ticket.label);
    bool unwanted = false;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        const WindowEntry* entry = nullptr;
        if (!document_matches(**state, ticket, &entry)) return {};
        // Copied out because the entry may change or disappear as soon as the lock is released.
        gateway_id = entry->gateway_id;
        revision = entry->active->saved_revision;
        unwanted = off_screen && nothing_will_show(**state, *entry);
    }
    // Its page gets no token: it would only act for a window nobody sees.
    if (unwanted) {
        close_gateway_window(*windows, app, ticket.label);
        return {};
    }
    // A document without a saved revision has nothing to compare and skips the store altogether.
    if (revision) {
        // The main thread reads the store's last known registry; without
        // one the store is read on the blocking pool, never here, where it
        // could wait for the credential store.
        SavedRead saved = platform::fail(std::string(saved_gateways::k_no_such_gateway));
        if (read) {
            saved = std::move(*read);
        } else if (windows->store) {
            if (auto cached = windows->store->cached_registry()) {
                saved = saved_gateways::find_saved_gateway(*cached, gateway_id);
            } else {
                auto runtime = app_runtime::app_runtime(app);
                if (!runtime) return platform::fail(std::string(k_window_changed));
                (*runtime)->spawn(read_saved_then_deliver(*runtime, context, ticket, gateway_id));
                return {};
            }
        }
        // The document was begun for one revision of the saved Gateway. If the entry is gone,
        // could not be read or has since been given another revision, the page gets no token and
        // the document fails, even though it loaded.
        if (!saved || saved->revision != *revision) {
            std::optional<LoadTicket> failed;
            if (auto state = windows->registry.lock_or(k_window_changed)) {
                failed = fail_window_document(**state, ticket.label, ticket.document_token);
            }
            if (failed) start_load_failure_report(app, *failed);
            return {};
        }
    }
    auto webview = app.get_webview(ticket.label);
    if (!webview) return platform::fail(std::string(k_window_changed));
    auto address = webview->url();
    if (!address) return platform::fail(std::string(k_window_changed));

    std::string token = platform::crypto::uuid_v4();
    std::optional<CarryState> carry;
    std::optional<std::string> notice;
    Url base;
    std::uint64_t load_sequence = 0;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        const WindowEntry* found = nullptr;
        // The ticket is checked again because the registry was unlocked while the store and the
        // view were asked. The lookup on the next line cannot miss, since the same lock is still
        // held; it only obtains an entry that can be changed.
        if (!document_matches(**state, ticket, &found)) return {};
        WindowEntry& entry = (*state)->windows.find(ticket.label)->second;
        ActiveDocument& active = *entry.active;
        // The view may have moved on since the event that led here. An address outside the
        // document's base gets no token, and neither does a document that is not Attached.
        if (active.phase != DocumentPhase::Attached || !url_is_within_base(*address, active.base_url)) return {};
        // Recorded before the script hands the token to the page, so the registry already knows it
        // when the page first uses it.
        active.granted_token = token;
        // Carry and notice are moved out, so a later delivery for the same document cannot repeat
        // the selection, the presenting or the notice.
        carry = std::exchange(active.carry, std::nullopt);
        notice = std::exchange(entry.deferred_notice, std::nullopt);
        base = active.base_url;
        load_sequence = (*state)->load_sequence;
    }
    // A carry counts only if nothing has raised the load sequence since it was stamped: a carry
    // with value 7 is dropped once the sequence is 8. Any tag other than 0 saves the selection,
    // and tag 1 also presents the window further down.
    const bool stamped = carry && carry->tag != 0 && carry->value == load_sequence;
    // The windows sync that a ready "main" asks for reads the store's
    // selection: when this delivery changes it, the sync waits for the
    // write, or it could read the old one and undo the user's choice.
    const bool sync_main = ticket.label == windows::k_main_label;
    if (stamped) {
        std::function<void()> then;
        if (sync_main) then = [app] { schedule_gateway_windows_sync(app); };
        // A document with a saved revision selects its Gateway by id; one without passes no id.
        select_saved_gateway_off_main(app, ticket.label,
                                      revision ? std::optional<std::string>(gateway_id) : std::nullopt,
                                      std::move(then));
    }
    const nlohmann::json detail{{"snapshot", cached_native_gateways_snapshot(*windows, ticket.label)},
                                {"token", token}};
    // Text that is not valid UTF-8 is replaced instead of making dump throw, which would leave the
    // page without its token after the registry had recorded it.
    std::string script = "window.dispatchEvent(new CustomEvent('zentrova:gateway-ready',{detail:" +
                         detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}));";
    // dispatchEvent calls its listeners before it returns, so the page has handled the ready event
    // by the time the notice runs.
    if (notice) script += gateway_notice_script(*notice);
    webview->eval(scope_script_to_document(base, script));
    if (stamped && carry->tag == 1) {
        if (auto window = app.get_window(ticket.label)) (void)window->present();
    }
    // The pointer is followed before the function in it is tested, so a context without a callback
    // must still point to an empty AfterReady.
    if (*context.after_ready) (*context.after_ready)(*webview);
    schedule_native_gateways_publish(app);
    // When the carry was stamped, the sync was handed over as `then` above and must not be started
    // here ahead of the write.
    if (sync_main && !stamped) schedule_gateway_windows_sync(app);
    return {};
}

}  // namespace

platform::Result<void> deliver_gateway_ready(const WindowLoadContext& context, const LoadTicket& ticket) {
    return deliver_ready(context, ticket, std::nullopt);
}

// Begins the document that replaces a failed one and answers it together with whether the window
// should be presented. It answers nothing when the ticket is stale, the document has not failed,
// or another document is already pending, so a second report for the same failure finds nothing to
// do. The caller must hold the registry lock.
std::optional<std::pair<WindowDocument, bool>> plan_load_failure_recovery(GatewayWindowsState& state,
                                                                          const LoadTicket& ticket) {
    const WindowEntry* found = nullptr;
    if (!document_matches(state, ticket, &found)) return std::nullopt;
    if (found->active->phase != DocumentPhase::Failed || found->pending) return std::nullopt;
    WindowEntry& entry = state.windows.find(ticket.label)->second;
    const std::string gateway_id = entry.gateway_id;
    // The carry moves from the failed document to the pending one, so a choice the user made is
    // not lost with the failed load. It is taken out before the new document is begun, while the
    // failed one is known to be active.
    auto carry = std::exchange(entry.active->carry, std::nullopt);
    const bool show = carry && carry->tag == 1 && carry->value == state.load_sequence;
    begin_window_document(state, ticket.label, gateway_id, std::nullopt);
    PendingDocument& pending = *entry.pending;
    pending.carry = carry.value_or(CarryState{});
    return std::pair{pending.document, show};
}

// Chooses one of three ends for a failed load: close a window nobody will see, close the document
// of a saved Gateway with a message, or open the Primary Gateway in the same window. It must run
// on the main thread, which is why start_load_failure_report posts it.
platform::Result<void> report_gateway_load_failure(const korvi::AppHandle& app, const LoadTicket& ticket) {
    auto windows = app.state<GatewayWindows>();
    std::optional<std::pair<WindowDocument, bool>> plan;
    const bool off_screen = window_is_off_screen(app, ticket.label);
    bool unwanted = false;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        const WindowEntry* entry = nullptr;
        // A recovery page nobody will see helps nobody either.
        unwanted = off_screen && document_matches(**state, ticket, &entry) &&
                   entry->active->phase == DocumentPhase::Failed && nothing_will_show(**state, *entry);
        if (!unwanted) plan = plan_load_failure_recovery(**state, ticket);
    }
    if (unwanted) {
        close_gateway_window(*windows, app, ticket.label);
        return {};
    }
    if (!plan) return {};
    auto& [document, show] = *plan;
    if (auto webview = app.get_webview(ticket.label)) window_chrome::enable_system_decorations(*webview);
    if (document.gateway_id != k_primary_id) {
        auto closed = close_retired_document(app, document, k_load_failed);
        if (closed && show) {
            if (auto window = app.get_window(ticket.label)) (void)window->present();
        }
        return closed;
    }
    // A Primary document's window keeps no tunnel of its own.
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    // The tunnel is taken out under the lock and handed to the reaper after it is released, so
    // stopping the process does not hold up other users of the registry.
    if (auto state = windows->registry.lock_or(k_window_changed)) {
        auto it = (*state)->windows.find(ticket.label);
        if (it != (*state)->windows.end()) tunnel = std::exchange(it->second.tunnel, std::nullopt);
    }
    reap_tunnel_process(windows, &app, std::move(tunnel));
    platform::Result<void> shown;
    if (auto services = app.try_state<GatewayWindowServices>(); services && services->open_primary_gateway) {
        shown = services->open_primary_gateway(app, ticket.label, k_load_failed, show);
    }
    // The plan's document only held the window's place while the Primary Gateway was opened. It is
    // given up whatever the opening answered, since nothing here loads it.
    if (auto state = windows->registry.lock_or(k_window_changed)) abandon_window_document(**state, document);
    return shown;
}

void start_load_failure_report(const korvi::AppHandle& app, LoadTicket ticket) {
    // Nobody waits for the report: what it shows is its answer.
    (void)app.main_thread().post([app, ticket = std::move(ticket)] { (void)report_gateway_load_failure(app, ticket); });
}

// Begins loading the saved Gateway of "main" again, but only while its view shows the connection
// settings page. Success means that the load was started or that there was nothing to load; how
// the load ends is told later on that page.
platform::Result<void> return_main_window_to_gateway(const korvi::AppHandle& app) {
    auto webview = app.get_webview(windows::k_main_label);
    if (!webview) return platform::fail(std::string(k_window_changed));
    auto address = webview->url();
    if (!address) return platform::fail(std::string(k_window_changed));
    auto parsed = Url::parse(*address);
    auto desktop = app.try_state<DesktopState>();
    // An address that does not parse and a missing desktop state are answered like a page that has
    // changed.
    if (!parsed || !desktop || !url_helpers::is_connection_settings_url(*desktop, *parsed)) {
        return platform::fail(std::string(k_settings_document_changed));
    }
    auto windows = app.state<GatewayWindows>();
    std::optional<WindowDocument> ticket;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        auto it = (*state)->windows.find(std::string_view(windows::k_main_label));
        // A closing app, a "main" without an entry and a "main" on the Primary Gateway have no
        // saved Gateway to return to, so no document is begun.
        if ((*state)->closing || it == (*state)->windows.end() || it->second.gateway_id == k_primary_id) return {};
        ticket = begin_window_document(**state, windows::k_main_label, it->second.gateway_id, std::nullopt).document;
    }
    spawn_gateway_notice_load(app, std::move(*ticket), std::move(*parsed));
    return {};
}

platform::Result<void> show_gateway_notice(const korvi::AppHandle& app) { return return_main_window_to_gateway(app); }

}  // namespace zentrova_desktop::gateway_windows
