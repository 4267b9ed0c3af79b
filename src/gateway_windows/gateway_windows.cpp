// The registry's records and their operations, the exit barrier, the tunnel
// processes windows hold, the currency of a staged document, and the record
// of the main window's latest page load.
#include "gateway_windows/gateway_windows.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "core/windows.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/windows_sync.hpp"
#include "gateway_windows/navigation_guard.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "window_chrome/window_chrome.hpp"

namespace zentrova_desktop::gateway_windows {

using platform::url::Url;

// Each new entry draws a fresh window token. If an entry is erased and made again under the same
// label, documents and load tickets of the old one no longer match, even where their generation or
// sequence numbers happen to agree.
WindowEntry::WindowEntry() : window_token(platform::crypto::uuid_v4()), gateway_id(k_primary_id) {}

std::shared_ptr<GatewayWindows> new_gateway_windows(std::shared_ptr<saved_gateways::SavedGatewayStore> store) {
    return std::make_shared<GatewayWindows>(std::move(store));
}

// --- addresses ---

bool is_http_url_without_credentials(const Url& url) {
    return (url.scheme() == "http" || url.scheme() == "https") && url.has_host() && !url.hostname().empty() &&
           url.username().empty() && url.password().empty();
}

// Strips every trailing slash: "/app//" gives "/app", and a base at the root gives the empty
// string, which url_is_within_base reads as the whole origin.
std::string trimmed_base_path(const Url& base) {
    std::string path(base.pathname());
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// A page belongs to a base when it has the same origin and its path equals the base path or
// continues it at a slash. With base path "/app/", the paths "/app" and "/app/chat" are inside and
// "/apple" is not.
bool url_is_within_base(const Url& url, const Url& base) {
    if (!is_http_url_without_credentials(url)) return false;
    const auto ours = url.origin();
    const auto theirs = base.origin();
    // An opaque origin is the same only as itself, and a page's address with
    // credentials never gets this far, so opaque bases admit nothing.
    if (ours.opaque || theirs.opaque || !ours.same_origin(theirs)) return false;
    const std::string prefix = trimmed_base_path(base);
    if (prefix.empty()) return true;
    const std::string_view path = url.pathname();
    if (path == prefix) return true;
    // The size check comes first so that the index stays in range. The character after the prefix
    // must be a slash: for "/app" and "/apple" it is 'l', so the plain prefix match does not
    // count.
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// Text that does not parse as a URL is within no base.
bool url_is_within_base(std::string_view url, const Url& base) {
    auto parsed = Url::parse(url);
    return parsed && url_is_within_base(*parsed, base);
}

// Only the app's own scheme serves the Gateways page: an http host named
// korvi.localhost is any local process's to serve.
bool is_gateways_page_url(const Url& url) {
    return korvi::is_app_url(url.href()) && url.pathname() == "/gateways.html";
}

// --- work that must end before exit ---

GatewayWorkGuard::~GatewayWorkGuard() {
    // Only a guard that still holds the registry gives its count back; one whose pointer is empty
    // leaves the count alone.
    if (!m_windows) return;
    if (auto state = m_windows->registry.lock_or(k_window_changed)) {
        if ((*state)->pending_work > 0) --(*state)->pending_work;
    }
    // Notified after the lock is released, and also when the lock could not be had, so that a
    // waiting exit barrier wakes to see either the lower count or the poisoned registry.
    m_windows->work_done.notify_all();
}

// The closing flag is read and the count raised under one lock, so no work can begin once closing
// is set. The caller keeps the guard for as long as the work runs, since destroying it is what
// takes the count down again.
platform::Result<GatewayWorkGuard> begin_gateway_work(const std::shared_ptr<GatewayWindows>& windows) {
    auto state = windows->registry.lock_or(k_window_changed);
    if (!state || (*state)->closing) return platform::fail(std::string(k_window_changed));
    ++(*state)->pending_work;
    return GatewayWorkGuard(windows);
}

platform::Result<GatewayWorkGuard> begin_gateway_work(const korvi::AppHandle& app) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return platform::fail(std::string(k_window_changed));
    return begin_gateway_work(windows);
}

namespace {

// Counts as work even while closing: the exit thread must not end the
// process with a tunnel still running.
std::optional<GatewayWorkGuard> count_reaper(const std::shared_ptr<GatewayWindows>& windows) {
    auto state = windows->registry.lock_or(k_window_changed);
    if (!state) return std::nullopt;
    ++(*state)->pending_work;
    return GatewayWorkGuard(windows);
}

}  // namespace

// Keeps a tunnel together with the guard that counts it as pending work. The pool job owns it
// through a shared pointer, while the registry's list of reapers holds only a weak one.
struct TunnelReaper {
    std::mutex mutex;
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    std::optional<GatewayWorkGuard> guard;

    // Destroying the tunnel kills its process group and waits for it. Run by
    // the pool, or by an exit barrier that gave up on the pool; whoever comes
    // second finds nothing left to do.
    void run() {
        // Both members are moved into locals under the mutex, so the kill and the wait happen with
        // the mutex free.
        std::optional<ssh_tunnel::SshTunnelProcess> doomed;
        std::optional<GatewayWorkGuard> done;
        {
            std::lock_guard lock(mutex);
            doomed = std::exchange(tunnel, std::nullopt);
            if (guard) done.emplace(std::move(*guard));
            // Moving out of an optional leaves it engaged, so this reset is what marks the guard
            // as taken for a second caller.
            guard.reset();
        }
        // The tunnel goes before the guard. In the other order the pending count could reach zero,
        // and the exit barrier let the process end, while the tunnel was still running.
        doomed.reset();
        done.reset();
    }
};

namespace {

// Kept where a barrier that gives up finds it; entries already reaped go.
void remember_reaper(GatewayWindows& windows, const std::shared_ptr<TunnelReaper>& reaper) {
    // The list has a lock of its own, apart from the registry's. If it cannot be had the reaper is
    // simply not listed; its owner still runs it.
    auto reapers = windows.reapers.lock_or(k_window_changed);
    if (!reapers) return;
    std::erase_if(**reapers, [](const std::weak_ptr<TunnelReaper>& kept) { return kept.expired(); });
    (*reapers)->push_back(reaper);
}

// The reaper is taken by value, so the coroutine frame keeps it alive until the pool has run the
// job, however soon the caller returns.
boost::asio::awaitable<void> reap_on_pool(platform::async::Runtime* runtime, std::shared_ptr<TunnelReaper> reaper) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such a
    // temporary twice, and this one holds the reaper.
    auto job = [reaper] { reaper->run(); };
    co_await runtime->spawn_blocking(std::move(job));
}

}  // namespace

// Ends a tunnel without making the caller wait when the app has a run time; otherwise the wait
// happens in this call. Call it with the registry lock released, because count_reaper takes that
// lock.
void reap_tunnel_process(const std::shared_ptr<GatewayWindows>& windows, const korvi::AppHandle* app,
                         std::optional<ssh_tunnel::SshTunnelProcess> tunnel) {
    if (!tunnel) return;
    auto reaper = std::make_shared<TunnelReaper>();
    reaper->tunnel = std::move(tunnel);
    // When the registry is poisoned the tunnel cannot be counted, but it is reaped all the same.
    if (auto counted = count_reaper(windows)) reaper->guard.emplace(std::move(*counted));
    if (app) {
        if (auto runtime = app_runtime::app_runtime(*app)) {
            // Listed before it is spawned, so that an exit barrier can find the reaper even if no
            // pool thread ever gets to it.
            remember_reaper(*windows, reaper);
            (*runtime)->spawn(reap_on_pool(*runtime, reaper));
            return;
        }
    }
    // Without a run time there is no pool to hand the wait to; SIGKILL makes
    // it short.
    reaper->run();
}

void reap_tunnel_process(const korvi::AppHandle& app, std::optional<ssh_tunnel::SshTunnelProcess> tunnel) {
    if (!tunnel) return;
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return;  // the tunnel's destructor kills and reaps it here
    reap_tunnel_process(windows, &app, std::move(tunnel));
}

// Hands the tunnel to the window's entry, which owns it from then on, and reaps whichever one the
// entry held before. An empty tunnel just detaches the old one. Without an entry the call fails
// and the tunnel passed in is itself reaped, so the caller has nothing to clean up on either
// outcome.
platform::Result<void> attach_tunnel_process(const korvi::AppHandle& app, std::string_view label,
                                             std::optional<ssh_tunnel::SshTunnelProcess> tunnel) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows) return platform::fail(std::string(k_window_changed));
    std::optional<ssh_tunnel::SshTunnelProcess> replaced;
    bool had_entry = false;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) {
            // From here on "replaced" means the tunnel nobody will hold: the new one if the window
            // cannot take it, the old one if it can.
            replaced = std::move(tunnel);
        } else {
            auto it = (*state)->windows.find(label);
            had_entry = it != (*state)->windows.end();
            if (had_entry) {
                replaced = std::exchange(it->second.tunnel, std::move(tunnel));
            } else {
                replaced = std::move(tunnel);
            }
        }
    }
    // Reaped after unlocking: the reaper takes the lock to count itself.
    reap_tunnel_process(windows, &app, std::move(replaced));
    if (!had_entry) return platform::fail(std::string(k_window_changed));
    return {};
}

