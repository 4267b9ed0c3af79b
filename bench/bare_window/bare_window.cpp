// The bare window that the launch benchmark sets beside the program: GTK 3
// and WebKitGTK 4.1 alone, one 1080 by 720 window (the program's main window
// size) whose web view loads index.html from a scheme of its own, served
// from the program's page files as they were at build time. It links nothing
// else, so what the program maps and holds beyond it is the program's own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

// One page file, built in by pages.S (made from the program's page list).
struct BarePage {
    const char* path;
    const unsigned char* bytes;
    std::size_t size;
};
extern "C" const BarePage bare_pages[];  // ends with a null path

namespace {

const BarePage* find_page(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const BarePage* page = bare_pages; page->path; ++page) {
        if (path == page->path) return page;
    }
    return nullptr;
}

const char* media_type(std::string_view path) {
    constexpr std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html"},  {".css", "text/css"},   {".js", "text/javascript"},
        {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".png", "image/png"},
        {".json", "application/json"},
    };
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) return type;
    }
    return "text/plain";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const BarePage* page = find_page(path ? path : "/");
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(page->bytes, static_cast<gssize>(page->size), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size), media_type(page->path));
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), "bare window");
    gtk_window_set_default_size(reinterpret_cast<GtkWindow*>(window), 1080, 720);
    g_signal_connect(window, "destroy", reinterpret_cast<GCallback>(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(reinterpret_cast<GtkContainer*>(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(view), "bare://localhost/index.html");
    gtk_main();
    return 0;
}
