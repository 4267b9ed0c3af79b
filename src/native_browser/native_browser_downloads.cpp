#include "native_browser/native_browser_downloads.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <system_error>

#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "korvi/services/dialogs.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "platform/crypto.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::native_browser_downloads {

namespace {

namespace fs = std::filesystem;

// On a download this program asked for.
constexpr const char* k_requested_mark = "zentrova-requested-download";
// On a tab's view while it asks WebKit for a download: WebKit may tell of
// the download before it hands it back.
constexpr const char* k_requesting_mark = "zentrova-requesting-download";

// A reference of our own for the span of one step; none once the object
// has gone.
class Held {
public:
    explicit Held(GWeakRef& ref) : m_object(g_weak_ref_get(&ref)) {}
    ~Held() {
        if (m_object) g_object_unref(m_object);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(m_object);
    }
    explicit operator bool() const { return m_object != nullptr; }

private:
    gpointer m_object;
};

// Shared by the handlers of one download, on the main thread only.
struct DownloadContext {
    korvi::WeakAppHandle app;
    std::uint64_t generation = 0;
    // Taken by the first end that answers; the later ones only clean up.
    std::optional<platform::async::OneShotSender<DownloadAnswer>> reply;
    std::optional<DownloadDestination> destination;
    // The save dialog while it waits for the user, and the window it is
    // modal to.
    std::optional<korvi::SaveFileTicket> dialog;
    std::string parent_window;
    gulong destroy_handler = 0;
    // The reference WebKit handed out with the download, kept until it ends.
    WebKitDownload* owned = nullptr;
    GWeakRef download;
    GWeakRef view;