// Returns true once no work is pending or the registry is poisoned, and false when the limit ran
// out and the tunnels were ended here. Without a limit it waits as long as the work takes. Run
// drain_gateway_windows first: until closing is set, begin_gateway_work can still add work to wait
// for.
bool shutdown_gateway_windows(GatewayWindows& windows, std::optional<std::chrono::milliseconds> limit) {
    // The deadline is fixed once, so that the repeated short waits below share one limit instead
    // of each starting it anew.
    const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    std::vector<ssh_tunnel::SshTunnelProcess> held;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return true;
        // A lock poisoned while we wait wakes nobody, so look again now and then.
        while ((*state)->pending_work != 0 && !windows.registry.poisoned()) {
            auto pause = std::chrono::milliseconds(200);
            if (deadline) {
                const auto left = *deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) break;
                // Waits at most 200 ms a turn and no longer than the time left: with 350 ms to go,
                // 200 and then about 150. Rounding up turns a remainder below a millisecond into 1
                // ms, where rounding down would give a zero wait and a busy loop.
                pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(left));
            }
            state->wait_for(windows.work_done, pause, [&](const GatewayWindowsState& s) {
                return s.pending_work == 0 || windows.registry.poisoned();
            });
        }
        // The loop also ends at the deadline, so the outcome is read again here; only a timeout
        // with work still pending goes on to end the tunnels by force.
        if ((*state)->pending_work == 0 || windows.registry.poisoned()) return true;
        // Given up: what is still pending may never end (a pool whose every
        // thread waits, say), but a tunnel a window holds must not outlive us.
        for (auto& [label, entry] : (*state)->windows) {
            // The exchange leaves the entry without a tunnel and the move carries it out of the
            // locked scope, so that no process is killed or waited for under the registry lock.
            if (entry.tunnel) held.push_back(std::move(*std::exchange(entry.tunnel, std::nullopt)));
        }
    }
    std::vector<std::shared_ptr<TunnelReaper>> waiting;
    if (auto reapers = windows.reapers.lock_or(k_window_changed)) {
        for (const auto& kept : **reapers) {
            // Locking the weak pointer keeps the reaper alive until its run below. An expired one
            // has no tunnel left to end.
            if (auto reaper = kept.lock()) waiting.push_back(std::move(reaper));
        }
    }
    // Killed and waited for here, outside both locks: a reaper's guard takes
    // the registry's lock as it goes.
    held.clear();
    // Running a reaper the pool has already taken is harmless, since it finds both members empty.
    for (auto& reaper : waiting) reaper->run();
    return false;
}

