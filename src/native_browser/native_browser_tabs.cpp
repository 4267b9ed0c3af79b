#include "native_browser/native_browser_tabs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include "core/windows.hpp"
#include "korvi/format.hpp"
#include "korvi/main_thread_reply.hpp"
#include "korvi/window.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_dispatch.hpp"
#include "native_browser/native_browser_downloads.hpp"
#include "native_browser/native_browser_platform.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "platform/crypto.hpp"

namespace zentrova_desktop::native_browser_tabs {

namespace {

using native_browser::BrowserTab;
using native_browser::NativeBrowserInner;
using native_browser::NativeBrowserState;
namespace dispatch = native_browser_dispatch;
namespace wiring = native_browser_platform;

constexpr std::string_view k_blank = "about:blank";

platform::Result<std::string> fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }

BrowserTab* find_by_label(NativeBrowserInner& inner, std::string_view label) {
    for (auto& tab : inner.tabs) {
        if (tab.label == label) return &tab;
    }
    return nullptr;
}

bool is_blank(std::string_view url) {
    auto parsed = platform::url::Url::parse(url);
    return parsed && parsed->href() == k_blank;
}

// --- the tasks the hooks start ---

// Which of the tab's counters an event counted in.
using Counter = std::atomic<std::uint64_t> TabCells::*;

// Under the state lock, while `counter` still holds the event's `sequence`:
// `change` applied to the tab of `label`, and published when it answers
// true. A tab that has gone, or a newer event of the kind, changes nothing.
template <class Change>
boost::asio::awaitable<void> update_tab(korvi::AppHandle app, std::string label, std::shared_ptr<TabCells> cells,
                                        Counter counter, std::uint64_t sequence, Change change) {
    auto browser = app.try_state<NativeBrowserState>();
    if (!browser) co_return;
    auto inner = co_await browser->lock();
    if (((*cells).*counter).load() != sequence) co_return;
    BrowserTab* tab = find_by_label(*inner, label);
    if (!tab) co_return;
    if (change(*tab)) native_browser_bridge::publish_native_browser_state(*inner, app);
}

boost::asio::awaitable<void> apply_browser_tab_navigation(korvi::AppHandle app, std::string label, std::string url,
                                                          std::uint64_t sequence, std::shared_ptr<TabCells> cells) {
    auto change = [url = std::move(url), sequence, cells](BrowserTab& tab) {
        apply_navigation(tab, url, cells->failed_navigation.load() == sequence);
        return true;
    };
    return update_tab(std::move(app), std::move(label), cells, &TabCells::navigation, sequence, std::move(change));
}

boost::asio::awaitable<void> apply_browser_tab_page_load(korvi::AppHandle app, std::string label, std::string url,
                                                         bool started, std::uint64_t sequence,
                                                         std::shared_ptr<TabCells> cells) {
    auto change = [app, label, url = std::move(url), started](BrowserTab& tab) {
        std::optional<std::string> current;
        if (auto view = app.get_webview(label)) {
            if (auto shown = view->url()) current = std::move(*shown);
        }
        return apply_page_load(tab, url, current, started);
    };
    return update_tab(std::move(app), std::move(label), std::move(cells), &TabCells::page_load, sequence,
                      std::move(change));
}

// A commit whose move nothing counted before: the tab's last failure no
// longer stands, unless this very move has failed meanwhile.
boost::asio::awaitable<void> apply_browser_tab_commit(korvi::AppHandle app, std::string label, std::uint64_t sequence,
                                                      std::shared_ptr<TabCells> cells) {
    auto change = [sequence, cells](BrowserTab& tab) {
        if (cells->failed_navigation.load() != sequence) tab.loadFailed = false;
        // Nothing the dashboard sees.
        return false;
    };
    return update_tab(std::move(app), std::move(label), cells, &TabCells::navigation, sequence, std::move(change));
}

boost::asio::awaitable<void> apply_browser_tab_load_failure(korvi::AppHandle app, std::string label,
                                                            std::uint64_t sequence, std::shared_ptr<TabCells> cells) {
    auto change = [](BrowserTab& tab) {
        apply_load_failure(tab);
        return true;
    };
    return update_tab(std::move(app), std::move(label), std::move(cells), &TabCells::navigation, sequence, change);
}

boost::asio::awaitable<void> refresh_browser_tab_view_state(korvi::AppHandle app, std::string label,
                                                            std::uint64_t sequence, std::shared_ptr<TabCells> cells) {
    auto view = app.get_webview(label);
    if (!view) co_return;
    auto read = co_await wiring::read_navigation_state(*view);
    if (!read || cells->property_change.load() != sequence) co_return;
    auto change = [read = std::move(*read)](BrowserTab& tab) {
        // An address the tab may not show (an empty one, say) leaves its own.
        if (auto uri = native_browser::check_browser_url(read.uri)) {
            if (tab.loadSettled && uri->href() != tab.url) tab.requestedUrl.reset();
            tab.url = uri->href();
        }
        tab.title = read.title;
        tab.canGoBack = read.can_go_back;
        tab.canGoForward = read.can_go_forward;
        return true;
    };
    auto update = update_tab(std::move(app), std::move(label), std::move(cells), &TabCells::property_change, sequence,
                             std::move(change));
    co_await std::move(update);
}

// --- the hooks on the tab's view ---

std::optional<korvi::NewWindowTarget> on_browser_tab_new_window(korvi::WebView& view,
                                                                const korvi::NavigationRequest& request) {
    // The page gets a tab instead of a window of its own.
    native_browser::spawn_browser_task(view.app(), open_browser_tab_from_page(view.app(), request.url, view.label()));
    return std::nullopt;
}

// The hooks hold the application weakly: the view that carries them belongs
// to it.
std::function<void()> property_handler(korvi::WeakAppHandle app, std::string label, std::shared_ptr<TabCells> cells) {
    return [app = std::move(app), label = std::move(label), cells = std::move(cells)] {
        const std::uint64_t sequence = ++cells->property_change;
        if (auto live = app.lock()) {
            native_browser::spawn_browser_task(*live, refresh_browser_tab_view_state(*live, label, sequence, cells));
        }
    };
}

std::function<void(const wiring::LoadError&)> load_failure_handler(korvi::WeakAppHandle app, std::string label,
                                                                    std::shared_ptr<TabCells> cells) {
    return [app = std::move(app), label = std::move(label), cells = std::move(cells)](const wiring::LoadError& error) {
        on_browser_tab_load_failure(app, label, cells, error);
    };
}

korvi::WebViewSettings tab_view_settings(const std::shared_ptr<TabCells>& cells) {
    korvi::WebViewSettings settings;
    settings.url = std::string(k_blank);
    // Pages in tabs are the web at large: they never reach the app's commands.
    settings.page_bridge = false;
    settings.on_navigation = [cells](korvi::WebView& view, const korvi::NavigationRequest& request) {
        return on_browser_tab_navigation(view, cells, request);
    };
    // Frames of the page move too: the tab follows its main frame only.
    settings.navigation_by_frame = true;
    settings.on_page_load = [cells](korvi::WebView& view, const std::string& url, korvi::PageLoadEvent event) {
        on_browser_tab_page_load(view, cells, url, event);
    };
    settings.on_new_window = &on_browser_tab_new_window;
    settings.on_download = &native_browser_downloads::accept_requested_download;
    return settings;
}

// Takes the tab out again after a late step of its opening failed: nothing
// of it stays. The clean-up's own failures change nothing of the answer.
boost::asio::awaitable<platform::Result<std::string>> undo_opening(NativeBrowserInner& inner, korvi::WebView view,
                                                                  std::string id, platform::Error error) {
    std::erase_if(inner.tabs, [&](const BrowserTab& tab) { return tab.id == id; });
    (void)co_await dispatch::confirm_web_view(view);
    auto close = [view](WebKitWebView*) { return view.close(); };
    (void)co_await dispatch::run_on_view(view, std::move(close));
    co_return std::unexpected(std::move(error));
}

}  // namespace

