/*
 * Hands out the registry of browser tabs to one holder at a time and answers lookups in it: by id,
 * by id together with the live web view, by session and address, and by newest presentation. The
 * tab and presentation lookups return pointers into the caller's own containers, so a result is
 * good only while the lock is held and the entry stays in place. Failures are fixed sentences,
 * passed up unchanged from the id check through the lookups built on it. Work after a resize
 * checks that it is still wanted before and after it waits for the lock.
 */
#include "native_browser/native_browser.hpp"

#include "core/app_runtime.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "platform/fatal.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::native_browser {

namespace {

constexpr std::string_view k_blank = "about:blank";

}  // namespace

boost::asio::awaitable<NativeBrowserState::Lock> NativeBrowserState::lock() {
    // Nobody closes the semaphore, which lives as long as the state.
    auto permit = co_await m_lock->acquire();
    // Without a permit the registry must not be touched, so this counts as a broken invariant, not
    // as an error for the caller.
    if (!permit) platform::fatal("native browser state lock closed");
    // The permit moves into the Lock, which also points at this object's own member: a Lock must
    // not outlive the state.
    co_return Lock(std::move(*permit), &m_inner);
}

platform::Result<void> check_browser_identifier(std::string_view text) {
    // Trimming is only a test here: a padded id is refused, not shortened, so two spellings cannot
    // name one tab. 4096 bytes pass, 4097 do not.
    if (text.empty() || text.size() > k_identifier_max_bytes || platform::text::trim(text).size() != text.size())
        return platform::fail(std::string(k_invalid_identifier));
    return {};
}

platform::Result<platform::url::Url> check_browser_url(std::string_view text) {
    auto url = platform::url::Url::parse(text);
    if (!url) return platform::fail(std::string(k_invalid_url));
    if (url->href() == k_blank) return std::move(*url);
    if ((url->scheme() == "http" || url->scheme() == "https") && url->has_host()) return std::move(*url);
    return platform::fail(std::string(k_http_only));
}

BrowserTab* find_browser_tab_by_id(std::vector<BrowserTab>& tabs, std::string_view id) {
    for (auto& tab : tabs) {
        if (tab.id == id) return &tab;
    }
    return nullptr;
}

platform::Result<BrowserTab*> find_browser_tab(std::vector<BrowserTab>& tabs, std::string_view id) {
    // Checked first, so that a malformed id is reported as such and not as a closed tab.
    if (auto checked = check_browser_identifier(id); !checked) return std::unexpected(checked.error());
    BrowserTab* tab = find_browser_tab_by_id(tabs, id);
    if (!tab) return platform::fail(std::string(k_tab_closed));
    return tab;
}

platform::Result<BrowserTabView> find_browser_tab_view(std::vector<BrowserTab>& tabs, const korvi::AppHandle& app,
                                                       std::string_view id) {
    auto tab = find_browser_tab(tabs, id);
    if (!tab) return std::unexpected(tab.error());
    // A tab can be registered while the shell has no view under its label; that gets a sentence of
    // its own.
    auto view = app.get_webview((*tab)->label);
    if (!view) return platform::fail(std::string(k_tab_unavailable));
    return BrowserTabView{*tab, std::move(*view)};
}

BrowserTab* find_reusable_browser_tab(std::vector<BrowserTab>& tabs, std::string_view session_key,
                                      const platform::url::Url& url) {
    const std::string& wanted = url.href();
    if (wanted == k_blank) return nullptr;
    // Two passes, so that a tab already at the address wins over an earlier one merely opened for
    // it: with A opened for X but now at Y, and B at X, the answer for X is B.
    for (auto& tab : tabs) {
        if (!tab.loadFailed && tab.sessionKey == session_key && tab.url == wanted) return &tab;
    }
    // A tab still on its way to the address it was opened for serves it too.
    for (auto& tab : tabs) {
        if (!tab.loadFailed && tab.sessionKey == session_key && tab.requestedUrl == wanted) return &tab;
    }
    return nullptr;
}

const BrowserPresentation* latest_browser_presentation(const std::map<std::string, BrowserPresentation>& presentations,
                                                       std::string_view tab_id) {
    const BrowserPresentation* latest = nullptr;
    // The map is ordered by scope, not by time, so the whole of it is searched: sequences 3, 7 and
    // 5 for one tab give the entry with 7.
    for (const auto& [scope, presentation] : presentations) {
        if (presentation.tabId != tab_id) continue;
        if (!latest || presentation.sequence > latest->sequence) latest = &presentation;
    }
    return latest;
}

platform::Result<korvi::Window> require_main_window(std::optional<korvi::Window> window) {
    if (!window) return platform::fail(std::string(k_main_window_unavailable));
    return std::move(*window);
}

platform::Result<korvi::WebView> require_main_webview(std::optional<korvi::WebView> webview) {
    if (!webview) return platform::fail(std::string(k_app_unavailable));
    return std::move(*webview);
}

native_browser_messages::BrowserTabState browser_tab_state(const BrowserTab& tab) {
    // Filled by position, so the order here must follow the members of BrowserTabState.
    return {tab.id,         tab.sessionKey,   tab.url,      tab.title,      tab.loading,
            tab.canGoBack, tab.canGoForward, tab.openedBy, tab.openerTabId};
}

boost::asio::awaitable<void> relayout_browser_tabs_on_resize(korvi::AppHandle app, std::uint64_t resize) {
    auto browser = app.try_state<NativeBrowserState>();
    // Tested before the lock too, so that an outdated resize does not join the queue for it.
    if (!browser || !browser->is_newest_resize(resize)) co_return;
    auto inner = co_await browser->lock();
    // Resizes that came while this one waited for the registry have their
    // own layout queued behind it: the newest of them does the work.
    if (!browser->is_newest_resize(resize)) co_return;
    // Nobody waits for a resize's layout; a tab that cannot be placed now is
    // placed by the next change.
    (void)co_await native_browser_surface::sync_browser_surface_layout(app, *inner);
}

void spawn_browser_task(const korvi::AppHandle& app, boost::asio::awaitable<void> task) {
    // A coroutine of this kind starts only when spawned or awaited, so without a run time the task
    // is dropped with none of its body run.
    if (auto runtime = app_runtime::app_runtime(app)) (*runtime)->spawn(std::move(task));
}

}  // namespace zentrova_desktop::native_browser