// --- operations on the locked state ---

WindowEntry& window_entry(GatewayWindowsState& state, std::string_view label) {
    // Finds the window's entry or makes a blank one. The container is a std::map, so the reference
    // stays valid while other windows are added, but not once this entry is erased or the map is
    // swapped out; use it only under the lock.
    auto it = state.windows.find(label);
    if (it == state.windows.end()) it = state.windows.emplace(std::string(label), WindowEntry{}).first;
    return it->second;
}

// Makes a new pending document the only current one for the window. If the entry stood at
// generation 4, the document carries 5, and any copy still carrying 4 fails
// window_document_matches. The active document stays in place, but its carried state is dropped.
const PendingDocument& begin_window_document(GatewayWindowsState& state, std::string_view label,
                                             std::string_view gateway_id, std::optional<SourcePage> source) {
    WindowEntry& entry = window_entry(state, label);
    ++entry.generation;
    PendingDocument pending;
    pending.document = WindowDocument{std::string(label), entry.window_token, std::string(gateway_id),
                                      std::move(source), std::nullopt, std::nullopt, entry.generation};
    // Recovery state is carried over only when the window stays on the same Gateway; a document of
    // another Gateway starts with a blank one.
    pending.carry = (gateway_id == entry.gateway_id && entry.recovery) ? entry.recovery : CarryState{};
    pending.superseded = false;
    entry.pending = std::move(pending);
    if (entry.active) entry.active->carry.reset();
    // The reference points into the entry and holds only until the pending document is replaced or
    // dropped, so copy what is needed before unlocking.
    return *entry.pending;
}

// Cancels a document only while it is still the window's pending one. A late call for a superseded
// document changes nothing and so cannot cancel its successor. The raised generation outdates the
// copies other steps may still hold.
void abandon_window_document(GatewayWindowsState& state, const WindowDocument& document) {
    auto it = state.windows.find(document.label);
    if (it == state.windows.end()) return;
    WindowEntry& entry = it->second;
    if (entry.window_token != document.window_token || entry.generation != document.generation) return;
    if (!entry.pending || entry.pending->document.gateway_id != document.gateway_id) return;
    ++entry.generation;
    entry.pending.reset();
    if (entry.active) entry.active->carry.reset();
}