void apply_navigation(BrowserTab& tab, const std::string& url, bool failed) {
    if (tab.loadSettled && url != tab.url) tab.requestedUrl.reset();
    tab.loading = url != k_blank;
    tab.loadFailed = false;
    tab.url = url;
    if (failed) apply_load_failure(tab);
}

bool apply_page_load(BrowserTab& tab, const std::string& event_url, const std::optional<std::string>& current,
                     bool started) {
    // The blank start page never overwrites a real address.
    if (is_blank(event_url) && tab.url != k_blank) return false;
    if (started && tab.loadSettled) tab.requestedUrl.reset();
    if (auto shown = native_browser::check_browser_url(current.value_or(event_url))) {
        tab.url = shown->href();
    } else if (auto loaded = native_browser::check_browser_url(event_url)) {
        tab.url = loaded->href();
    }
    if (started) {
        tab.loading = tab.url != k_blank;
    } else {
        tab.loading = false;
        tab.loadSettled = true;
    }
    return true;
}

void apply_load_failure(BrowserTab& tab) {
    tab.requestedUrl.reset();
    tab.loadSettled = true;
    tab.loadFailed = true;
    tab.loading = false;
}

bool allowed_in_sub_frame(std::string_view url) {
    auto parsed = platform::url::Url::parse(url);
    if (!parsed) return false;
    const std::string_view scheme = parsed->scheme();
    if (scheme == "http" || scheme == "https") return parsed->has_host();
    return scheme == "data" || scheme == "blob" || scheme == "about";
}

