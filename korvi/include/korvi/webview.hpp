// Web views: per-view settings and hooks, and handles that act on a web view
// by its label from any thread. A window's main web view carries the window's
// label; child web views carry their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/main_thread.hpp"
#include "platform/error.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;

namespace korvi {

class AppHandle;
class WebView;
class Window;

enum class PageLoadEvent { Started, Finished };

struct NavigationRequest {
    std::string url;
    bool new_window = false;  // a request to open a new window
    bool user_gesture = false;
    // Which frame moves: the view's main frame (true) or a sub-frame
    // (false). WebKit names no frame when it asks about a move that a page
    // started, only once the frame's new document answers; the shell knows
    // the frame of the loads it starts itself. Empty when nobody knows yet,
    // and for a new window.
    std::optional<bool> main_frame = std::nullopt;
};

struct LoadFailure {
    std::string url;
    std::string domain;  // "WebKitNetworkError", "WebKitPolicyError", ...
    int code = 0;
    std::string message;
};

struct NewWindowTarget;

struct WebViewSettings {
    std::string url;  // app-relative ("index.html") or absolute; "" loads nothing
    std::vector<std::string> init_scripts;  // top frame, document start, after the bridge
    bool javascript_disabled = false;
    bool transparent = false;
    bool incognito = false;  // an ephemeral context of its own
    // False: the view's documents get neither the page bridge nor the page
    // object, only the init scripts (content that must never call commands).
    bool page_bridge = true;
    std::optional<std::filesystem::path> data_directory;  // a persistent context per directory
    std::optional<std::string> related_view;  // label of a view whose process and context to share
    std::optional<std::string> user_agent;

    std::function<void(WebView&, const std::string& url, PageLoadEvent)> on_page_load;
    std::function<bool(WebView&, const NavigationRequest&)> on_navigation;  // true allows
    // Also asks on_navigation, with the frame named, about each document a
    // frame of the view is about to show after a move whose frame it could
    // not name before (a move the page started): a refusal then drops the
    // document, and the frame keeps the one it had.
    bool navigation_by_frame = false;
    std::function<std::optional<NewWindowTarget>(WebView&, const NavigationRequest&)> on_new_window;
    std::function<void(WebView&, const LoadFailure&)> on_load_failed;
    std::function<void(WebView&, WebKitDownload*)> on_download;  // main thread, the download's signals are the caller's
};

// A new window that a page asked for: refuse it (nullopt), or create a child
// web view related to the asking one in a window of the app, with these
// settings (their URL and related view are WebKit's to fill).
struct NewWindowTarget {
    std::string window_label;
    std::string webview_label;
    WebViewSettings settings;
};

struct NavigationState {
    std::string uri;
    std::string title;
    bool can_go_back = false;
    bool can_go_forward = false;
};

// The script that dispatches `new CustomEvent(type, {detail})` on a page's
// window. The type and the detail travel as JSON literals (ASCII only, bytes
// that are not UTF-8 replaced), so no text can end the string and become
// code. With an origin, only the top document of that origin receives it.
// The detail keeps its members' order: a sorted nlohmann::json comes out
// sorted, an ordered_json (or a braced list) in the order it was built.
std::string dom_event_script(std::string_view type, const nlohmann::ordered_json& detail,
                             const std::optional<std::string>& top_document_origin = std::nullopt);

class WebView {
public:
    WebView(std::shared_ptr<detail::Runtime> runtime, std::string label);

    const std::string& label() const noexcept { return m_label; }
    AppHandle app() const;
    // The label of the window the view belongs to; "" when it is gone.
    std::string window_label() const;
    std::optional<Window> window() const;

    // Readable from any thread without waiting for the main thread.
    platform::Result<std::string> url() const;

    platform::Result<void> navigate(std::string url) const;
    platform::Result<void> reload() const;
    platform::Result<void> stop() const;
    platform::Result<void> go_back() const;
    platform::Result<void> go_forward() const;
    platform::Result<NavigationState> navigation_state() const;

    // Fire and forget: posts and returns; a failure of the script is dropped.
    void eval(std::string script) const;
    // Fire and forget: a CustomEvent named `type` whose detail is `detail`,
    // dispatched on the page's window (the script from dom_event_script).
    void dispatch_event(std::string_view type, const nlohmann::ordered_json& detail = nullptr,
                        std::optional<std::string> top_document_origin = std::nullopt) const;
    // The script's value as JSON (undefined becomes null), or the error text,
    // handed to the callback on the main thread.
    void eval_with_result(std::string script, std::move_only_function<void(platform::Result<nlohmann::json>)> done) const;

    // Replaces the view's init scripts from its next document on.
    platform::Result<void> set_init_scripts(std::vector<std::string> scripts) const;

    // Calls the hook on the main thread whenever "uri", "title" or
    // "is-loading" changes or the back-forward list changes.
    platform::Result<void> observe_properties(std::function<void()> hook) const;

    // PNG bytes of the visible region, handed to the callback on the main thread.
    void snapshot_png(std::move_only_function<void(platform::Result<std::vector<std::uint8_t>>)> done) const;

    // Closes the view synchronously: its label is free when this returns.
    platform::Result<void> close() const;

    // Main thread only; nullptr when the view is gone.
    WebKitWebView* webkit_view() const;

    // MainThread::post_for_reply with the view's WebKit view: the work is
    // dropped unanswered (the receiver sees "sender gone") when the view is
    // gone by the time it runs. Defined in korvi/main_thread_reply.hpp.
    template <class F>
    auto post_for_reply(F work) const
        -> platform::Result<platform::async::OneShotReceiver<std::invoke_result_t<F&, WebKitWebView*>>>;

private:
    std::shared_ptr<detail::Runtime> m_runtime;
    std::string m_label;
};

}  // namespace korvi