// The test a staged document must pass before it is acted on: the same window, the same generation
// and a pending document for the same Gateway. If a page asked for it, that page must also still
// be shown with the grant it had then.
bool window_document_matches(const GatewayWindowsState& state, const WindowDocument& document) {
    if (state.closing) return false;
    auto it = state.windows.find(document.label);
    if (it == state.windows.end()) return false;
    const WindowEntry& entry = it->second;
    if (entry.window_token != document.window_token || entry.generation != document.generation) return false;
    if (!entry.pending || entry.pending->document.gateway_id != document.gateway_id) return false;
    if (!document.source) return true;
    auto source = state.windows.find(document.source->label);
    if (source == state.windows.end() || !source->second.active) return false;
    // A source page whose token has been withdrawn fails here, even though its document token is
    // unchanged.
    const ActiveDocument& active = *source->second.active;
    return active.document_token == document.source->document_token && active.granted_token &&
           *active.granted_token == document.source->granted_token;
}

// Captures which load of which document is meant, as it stands now, so that a later step can ask
// load_ticket_matches whether that is still what the window shows.
std::optional<LoadTicket> load_ticket_for(const GatewayWindowsState& state, std::string_view label,
                                          std::string_view document_token) {
    auto it = state.windows.find(label);
    if (it == state.windows.end() || !it->second.active || it->second.active->document_token != document_token) {
        return std::nullopt;
    }
    return LoadTicket{std::string(label), it->second.window_token, std::string(document_token),
                      it->second.active->ready_sequence};
}

// The entry's generation plays no part: beginning another document does not void the ticket of the
// one still shown. A new document token or a raised ready_sequence does.
bool load_ticket_matches(const GatewayWindowsState& state, const LoadTicket& ticket) {
    if (state.closing) return false;
    auto it = state.windows.find(ticket.label);
    if (it == state.windows.end() || !it->second.active) return false;
    const WindowEntry& entry = it->second;
    return entry.window_token == ticket.window_token && entry.active->document_token == ticket.document_token &&
           entry.active->ready_sequence == ticket.sequence;
}

// Yields a ticket only for the first failure of a document. A repeated call finds the phase
// already Failed and returns nothing, so one failure is not reported twice.
std::optional<LoadTicket> fail_window_document(GatewayWindowsState& state, std::string_view label,
                                               std::string_view document_token) {
    auto ticket = load_ticket_for(state, label, document_token);
    // The ticket was read from this same state a moment ago, so what the second check adds is the
    // refusal while the registry is closing.
    if (!ticket || !load_ticket_matches(state, *ticket)) return std::nullopt;
    ActiveDocument& active = *state.windows.find(label)->second.active;
    if (active.phase == DocumentPhase::Failed) return std::nullopt;
    active.phase = DocumentPhase::Failed;
    // Without a granted token authorize_page_token refuses the page, so a failed document can no
    // longer act for its window.
    active.granted_token.reset();
    return ticket;
}

namespace {

// Whether the document main_status waits for is still the main window's own latest one. A status
// left from an earlier generation or an earlier entry does not count.
bool main_awaits_itself(const GatewayWindowsState& state) {
    if (state.main_status.kind != MainDocumentStatus::Kind::Awaiting) return false;
    auto it = state.windows.find(std::string_view(windows::k_main_label));
    return it != state.windows.end() && it->second.window_token == state.main_status.window_token &&
           it->second.generation == state.main_status.generation;
}

// Outdates whatever was planned for the window. The active document stays, granted token included;
// only its carried state goes.
void retire_entry(WindowEntry& entry) {
    ++entry.generation;
    entry.pending.reset();
    if (entry.active) entry.active->carry.reset();
}

}  // namespace

// The entry must be retired before the status is overwritten, because main_awaits_itself reads the
// status. The status becomes Settled whether or not anything was awaited.
void retire_awaited_main_document(GatewayWindowsState& state) {
    if (main_awaits_itself(state)) retire_entry(state.windows.find(std::string_view(windows::k_main_label))->second);
    state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::Settled, {}, 0};
}

// Unlike retire_awaited_main_document, this retires the entry whatever the status says and leaves
// the status as it is.
void retire_main_document(GatewayWindowsState& state) {
    auto it = state.windows.find(std::string_view(windows::k_main_label));
    if (it != state.windows.end()) retire_entry(it->second);
}

