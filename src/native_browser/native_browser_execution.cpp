/*
 * Turns one JSON request into work on the browser tabs: the request is parsed, the state lock
 * taken, the asking document checked, and one coroutine chosen by the request's kind. Short
 * requests keep the lock across their waits, so the shared tabs, presentations and download marks
 * stay theirs to change after a step on the view has come back. Presenting, releasing and closing
 * end in a new surface layout. Snapshot, inspection and download pass through one wrapper that
 * copies the view and label, gives the lock up, and takes it again before answering. A failure at
 * any step ends the request with that step's error.
 */
#include "native_browser/native_browser_execution.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "core/windows.hpp"
#include "korvi/main_thread_reply.hpp"
#include "korvi/window.hpp"
#include "native_browser/native_browser.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_dispatch.hpp"
#include "native_browser/native_browser_downloads.hpp"
#include "native_browser/native_browser_platform.hpp"
#include "native_browser/native_browser_surface.hpp"
#include "native_browser/native_browser_tabs.hpp"

namespace zentrova_desktop::native_browser_execution {

namespace {

namespace messages = native_browser_messages;
namespace dispatch = native_browser_dispatch;
namespace downloads = native_browser_downloads;
namespace wiring = native_browser_platform;
using native_browser::NativeBrowserInner;
using native_browser::NativeBrowserState;
using nlohmann::json;
using Answer = platform::Result<json>;

// inspection_call takes the text from the first match of this marker to the next backtick, so the
// marker must not occur earlier in the module and the function must hold no backtick. The template
// is raw so that `\s` means the same in the module as in the text sent to the page. The function
// cuts a long name to 120 UTF-16 units, or to 119 when the 120th is the first half of a surrogate
// pair, which would otherwise be split.
constexpr std::string_view k_template_open = "String.raw`";

// The page function lives in a small script module; only the function text
// inside its template is sent to the page.
constexpr std::string_view k_inspection_module = R"JS(// The element under a point of a browser tab's page, as the dashboard sees it; the desktop calls the function inside the template with (x, y).
export const browserInspectScript = String.raw`function zentrovaInspectBrowserElement(x, y) {
  const element = document.elementFromPoint(x, y);
  if (!element) return null;
  const attribute = (name) => element.getAttribute(name) || '';
  let name = attribute('aria-label') || attribute('alt') || attribute('title') ||
    (element.textContent || '').replace(/\s+/g, ' ').trim();
  if (name.length > 120) {
    const last = name.charCodeAt(119);
    name = name.slice(0, last >= 0xd800 && last <= 0xdbff ? 119 : 120);
  }
  const box = element.getBoundingClientRect();
  return {
    tag: element.tagName.toLowerCase(),
    id: element.id || '',
    classes: Array.from(element.classList).slice(0, 6),
    role: attribute('role'),
    name,
    rect: { x: box.x, y: box.y, width: box.width, height: box.height },
    focusable: typeof element.tabIndex === 'number' && element.tabIndex >= 0,
  };
}`;
)JS";

Answer fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }
Answer done() { return json{{"ok", true}}; }

// Carries an error over from a result of another value type, since such a result does not convert
// to an Answer by itself. Call it only once the result is known to have failed.
template <class T>
Answer failure_of(const platform::Result<T>& result) {
    return std::unexpected(result.error());
}

bool finite(double value) { return std::isfinite(value); }

// --- the requests that hold the lock ---