    DownloadContext() {
        g_weak_ref_init(&download, nullptr);
        g_weak_ref_init(&view, nullptr);
    }
    ~DownloadContext() {
        if (owned) g_object_unref(owned);
        g_weak_ref_clear(&download);
        g_weak_ref_clear(&view);
    }
    DownloadContext(const DownloadContext&) = delete;
    DownloadContext& operator=(const DownloadContext&) = delete;
};
using Context = std::shared_ptr<DownloadContext>;

bool answer(DownloadContext& context, DownloadAnswer value) {
    if (!context.reply) return false;
    auto reply = std::move(*context.reply);
    context.reply.reset();
    // The request may have stopped waiting; nothing is owed to it then.
    (void)reply.send(std::move(value));
    return true;
}

// The request's own last check, asked here too: window "main" still shows
// the bridged document that asked, at an address within it. The address
// moves the moment a load elsewhere is asked for, well before that load
// bumps the generation, and a download that ends in between must not be
// saved for a request whose answer will be that the document changed.
bool document_is_current(const DownloadContext& context) {
    auto app = context.app.lock();
    return app && native_browser_bridge::native_browser_document_is_current(*app, context.generation);
}

// Whether anybody still waits for this download; a document that changed
// is told so, and then nobody does.
bool download_reply_still_wanted(DownloadContext& context) {
    if (!context.reply) return false;
    if (document_is_current(context)) return true;
    answer(context, platform::fail(std::string(k_document_changed)));
    return false;
}

void cancel(DownloadContext& context) {
    if (Held download{context.download}) webkit_download_cancel(download.as<WebKitDownload>());
}

void remove_temporary(const std::optional<DownloadDestination>& destination) {
    if (!destination) return;
    std::error_code ignored;
    fs::remove(destination->first, ignored);
}

// A dialog left standing would take a choice that nothing waits for.
void close_dialog(DownloadContext& context) {
    if (auto dialog = std::exchange(context.dialog, std::nullopt)) dialog->close();
}

void disconnect_view(DownloadContext& context) {
    Held view{context.view};
    if (view && context.destroy_handler != 0) g_signal_handler_disconnect(view.as<GObject>(), context.destroy_handler);
    context.destroy_handler = 0;
}

// The end of the download: the reference WebKit gave us goes, and with it
// the handlers that hold this context.
void release(DownloadContext& context) {
    if (WebKitDownload* owned = std::exchange(context.owned, nullptr)) g_object_unref(owned);
}

void destination_chosen(const Context& context, const std::optional<fs::path>& chosen) {
    context->dialog.reset();
    // Looked at again: the download may have ended, and the view gone,
    // while the dialog was open.
    Held download{context->download};
    if (!download_reply_still_wanted(*context)) {
        if (download) webkit_download_cancel(download.as<WebKitDownload>());
        return;
    }
    if (!download) {
        answer(*context, download_outcome(true));
        return;
    }
    if (chosen && !chosen->filename().empty()) {
        DownloadDestination destination{temporary_download_path(*chosen), *chosen};
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(destination.first.c_str(), nullptr, &error);
        if (!uri) {
            answer(*context, platform::fail(korvi::format("Could not save this asset: {}",
                                                          korvi::take_gerror(error).message)));
            webkit_download_cancel(download.as<WebKitDownload>());
            return;
        }
        context->destination = std::move(destination);
        webkit_download_set_destination(download.as<WebKitDownload>(), uri);
        g_free(uri);
        return;
    }
    answer(*context, download_outcome(true));
    webkit_download_cancel(download.as<WebKitDownload>());
}

gboolean choose_download_destination(const Context& context, WebKitDownload* download, const gchar* suggested) {
    if (!download_reply_still_wanted(*context)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    if (WebKitURIResponse* response = webkit_download_get_response(download)) {
        const guint status = webkit_uri_response_get_status_code(response);
        if (status < 200 || status > 299) {
            answer(*context, platform::fail(std::string(k_not_downloadable)));
            webkit_download_cancel(download);
            return TRUE;
        }
    }
    auto app = context->app.lock();
    auto dialogs = app ? app->try_state<korvi::Dialogs>() : nullptr;
    if (!app || !dialogs) {
        answer(*context, platform::fail(std::string(k_not_started)));
        webkit_download_cancel(download);
        return TRUE;
    }
    korvi::SaveFileDialog dialog;
    dialog.title = std::string(k_dialog_title);
    dialog.file_name = std::string(suggested ? suggested : "");
    dialog.accept_label = "Save";
    dialog.cancel_label = "Cancel";
    dialog.parent = context->parent_window;
    // The decision is taken when the user answers; WebKit waits for it. The
    // download is held meanwhile, the view only looked at again afterwards.
    g_object_ref(download);
    std::shared_ptr<WebKitDownload> held(download, [](WebKitDownload* d) { g_object_unref(d); });
    const korvi::AppHandle shell = *app;
    auto chosen = [context, held, shell](std::optional<fs::path> path) {
        if (shell.main_thread().is_main_thread()) {
            destination_chosen(context, path);
            return;
        }
        // Refused only once the loop is gone, and the download with it.
        (void)shell.main_thread().post([context, held, path = std::move(path)] { destination_chosen(context, path); });
    };
    auto shown = dialogs->save_file(std::move(dialog), std::move(chosen));
    if (!shown) {
        answer(*context, platform::fail(std::string(k_not_started)));
        webkit_download_cancel(download);
        return TRUE;
    }
    // Closing a dialog that was answered already does nothing.
    context->dialog = std::move(*shown);
    return TRUE;
}

void on_download_finished(const Context& context) {
    auto destination = std::exchange(context->destination, std::nullopt);
    if (context->reply) {
        answer(*context, save_browser_asset(destination, k_no_destination, document_is_current(*context)));
    } else {
        // Answered already (the tab's view went): what WebKit wrote goes.
        remove_temporary(destination);
    }
    disconnect_view(*context);
    release(*context);
}

void on_download_failed(const Context& context, const GError* error) {
    const bool pending = context->reply.has_value();
    auto reply = std::exchange(context->reply, std::nullopt);
    close_dialog(*context);
    remove_temporary(std::exchange(context->destination, std::nullopt));
    disconnect_view(*context);
    if (pending) {
        (void)reply->send(platform::fail(
            korvi::format("Could not download this asset: {}", korvi::describe_gerror(error).message)));
    }
    release(*context);
}

void on_download_view_destroyed(const Context& context) {
    // Nothing was saved: the answer never claims it was.
    answer(*context, download_outcome(true));
    context->destroy_handler = 0;
    close_dialog(*context);
    cancel(*context);
    // Kept for the failure that the cancellation brings, which removes
    // whatever WebKit wrote after this.
    remove_temporary(context->destination);
}

}  // namespace

platform::Result<std::string> check_download_url(std::string_view url) {
    auto parsed = platform::url::Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
        return platform::fail(std::string(k_not_a_web_page));
    return std::string(url);
}

platform::Result<std::string> check_download_page_url(const korvi::WebView& view) {
    auto url = view.url();
    if (!url) return std::unexpected(url.error());
    return check_download_url(*url);
}

fs::path temporary_download_path(const fs::path& chosen) {
    return chosen.parent_path() / (std::string(k_temporary_prefix) + platform::crypto::uuid_v4());
}

nlohmann::json download_outcome(bool cancelled) { return {{"ok", true}, {"cancelled", cancelled}}; }

DownloadAnswer save_browser_asset(const std::optional<DownloadDestination>& destination, std::string_view missing,
                                  bool document_current) {
    if (!destination) return platform::fail(std::string(missing));
    if (!document_current) {
        remove_temporary(destination);
        return platform::fail(std::string(k_document_changed));
    }
    std::error_code error;
    fs::rename(destination->first, destination->second, error);
    if (error) {
        remove_temporary(destination);
        return platform::fail(korvi::format("Could not save this asset: {}", error.message()));
    }
    return download_outcome(false);
}

bool start_asset_download(korvi::AppHandle app, WebKitWebView* view, std::string window, std::uint64_t generation,
                          std::string url, platform::async::OneShotSender<DownloadAnswer> reply) {
    if (!view) return false;
    if (!native_browser_bridge::native_browser_document_is_current(app, generation)) {
        (void)reply.send(platform::fail(std::string(k_document_changed)));
        return true;
    }
    g_object_set_data(G_OBJECT(view), k_requesting_mark, GINT_TO_POINTER(1));
    WebKitDownload* download = webkit_web_view_download_uri(view, url.c_str());
    g_object_set_data(G_OBJECT(view), k_requesting_mark, nullptr);
    if (!download) {
        (void)reply.send(platform::fail(std::string(k_not_started)));
        return true;
    }
    g_object_set_data(G_OBJECT(download), k_requested_mark, GINT_TO_POINTER(1));

    auto context = std::make_shared<DownloadContext>();
    context->app = app.weak();
    context->generation = generation;
    context->parent_window = std::move(window);
    context->reply = std::move(reply);
    context->owned = download;
    g_weak_ref_set(&context->download, download);
    g_weak_ref_set(&context->view, view);
    context->destroy_handler = korvi::connect_signal<void(GtkWidget*)>(
        view, "destroy", [context](GtkWidget*) { on_download_view_destroyed(context); });
    korvi::connect_signal<void(WebKitDownload*)>(download, "finished",
                                                 [context](WebKitDownload*) { on_download_finished(context); });
    korvi::connect_signal<void(WebKitDownload*, GError*)>(
        download, "failed", [context](WebKitDownload*, GError* error) { on_download_failed(context, error); });
    korvi::connect_signal<gboolean(WebKitDownload*, gchar*)>(
        download, "decide-destination", [context](WebKitDownload* d, gchar* suggested) {
            return choose_download_destination(context, d, suggested);
        });
    return true;
}

void accept_requested_download(korvi::WebView& view, WebKitDownload* download) {
    WebKitWebView* webkit = view.webkit_view();
    const bool requested = g_object_get_data(G_OBJECT(download), k_requested_mark) ||
                           (webkit && g_object_get_data(G_OBJECT(webkit), k_requesting_mark));
    if (!requested) webkit_download_cancel(download);
}

}  // namespace zentrova_desktop::native_browser_downloads
