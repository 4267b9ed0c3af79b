// Entry point of the desktop program. The application is still being put
// together; for now it opens one window with a web view, which shows that the
// GTK and WebKitGTK stack works on this machine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Zentrova</title>
<style>
  body { font: 15px system-ui, sans-serif; margin: 0; display: grid; place-items: center;
         height: 100vh; background: #14161a; color: #e8e8ea; }
  main { text-align: center; }
  h1 { font-weight: 600; margin: 0 0 .5em; }
  p { color: #a0a3ab; margin: 0; }
</style></head>
<body><main><h1>Zentrova</h1><p>The desktop companion is starting up.</p></main></body></html>
)html";

}  // namespace

int main(int argc, char** argv) {
    g_set_application_name("Zentrova");
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zentrova");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
