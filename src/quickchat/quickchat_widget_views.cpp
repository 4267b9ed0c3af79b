/*
 * Wraps the Quick Chat page in a GTK overlay with a fixed layout on top, and creates, places,
 * shows, hides and closes the web views that float in that layer. ShellWidgetHost faces the sync:
 * it takes labels and layouts, carries the GTK work to the main thread and waits for the answer.
 * Creating and showing a view go through with_gateway_owner, which checks the connection and acts
 * under one lock; placing, hiding and closing skip that check. The page has to be wrapped before a
 * view can be placed, because placement needs the overlay and its fixed layout.
 */
#include "quickchat/quickchat_widget_views.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "connection/gateway_ws.hpp"
#include "core/url_helpers.hpp"
#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/fatal.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_widget_url.hpp"
#include "quickchat/quickchat_window.hpp"

namespace zentrova_desktop::quickchat_widget_views {

namespace {

using quickchat_widget_sync::QuickChatWidgetLayout;
using quickchat_widget_sync::ValidatedWidget;

constexpr const char* k_view_not_found = "webview not found";

platform::Result<void> fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }

// Under the connection's configuration lock, so that it cannot move to
// another connection or capability between the check and the action.
template <class Action>
auto with_gateway_owner(const GatewayOwner& owner, Action action) -> decltype(action()) {
    // The guard lives until this function returns, so the action at the end still runs under the
    // lock. `owner.client` is dereferenced without a test and must not be null.
    auto config = owner.client->config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    // The generation is compared first, so a connection that has moved on gets its own sentence
    // even if the new one announces the same surface URL.
    if (owner.client->generation.load() != owner.gatewayGeneration)
        return platform::fail(std::string(gateway_ws::k_generation_moved));
    // A reference into the locked configuration; it is valid only while `config` is held. An
    // absent surface counts as a changed owner.
    const auto& surface = (*config)->canvas_surface_url;
    if (owner.client->current_state() != gateway_ws::GatewayConnectionState::Up || !surface ||
        *surface != owner.surfaceUrl)
        return platform::fail(std::string(k_owner_changed));
    return action();
}

// The Escape key while a widget view has the focus: the widget's document
// may use it; when it does not, Quick Chat hides, as the page would.
struct EscapeHandler {
    // The layer is held weakly, so the signal handler neither keeps the widget alive nor touches
    // it once it is gone. The application handle is weak for the same reason.
    explicit EscapeHandler(GtkWidget* layer, korvi::WeakAppHandle app_) : app(std::move(app_)) {
        g_weak_ref_init(&this->layer, layer);
    }
    ~EscapeHandler() { g_weak_ref_clear(&layer); }
    // A GWeakRef is registered with GObject by its address, so the struct must stay where it was
    // initialised. That is why the signal closure shares it through a pointer.
    EscapeHandler(const EscapeHandler&) = delete;
    EscapeHandler& operator=(const EscapeHandler&) = delete;

    GWeakRef layer;
    korvi::WeakAppHandle app;
};

// Returning FALSE leaves the event to GTK's normal handling, TRUE ends it here. Keys other than
// Escape, and Escape with the focus in the page, take the FALSE path.
gboolean on_quickchat_widget_key_press(GtkWidget* window, GdkEventKey* event, EscapeHandler& handler) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    // g_weak_ref_get returns a strong reference, or null when the layer is gone. The reference is
    // needed only for the ancestry test and is released before the first return that follows it.
    auto* layer = static_cast<GtkWidget*>(g_weak_ref_get(&handler.layer));
    if (!layer) return FALSE;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    const bool inside = focus && (focus == layer || gtk_widget_is_ancestor(focus, layer));
    g_object_unref(layer);
    if (!inside) return FALSE;
    // A web view that leaves the key unhandled has it delivered to the window
    // again, and then this propagation is refused.
    if (gtk_window_propagate_key_event(GTK_WINDOW(window), event)) return TRUE;
    // Reached when neither the widget's document nor anything else in the focus chain used the
    // key. The key counts as handled even if the application is already gone.
    if (auto app = handler.app.lock()) quickchat::request_quickchat_hide(*app);
    return TRUE;
}