boost::asio::awaitable<Answer> open(korvi::AppHandle app, NativeBrowserInner& inner, std::uint64_t generation,
                                    messages::Open request) {
    // The identifier and the URL are both checked before the first wait, so a malformed request
    // leaves the tabs untouched.
    if (auto checked = native_browser::check_browser_identifier(request.tabId); !checked) co_return failure_of(checked);
    auto url = native_browser::check_browser_url(request.url);
    if (!url) co_return failure_of(url);
    // A reused tab answers with its own id, which may differ from the one requested, so the caller
    // has to go on with the id in the answer. The id is copied out before anything can change the
    // tab list.
    if (const auto* reused = native_browser::find_reusable_browser_tab(inner.tabs, request.sessionKey, *url))
        co_return json{{"ok", true}, {"tabId", reused->id}};
    auto opened = co_await native_browser_tabs::open_inline_browser_tab(app, inner, generation, std::move(request.tabId),
                                                                        std::move(request.sessionKey), std::move(*url),
                                                                        std::nullopt);
    if (!opened) co_return failure_of(opened);
    co_return json{{"ok", true}, {"tabId", *opened}};
}

boost::asio::awaitable<Answer> navigate(korvi::AppHandle app, NativeBrowserInner& inner, messages::Navigate request) {
    auto url = native_browser::check_browser_url(request.url);
    if (!url) co_return failure_of(url);
    auto found = native_browser::find_browser_tab_view(inner.tabs, app, request.tabId);
    if (!found) co_return failure_of(found);
    // The closure owns a copy of the view and of the URL text, so it borrows nothing from the
    // request or from the lookup.
    auto go = [view = found->view, target = url->href()](WebKitWebView*) { return view.navigate(target); };
    // A failed navigation returns here and leaves requestedUrl as it was. After success the tab is
    // looked up anew by id rather than through the lookup made before the wait, and a missing tab
    // does not turn the answer into a failure.
    if (auto moved = co_await dispatch::run_on_view(found->view, std::move(go)); !moved) co_return failure_of(moved);
    // The tab's hooks tell of the navigation itself.
    if (auto* tab = native_browser::find_browser_tab_by_id(inner.tabs, request.tabId)) tab->requestedUrl.reset();
    co_return done();
}

// Back, forward and stop share this path. For back and forward the tab's record is not changed
// here.
boost::asio::awaitable<Answer> view_action(korvi::AppHandle app, NativeBrowserInner& inner, std::string tab_id,
                                           wiring::ViewAction action) {
    auto found = native_browser::find_browser_tab_view(inner.tabs, app, tab_id);
    if (!found) co_return failure_of(found);
    if (auto applied = co_await wiring::apply_browser_view_action(found->view, action); !applied)
        co_return failure_of(applied);
    // Stopping ends both the loading mark and the pending address. They are cleared before
    // publishing, and only after the view has accepted the stop.
    if (action == wiring::ViewAction::stop) {
        if (auto* tab = native_browser::find_browser_tab_by_id(inner.tabs, tab_id)) {
            tab->loading = false;
            tab->requestedUrl.reset();
        }
        native_browser_bridge::publish_native_browser_state(inner, app);
    }
    co_return done();
}

// Leaves loading and requestedUrl alone, unlike a stop or a navigation.
boost::asio::awaitable<Answer> reload(korvi::AppHandle app, NativeBrowserInner& inner, std::string tab_id) {
    auto found = native_browser::find_browser_tab_view(inner.tabs, app, tab_id);
    if (!found) co_return failure_of(found);
    auto again = [view = found->view](WebKitWebView*) { return view.reload(); };
    if (auto reloaded = co_await dispatch::run_on_view(found->view, std::move(again)); !reloaded)
        co_return failure_of(reloaded);
    co_return done();
}

boost::asio::awaitable<Answer> close(korvi::AppHandle app, NativeBrowserInner& inner, std::string tab_id) {
    auto found = native_browser::find_browser_tab_view(inner.tabs, app, tab_id);
    if (!found) co_return failure_of(found);
    // The view and label are copied because found->tab refers to the tab's record, which is erased
    // below while the label is still needed.
    const korvi::WebView view = found->view;
    const std::string label = found->tab->label;
    // The records are erased only after the view has been confirmed and closed. A failure in
    // either step leaves the tab listed, so the close can be asked for again.
    if (auto confirmed = co_await dispatch::confirm_web_view(view); !confirmed) co_return failure_of(confirmed);
    auto shut = [view](WebKitWebView*) { return view.close(); };
    if (auto closed = co_await dispatch::run_on_view(view, std::move(shut)); !closed) co_return failure_of(closed);
    // Download marks are keyed by the view's label, not by the tab id. If a download is still
    // running, detached erases the same label later, which does nothing when it is already gone.
    inner.downloads.erase(label);
    std::erase_if(inner.tabs, [&](const native_browser::BrowserTab& tab) { return tab.id == tab_id; });
    // One tab may be presented in several scopes, so every entry that names it goes. This comes
    // before the layout, which would otherwise still find presentations of a tab that no longer
    // exists.
    std::erase_if(inner.presentations, [&](const auto& entry) { return entry.second.tabId == tab_id; });
    if (auto laid = co_await native_browser_surface::sync_browser_surface_layout(app, inner); !laid)
        co_return failure_of(laid);
    native_browser_bridge::publish_native_browser_state(inner, app);
    co_return done();
}

boost::asio::awaitable<platform::Result<double>> main_window_scale(korvi::AppHandle app) {
    auto window = native_browser::require_main_window(app.get_window(windows::k_main_label));
    if (!window) co_return std::unexpected(window.error());
    // GTK may only be used from the main thread, so the scale is read in a posted closure and
    // awaited here. The GtkWindow is fetched inside the closure, because the window may be gone by
    // the time it runs.
    auto read = [window = *window]() -> platform::Result<double> {
        GtkWindow* gtk = window.gtk_window();
        if (!gtk) return platform::fail("window not found");
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(gtk)));
    };
    auto posted = app.main_thread().post_for_reply(std::move(read));
    if (!posted) co_return platform::fail(std::string(dispatch::k_post_refused));
    auto scale = co_await dispatch::await_main_thread_reply(app, std::move(*posted));
    if (!scale) co_return std::unexpected(scale.error());
    co_return std::move(*scale);
}

boost::asio::awaitable<Answer> relayout(korvi::AppHandle app, NativeBrowserInner& inner) {
    if (auto laid = co_await native_browser_surface::sync_browser_surface_layout(app, inner); !laid)
        co_return failure_of(laid);
    co_return done();
}

boost::asio::awaitable<Answer> present(korvi::AppHandle app, NativeBrowserInner& inner, messages::Present request) {
    if (auto checked = native_browser::check_browser_identifier(request.scope); !checked) co_return failure_of(checked);
    // No rectangle means the scope shows nothing any more. Erasing a scope that was never
    // presented is harmless, so the request can be repeated.
    if (!request.rect) {
        inner.presentations.erase(request.scope);
        co_return co_await relayout(app, inner);
    }
    const messages::Rect& rect = *request.rect;
    // Finiteness is tested separately because NaN compares false with everything and would pass
    // the tests for negative sizes. Negative x and y are allowed, and so is a width or height of
    // 0.
    if (!finite(rect.x) || !finite(rect.y) || !finite(rect.width) || !finite(rect.height) || rect.width < 0 ||
        rect.height < 0)
        co_return fail(k_invalid_bounds);
    // This comes before the tab lookup, so a panel can be hidden even when its tab has already
    // been closed. The rectangle must still be valid.
    if (!request.tabId || !request.visible) {
        inner.presentations.erase(request.scope);
        co_return co_await relayout(app, inner);
    }
    // The result serves only as a check that the tab exists, so that no presentation is stored for
    // an unknown id.
    auto tab = native_browser::find_browser_tab(inner.tabs, *request.tabId);
    if (!tab) co_return failure_of(tab);
    double scale = 1;
    const auto ratio = request.devicePixelRatio;
    // The main thread is asked for the scale only when the page's ratio is usable. Otherwise scale
    // stays 1 and presentation_bounds returns the rectangle unchanged.
    if (ratio && finite(*ratio) && *ratio > 0) {
        auto read = co_await main_window_scale(app);
        if (!read) co_return failure_of(read);
        scale = *read;
    }
    // Replaces what the scope showed before, so a scope holds at most one presentation. The
    // counter is raised first: after 4 this entry gets 5, and presenting the same scope again gets
    // 6, which makes it the newest once more.
    inner.presentations[request.scope] =
        native_browser::BrowserPresentation{*request.tabId, presentation_bounds(rect, ratio, scale),
                                            ++inner.presentationSequence};
    co_return co_await relayout(app, inner);
}