bool on_browser_tab_navigation(korvi::WebView& view, const std::shared_ptr<TabCells>& cells,
                               const korvi::NavigationRequest& request) {
    if (cells->blank_only.load()) return !request.new_window && is_blank(request.url);
    // A window the page asks for becomes a tab of its own (the new-window
    // hook), not a move of this one.
    if (request.new_window) return true;
    // Until WebKit names the frame, only what no frame may show is refused:
    // the shell asks again with the frame once the document answers.
    if (request.main_frame != true) return allowed_in_sub_frame(request.url);
    auto url = native_browser::check_browser_url(request.url);
    if (!url) return false;
    const std::uint64_t sequence = ++cells->navigation;
    cells->commit_mark = request.url;
    const korvi::AppHandle app = view.app();
    native_browser::spawn_browser_task(app, apply_browser_tab_navigation(app, view.label(), url->href(), sequence, cells));
    return true;
}

void on_browser_tab_load_failure(const korvi::WeakAppHandle& app, const std::string& label,
                                 const std::shared_ptr<TabCells>& cells, const wiring::LoadError& error) {
    // A cancelled or interrupted load leaves the page as it was, and
    // nothing commits for it. Only the marked move's own load takes its
    // mark: WebKit may report an older move's end after a newer move was
    // allowed, the end of a load that had committed (whose mark went with
    // that commit) or of one still on its way to another address.
    if (wiring::is_ignored_load_error(error)) {
        if (cells->commit_mark && !error.committed && error.uri == *cells->commit_mark)
            cells->commit_mark.reset();
        return;
    }
    // Written before the task starts, so that a navigation task that has
    // not run yet still finds its load failed.
    const std::uint64_t sequence = cells->navigation.load();
    cells->failed_navigation.store(sequence);
    // WebKit shows its error page for the failed load, and that page's
    // commit is this failed move's.
    cells->commit_mark = error.uri;
    if (auto live = app.lock()) {
        native_browser::spawn_browser_task(*live, apply_browser_tab_load_failure(*live, label, sequence, cells));
    }
}

void on_browser_tab_page_load(korvi::WebView& view, const std::shared_ptr<TabCells>& cells, const std::string& url,
                              korvi::PageLoadEvent event) {
    if (cells->blank_only.load()) return;
    const korvi::AppHandle app = view.app();
    // Moves that reach no response (about: documents, pages restored from
    // history without a request) were never asked about: they are judged and
    // counted here. A refused address is never taken by the record.
    if (event == korvi::PageLoadEvent::Started && !std::exchange(cells->commit_mark, std::nullopt) &&
        native_browser::check_browser_url(url)) {
        const std::uint64_t move = ++cells->navigation;
        native_browser::spawn_browser_task(app, apply_browser_tab_commit(app, view.label(), move, cells));
    }
    const std::uint64_t sequence = ++cells->page_load;
    native_browser::spawn_browser_task(
        app, apply_browser_tab_page_load(app, view.label(), url, event == korvi::PageLoadEvent::Started, sequence,
                                         cells));
}