// Runs `work` on the main thread and waits for its answer, with the sync's
// two sentences for a task that cannot be posted or is dropped unanswered.
template <class F>
auto on_main_thread(const korvi::AppHandle& app, F work, std::string_view schedule_failed,
                    std::string_view dropped) -> std::invoke_result_t<F&> {
    // Three outcomes are kept apart: the task could not be posted, it was dropped before it
    // answered, or it ran. In the last case the result of `work`, success or failure, is passed on
    // unchanged.
    auto receiver = app.main_thread().post_for_reply(std::move(work));
    if (!receiver) return platform::fail(korvi::format(schedule_failed, receiver.error().message));
    auto answer = receiver->wait();
    if (!answer) return platform::fail(std::string(dropped));
    return std::move(*answer);
}

// The same with the shell's own texts.
template <class F>
auto on_main_thread(const korvi::AppHandle& app, F work) -> std::invoke_result_t<F&> {
    // With "{}" as the template the shell's own message becomes the whole sentence, without a
    // prefix.
    return on_main_thread(app, std::move(work), "{}", korvi::operation_interrupted);
}

}  // namespace

GType register_quickchat_content_type() {
    static gsize registered = 0;
    // GLib lets one thread into this block and makes others wait until g_once_init_leave publishes
    // a value other than zero. Later calls skip the block and return the stored type.
    if (g_once_init_enter(&registered)) {
        if (!gdk_display_get_default()) platform::fatal("Quick Chat's content box needs GTK to be initialised");
        // Type names are global to the process and GLib refuses a second registration under the
        // same name, so a clash ends the program here rather than yielding an unusable type.
        if (g_type_from_name(std::string(k_content_type_name).c_str()) != 0)
            platform::fatal("another ZentrovaQuickChatContent type is already registered");
        // No fields or virtual functions of its own: every one is GtkBox's.
        const GType type = g_type_register_static_simple(
            GTK_TYPE_BOX, std::string(k_content_type_name).c_str(), sizeof(GtkBoxClass), nullptr, sizeof(GtkBox),
            nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&registered, type);
    }
    return static_cast<GType>(registered);
}

// All checks come before the first change, so a failure leaves the widget tree as it was. On
// success the order from the outside in is parent box, overlay, content box, page view, with the
// fixed layer lying over the content box.
platform::Result<void> build_quickchat_widget_container(GtkWidget* page_view, const korvi::AppHandle& app) {
    GtkWidget* parent = gtk_widget_get_parent(page_view);
    if (!parent) return fail(k_view_without_container);
    const GType content_type = register_quickchat_content_type();
    // The content type of the parent is the mark of an earlier run. Returning here also keeps the
    // Escape handler from being connected a second time.
    if (G_TYPE_CHECK_INSTANCE_TYPE(parent, content_type)) return {};
    if (!GTK_IS_BOX(parent)) return fail(k_container_unavailable);
    GtkWidget* top = gtk_widget_get_toplevel(page_view);
    if (!top || !gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top)) return fail(k_window_unavailable);
    GtkWindow* window = GTK_WINDOW(top);

    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* layer = gtk_fixed_new();
    GtkWidget* content = GTK_WIDGET(g_object_new(content_type, "orientation", GTK_ORIENTATION_VERTICAL, nullptr));

    // Taking a widget out of its parent makes the window drop a focus inside it. The focus is
    // remembered only if it lies in the page view, so that restoring it later cannot steal it from
    // another child.
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus && focus != page_view && !gtk_widget_is_ancestor(focus, page_view)) focus = nullptr;

    native_browser_surface::move_widget(page_view, GTK_CONTAINER(parent),
                [&](GtkWidget* view) { gtk_box_pack_start(GTK_BOX(content), view, TRUE, TRUE, 0); });
    // The content box is the overlay's main child and sets its size. The layer is an overlay
    // child, so the widget views in it do not make the window ask for more room.
    gtk_container_add(GTK_CONTAINER(overlay), content);
    // Filling the overlay puts the layer's origin at the page's top left corner, so widget
    // coordinates count from there.
    gtk_widget_set_halign(layer, GTK_ALIGN_FILL);
    gtk_widget_set_valign(layer, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
    // Pointer input outside the widget views reaches the page below.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
    gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
    // The page stays first, before any child view the shell packed already.
    gtk_box_reorder_child(GTK_BOX(parent), overlay, 0);
    // gtk_widget_show does not reach children, so each new container is shown by itself. The page
    // view keeps the visibility it had.
    gtk_widget_show(overlay);
    gtk_widget_show(layer);
    gtk_widget_show(content);
    if (focus) gtk_widget_grab_focus(focus);

    auto handler = std::make_shared<EscapeHandler>(layer, app.weak());
    // This handler runs before the window's own key handling, which is why it has to offer the
    // event to the focused widget itself before it may decide to hide.
    korvi::connect_signal<gboolean(GtkWidget*, GdkEventKey*)>(
        window, "key-press-event",
        [handler](GtkWidget* widget, GdkEventKey* event) { return on_quickchat_widget_key_press(widget, event, *handler); });
    return {};
}

