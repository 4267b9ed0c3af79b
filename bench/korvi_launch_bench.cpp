// Launch to first load: a window with a web view that loads a korvi:// page
// from the brotli asset table with its policy, against a bare GTK window and
// WebKit view whose own scheme handler serves the same page from memory.
// The web process is warm for both after the first iteration; each iteration
// builds the window, waits for the load to finish and destroys the window.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>

#include "korvi/app.hpp"

namespace {

// A benchmark that cannot set up has nothing to measure: say why and stop.
[[noreturn]] void die(const char* step, const std::string& why) {
    std::fprintf(stderr, "korvi_launch_bench: %s failed: %s\n", step, why.c_str());
    std::exit(1);
}

// A view of a string literal, so the bytes last as long as the process. The bare handler serves
// them directly, and the shell compresses them once at construction, outside the timed part.
constexpr std::string_view page =
    "<!doctype html><html><head><title>launch</title></head><body><p>first load</p></body></html>";

// Tests the condition before each turn and then blocks until the main loop has work, so it relies
// on a callback to make the condition true.
void pump_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Holds the buffer's capacity going in and the compressed length coming out.
    std::size_t size = out.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct Shell {
    std::vector<std::uint8_t> stored = compress(page);
    std::optional<korvi::App> app;
    int count = 0;

    Shell() {
        korvi::Context context;
        context.identifier = "org.zentrova.korvi.bench";
        context.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
        context.assets = korvi::AssetTable({{"/index.html", stored}}, {}, {});
        auto built = korvi::Builder().build(std::move(context));
        if (!built) die("build", built.error().message);
        app.emplace(std::move(*built));
        if (auto started = app->start(); !started) die("start", started.error().message);
    }

    double launch() {
        korvi::WindowRecord record;
        // The counter gives each window a label of its own: launch-0, then launch-1, and so on.
        record.label = "launch-" + std::to_string(count++);
        bool loaded = false;
        korvi::WebViewSettings settings;
        settings.url = "index.html";
        // Refers to a local of launch(), which works because the function waits for the load and
        // destroys the window before it returns.
        settings.on_page_load = [&loaded](korvi::WebView&, const std::string&, korvi::PageLoadEvent event) {
            if (event == korvi::PageLoadEvent::Finished) loaded = true;
        };
        // Taken after the record and settings are filled in, so only creating the window and
        // loading the page are timed. The clock is read again before the window is destroyed,
        // which keeps the teardown out as well.
        const auto start = std::chrono::steady_clock::now();
        auto window = app->handle().create_window(record, settings);
        if (!window) die("window", window.error().message);
        pump_until([&] { return loaded; });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        (void)window->destroy();
        return elapsed.count();
    }
};

struct Bare {
    WebKitWebContext* context = nullptr;

    static void serve(WebKitURISchemeRequest* request, gpointer) {
        // No free function is passed, so the stream borrows the page's bytes and never releases
        // them. That suits static storage, and only the stream itself is unreferenced below.
        GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
        g_object_unref(stream);
    }

    Bare() {
        // One context serves all bare launches, with the scheme registered once and before any
        // view loads from it.
        context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    }

    double launch() {
        bool loaded = false;
        const auto start = std::chrono::steady_clock::now();
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* view = reinterpret_cast<WebKitWebView*>(g_object_new(webkit_web_view_get_type(), "web-context", context, nullptr));
        // The container takes over the view's floating reference, so destroying the window later
        // disposes of the view too.
        gtk_container_add(reinterpret_cast<GtkContainer*>(window), reinterpret_cast<GtkWidget*>(view));
        g_signal_connect(view, "load-changed",
                         reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                             if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                         })),
                         &loaded);
        gtk_widget_show_all(window);
        // Starts only after the signal is connected, so the finished event that ends the wait is
        // seen.
        webkit_web_view_load_uri(view, "bare://localhost/");
        pump_until([&] { return loaded; });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        gtk_widget_destroy(window);
        return elapsed.count();
    }
};

Shell& shell() {
    // Started on first use and shared by later runs, so each iteration pays for a window and not
    // for the app's startup.
    static Shell instance;
    return instance;
}

Bare& bare() {
    shell();  // GTK is initialised by the shell's build
    static Bare instance;
    return instance;
}

void BM_BareWindowFirstLoad(benchmark::State& state) {
    Bare& b = bare();
    // launch() already returns seconds, the unit expected here. The registration below only sets
    // milliseconds for the report.
    for (auto _ : state) state.SetIterationTime(b.launch());
}

void BM_KorviWindowFirstLoad(benchmark::State& state) {
    Shell& s = shell();
    for (auto _ : state) state.SetIterationTime(s.launch());
}

BENCHMARK(BM_BareWindowFirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorviWindowFirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace


