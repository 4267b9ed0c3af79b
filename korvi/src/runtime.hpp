// The shell's shared state behind every handle. Fields under "main thread
// only" are touched on the GTK thread alone; the rest have their own locks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvi/app.hpp"
#include "korvi/glib.hpp"

namespace korvi::detail {

struct Runtime;

// A page-bridge key and the document that holds it: the URL is known once
// the document has committed, and follows its same-document navigations
// within the committed origin.
struct BridgeKey {
    std::string key;
    std::optional<std::string> url;
};

struct WebViewData {
    Runtime* runtime = nullptr;
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;  // our reference
    WebKitUserContentManager* content = nullptr;
    WebKitWebContext* web_context = nullptr;  // our reference
    WebViewSettings settings;
    std::vector<std::string> init_scripts;
    std::vector<BridgeKey> keys;  // valid page-bridge keys, newest last
    // A main-frame load asked for or started, not yet committed or ended.
    // While it is, the view's URI names where it goes, not the document on
    // screen.
    bool load_pending = false;
    std::string committed_url;  // of the document on screen, as it committed
    // An about: page the app asked for, until a document commits: it loads
    // nothing, so no main resource names it when it commits.
    std::optional<std::string> asked_about_page;
    // WebKit can drop both of two loads asked for back to back (seen when
    // they leave the page's process), so a load asked for while an earlier
    // one awaits its policy decision waits for that decision, and only the
    // newest waiting one is kept.
    bool load_undecided = false;
    std::optional<std::string> waiting_load;
    std::uint64_t load_serial = 0;
    // A main-frame move the navigation hook allowed knowing its frame (a
    // load the shell started), until its document answers: that answer is
    // the same move, and a view that asks by frame is not asked about it
    // again.
    std::optional<std::string> main_move;
    std::map<std::string, std::set<std::uint32_t>> listeners;
    std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
    bool main = false;
};

struct WindowData {
    Runtime* runtime = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    GtkBox* box = nullptr;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    Size last_size;
};

struct WebViewInfo {
    std::string window_label;
    std::string url;
};

struct Runtime {
    std::weak_ptr<Runtime> self;
    std::thread::id main_thread;

    // The main-thread queue.
    std::mutex queue_mutex;
    std::deque<MainTask> queue;
    bool accepting = true;
    bool wake_scheduled = false;
    std::size_t queued_page_events = 0;
    std::size_t queued_page_event_bytes = 0;
    std::uint64_t dropped_page_events = 0;     // while the queue was full
    std::uint64_t oversized_page_events = 0;  // larger than the whole byte bound

    StateRegistry registry;
    Context context;
    std::vector<Service> services;
    std::function<platform::Result<void>(AppHandle)> setup;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_handlers;
    RunEventHandler run_handler;
    bool test_control = false;
    std::atomic<bool> started = false;

    // Readable from any thread.
    mutable std::mutex info_mutex;
    std::map<std::string, WebViewInfo, std::less<>> webview_info;
    std::set<std::string, std::less<>> window_names;

    // Main thread only.
    std::map<std::string, std::unique_ptr<WindowData>, std::less<>> windows;
    std::map<std::string, std::unique_ptr<WebViewData>, std::less<>> webviews;
    GMainLoop* loop = nullptr;
    std::optional<int> exit_code;
    bool exit_sent = false;
    bool ended_early = false;  // a service's early hook ended the program in build
    WebKitWebContext* default_context = nullptr;
    std::map<std::filesystem::path, WebKitWebContext*> directory_contexts;

    std::shared_ptr<Runtime> shared() { return self.lock(); }
};

// GLib's casting macros are C casts; this keeps our code free of them.
template <class T, class U>
T* as(U* p) noexcept {
    return reinterpret_cast<T*>(p);
}

// Debug builds end the program with a line naming `what` when the caller is
// not on the GTK thread: the GTK objects and the maps that hold them are
// unguarded.
void require_main_thread(const Runtime& runtime, std::string_view what) noexcept;

// Window and web-view internals shared between their files.
WindowData* find_window(Runtime& runtime, std::string_view label);
WebViewData* find_webview(Runtime& runtime, std::string_view label);
platform::Result<WebViewData*> create_webview(Runtime& runtime, const std::string& label, const std::string& window_label,
                                              WebViewSettings settings, bool main, WebKitWebView* related);
void close_webview(Runtime& runtime, const std::string& label, bool destroy_widget);
platform::Result<void> create_window_now(Runtime& runtime, const WindowRecord& record,
                                         std::optional<WebViewSettings> webview);
void emit_window_event(Runtime& runtime, const std::string& label, const WindowEvent& event);

// The page bridge.
void install_scripts(WebViewData& data);
void connect_bridge(WebViewData& data);
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
void register_app_scheme(Runtime& runtime, WebKitWebContext* context);
void evaluate(Runtime& runtime, const std::string& label, const std::string& script,
              std::move_only_function<void(platform::Result<nlohmann::json>)> done);
std::string new_key();
void drain_queue(Runtime& runtime);
void shutdown_queue(Runtime& runtime);

}  // namespace korvi::detail