// A new view still sits in the window's box, while one placed before sits in the fixed layer; the
// placement sentences cover a failure from either start.
platform::Result<void> place_quickchat_widget_view(GtkWidget* view, double x, double y, double width, double height) {
    return place_in_layout_container(view, k_widget_placement, x, y, width, height);
}

platform::Result<korvi::WebView> create_quickchat_widget_view(const korvi::Window& window,
                                                              const ValidatedWidget& widget,
                                                              const GatewayOwner& owner) {
    // The view is added while the configuration lock is held, so no view can be created for a
    // capability that was replaced between the check and the creation.
    return with_gateway_owner(owner, [&]() -> platform::Result<korvi::WebView> {
        korvi::WebViewSettings settings;
        settings.url = widget.url.href();
        settings.transparent = true;
        // A context of its own that keeps nothing on disk: what one widget
        // stores is neither shared nor kept after its view closes.
        settings.incognito = true;
        // Only the exact value "strict" turns scripts off; any other sandbox value leaves them on.
        settings.javascript_disabled = widget.layout.sandbox == "strict";
        settings.page_bridge = false;
        settings.on_new_window = &url_helpers::refuse_new_window;
        // The surface URL is copied into the callback because navigation goes on long after
        // `owner`, a reference, has ended. Each request is judged against the surface the view was
        // created for, not the one announced at that moment.
        settings.on_navigation = [surface = owner.surfaceUrl](korvi::WebView&, const korvi::NavigationRequest& request) {
            return quickchat_widget_url::widget_navigation_allowed(request.url, request.new_window, surface);
        };
        auto created = window.add_child_webview(widget.label, std::move(settings));
        if (!created)
            return platform::fail(korvi::format("Could not create Quick Chat widget: {}", created.error().message));
        // Hidden until the sync has placed it in the widget layer, so that
        // it never takes room from the page in the window's box.
        if (WebKitWebView* view = created->webkit_view()) gtk_widget_hide(GTK_WIDGET(view));
        return std::move(*created);
    });
}

platform::Result<void> apply_quickchat_widget_visibility(const korvi::WebView& view, bool visible,
                                                         const GatewayOwner& owner) {
    // Hiding needs no owner check: a widget whose connection has changed must still be removable
    // from sight.
    if (!visible) {
        WebKitWebView* webkit = view.webkit_view();
        if (!webkit) return platform::fail(korvi::format("Could not hide Quick Chat widget: {}", k_view_not_found));
        gtk_widget_hide(GTK_WIDGET(webkit));
        return {};
    }
    return with_gateway_owner(owner, [&]() -> platform::Result<void> {
        WebKitWebView* webkit = view.webkit_view();
        // The handle can outlive its web view, so a null here means that the view was closed in
        // the meantime.
        if (!webkit) return platform::fail(korvi::format("Could not show Quick Chat widget: {}", k_view_not_found));
        gtk_widget_show(GTK_WIDGET(webkit));
        return {};
    });
}

// `window` may be empty and `owner` may have no client, as in hide_stale_quickchat_widgets. Such a
// host can look up, hide and close views, but must not be asked to show one.
ShellWidgetHost::ShellWidgetHost(korvi::AppHandle app, std::optional<korvi::Window> window, GatewayOwner owner)
    : m_app(std::move(app)), m_window(std::move(window)), m_owner(std::move(owner)) {}