// Leaves SyncRequested behind instead of Settled and does not touch the entry. It has to run while
// the entry still exists, since the comparison looks it up.
void forget_awaited_main_document(GatewayWindowsState& state) {
    if (main_awaits_itself(state)) state.main_status = MainDocumentStatus{MainDocumentStatus::Kind::SyncRequested, {}, 0};
}

// An entry that has recorded no Primary generation counts as not current, even though it is on the
// Primary Gateway.
bool shows_current_primary(const WindowEntry& entry, std::uint64_t generation) {
    return entry.gateway_id == k_primary_id && entry.primary_generation_seen &&
           *entry.primary_generation_seen == generation;
}

// Pairs the start of a load with its end. A start stores the ready_sequence of that moment, and
// the end yields a ticket only if it is unchanged: a load begun at 3 that finishes after the
// sequence has moved to 4 yields nothing. A finish with no recorded start is ignored as well.
std::optional<LoadTicket> record_load_event(GatewayWindowsState& state, std::string_view label,
                                            std::string_view document_token, LoadEventKind kind) {
    if (state.closing) return std::nullopt;
    auto it = state.windows.find(label);
    if (it == state.windows.end() || !it->second.active) return std::nullopt;
    ActiveDocument& active = *it->second.active;
    if (active.document_token != document_token || active.phase != DocumentPhase::Attached) return std::nullopt;
    if (kind == LoadEventKind::Started) {
        active.expected_load = active.ready_sequence;
        return std::nullopt;
    }
    // Taking the value also clears it, so a second finish for the same start finds nothing and the
    // page is not reported ready twice.
    auto expected = std::exchange(active.expected_load, std::nullopt);
    // The shell reports a load's start when it commits, so a load that fails
    // before it commits (a refused port) was never heard to start: it is the
    // load of the document as it stands.
    if (!expected && kind == LoadEventKind::Failed) expected = active.ready_sequence;
    if (!expected) return std::nullopt;
    LoadTicket ticket{std::string(label), it->second.window_token, active.document_token, *expected};
    if (!load_ticket_matches(state, ticket)) return std::nullopt;
    if (kind == LoadEventKind::Failed) return fail_window_document(state, label, document_token);
    return ticket;
}

// A start clears the signals of the load before it. A finish that follows a failure is swallowed,
// as it would otherwise pass for a successful load.
std::optional<LoadEventKind> load_event_for(LoadSignals& signals, korvi::PageLoadEvent event) {
    if (event == korvi::PageLoadEvent::Started) {
        signals.failed = false;
        signals.finished = false;
        return LoadEventKind::Started;
    }
    if (signals.failed) return std::nullopt;
    signals.finished = true;
    return LoadEventKind::Finished;
}

std::optional<LoadEventKind> load_event_for(LoadSignals& signals, const korvi::LoadFailure& failure) {
    // Set before the two exceptions below: those errors are not reported as failures, but the
    // finish that may follow them must still not count as a good load.
    signals.failed = true;
    if (failure.domain == "WebKitNetworkError" && failure.code == 302) return std::nullopt;
    if (failure.domain == "WebKitPolicyError" && failure.code == 102) return std::nullopt;
    return LoadEventKind::Failed;
}

// Records the event under the lock and acts on it only after unlocking. A finish that earns a
// ticket is posted to the main thread for delivery, a failure goes to the failure report, and a
// start leaves only its record in the registry.
void on_gateway_window_event(const WindowLoadContext& context, LoadEventKind kind, std::string_view url) {
    auto windows = context.app.try_state<GatewayWindows>();
    if (!windows) return;
    std::optional<LoadTicket> ticket;
    bool recorded = false;
    {
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state) return;
        if (kind == LoadEventKind::Started) {
            // Only a new top-level document withdraws the page's token:
            // frames and fragment moves never start a load of the view.
            recorded = record_document_navigation(**state, context.label, context.document_token, url);
        }
        ticket = record_load_event(**state, context.label, context.document_token, kind);
    }
    // The leaving page may have hidden the frame; the next one asks again.
    if (recorded) {
        if (auto webview = context.app.get_webview(context.label)) window_chrome::enable_system_decorations(*webview);
    }
    if (!ticket) return;
    if (kind == LoadEventKind::Finished) {
        // Nobody waits for the delivery: a page that missed it has no token.
        (void)context.app.main_thread().post(
            [context, ticket = std::move(*ticket)] { (void)deliver_gateway_ready(context, ticket); });
    } else {
        start_load_failure_report(context.app, std::move(*ticket));
    }
}

// --- operations of the application ---

