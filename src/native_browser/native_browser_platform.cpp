/*
 * Connects a WebKitGTK view's signals to callbacks given by its owner, and carries out navigation
 * and snapshot requests on the main thread. For a window's loads, raw events become small enums,
 * and a three-state machine shared by the two load handlers decides what the owner hears.
 * Callbacks sit in thread-bound records that the signal closures own jointly. The coroutines at
 * the end post synchronous work to the view, wait for its reply and pass a failure on as an error
 * value.
 */
#include "native_browser/native_browser_platform.hpp"

#include <webkit2/webkit2.h>

#include <utility>

#include "korvi/glib.hpp"
#include "native_browser/native_browser_dispatch.hpp"
#include "platform/crypto.hpp"
#include "platform/fatal.hpp"

namespace zentrova_desktop::native_browser_platform {

namespace {

// Domains are compared as text, because load_error_of turns the error's quark into its name.
constexpr std::string_view k_network_domain = "WebKitNetworkError";
constexpr std::string_view k_policy_domain = "WebKitPolicyError";
constexpr int k_cancelled = 302;
constexpr int k_interrupted_by_policy = 102;

// Without a default label, a compiler that checks switches can point out an enumerator added
// later. An unknown value gives nullopt, on which the load handlers do nothing.
std::optional<LoadChange> load_change_of(WebKitLoadEvent event) {
    switch (event) {
        case WEBKIT_LOAD_STARTED: return LoadChange::started;
        case WEBKIT_LOAD_REDIRECTED: return LoadChange::redirected;
        case WEBKIT_LOAD_COMMITTED: return LoadChange::committed;
        case WEBKIT_LOAD_FINISHED: return LoadChange::finished;
    }
    return std::nullopt;
}

// The texts are copied, since WebKit owns the address and the error only lends them for the
// signal. A null error leaves an empty domain and code 0, which matches no ignored pair, so it
// still counts as a failure.
LoadError load_error_of(WebKitLoadEvent event, const gchar* failing_uri, const GError* error) {
    LoadError made;
    if (error) {
        made.domain = g_quark_to_string(error->domain);
        made.code = error->code;
    }
    if (failing_uri) made.uri = failing_uri;
    made.committed = event == WEBKIT_LOAD_COMMITTED;
    return made;
}

// The load state of one view, shared by its two load handlers.
using SharedLoadState = std::shared_ptr<LoadState>;

}  // namespace

// The destructor comes here as well as the call, so it matters where the last shared_ptr to a
// record is dropped: the closures holding it have to be destroyed on the thread that made the
// record.
template <class... Args>
void SignalHandlerRecord<Args...>::check(const char* what) const {
    if (std::this_thread::get_id() != m_thread)
        platform::fatal(std::string("a web view signal handler was ") + what + " off the thread that made it");
}

// The body of check is visible only in this file, so each argument list in use needs an
// instantiation here; a new one without it fails to link.
template class SignalHandlerRecord<>;
template class SignalHandlerRecord<const LoadError&>;
template class SignalHandlerRecord<LoadReport>;

// Domain and code must match as a pair, because a code has meaning only inside its domain: 302
// under WebKitPolicyError is still reported.
bool is_ignored_load_error(const LoadError& error) {
    return (error.domain == k_network_domain && error.code == k_cancelled) ||
           (error.domain == k_policy_domain && error.code == k_interrupted_by_policy);
}

// Starting from idle, the events started, redirected, finished report started, started, finished.
// With started, a failure, then finished, the failure has already moved the state out of loading,
// so the last event reports nothing and only brings the state back to idle.
std::optional<LoadReport> report_load_change(LoadState& state, LoadChange change) {
    switch (change) {
        case LoadChange::started:
            state = LoadState::loading;
            return LoadReport::started;
        case LoadChange::redirected:
            // A redirect of the load in progress is a new start of it; after a
            // failure or at rest it belongs to nothing this view reported.
            if (state == LoadState::loading) return LoadReport::started;
            return std::nullopt;
        case LoadChange::committed: return std::nullopt;
        case LoadChange::finished: {
            // Read before the next line overwrites the state; afterwards the answer would be false
            // every time.
            const bool reported = state == LoadState::loading;
            state = LoadState::idle;
            if (reported) return LoadReport::finished;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<LoadReport> report_load_failure(LoadState& state, const LoadError& error) {
    // Set before the ignored errors are filtered out. A cancelled load therefore leaves the
    // loading state too, and the finished event that follows it stays silent.
    state = LoadState::failed;
    if (is_ignored_load_error(error)) return std::nullopt;
    return LoadReport::failed;
}

// Call it on the main thread only; read_navigation_state posts it there. The strings are copied
// because WebKit owns them and may replace them as the view moves on.
ViewNavigation read_view_navigation_state(WebKitWebView* view) {
    ViewNavigation state;
    if (const char* uri = webkit_web_view_get_uri(view)) state.uri = uri;
    if (const char* title = webkit_web_view_get_title(view)) state.title = title;
    state.can_go_back = webkit_web_view_can_go_back(view);
    state.can_go_forward = webkit_web_view_can_go_forward(view);
    return state;
}

// The closures share one record, which lives until the last of them is gone. The handler is not
// told what changed and may run several times during one navigation, so it has to read the view's
// state afresh each time.
bool watch_browser_tab_properties(WebKitWebView* view, std::function<void()> handler) {
    auto record = std::make_shared<const SignalHandlerRecord<>>(std::move(handler));
    for (const char* property : {"uri", "title", "is-loading"}) {
        const std::string signal = std::string("notify::") + property;
        korvi::connect_signal<void(GObject*, GParamSpec*)>(view, signal.c_str(),
                                                           [record](GObject*, GParamSpec*) { (*record)(); });
    }
    // Whether the view can go back or forward has no property to watch, so changes to its history
    // list stand in for one. The list is an object of its own and needs its own connection.
    if (WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view)) {
        korvi::connect_signal<void(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer)>(
            list, "changed", [record](WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer) { (*record)(); });
    }
    return true;
}

// Hands over the whole LoadError where watch_window_loads gives only a LoadReport, so the owner
// has the address and the committed flag to decide by.
bool watch_browser_tab_loads(WebKitWebView* view, std::function<void(const LoadError&)> on_failure) {
    auto state = std::make_shared<LoadState>(LoadState::idle);
    korvi::connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(view, "load-changed",
                                                                 [state](WebKitWebView*, WebKitLoadEvent event) {
                                                                     auto change = load_change_of(event);
                                                                     if (change == LoadChange::started)
                                                                         *state = LoadState::loading;
                                                                     if (change == LoadChange::finished)
                                                                         *state = LoadState::idle;
                                                                 });
    auto failure = std::make_shared<const SignalHandlerRecord<const LoadError&>>(std::move(on_failure));
    korvi::connect_signal<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
        view, "load-failed", [state, failure](WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error) {
            *state = LoadState::failed;
            (*failure)(load_error_of(event, uri, error));
            // WebKit's own handling goes on.
            return gboolean(FALSE);
        });
    return true;
}

// Both closures hold the same state, which is how a finished event knows that a failure came
// before it. The state begins as idle, so a load already under way when the watch is set up stays
// unreported until the next start.
bool watch_window_loads(WebKitWebView* view, std::function<void(LoadReport)> handler) {
    SharedLoadState state = std::make_shared<LoadState>(LoadState::idle);
    auto owner = std::make_shared<const SignalHandlerRecord<LoadReport>>(std::move(handler));
    // Copied into both closures, each copy keeping a share of the record. An empty report ends
    // here without calling the owner.
    auto tell = [owner](std::optional<LoadReport> report) {
        if (report) (*owner)(*report);
    };
    korvi::connect_signal<void(WebKitWebView*, WebKitLoadEvent)>(
        view, "load-changed", [state, tell](WebKitWebView*, WebKitLoadEvent event) {
            if (auto change = load_change_of(event)) tell(report_load_change(*state, *change));
        });
    korvi::connect_signal<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
        view, "load-failed", [state, tell](WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error) {
            tell(report_load_failure(*state, load_error_of(event, uri, error)));
            // FALSE lets the signal go on to other handlers and WebKit's own error handling; TRUE
            // would end it here.
            return gboolean(FALSE);
        });
    return true;
}

// The result says that the call was made, not that the view has moved: WebKit carries out the
// navigation later.
bool apply_view_action(WebKitWebView* view, ViewAction action) {
    switch (action) {
        case ViewAction::back: webkit_web_view_go_back(view); break;
        case ViewAction::forward: webkit_web_view_go_forward(view); break;
        case ViewAction::stop: webkit_web_view_stop_loading(view); break;
    }
    return true;
}

// All the values are read in one visit to the main thread, so they describe the same moment.
boost::asio::awaitable<platform::Result<ViewNavigation>> read_navigation_state(korvi::WebView view) {
    co_return co_await native_browser_dispatch::run_on_view(view, &read_view_navigation_state);
}

boost::asio::awaitable<platform::Result<void>> apply_browser_view_action(korvi::WebView view, ViewAction action) {
    // Named before the wait: g++ 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto act = [action](WebKitWebView* webkit) { return apply_view_action(webkit, action); };
    auto applied = co_await native_browser_dispatch::run_on_view(view, std::move(act));
    if (!applied) co_return std::unexpected(applied.error());
    co_return platform::Result<void>{};
}

// Works in two stages: the posted work asks WebKit for the image, and a callback fills the
// one-shot slot once the PNG is there. The work's own return value cannot carry the image, because
// the work returns before the image exists.
boost::asio::awaitable<platform::Result<std::string>> snapshot_visible_region(korvi::WebView view) {
    auto [sender, receiver] = platform::async::OneShot<platform::Result<std::string>>::make();
    // Asked for on the main thread while the view is there: a view that has
    // gone by then drops the work, and with it the reply slot, unanswered.
    auto start = [view, sender = std::move(sender)](WebKitWebView*) mutable {
        // The sender moves from the posted work into this callback, which is why both lambdas are
        // mutable and why the work can run only once.
        view.snapshot_png([sender = std::move(sender)](platform::Result<std::vector<std::uint8_t>> png) mutable {
            if (!png) {
                (void)sender.send(std::unexpected(png.error()));
                return;
            }
            // A late image has nobody to go to.
            (void)sender.send(platform::crypto::base64_encode(*png));
        });
        return true;
    };
    auto posted = native_browser_dispatch::post_to_main_thread(view, std::move(start));
    // Checked before the wait, since work that was never queued sends no reply.
    if (!posted) co_return std::unexpected(posted.error());
    // There are two layers of result: the outer one says whether a reply arrived, the inner one
    // holds the Base64 text or the snapshot's error and is handed on unchanged.
    auto reply = co_await native_browser_dispatch::await_main_thread_reply(view.app(), std::move(receiver));
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::move(*reply);
}

}  // namespace zentrova_desktop::native_browser_platform
