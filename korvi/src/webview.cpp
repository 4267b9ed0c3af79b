// Web views: their web contexts, construction with settings and hooks, the
// WebKit signals turned into hooks, and the operations by label.
#include <algorithm>
#include <utility>

#include "korvi/format.hpp"
#include "korvi/permissions.hpp"
#include "platform/url/url.hpp"
#include "runtime.hpp"

namespace korvi {
namespace detail {
namespace {

constexpr const char* webview_not_found = "webview not found";

std::string page_url(const std::string& url) {
    if (url.empty() || url.find("://") != std::string::npos || url.starts_with("about:") ||
        url.starts_with("data:")) {
        return url;
    }
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // The main page is the app origin's root, so that its URL is the same
    // whichever way it was opened.
    if (path == "index.html") path.clear();
    return std::string(app_origin) + "/" + path;
}

void set_info_url(Runtime& runtime, const std::string& label, const char* uri) {
    std::lock_guard lock(runtime.info_mutex);
    if (auto it = runtime.webview_info.find(label); it != runtime.webview_info.end()) it->second.url = uri ? uri : "";
}

WebKitWebContext* new_context(Runtime& runtime, const std::optional<std::filesystem::path>& directory, bool ephemeral) {
    WebKitWebContext* context = nullptr;
    if (ephemeral) {
        context = webkit_web_context_new_ephemeral();
    } else {
        std::filesystem::path base;
        if (directory) {
            base = *directory;
        } else if (auto data = Paths(runtime.context.identifier).app_data_dir()) {
            base = *data;
        }
        if (base.empty()) {
            context = webkit_web_context_new_ephemeral();
        } else {
            const std::string data_dir = base.string();
            const std::string cache_dir = (base / "cache").string();
            WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
                "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
            context = webkit_web_context_new_with_website_data_manager(manager);
            g_object_unref(manager);
        }
    }
    register_app_scheme(runtime, context);
    return context;
}

// The context for a new view, with a reference for the view.
WebKitWebContext* context_for(Runtime& runtime, const WebViewSettings& settings) {
    if (settings.incognito) return new_context(runtime, std::nullopt, true);
    if (settings.data_directory) {
        auto& slot = runtime.directory_contexts[*settings.data_directory];
        if (!slot) slot = new_context(runtime, settings.data_directory, false);
        return static_cast<WebKitWebContext*>(g_object_ref(slot));
    }
    if (!runtime.default_context) runtime.default_context = new_context(runtime, std::nullopt, false);
    return static_cast<WebKitWebContext*>(g_object_ref(runtime.default_context));
}

WebView handle_of(WebViewData& data) { return WebView(data.runtime->shared(), data.label); }

// Whether the view can show `next` without a new document after `committed`:
// the history API and fragment navigations change the path, query and
// fragment alone (an opaque path, as in data: and about:, its fragment), so a
// URL that differs elsewhere is another document, reported before it exists.
bool same_document_url(std::string_view committed, std::string_view next) {
    auto before = platform::url::Url::parse(committed);
    auto after = platform::url::Url::parse(next);
    if (!before || !after) return false;
    if (before->scheme() != after->scheme() || before->username() != after->username() ||
        before->password() != after->password() || before->host_kind() != after->host_kind() ||
        before->hostname() != after->hostname() || before->port() != after->port() ||
        before->has_opaque_path() != after->has_opaque_path()) {
        return false;
    }
    return !before->has_opaque_path() || (before->pathname() == after->pathname() && before->query() == after->query());
}

// The committed document's URL, which the keys it holds carry.
void set_document_url(WebViewData& data, std::string url) {
    data.committed_url = std::move(url);
    for (auto& key : data.keys) {
        if (key.url) key.url = data.committed_url;
    }
}

// The URL of the document that has just committed. The view's URI is not it
// when the app asked for another load before the commit was reported: the
// view names that load's target from the moment it is asked for. The main
// resource is the committed document's, as redirected. A document that
// loaded nothing has none: the about: page the app asked for (a new view's
// about:blank, which may commit after the app sent the view on), else the
// view's URI.
std::string committed_document_url(WebViewData& data) {
    const auto asked = std::exchange(data.asked_about_page, std::nullopt);
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(data.view)) {
        if (const char* uri = webkit_web_resource_get_uri(resource)) return uri;
    }
    if (asked) return *asked;
    const char* uri = webkit_web_view_get_uri(data.view);
    return uri ? uri : "";
}

// A pending load ended without a new document. Nothing loads now, so the
// view's URI is the document on screen's again, moved only by its own
// same-document navigations meanwhile.
void end_pending_load(WebViewData& data) {
    data.load_pending = false;
    const char* uri = webkit_web_view_get_uri(data.view);
    set_document_url(data, uri && same_document_url(data.committed_url, uri) ? std::string(uri) : data.committed_url);
}

// WebKit reports the URI a main-frame load goes to inside the call that asks
// for it, before the policy decision and before the load starts, so the load
// is pending before the call.
template <class Call>
void begin_load(WebViewData& data, Call call) {
    data.load_pending = true;
    call(data.view);
    if (!webkit_web_view_is_loading(data.view)) end_pending_load(data);  // nothing to go to
}

void start_load(WebViewData& data, const std::string& uri);

// The undecided load is decided, or given up on: the waiting one goes next.
void settle_load(WebViewData& data) {
    data.load_undecided = false;
    if (auto next = std::exchange(data.waiting_load, std::nullopt)) start_load(data, *next);
}

struct LoadTimer {
    std::weak_ptr<Runtime> runtime;
    std::string label;
    std::uint64_t serial;
};

gboolean on_load_undecided_too_long(gpointer user) {
    auto* timer = static_cast<LoadTimer*>(user);
    if (auto runtime = timer->runtime.lock()) {
        WebViewData* data = find_webview(*runtime, timer->label);
        if (data && data->load_serial == timer->serial && data->load_undecided) settle_load(*data);
    }
    return G_SOURCE_REMOVE;
}

void start_load(WebViewData& data, const std::string& uri) {
    data.load_undecided = true;
    if (uri.starts_with("about:")) data.asked_about_page = uri;
    const std::uint64_t serial = ++data.load_serial;
    begin_load(data, [&](WebKitWebView* view) { webkit_web_view_load_uri(view, uri.c_str()); });
    // A load WebKit refuses before any decision must not hold up the next.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 3000, on_load_undecided_too_long,
                       new LoadTimer{data.runtime->self, data.label, serial},
                       [](gpointer p) { delete static_cast<LoadTimer*>(p); });
}

void request_load(WebViewData& data, const std::string& uri) {
    if (!data.load_undecided) {
        start_load(data, uri);
        return;
    }
    data.waiting_load = uri;
    // The view already reports where it is going, as it would at once.
    set_info_url(*data.runtime, data.label, uri.c_str());
}

gboolean on_waiting_load(gpointer user) {
    auto* timer = static_cast<LoadTimer*>(user);
    if (auto runtime = timer->runtime.lock()) {
        WebViewData* data = find_webview(*runtime, timer->label);
        if (data && data->load_serial == timer->serial) settle_load(*data);
    }
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    const char* uri = webkit_web_view_get_uri(view);
    std::string url;
    if (event == WEBKIT_LOAD_COMMITTED) {
        url = committed_document_url(*data);
    } else if (event == WEBKIT_LOAD_FINISHED && data->load_pending) {
        // The view names the load asked for since: what finished is the
        // document that committed.
        url = data->committed_url;
    } else {
        url = uri ? uri : "";
    }
    if (event == WEBKIT_LOAD_STARTED) data->load_pending = true;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Committed without a document answering first (about:blank): the
        // move is done.
        data->main_move.reset();
        // The committed document holds the newest key; older documents, and
        // what they registered, are gone. A load the app asked for after
        // this one is still on its way while the view names another document.
        data->load_pending = uri && !same_document_url(url, uri);
        // Pending keys were only ever given to documents made after them, so
        // the one that just committed holds one of them; the old document's
        // keys go.
        const bool pending = std::any_of(data->keys.begin(), data->keys.end(), [](const BridgeKey& k) { return !k.url; });
        if (pending) {
            std::erase_if(data->keys, [](const BridgeKey& k) { return k.url.has_value(); });
        } else if (data->keys.size() > 1) {
            data->keys.erase(data->keys.begin(), data->keys.end() - 1);
        }
        for (auto& key : data->keys) key.url = url;
        data->committed_url = url;
        data->listeners.clear();
        data->resources->clear();
        // The page-load hook fires at commit: the URL is final and the new
        // document is the one the page sees.
        if (data->settings.on_page_load) {
            WebView handle = handle_of(*data);
            auto hook = data->settings.on_page_load;
            hook(handle, url, PageLoadEvent::Started);
        }
    }
    if (event == WEBKIT_LOAD_FINISHED && data->settings.on_page_load) {
        WebView handle = handle_of(*data);
        auto hook = data->settings.on_page_load;
        hook(handle, url, PageLoadEvent::Finished);
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    // The document on screen stays, and so does the URL it committed with,
    // whatever the view reported for the failed load.
    data->load_pending = false;
    data->main_move.reset();
    set_document_url(*data, data->committed_url);
    if (data->settings.on_load_failed && error) {
        LoadFailure failure;
        failure.url = failing_uri ? failing_uri : "";
        failure.domain = g_quark_to_string(error->domain);
        failure.code = error->code;
        failure.message = describe_gerror(error, "").message;
        WebView handle = handle_of(*data);
        auto hook = data->settings.on_load_failed;
        hook(handle, failure);
    }
    return FALSE;
}

// The hook's word on a frame's new document, now that WebKit names the frame.
bool allow_framed_document(WebViewData& data, WebKitResponsePolicyDecision* response, bool main_frame) {
    if (!data.settings.navigation_by_frame || !data.settings.on_navigation) return true;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    NavigationRequest nav;
    nav.url = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    nav.main_frame = main_frame;
    if (main_frame && std::exchange(data.main_move, std::nullopt) == nav.url) return true;
    WebView handle = handle_of(data);
    auto hook = data.settings.on_navigation;
    return hook(handle, nav);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = as<WebKitResponsePolicyDecision>(decision);
        const bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
        if (!allow_framed_document(*data, response, main_frame)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A new main-frame document may follow: give it a key of its own. The
        // script update reaches the web process before the decision does.
        // Frames have no bridge, so their loads mint nothing; and every key
        // minted since the last commit stays, since the incoming document may
        // hold any of them.
        if (main_frame) {
            data->keys.push_back(BridgeKey{new_key(), std::nullopt});
            install_scripts(*data);
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = as<WebKitNavigationPolicyDecision>(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationRequest nav;
    nav.url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
    if (!nav.new_window && data->load_undecided) {
        if (data->waiting_load) {
            // Superseded before it began: the newer load starts once this
            // decision is out of the way.
            webkit_policy_decision_ignore(decision);
            g_idle_add_full(G_PRIORITY_DEFAULT, on_waiting_load,
                            new LoadTimer{data->runtime->self, data->label, data->load_serial},
                            [](gpointer p) { delete static_cast<LoadTimer*>(p); });
            return TRUE;
        }
        data->load_undecided = false;
        // The first decision after a load the shell asked for is that load's.
        nav.main_frame = true;
    }
    if (data->settings.on_navigation) {
        WebView handle = handle_of(*data);
        auto hook = data->settings.on_navigation;
        if (!hook(handle, nav)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (nav.main_frame && data->settings.navigation_by_frame) data->main_move = nav.url;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    if (!data->settings.on_new_window) return nullptr;
    NavigationRequest nav;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    nav.url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    nav.new_window = true;
    nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
    WebView handle = handle_of(*data);
    auto hook = data->settings.on_new_window;
    auto target = hook(handle, nav);
    if (!target) return nullptr;
    Runtime& runtime = *data->runtime;
    if (!find_window(runtime, target->window_label)) return nullptr;
    WebViewSettings settings = std::move(target->settings);
    settings.url.clear();  // WebKit loads the request into the returned view
    settings.related_view = data->label;
    auto created = create_webview(runtime, target->webview_label, target->window_label, std::move(settings), false,
                                  data->view);
    if (!created) return nullptr;
    return as<GtkWidget>((*created)->view);
}

void on_uri(WebKitWebView* view, GParamSpec*, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    const char* uri = webkit_web_view_get_uri(view);
    set_info_url(*data->runtime, data->label, data->waiting_load ? data->waiting_load->c_str() : uri);
    // While a load is pending the URI names where it goes. Otherwise it is a
    // same-document navigation, which cannot take the document elsewhere.
    if (data->load_pending || !uri || !same_document_url(data->committed_url, uri)) return;
    set_document_url(*data, uri);
}

// WebKit loads the main frame whenever it reports loading; a load it gives up
// on before it started (the page stopped it) ends only here.
void on_is_loading(WebKitWebView* view, GParamSpec*, gpointer user) {
    auto* data = static_cast<WebViewData*>(user);
    if (webkit_web_view_is_loading(view)) {
        data->load_pending = true;
    } else if (data->load_pending) {
        end_pending_load(*data);
    }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer user) {
    auto* runtime = static_cast<Runtime*>(user);
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (!view) return;  // asked for by the program itself, through the context
    for (auto& [label, data] : runtime->webviews) {
        if (data->view == view && data->settings.on_download) {
            WebView handle = handle_of(*data);
            auto hook = data->settings.on_download;
            hook(handle, download);
            return;
        }
    }
    // WebKit's own handling saves the file without asking anyone: a page may
    // only write to disk through a hook that decides.
    webkit_download_cancel(download);
}

}  // namespace

WebViewData* find_webview(Runtime& runtime, std::string_view label) {
    require_main_thread(runtime, "the web-view map");
    auto it = runtime.webviews.find(label);
    return it == runtime.webviews.end() ? nullptr : it->second.get();
}

platform::Result<WebViewData*> create_webview(Runtime& runtime, const std::string& label, const std::string& window_label,
                                              WebViewSettings settings, bool main, WebKitWebView* related) {
    if (label.empty()) return platform::fail("a webview needs a label");
    if (find_webview(runtime, label)) return platform::fail(korvi::format("a webview with label `{}` already exists", label));
    WindowData* window = find_window(runtime, window_label);
    if (!window) return platform::fail("window not found");
    if (!main && find_window(runtime, label) && label != window_label) {
        return platform::fail(korvi::format("a window with label `{}` already exists", label));
    }

    auto owned = std::make_unique<WebViewData>();
    WebViewData* data = owned.get();
    data->runtime = &runtime;
    data->label = label;
    data->window_label = window_label;
    data->main = main;
    data->init_scripts = settings.init_scripts;
    data->keys.push_back(BridgeKey{new_key(), std::nullopt});
    data->content = webkit_user_content_manager_new();

    WebKitWebView* related_view = related;
    if (!related_view && settings.related_view) {
        if (auto* other = find_webview(runtime, *settings.related_view)) related_view = other->view;
    }
    GObject* object = nullptr;
    if (related_view) {
        data->web_context = static_cast<WebKitWebContext*>(g_object_ref(webkit_web_view_get_context(related_view)));
        object = static_cast<GObject*>(g_object_new(webkit_web_view_get_type(), "user-content-manager", data->content,
                                                    "related-view", related_view, nullptr));
    } else {
        data->web_context = context_for(runtime, settings);
        object = static_cast<GObject*>(g_object_new(webkit_web_view_get_type(), "user-content-manager", data->content,
                                                    "web-context", data->web_context, nullptr));
    }
    data->view = as<WebKitWebView>(g_object_ref_sink(object));
    data->settings = std::move(settings);

    WebKitSettings* web_settings = webkit_web_view_get_settings(data->view);
    webkit_settings_set_enable_javascript(web_settings, !data->settings.javascript_disabled);
    // A document restored from the page cache would carry a retired key.
    webkit_settings_set_enable_page_cache(web_settings, FALSE);
    if (data->settings.user_agent) webkit_settings_set_user_agent(web_settings, data->settings.user_agent->c_str());
    if (data->settings.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(data->view, &clear);
    }

    if (data->settings.page_bridge) connect_bridge(*data);
    install_scripts(*data);
    connect_signal(data->view, "load-changed", on_load_changed, data);
    connect_signal(data->view, "load-failed", on_load_failed, data);
    connect_signal(data->view, "decide-policy", on_decide_policy, data);
    connect_signal(data->view, "create", on_create, data);
    connect_signal(data->view, "notify::uri", on_uri, data);
    connect_signal(data->view, "notify::is-loading", on_is_loading, data);
    if (g_signal_handler_find(data->web_context, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_DATA | G_SIGNAL_MATCH_FUNC), 0, 0, nullptr,
                              reinterpret_cast<gpointer>(as_gcallback(on_download_started)), &runtime) == 0) {
        connect_signal(data->web_context, "download-started", on_download_started, &runtime);
    }

    GtkWidget* widget = as<GtkWidget>(data->view);
    gtk_box_pack_start(window->box, widget, main ? TRUE : FALSE, main ? TRUE : FALSE, 0);
    if (main) gtk_box_reorder_child(window->box, widget, 0);
    gtk_widget_show(widget);

    {
        std::lock_guard lock(runtime.info_mutex);
        runtime.webview_info[label] = WebViewInfo{window_label, ""};
    }
    runtime.webviews.emplace(label, std::move(owned));

    for (auto& service : runtime.services) {
        if (!service.on_webview_created) continue;
        WebView handle(runtime.shared(), label);
        service.on_webview_created(handle);
    }

    const std::string url = page_url(data->settings.url);
    if (!url.empty()) start_load(*data, url);
    return data;
}

void close_webview(Runtime& runtime, const std::string& label, bool destroy_widget) {
    auto it = runtime.webviews.find(label);
    if (it == runtime.webviews.end()) return;
    std::unique_ptr<WebViewData> data = std::move(it->second);
    runtime.webviews.erase(it);
    {
        std::lock_guard lock(runtime.info_mutex);
        runtime.webview_info.erase(label);
    }
    g_signal_handlers_disconnect_matched(data->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data.get());
    g_signal_handlers_disconnect_matched(data->content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data.get());
    if (data->settings.page_bridge) webkit_user_content_manager_unregister_script_message_handler(data->content, "korvi");
    webkit_user_content_manager_remove_all_scripts(data->content);
    data->resources->clear();
    if (destroy_widget) gtk_widget_destroy(as<GtkWidget>(data->view));
    g_object_unref(data->view);
    g_object_unref(data->content);
    g_object_unref(data->web_context);
    for (auto& service : runtime.services) {
        if (service.on_webview_closed) service.on_webview_closed(label);
    }
}

}  // namespace detail

using detail::Runtime;
using detail::WebViewData;

namespace {

template <class F>
auto with_view(const std::shared_ptr<Runtime>& runtime, const std::string& label, F step)
    -> decltype(step(std::declval<WebViewData&>())) {
    using R = decltype(step(std::declval<WebViewData&>()));
    auto answer = MainThread(runtime).run_and_wait([runtime, label, step = std::move(step)]() mutable -> R {
        WebViewData* view = detail::find_webview(*runtime, label);
        if (!view) return platform::fail(detail::webview_not_found);
        return step(*view);
    });
    if (!answer) return std::unexpected(answer.error());
    return std::move(*answer);
}

}  // namespace

WebView::WebView(std::shared_ptr<Runtime> runtime, std::string label)
    : m_runtime(std::move(runtime)), m_label(std::move(label)) {}

AppHandle WebView::app() const { return AppHandle(m_runtime); }

std::string WebView::window_label() const {
    std::lock_guard lock(m_runtime->info_mutex);
    auto it = m_runtime->webview_info.find(m_label);
    return it == m_runtime->webview_info.end() ? std::string() : it->second.window_label;
}

std::optional<Window> WebView::window() const {
    const std::string label = window_label();
    if (label.empty()) return std::nullopt;
    return Window(m_runtime, label);
}

platform::Result<std::string> WebView::url() const {
    std::lock_guard lock(m_runtime->info_mutex);
    auto it = m_runtime->webview_info.find(m_label);
    if (it == m_runtime->webview_info.end()) return platform::fail(detail::webview_not_found);
    return it->second.url;
}

platform::Result<void> WebView::navigate(std::string url) const {
    return with_view(m_runtime, m_label, [url = std::move(url)](WebViewData& v) -> platform::Result<void> {
        detail::request_load(v, detail::page_url(url));
        return {};
    });
}

#define KORVI_VIEW_VOID(name, call)                                                                     \
    platform::Result<void> WebView::name() const {                                                      \
        return with_view(m_runtime, m_label, [](WebViewData& v) -> platform::Result<void> { call(v.view); return {}; }); \
    }
#define KORVI_VIEW_LOAD(name, call)                                                                     \
    platform::Result<void> WebView::name() const {                                                      \
        return with_view(m_runtime, m_label, [](WebViewData& v) -> platform::Result<void> {             \
            detail::begin_load(v, call);                                                                \
            return {};                                                                                  \
        });                                                                                             \
    }
KORVI_VIEW_LOAD(reload, webkit_web_view_reload)
KORVI_VIEW_VOID(stop, webkit_web_view_stop_loading)
KORVI_VIEW_LOAD(go_back, webkit_web_view_go_back)
KORVI_VIEW_LOAD(go_forward, webkit_web_view_go_forward)
#undef KORVI_VIEW_LOAD
#undef KORVI_VIEW_VOID

platform::Result<NavigationState> WebView::navigation_state() const {
    return with_view(m_runtime, m_label, [](WebViewData& v) -> platform::Result<NavigationState> {
        NavigationState state;
        const char* uri = webkit_web_view_get_uri(v.view);
        const char* title = webkit_web_view_get_title(v.view);
        state.uri = uri ? uri : "";
        state.title = title ? title : "";
        state.can_go_back = webkit_web_view_can_go_back(v.view);
        state.can_go_forward = webkit_web_view_can_go_forward(v.view);
        return state;
    });
}

void WebView::eval(std::string script) const {
    auto runtime = m_runtime;
    detail::post_task(*runtime, [runtime, label = m_label, script = std::move(script)] {
        if (WebViewData* view = detail::find_webview(*runtime, label)) {
            webkit_web_view_evaluate_javascript(view->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
}

void WebView::eval_with_result(std::string script,
                               std::move_only_function<void(platform::Result<nlohmann::json>)> done) const {
    auto runtime = m_runtime;
    auto holder = std::make_shared<std::move_only_function<void(platform::Result<nlohmann::json>)>>(std::move(done));
    const bool posted = detail::post_task(*runtime, [runtime, label = m_label, script = std::move(script), holder] {
        detail::evaluate(*runtime, label, script, std::move(*holder));
    });
    if (!posted && *holder) (*holder)(platform::fail(event_loop_unavailable));
}

platform::Result<void> WebView::set_init_scripts(std::vector<std::string> scripts) const {
    return with_view(m_runtime, m_label, [scripts = std::move(scripts)](WebViewData& v) -> platform::Result<void> {
        v.init_scripts = scripts;
        detail::install_scripts(v);
        return {};
    });
}

namespace {

struct PropertyHook {
    std::function<void()> hook;
};

void on_property(GObject*, GParamSpec*, gpointer user) { static_cast<PropertyHook*>(user)->hook(); }
void on_list_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer user) {
    static_cast<PropertyHook*>(user)->hook();
}
void free_hook(gpointer user, GClosure*) { delete static_cast<PropertyHook*>(user); }

}  // namespace

platform::Result<void> WebView::observe_properties(std::function<void()> hook) const {
    return with_view(m_runtime, m_label, [hook = std::move(hook)](WebViewData& v) -> platform::Result<void> {
        for (const char* signal : {"notify::uri", "notify::title", "notify::is-loading"}) {
            connect_signal(v.view, signal, on_property, new PropertyHook{hook}, free_hook,
                           static_cast<GConnectFlags>(0));
        }
        if (WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(v.view)) {
            connect_signal(list, "changed", on_list_changed, new PropertyHook{hook}, free_hook,
                           static_cast<GConnectFlags>(0));
        }
        return {};
    });
}

namespace {

struct SnapshotRun {
    std::move_only_function<void(platform::Result<std::vector<std::uint8_t>>)> done;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer user) {
    std::unique_ptr<SnapshotRun> run(static_cast<SnapshotRun*>(user));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(detail::as<WebKitWebView>(source), result, &error);
    if (!surface) {
        run->done(std::unexpected(take_gerror(error, "snapshot failed")));
        return;
    }
    std::vector<std::uint8_t> png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        run->done(platform::fail(cairo_status_to_string(status)));
        return;
    }
    run->done(std::move(png));
}

}  // namespace

void WebView::snapshot_png(std::move_only_function<void(platform::Result<std::vector<std::uint8_t>>)> done) const {
    auto runtime = m_runtime;
    auto run = std::make_shared<std::unique_ptr<SnapshotRun>>(std::make_unique<SnapshotRun>(SnapshotRun{std::move(done)}));
    const bool posted = detail::post_task(*runtime, [runtime, label = m_label, run] {
        WebViewData* view = detail::find_webview(*runtime, label);
        if (!view) {
            (*run)->done(platform::fail(detail::webview_not_found));
            return;
        }
        webkit_web_view_get_snapshot(view->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot, run->release());
    });
    if (!posted && *run) (*run)->done(platform::fail(event_loop_unavailable));
}

platform::Result<void> WebView::close() const {
    auto runtime = m_runtime;
    return with_view(runtime, m_label, [runtime](WebViewData& v) -> platform::Result<void> {
        const std::string label = v.label;
        detail::close_webview(*runtime, label, true);
        return {};
    });
}

std::string dom_event_script(std::string_view type, const nlohmann::ordered_json& detail,
                             const std::optional<std::string>& top_document_origin) {
    auto literal = [](const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    std::string dispatch = "window.dispatchEvent(new CustomEvent(" + literal(std::string(type)) + ",{detail:" +
                           literal(detail) + "}));";
    if (!top_document_origin) return dispatch;
    return "(function(){if(window.top!==window||location.origin!==" + literal(*top_document_origin) +
           ")return;" + dispatch + "})();";
}

void WebView::dispatch_event(std::string_view type, const nlohmann::ordered_json& detail,
                             std::optional<std::string> top_document_origin) const {
    eval(dom_event_script(type, detail, top_document_origin));
}

WebKitWebView* WebView::webkit_view() const {
    detail::require_main_thread(*m_runtime, "WebView::webkit_view()");
    WebViewData* view = detail::find_webview(*m_runtime, m_label);
    return view ? view->view : nullptr;
}

}  // namespace korvi