void retire_window_document(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label) {
    // For the main window the generation may rise twice, once through the awaited document and
    // once through its entry. That is harmless, as generations are only compared for equality.
    if (auto state = windows.registry.lock_or(k_window_changed)) {
        if (label == windows::k_main_label) retire_awaited_main_document(**state);
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) retire_entry(it->second);
    }
    // Asked for even when the registry could not be locked, so that the window still gets a
    // refresh.
    refresh_window_document(app, label);
}

namespace {

void forget_entry(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label, bool window_gone) {
    std::optional<ssh_tunnel::SshTunnelProcess> tunnel;
    if (auto state = windows.registry.lock_or(k_window_changed)) {
        // Has to come before the erase, because it compares the status with the entry that is
        // about to go.
        if (label == windows::k_main_label) forget_awaited_main_document(**state);
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) {
            // Taken out before the erase; otherwise erasing the entry would destroy the tunnel,
            // and so wait for its process, under the lock.
            tunnel = std::move(it->second.tunnel);
            (*state)->windows.erase(it);
        }
        // The shell drops a destroyed window's run-time grants, so a window
        // made again under this label must be granted again; a window that
        // stays (the main window between its pages) keeps them.
        if (window_gone) {
            std::erase_if((*state)->granted_origins, [&](const auto& pair) { return pair.first == label; });
        }
    }
    if (tunnel) {
        auto shared = app.try_state<GatewayWindows>();
        // A registry the app does not manage (a test's) reaps here.
        if (shared && shared.get() == &windows) reap_tunnel_process(shared, &app, std::move(tunnel));
    }
}

}  // namespace

void forget_gateway_window(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label) {
    // The window counts as gone only if the app no longer finds one under this label; otherwise
    // its granted origins are kept.
    forget_entry(windows, app, label, !app.get_window(label));
}

void forget_gateway_window(GatewayWindows& windows, const korvi::Window& window, std::string_view label) {
    // Treats the window as gone without asking the app, so its granted origins are dropped even if
    // the app still lists the label.
    forget_entry(windows, window.app(), label, true);
}

// The entry is forgotten before the window closes, so load events that arrive during the close
// find no entry and do nothing.
void close_gateway_window(GatewayWindows& windows, const korvi::AppHandle& app, std::string_view label) {
    forget_gateway_window(windows, app, label);
    auto window = app.get_window(label);
    if (!window) return;
    // The toolkit ignores a close request for a window that was never
    // shown; such a window has nothing the user could lose.
    auto visible = window->is_visible();
    // A window whose visibility cannot be read is destroyed as well, since a close request might
    // go unheeded.
    auto closed = visible && *visible ? window->close() : window->destroy();
    if (!closed) platform::log::line({"Could not close the Gateway window: ", closed.error().message});
}

// Setting closing and emptying the map under one lock leaves no gap in which new work or a new
// match could slip in. The tunnels are reaped after unlocking, because the reaper counts itself
// under the same lock.
void drain_gateway_windows(GatewayWindows& windows, const korvi::AppHandle& app) {
    std::map<std::string, WindowEntry, std::less<>> taken;
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return;
        (*state)->closing = true;
        taken.swap((*state)->windows);
    }
    auto shared = app.try_state<GatewayWindows>();
    for (auto& [label, entry] : taken) {
        if (entry.tunnel && shared && shared.get() == &windows) reap_tunnel_process(shared, &app, std::move(entry.tunnel));
    }
}

// Decides by label and state which addresses count as the window's own document. The settings
// window has just the Gateways page, a window in recovery has that page too, and other addresses
// must lie within the active document's base. A failed document, or a window without an entry,
// admits none of them.
bool is_window_document_url(GatewayWindows& windows, std::string_view label, std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    if (label == k_settings_label) return is_gateways_page_url(*parsed);
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return false;
        auto it = (*state)->windows.find(label);
        if (it != (*state)->windows.end()) {
            const WindowEntry& entry = it->second;
            if (entry.recovery && is_gateways_page_url(*parsed)) return true;
            if (entry.active) {
                return entry.active->phase != DocumentPhase::Failed && url_is_within_base(*parsed, entry.active->base_url);
            }
        }
    }
    return false;
}