// Has the effect of presenting the scope without a rectangle, including success for a scope that
// is not presented.
boost::asio::awaitable<Answer> release_scope(korvi::AppHandle app, NativeBrowserInner& inner,
                                             messages::ReleaseScope request) {
    if (auto checked = native_browser::check_browser_identifier(request.scope); !checked) co_return failure_of(checked);
    inner.presentations.erase(request.scope);
    co_return co_await relayout(app, inner);
}

// --- the long parts, without the lock ---

boost::asio::awaitable<Answer> take_snapshot(korvi::WebView view) {
    auto viewport = co_await dispatch::evaluate_script_for_reply(view, std::string(k_viewport_script));
    if (!viewport) co_return failure_of(viewport);
    const auto size_of = [&](const char* key) -> std::optional<json> {
        if (!viewport->is_object()) return std::nullopt;
        auto it = viewport->find(key);
        // The negated comparison refuses zero, negative numbers and NaN alike. The JSON number
        // itself is returned, so the answer carries the page's value without a conversion.
        if (it == viewport->end() || !it->is_number() || !(it->get<double>() > 0)) return std::nullopt;
        return *it;
    };
    const auto width = size_of("width");
    const auto height = size_of("height");
    if (!width || !height) co_return fail(k_viewport_empty);
    // The picture is taken only once the viewport is known to have a size. The CSS size goes out
    // with it because the image may have more pixels: 1600 across for a cssWidth of 800 is two per
    // CSS pixel.
    auto png = co_await wiring::snapshot_visible_region(view);
    if (!png) co_return failure_of(png);
    co_return json{{"ok", true}, {"dataUrl", "data:image/png;base64," + *png}, {"cssWidth", *width},
                   {"cssHeight", *height}};
}

boost::asio::awaitable<Answer> inspect(korvi::WebView view, double x, double y) {
    // There is no upper bound: for a point beyond the viewport elementFromPoint finds nothing, and
    // the answer is ok with a null node. Non-finite values must stop here, since script_number
    // would write them as words, not numbers.
    if (!finite(x) || !finite(y) || x < 0 || y < 0) co_return fail(k_invalid_coordinates);
    auto call = inspection_call(browser_inspection_module(), x, y);
    if (!call) co_return failure_of(call);
    auto node = co_await dispatch::evaluate_script_for_reply(view, std::move(*call));
    if (!node) co_return failure_of(node);
    co_return json{{"ok", true}, {"node", std::move(*node)}};
}

boost::asio::awaitable<Answer> download(korvi::AppHandle app, korvi::WebView view, std::uint64_t generation) {
    // Checked a second time because the lock has been released since the first check and the
    // dashboard may have loaded another document.
    if (!native_browser_bridge::native_browser_document_is_current(app, generation)) co_return fail(k_document_changed);
    auto url = downloads::check_download_page_url(view);
    if (!url) co_return failure_of(url);
    auto [sender, receiver] = platform::async::OneShot<downloads::DownloadAnswer>::make();
    // The closure is mutable because it moves the URL and the sender on to the download, so it can
    // run only once. The sender leaves this coroutine entirely, and the receiver is the only end
    // kept here.
    auto start = [app, view, generation, url = std::move(*url), sender = std::move(sender)](
                     WebKitWebView* webkit) mutable {
        return downloads::start_asset_download(app, webkit, view.window_label(), generation, std::move(url),
                                               std::move(sender));
    };
    auto posted = dispatch::post_to_main_thread(view, std::move(start));
    if (!posted) co_return failure_of(posted);
    // The user chooses the file meanwhile: no limit.
    auto answer = co_await receiver.receive();
    // An empty answer means the sender's side ended without replying. A failure the download did
    // report is inside the answer and is passed on below.
    if (!answer) co_return fail(k_closed_before_saving);
    co_return std::move(*answer);
}

