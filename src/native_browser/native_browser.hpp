// The native browser's registry of tabs: the tabs the bridged dashboard
// opened, where it presents them, which have a download running, and the
// counters of publications and presentations. All of it lives behind one
// asynchronous lock with a single permit, which its holder may keep across
// waits for the main thread; the lookups below expect their caller to hold
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "korvi/window.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_messages.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::native_browser {

inline constexpr std::string_view k_invalid_identifier = "Invalid browser identifier.";
inline constexpr std::string_view k_invalid_url = "Enter a valid browser URL.";
inline constexpr std::string_view k_http_only = "The inline browser supports HTTP and HTTPS pages.";
inline constexpr std::string_view k_tab_closed = "This browser tab has closed.";
inline constexpr std::string_view k_tab_unavailable = "This browser tab is unavailable.";
inline constexpr std::string_view k_main_window_unavailable = "The main window is unavailable.";
inline constexpr std::string_view k_app_unavailable = "Zentrova is unavailable.";
inline constexpr std::size_t k_identifier_max_bytes = 4096;

struct BrowserTab {
    std::string id;
    std::string sessionKey;
    std::string url;
    std::string title;
    std::string openedBy;  // "web" or "native"
    // The window shell's label of the tab's web view, "inline-browser-{uuid}":
    // it tells apart two tabs that had the same id one after the other.
    std::string label;
    std::optional<std::string> openerTabId;
    std::optional<std::string> requestedUrl;
    bool loading = false;
    bool canGoBack = false;
    bool canGoForward = false;
    bool loadSettled = false;
    bool loadFailed = false;
};

// Where the dashboard shows a tab, in the main window's logical pixels.
struct BrowserPresentation {
    std::string tabId;
    native_browser_messages::Rect rect;
    std::uint64_t sequence = 0;
};

struct NativeBrowserInner {
    std::vector<BrowserTab> tabs;  // in opening order
    std::map<std::string, BrowserPresentation> presentations;  // by scope
    std::set<std::string> downloads;  // labels of tabs with a download in progress
    std::uint64_t revision = 0;
    std::uint64_t presentationSequence = 0;
};

class NativeBrowserState {
public:
    // The inner state for as long as it is held; the permit goes back when
    // it is destroyed.
    class Lock {
    public:
        NativeBrowserInner& operator*() const noexcept { return *m_inner; }
        NativeBrowserInner* operator->() const noexcept { return m_inner; }

    private:
        friend class NativeBrowserState;
        Lock(platform::async::AsyncSemaphore::Permit permit, NativeBrowserInner* inner)
            : m_permit(std::move(permit)), m_inner(inner) {}
        platform::async::AsyncSemaphore::Permit m_permit;
        NativeBrowserInner* m_inner;
    };

    // Waits for the one permit, without a limit.
    boost::asio::awaitable<Lock> lock();

    // Counts a resize of window "main" and answers its number. A window drag
    // resizes it dozens of times; the re-layout of each carries its number
    // and runs only while that is still the newest, so that the tabs are
    // placed once for the size the window ends at and the dashboard's
    // requests do not wait behind a layout per step of the drag.
    std::uint64_t count_main_window_resize() noexcept { return ++m_resizes; }
    bool is_newest_resize(std::uint64_t resize) const noexcept { return m_resizes.load() == resize; }

private:
    std::shared_ptr<platform::async::AsyncSemaphore> m_lock = std::make_shared<platform::async::AsyncSemaphore>(1);
    NativeBrowserInner m_inner;
    std::atomic<std::uint64_t> m_resizes{0};
};

// --- lookups in the registry (the state lock held) ---

// Not empty, not padded with white space, at most 4096 bytes: tab ids and
// scopes alike.
platform::Result<void> check_browser_identifier(std::string_view text);
// "about:blank", or an http or https address with a host. Holds no lock.
platform::Result<platform::url::Url> check_browser_url(std::string_view text);

platform::Result<BrowserTab*> find_browser_tab(std::vector<BrowserTab>& tabs, std::string_view id);
struct BrowserTabView {
    BrowserTab* tab;
    korvi::WebView view;
};
platform::Result<BrowserTabView> find_browser_tab_view(std::vector<BrowserTab>& tabs, const korvi::AppHandle& app,
                                                       std::string_view id);
BrowserTab* find_browser_tab_by_id(std::vector<BrowserTab>& tabs, std::string_view id);
// The first tab that did not fail and serves the session at the URL, else
// the first such one opened for it; never one for "about:blank".
BrowserTab* find_reusable_browser_tab(std::vector<BrowserTab>& tabs, std::string_view session_key,
                                      const platform::url::Url& url);
// Of the presentations of the tab, the one stored last.
const BrowserPresentation* latest_browser_presentation(const std::map<std::string, BrowserPresentation>& presentations,
                                                       std::string_view tab_id);

platform::Result<korvi::Window> require_main_window(std::optional<korvi::Window> window);
platform::Result<korvi::WebView> require_main_webview(std::optional<korvi::WebView> webview);

// What the dashboard sees of a tab.
native_browser_messages::BrowserTabState browser_tab_state(const BrowserTab& tab);

// The window "main" was resized (its `resize`th resize, as
// count_main_window_resize answered): the presented tabs are placed again,
// unless a newer resize came meanwhile, whose own re-layout does it. Its
// outcome is dropped.
boost::asio::awaitable<void> relayout_browser_tabs_on_resize(korvi::AppHandle app, std::uint64_t resize);

// Starts `task` on the application's run time; without one (before start-up
// made it, or after it ended) there is nobody left to tell of its outcome.
void spawn_browser_task(const korvi::AppHandle& app, boost::asio::awaitable<void> task);

}  // namespace zentrova_desktop::native_browser