// A token is accepted only from the window it was granted to, while the page's present address
// lies within the document's base; a page that has moved elsewhere cannot use the token it still
// holds. A missing entry, a wrong token and a wrong address give the same error.
platform::Result<AuthorizedPage> authorize_page_token(GatewayWindows& windows, const korvi::WebView& webview,
                                                      std::string_view token) {
    auto text = webview.url();
    if (!text) return platform::fail(std::string(k_window_changed));
    auto current = Url::parse(*text);
    if (!current) return platform::fail(std::string(k_window_changed));
    std::string label = webview.window_label();
    if (label.empty()) label = webview.label();
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(state.error());
    auto it = (*state)->windows.find(label);
    if (it == (*state)->windows.end() || !it->second.active) return platform::fail(std::string(k_window_changed));
    const ActiveDocument& active = *it->second.active;
    // The comparison takes constant time, so its duration does not tell how much of a guessed
    // token was right.
    if (!active.granted_token || !platform::crypto::constant_time_equal(*active.granted_token, token) ||
        !url_is_within_base(*current, active.base_url)) {
        return platform::fail(std::string(k_window_changed));
    }
    return AuthorizedPage{label, active.document_token, std::string(token)};
}

// Flattens the staged document into a plain record, with the address as text, and adds the id and
// revision of the saved Gateway it was planned from. is_current_saved_gateway later checks the
// record against both the store and the registry.
gateway_operation::GatewayWindowRecord staged_window_record(const WindowDocument& document,
                                                            const saved_gateways::SavedGateway& saved) {
    gateway_operation::GatewayWindowRecord record;
    record.label = document.label;
    record.window_token = document.window_token;
    record.gateway_id = document.gateway_id;
    record.generation = document.generation;
    if (document.source) {
        record.source = gateway_operation::GatewayWindowRecord::Source{
            document.source->label, document.source->document_token, document.source->granted_token};
    }
    if (document.expected_url) record.expected_url = document.expected_url->href();
    record.saved_id = saved.id;
    record.saved_revision = saved.revision;
    return record;
}

namespace {

std::optional<WindowDocument> document_of(const gateway_operation::GatewayWindowRecord& record) {
    WindowDocument document{record.label, record.window_token, record.gateway_id, std::nullopt, std::nullopt,
                            std::nullopt, record.generation};
    if (record.source) {
        document.source = SourcePage{record.source->label, record.source->document_token, record.source->granted_token};
    }
    if (record.expected_url) {
        auto parsed = Url::parse(*record.expected_url);
        // An address that does not parse voids the whole record. Merely leaving it out would make
        // plan_still_shown skip its address check and pass a plan it could not verify.
        if (!parsed) return std::nullopt;
        document.expected_url = std::move(*parsed);
    }
    return document;
}

}  // namespace

// Checks what the web views show now, where window_document_matches checks the registry. Each
// condition applies only if the document carries it, so one with neither address nor source
// passes. It takes the registry lock through authorize_page_token, so call it unlocked.
bool plan_still_shown(const korvi::AppHandle& app, GatewayWindows& windows, const WindowDocument& document) {
    if (document.expected_url) {
        auto webview = app.get_webview(document.label);
        if (!webview) return false;
        auto shown = webview->url();
        if (!shown) return false;
        auto parsed = Url::parse(*shown);
        if (!parsed || parsed->href() != document.expected_url->href()) return false;
    }
    if (document.source) {
        auto page = app.get_webview(document.source->label);
        if (!page) return false;
        auto authorized = authorize_page_token(windows, *page, document.source->granted_token);
        // A good token is not enough: the page must also still be the very document the plan came
        // from.
        if (!authorized || authorized->document_token != document.source->document_token) return false;
    }
    return true;
}

// Passes only if three things agree: the store still has the Gateway at the staged revision, the
// registry still has the document pending, and the pages still show what the plan was made on. One
// that cannot be read counts as not current.
bool is_current_saved_gateway(const korvi::AppHandle& app, const gateway_operation::GatewayWindowRecord& window) {
    auto windows = app.try_state<GatewayWindows>();
    if (!windows || !windows->store) return false;
    auto document = document_of(window);
    if (!document) return false;
    // The main thread never waits for the credential store: it reads the
    // registry the store last read or wrote, and without one nothing is
    // shown to be current.
    platform::Result<saved_gateways::SavedGateway> saved = platform::fail(std::string(saved_gateways::k_no_such_gateway));
    if (app.is_main_thread()) {
        if (auto cached = windows->store->cached_registry()) saved = saved_gateways::find_saved_gateway(*cached, window.saved_id);
    } else {
        saved = windows->store->get_saved_gateway(window.saved_id);
    }
    if (!saved || saved->id != window.saved_id || saved->revision != window.saved_revision) return false;
    {
        // The inner scope frees the registry lock before plan_still_shown, which needs it again.
        auto state = windows->registry.lock_or(k_window_changed);
        if (!state || !window_document_matches(**state, *document)) return false;
    }
    return plan_still_shown(app, *windows, *document);
}

// False means the window has no active document to navigate, which is not an error. True means
// either that navigation was requested or that the address was stored for a document still in its
// Created phase.
platform::Result<bool> navigate_gateway_document(GatewayWindows& windows, const korvi::Window& window,
                                                 const Url& url) {
    {
        auto state = windows.registry.lock_or(k_window_changed);
        if (!state) return std::unexpected(state.error());
        auto it = (*state)->windows.find(window.label());
        if (it == (*state)->windows.end() || !it->second.active) return false;
        if (it->second.active->phase == DocumentPhase::Created) {
            it->second.active->target_url = url;
            return true;
        }
    }
    // Navigation is requested with the lock released, as the load events that follow take it in
    // on_gateway_window_event.
    auto webview = window.webview();
    if (!webview || !webview->navigate(url.href())) return platform::fail("Could not navigate the Gateway document.");
    return true;
}

// A registry that cannot be locked and a window without an entry both read as no notice.
std::optional<std::string> window_deferred_notice(GatewayWindows& windows, std::string_view label) {
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::nullopt;
    auto it = (*state)->windows.find(label);
    if (it == (*state)->windows.end()) return std::nullopt;
    return it->second.deferred_notice;
}

// A missing store means none are saved, but a store that fails passes its error on, so that an
// unreadable list is not taken for an empty one.
platform::Result<bool> has_saved_gateways(GatewayWindows& windows) {
    if (!windows.store) return false;
    auto saved = windows.store->list_saved_gateways();
    if (!saved) return std::unexpected(saved.error());
    return !saved->empty();
}

// The request is marked in the registry before the sync is spawned, so the sync can find it there.
// schedule_gateway_windows_sync spawns one without leaving that mark.
void request_gateway_windows_sync(const korvi::AppHandle& app) {
    if (auto windows = app.try_state<GatewayWindows>()) {
        if (auto state = windows->registry.lock_or(k_window_changed)) mark_gateway_windows_sync_requested(**state);
    }
    spawn_gateway_windows_sync(app);
}

void schedule_gateway_windows_sync(const korvi::AppHandle& app) { spawn_gateway_windows_sync(app); }

void schedule_native_gateways_publish(const korvi::AppHandle& app) {
    if (!app.main_thread().post([app] { publish_native_gateways(app); })) {
        platform::log::line({"Could not publish the Gateways to their pages: ", korvi::event_loop_unavailable});
    }
}

void refresh_window_document(const korvi::AppHandle& app, std::string_view label) {
    // Nobody waits for the refresh: its failure reaches the window itself.
    (void)app.main_thread().post([app, label = std::string(label)] {
        auto refreshed = refresh_primary_window_document(app, label);
        if (!refreshed) publish_window_script(app, label, refreshed.error().message);
    });
}

// Success means only that the job was posted. If attaching the gesture then fails, that is logged
// and the caller does not hear of it.
platform::Result<void> enable_edge_resize(const korvi::Window& window) {
    auto app = window.app();
    if (!app.main_thread().post([window] {
            if (auto attached = window_chrome::attach_edge_resize_gesture(window); !attached) {
                platform::log::line({"Could not enable window resizing: ", attached.error().message});
            }
        })) {
        return platform::fail(korvi::event_loop_unavailable);
    }
    return {};
}

// --- discovered Gateways ---

platform::Result<void> register_discovered_gateway(GatewayWindows& windows, std::string id, std::string name,
                                                   std::string url) {
    // Registering an id again replaces its earlier name and address.
    auto state = windows.registry.lock_or(k_window_changed);
    if (!state) return std::unexpected(state.error());
    (*state)->discovered[std::move(id)] = DiscoveredRegistration{std::move(name), std::move(url)};
    return {};
}

// --- the main window's page loads ---

std::optional<GatewayWindows::MainWindowLoad> GatewayWindows::take_main_load_event(
    std::string_view url, bool started, std::optional<std::uint64_t> generation_now) {
    // Matches an event to the recorded page load and returns a copy of the updated record. It
    // returns nothing if no load is recorded, the address differs, the load has already finished
    // or a second start arrives.
    auto slot = main_load.lock_or(k_window_changed);
    if (!slot || !**slot) return std::nullopt;
    auto& load = ***slot;
    if (load.url != url || load.finished || (started && load.started)) return std::nullopt;
    // The first generation known for the load stays: a start at 5 and a finish at 6 keep 5. If the
    // start came without one, the finish may still supply it.
    if (!load.generation) load.generation = generation_now;
    // A Finished without a Started still counts: the document did load.
    load.started = true;
    if (!started) load.finished = true;
    return load;
}

}  // namespace zentrova_desktop::gateway_windows
