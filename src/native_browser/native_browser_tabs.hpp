// Browser tabs of the bridged dashboard: each a child web view of window
// "main", opened hidden and off-screen, laid over the dashboard by the
// browser surface, and followed through its navigations, page loads,
// failed loads and changes of address, title and history, each change
// published to the dashboard.
//
// The hooks on a tab's view run on the main thread and only copy values,
// count events in the tab's atomic cells and start tasks; the tasks take
// the state lock and apply an event only while its counter still holds the
// value it had after that event, so that only the newest event of each
// kind changes the record.
//
// A page inside a tab that opens a window gets a tab instead; such tabs
// are limited in number per dashboard, so that a page cannot open them
// without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvi/app.hpp"
#include "korvi/webview.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_platform.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::native_browser_tabs {

inline constexpr std::string_view k_tab_exists = "This browser tab already exists.";
inline constexpr std::string_view k_document_changed = "The native browser document changed.";
inline constexpr std::string_view k_opener_closed = "The opening browser tab has closed.";
inline constexpr std::string_view k_label_prefix = "inline-browser-";
inline constexpr std::string_view k_page_tab_prefix = "korvi-";
// Tabs that pages inside tabs may have open at once.
inline constexpr std::size_t k_max_page_opened_tabs = 32;

// Shared by every hook of one tab's view and the tasks they start.
struct TabCells {
    // Until the first page load only the blank start page may show.
    std::atomic<bool> blank_only{true};
    std::atomic<std::uint64_t> navigation{0};
    // The navigation whose load failed; none yet.
    std::atomic<std::uint64_t> failed_navigation{std::numeric_limits<std::uint64_t>::max()};
    std::atomic<std::uint64_t> page_load{0};
    std::atomic<std::uint64_t> property_change{0};
    // The counted move that the next main-frame commit belongs to (one the
    // navigation hook allowed with its frame named, or a failed one whose
    // error page WebKit shows), by where its load goes as WebKit names it.
    // None: the next commit (an about: document, a page restored from
    // history without a request) is counted when it commits. Only the hooks
    // use it, on the main thread.
    std::optional<std::string> commit_mark;
};

// With the state lock held by the caller for the whole run: opens a tab for
// `url` (which passed check_browser_url) and publishes it. `document_guard`
// is the bridged document's generation the request came from; none for a
// tab a page opened. The tab's id, or the sentence of the step that failed;
// a failed opening leaves neither a record nor a view behind.
boost::asio::awaitable<platform::Result<std::string>> open_inline_browser_tab(
    korvi::AppHandle app, native_browser::NativeBrowserInner& inner, std::optional<std::uint64_t> document_guard,
    std::string tab_id, std::string session_key, platform::url::Url url, std::optional<std::string> opener_tab_id);

// --- the hooks' decisions, main thread ---

// What a frame inside a tab's page (an embed, an advert) may show: web
// pages, and the data:, blob: and about: documents pages make themselves.
bool allowed_in_sub_frame(std::string_view url);
// Whether the tab's view may go to `url`. The tab's own moves are those of
// its main frame: one that is allowed counts in `cells` and is followed by a
// task. A sub-frame's move changes nothing of the tab. A move whose frame
// WebKit has not named yet is let through when some frame may make it, and
// asked about again once its document answers.
bool on_browser_tab_navigation(korvi::WebView& view, const std::shared_ptr<TabCells>& cells,
                               const korvi::NavigationRequest& request);
// A load's start is its commit: a commit whose move nothing counted yet is
// counted here, so that the tab's last failure no longer stands.
void on_browser_tab_page_load(korvi::WebView& view, const std::shared_ptr<TabCells>& cells, const std::string& url,
                              korvi::PageLoadEvent event);
// A load of the tab's view failed, as `error` says; an ignored one
// (is_ignored_load_error) changes nothing of the record.
void on_browser_tab_load_failure(const korvi::WeakAppHandle& app, const std::string& label,
                                 const std::shared_ptr<TabCells>& cells, const native_browser_platform::LoadError& error);

// --- record updates, each with the state lock held ---

// What a navigation of the tab makes of its record; `failed` when that very
// navigation's load has failed already.
void apply_navigation(native_browser::BrowserTab& tab, const std::string& url, bool failed);
// What a page-load event makes of it: `current` is the view's address as
// the shell reports it, when it can. Only an address check_browser_url
// accepts becomes the tab's: WebKit may commit any about: address (its error
// page for one it cannot show), and the tab then keeps its own. False when
// the event is ignored.
bool apply_page_load(native_browser::BrowserTab& tab, const std::string& event_url,
                     const std::optional<std::string>& current, bool started);
void apply_load_failure(native_browser::BrowserTab& tab);

// The tab opened for a page's window.open: the opener's session, and the
// opener as the tab's opener. Dropped once pages have opened the most tabs
// there may be.
boost::asio::awaitable<void> open_browser_tab_from_page(korvi::AppHandle app, std::string url,
                                                        std::string opener_label);

}  // namespace zentrova_desktop::native_browser_tabs