boost::asio::awaitable<platform::Result<std::string>> open_inline_browser_tab(
    korvi::AppHandle app, NativeBrowserInner& inner, std::optional<std::uint64_t> document_guard, std::string tab_id,
    std::string session_key, platform::url::Url url, std::optional<std::string> opener_tab_id) {
    if (auto checked = native_browser::check_browser_identifier(tab_id); !checked) co_return std::unexpected(checked.error());
    if (!session_key.empty()) {
        if (auto checked = native_browser::check_browser_identifier(session_key); !checked)
            co_return std::unexpected(checked.error());
    }
    if (native_browser::find_browser_tab_by_id(inner.tabs, tab_id)) co_return fail(k_tab_exists);
    auto window = native_browser::require_main_window(app.get_window(windows::k_main_label));
    if (!window) co_return std::unexpected(window.error());
    auto main = native_browser::require_main_webview(window->webview());
    if (!main) co_return std::unexpected(main.error());
    auto installed = co_await dispatch::run_on_view(*main, &native_browser_surface::install_dashboard_browser_overlay);
    if (!installed) co_return std::unexpected(installed.error());
    const auto current = [&] {
        return !document_guard || native_browser_bridge::native_browser_document_is_current(app, *document_guard);
    };
    if (!current()) co_return fail(k_document_changed);

    const std::string label = std::string(k_label_prefix) + platform::crypto::uuid_v4();
    auto cells = std::make_shared<TabCells>();
    korvi::WebViewSettings settings = tab_view_settings(cells);
    // Later tabs share the first one's web process and session data.
    if (!inner.tabs.empty() && app.get_webview(inner.tabs.front().label)) settings.related_view = inner.tabs.front().label;
    if (!current()) co_return fail(k_document_changed);

    // Made and hidden in one main-thread step, so it never shows before the
    // layout places it.
    auto add = [window = *window, label, settings = std::move(settings)]() mutable -> platform::Result<korvi::WebView> {
        auto view = window.add_child_webview(label, std::move(settings));
        if (!view) return platform::fail(korvi::format("Could not open the browser tab: {}", view.error().message));
        WebKitWebView* webkit = view->webkit_view();
        if (!webkit) {
            (void)view->close();
            return platform::fail("Could not prepare the browser tab: webview not found");
        }
        gtk_widget_hide(GTK_WIDGET(webkit));
        return std::move(*view);
    };
    auto posted = app.main_thread().post_for_reply(std::move(add));
    if (!posted) co_return fail(dispatch::k_post_refused);
    auto made = co_await dispatch::await_main_thread_reply(app, std::move(*posted));
    if (!made) co_return std::unexpected(made.error());
    if (!*made) co_return std::unexpected(made->error());
    korvi::WebView view = std::move(**made);
    if (!current()) {
        auto close = [view](WebKitWebView*) { return view.close(); };
        (void)co_await dispatch::run_on_view(view, std::move(close));
        co_return fail(k_document_changed);
    }

    BrowserTab tab;
    tab.id = tab_id;
    tab.sessionKey = std::move(session_key);
    tab.url = url.href();
    tab.openedBy = opener_tab_id ? "native" : "web";
    tab.label = label;
    tab.openerTabId = std::move(opener_tab_id);
    tab.requestedUrl = url.href();
    tab.loading = url.href() != k_blank;
    tab.loadSettled = url.href() == k_blank;
    inner.tabs.push_back(std::move(tab));

    const korvi::WeakAppHandle weak = app.weak();
    auto watch_properties = [handler = property_handler(weak, label, cells)](WebKitWebView* webkit) {
        return wiring::watch_browser_tab_properties(webkit, handler);
    };
    auto watch_loads = [handler = load_failure_handler(weak, label, cells)](WebKitWebView* webkit) {
        return wiring::watch_browser_tab_loads(webkit, handler);
    };
    auto load = [view, target = url.href()](WebKitWebView*) -> platform::Result<void> {
        if (auto loaded = view.navigate(target); !loaded)
            return platform::fail(korvi::format("Could not load the browser page: {}", loaded.error().message));
        return {};
    };
    if (auto watched = co_await dispatch::run_on_view(view, std::move(watch_properties)); !watched)
        co_return co_await undo_opening(inner, view, tab_id, watched.error());
    if (auto watched = co_await dispatch::run_on_view(view, std::move(watch_loads)); !watched)
        co_return co_await undo_opening(inner, view, tab_id, watched.error());
    if (!current()) co_return co_await undo_opening(inner, view, tab_id, platform::Error(std::string(k_document_changed)));
    cells->blank_only.store(false);
    if (auto loaded = co_await dispatch::run_on_view(view, std::move(load)); !loaded)
        co_return co_await undo_opening(inner, view, tab_id, loaded.error());
    native_browser_bridge::publish_native_browser_state(inner, app);
    co_return tab_id;
}

boost::asio::awaitable<void> open_browser_tab_from_page(korvi::AppHandle app, std::string url,
                                                        std::string opener_label) {
    auto checked = native_browser::check_browser_url(url);
    if (!checked) co_return;
    auto browser = app.try_state<NativeBrowserState>();
    if (!browser) co_return;
    auto inner = co_await browser->lock();
    const BrowserTab* opener = find_by_label(*inner, opener_label);
    // Nobody hears of a tab that was not opened: its opener has gone, or
    // pages have opened as many tabs as they may.
    if (!opener) co_return;
    const auto opened_by_pages = std::count_if(inner->tabs.begin(), inner->tabs.end(),
                                               [](const BrowserTab& tab) { return tab.openerTabId.has_value(); });
    if (static_cast<std::size_t>(opened_by_pages) >= k_max_page_opened_tabs) co_return;
    std::string session_key = opener->sessionKey;
    std::string opener_id = opener->id;
    (void)co_await open_inline_browser_tab(app, *inner, std::nullopt,
                                           std::string(k_page_tab_prefix) + platform::crypto::uuid_v4(),
                                           std::move(session_key), std::move(*checked), std::move(opener_id));
}

}  // namespace zentrova_desktop::native_browser_tabs