enum class Detached { snapshot, inspect, download };

// Takes the lock by value so that it can be released here, while the caller's frame still exists.
// `held` must contain a lock on entry. The coordinates matter only for an inspection; the other
// kinds pass 0.
boost::asio::awaitable<Answer> detached(korvi::AppHandle app, std::optional<NativeBrowserState::Lock> held,
                                        std::shared_ptr<NativeBrowserState> browser, std::uint64_t generation,
                                        Detached kind, std::string tab_id, double x, double y) {
    auto found = native_browser::find_browser_tab_view((*held)->tabs, app, tab_id);
    if (!found) co_return failure_of(found);
    const korvi::WebView view = found->view;
    const std::string label = found->tab->label;
    // The insertion is both test and mark, and under the lock two requests cannot both succeed for
    // one label. The refused request returns at once and leaves the mark to the download that set
    // it.
    if (kind == Detached::download && !(*held)->downloads.insert(label).second) co_return fail(k_download_running);
    // From here other requests may change or erase tabs, so only the copied view and label may be
    // used, not `found`. The release must also come before the lock is taken again below.
    held.reset();

    Answer result;
    switch (kind) {
        case Detached::snapshot: result = co_await take_snapshot(view); break;
        case Detached::inspect: result = co_await inspect(view, x, y); break;
        case Detached::download: result = co_await download(app, view, generation); break;
    }

    auto inner = co_await browser->lock();
    // The mark is removed before the tab is checked, because the returns below would otherwise
    // leave it behind and block later downloads under this label.
    if (kind == Detached::download) inner->downloads.erase(label);
    // These checks outrank the result: even a finished snapshot or a saved file is answered with a
    // failure when the tab is gone or its label differs.
    auto tab = native_browser::find_browser_tab(inner->tabs, tab_id);
    if (!tab) co_return failure_of(tab);
    if ((*tab)->label != label) co_return fail(k_tab_changed);
    co_return result;
}

}  // namespace

std::string_view browser_inspection_module() { return k_inspection_module; }

std::string script_number(double value) {
    // Shortest round trip in fixed notation; long enough for any double.
    char buffer[400];
    // Fixed notation writes 12.0 as "12", 0.1 as "0.1" and 1e21 as a 1 with 21 zeros. to_chars
    // adds no terminating zero, so the text's end comes from written.ptr.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (written.ec != std::errc()) return "0";
    std::string text(buffer, written.ptr);
    // Negative zero passes the check for negative coordinates, since -0.0 < 0 is false, and would
    // be written as "-0".
    return text == "-0" ? "0" : text;
}

platform::Result<std::string> inspection_call(std::string_view module, double x, double y) {
    const std::size_t open = module.find(k_template_open);
    if (open == std::string_view::npos) return platform::fail(std::string(k_inspection_unavailable));
    const std::size_t start = open + k_template_open.size();
    // The search begins after the opening backtick, since it would otherwise find that one and
    // yield an empty function.
    const std::size_t end = module.find('`', start);
    if (end == std::string_view::npos) return platform::fail(std::string(k_inspection_unavailable));
    // The parentheses turn the function declaration into an expression that is called at once. For
    // x = 12 and y = 34.5 the script is the function text in parentheses followed by "(12,34.5)".
    return "(" + std::string(module.substr(start, end - start)) + ")(" + script_number(x) + "," + script_number(y) +
           ")";
}

