// The display stack works end to end: a GTK window with a WebKit view loads a
// page under Xvfb, and a value the page's script computed is read back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// Shared by the test body and the GLib callbacks, which get its address as user data, so it must
// outlive the loop. Success leaves `error` empty.
struct PageRun {
    GMainLoop* loop = nullptr;
    bool loaded = false;
    std::string value;
    std::string error;
};

// Ends the loop when the page never finishes loading, so a stuck load fails the expectations
// instead of hanging.
gboolean on_timeout(gpointer data) {
    auto* run = static_cast<PageRun*>(data);
    run->error = "timed out";
    g_main_loop_quit(run->loop);
    return G_SOURCE_REMOVE;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<PageRun*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        // The string and the value both belong to this callback and are released once the text is
        // copied.
        char* text = jsc_value_to_string(value);
        run->value = text;
        g_free(text);
        g_object_unref(value);
    } else {
        run->error = error ? error->message : "no value";
        g_clear_error(&error);
    }
    g_main_loop_quit(run->loop);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* run = static_cast<PageRun*>(data);
    // The signal also fires for earlier load stages. Waiting for the finished one means the inline
    // script has run, and `loaded` prevents a second evaluation.
    if (event != WEBKIT_LOAD_FINISHED || run->loaded) return;
    run->loaded = true;
    const char* script = "document.getElementById('out').textContent";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, on_evaluated, run);
}

TEST(WebViewSmoke, PageScriptResultIsReadBack) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    PageRun run;
    run.loop = g_main_loop_new(nullptr, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // Connected before the load starts, so no stage is missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
    gtk_widget_show_all(window);

    // The markup holds no 42; reading it back proves that the script ran.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><p id=out></p>"
                              "<script>document.getElementById('out').textContent = String(6 * 7);</script>",
                              "about:blank");
    const guint timer = g_timeout_add_seconds(60, on_timeout, &run);
    g_main_loop_run(run.loop);
    g_source_remove(timer);

    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.value, "42");

    gtk_widget_destroy(window);
    g_main_loop_unref(run.loop);
}

}  // namespace