// The stored handle alone proves nothing, since the window may have been destroyed since; the
// label is looked up again.
bool ShellWidgetHost::has_window() { return m_window && m_app.get_window(m_window->label()).has_value(); }

bool ShellWidgetHost::has_view(const std::string& label) { return m_app.get_webview(label).has_value(); }

platform::Result<void> ShellWidgetHost::create_view(const ValidatedWidget& widget) {
    if (!m_window) return fail(quickchat_widget_sync::k_closed_before_update);
    // The task captures copies because it may run later on another thread. The created handle is
    // dropped on purpose: later steps find the view by its label.
    return on_main_thread(
        m_app,
        [window = *m_window, widget, owner = m_owner]() -> platform::Result<void> {
            auto created = create_quickchat_widget_view(window, widget, owner);
            if (!created) return std::unexpected(created.error());
            return {};
        },
        quickchat_widget_sync::k_schedule_failed, quickchat_widget_sync::k_closed_before_update);
}

platform::Result<void> ShellWidgetHost::place_view(const std::string& label, const QuickChatWidgetLayout& layout) {
    // A view missing at lookup and a task dropped because the view closed while waiting give the
    // same sentence, as both mean it went away before layout.
    auto view = m_app.get_webview(label);
    if (!view) return fail(quickchat_widget_sync::k_closed_before_layout);
    auto receiver = view->post_for_reply([layout](WebKitWebView* webkit) {
        return place_quickchat_widget_view(GTK_WIDGET(webkit), layout.x, layout.y, layout.width, layout.height);
    });
    if (!receiver)
        return platform::fail(korvi::format(quickchat_widget_sync::k_access_failed, receiver.error().message));
    auto answer = receiver->wait();
    if (!answer) return fail(quickchat_widget_sync::k_closed_before_layout);
    return std::move(*answer);
}

platform::Result<void> ShellWidgetHost::apply_visibility(const std::string& label, bool visible) {
    return on_main_thread(
        m_app,
        [view = korvi::WebView(m_app.runtime(), label), visible, owner = m_owner] {
            return apply_quickchat_widget_visibility(view, visible, owner);
        },
        quickchat_widget_sync::k_schedule_failed, quickchat_widget_sync::k_closed_before_update);
}

platform::Result<void> ShellWidgetHost::hide_view(const std::string& label) {
    // Unlike apply_visibility this takes no owner and reports the shell's plain texts, so it also
    // works for views left over from an earlier connection.
    return on_main_thread(m_app, [view = korvi::WebView(m_app.runtime(), label)]() -> platform::Result<void> {
        WebKitWebView* webkit = view.webkit_view();
        if (!webkit) return platform::fail(k_view_not_found);
        gtk_widget_hide(GTK_WIDGET(webkit));
        return {};
    });
}

platform::Result<void> ShellWidgetHost::close_view(const std::string& label) {
    auto view = m_app.get_webview(label);
    // A view that is already gone counts as closed, so closing twice is no failure.
    if (!view) return {};
    return view->close();
}

platform::Result<int> ShellWidgetHost::window_height() {
    if (!m_window) return platform::fail("window not found");
    auto size = m_window->inner_size();
    if (!size) return std::unexpected(size.error());
    return size->height;
}

platform::Result<void> ShellWidgetHost::resize_window(int width, int height) {
    if (!m_window) return platform::fail("window not found");
    return m_window->set_size({width, height});
}

platform::Result<void> ShellWidgetHost::place_window() {
    if (!m_window) return platform::fail("window not found");
    return quickchat_window::place_quickchat_window(*m_window);
}

platform::Result<void> hide_stale_quickchat_widgets(const korvi::AppHandle& app, std::set<std::string>& tracked,
                                                    bool report) {
    // Retiring needs neither a window nor a connection, so the host gets an empty window and an
    // owner with a null client.
    ShellWidgetHost host(app, std::nullopt, GatewayOwner{});
    return quickchat_widget_sync::hide_stale_widgets(host, tracked, report);
}

}  // namespace zentrova_desktop::quickchat_widget_views