messages::Rect presentation_bounds(const messages::Rect& rect, std::optional<double> device_pixel_ratio,
                                   double scale_factor) {
    // The scale is tested as well because it is the divisor; the negated comparison also catches
    // NaN.
    if (!device_pixel_ratio || !finite(*device_pixel_ratio) || !(*device_pixel_ratio > 0) || !(scale_factor > 0))
        return rect;
    // A page zoomed to 125% in a window of scale 2 reports a ratio of 2.5, so the factor is 2.5 /
    // 2 = 1.25 and a width of 400 becomes 500. Without zoom the ratio equals the scale and nothing
    // changes.
    const double factor = *device_pixel_ratio / scale_factor;
    return {rect.x * factor, rect.y * factor, rect.width * factor, rect.height * factor};
}

boost::asio::awaitable<Answer> execute_native_browser_request(korvi::AppHandle app, std::uint64_t generation,
                                                              json message) {
    auto request = messages::read_native_browser_request(message);
    if (!request) co_return failure_of(request);
    auto browser = app.try_state<NativeBrowserState>();
    if (!browser) co_return fail(native_browser::k_app_unavailable);
    // The lock sits in an optional so that it can be handed to detached and released there. In the
    // other branches it stays in this frame until the awaited coroutine has finished.
    std::optional<NativeBrowserState::Lock> held;
    held.emplace(co_await browser->lock());
    // Tested after the lock is obtained, because the document may have been replaced while this
    // request waited for its turn.
    if (!native_browser_bridge::native_browser_document_is_current(app, generation)) co_return fail(k_document_changed);
    NativeBrowserInner& inner = **held;

    if (auto* open_request = std::get_if<messages::Open>(&*request))
        co_return co_await open(app, inner, generation, std::move(*open_request));
    if (auto* navigate_request = std::get_if<messages::Navigate>(&*request))
        co_return co_await navigate(app, inner, std::move(*navigate_request));
    if (auto* back = std::get_if<messages::Back>(&*request))
        co_return co_await view_action(app, inner, back->tabId, wiring::ViewAction::back);
    if (auto* forward = std::get_if<messages::Forward>(&*request))
        co_return co_await view_action(app, inner, forward->tabId, wiring::ViewAction::forward);
    if (auto* stop = std::get_if<messages::Stop>(&*request))
        co_return co_await view_action(app, inner, stop->tabId, wiring::ViewAction::stop);
    if (auto* reload_request = std::get_if<messages::Reload>(&*request))
        co_return co_await reload(app, inner, reload_request->tabId);
    if (auto* close_request = std::get_if<messages::Close>(&*request))
        co_return co_await close(app, inner, close_request->tabId);
    if (auto* present_request = std::get_if<messages::Present>(&*request))
        co_return co_await present(app, inner, std::move(*present_request));
    if (auto* release = std::get_if<messages::ReleaseScope>(&*request))
        co_return co_await release_scope(app, inner, std::move(*release));
    // From this branch on the lock is moved away, so `inner` must not be used any more. `browser`
    // is passed along because detached needs it to lock the state again.
    if (auto* snapshot = std::get_if<messages::Snapshot>(&*request))
        co_return co_await detached(app, std::move(held), browser, generation, Detached::snapshot, snapshot->tabId, 0, 0);
    if (auto* inspection = std::get_if<messages::Inspect>(&*request))
        co_return co_await detached(app, std::move(held), browser, generation, Detached::inspect, inspection->tabId,
                                    inspection->x, inspection->y);
    // Download is the one kind left, and std::get throws for any other. A new kind of request
    // therefore needs its own branch above this line.
    auto& asset = std::get<messages::Download>(*request);
    co_return co_await detached(app, std::move(held), browser, generation, Detached::download, asset.tabId, 0, 0);
}

}  // namespace zentrova_desktop::native_browser_execution
