// Round trip of a trivial command from a page to native code and back, through
// the shell's page bridge (key check, permission gate, dispatch, JSON answer)
// and, in the same run, through a bare WebKit message handler with reply.
// Each iteration is one batch of sequential round trips timed inside the page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>

#include "korvi/app.hpp"

namespace {

// A benchmark that cannot set up has nothing to measure: say why and stop.
[[noreturn]] void die(const char* step, const std::string& why) {
    std::fprintf(stderr, "korvi_bridge_bench: %s failed: %s\n", step, why.c_str());
    std::exit(1);
}

// Goes into the script as the loop count and into the item count of both benchmarks, so the two
// stay in step.
constexpr int batch = 200;

// Each call is awaited before the next starts, so only one round trip is in flight at a time. The
// promise yields the elapsed milliseconds of the whole batch.
constexpr const char* loop_script = R"JS(
window.runBatch = async function (n, call) {
  const start = performance.now();
  for (let i = 0; i < n; ++i) await call();
  return performance.now() - start;
};
)JS";

// The condition is tested before each turn, so one that already holds returns at once. TRUE lets a
// turn block until there is work, so the condition has to be one that a main loop callback makes
// true.
void pump_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Passed in as the room available and set by the encoder to the bytes written, which the
    // resize then cuts the buffer to.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct Shell {
    // Members are destroyed in reverse order, so the view goes first, then the app, and this
    // buffer last.
    std::vector<std::uint8_t> page = compress("<!doctype html><title>bench</title>");
    std::optional<korvi::App> app;
    std::optional<korvi::WebView> view;
    bool loaded = false;

    Shell() {
        korvi::Context context;
        context.identifier = "org.zentrova.korvi.bench";
        context.assets = korvi::AssetTable({{"/index.html", page}}, {}, {});
        korvi::Manifest manifest;
        manifest.key = "__app-acl__";
        // The permission names the one command the page calls. The capability below grants it by
        // this same identifier, so the two strings have to agree.
        manifest.permissions["allow-noop"] = korvi::Permission{"allow-noop", {"noop"}, {}, {}, {}, {}, {}, {}};
        korvi::Capability capability;
        capability.identifier = "bench";
        // Has to match the label given to the window record further down, since the grant is made
        // out to that window.
        capability.windows = {"bench"};
        capability.local = true;
        capability.permissions = {"allow-noop"};
        std::map<std::string, korvi::Manifest> manifests{{manifest.key, manifest}};
        // Resolving reads the manifests, so it has to come before the next statement moves them
        // into the authority.
        auto resolved = korvi::Authority::resolve(manifests, {capability});
        if (!resolved) die("permissions", resolved.error().message);
        context.authority = korvi::Authority(std::move(manifests), std::move(*resolved));
        korvi::Builder builder;
        builder.command_handler([](korvi::Invoke& call) {
            // False reports the command as not handled here. For noop the answer is resolved with
            // null before true is returned.
            if (call.command != "noop") return false;
            call.resolver.resolve(nullptr);
            return true;
        });
        auto built = builder.build(std::move(context));
        if (!built) die("build", built.error().message);
        app.emplace(std::move(*built));
        if (auto started = app->start(); !started) die("start", started.error().message);
        korvi::WindowRecord record;
        record.label = "bench";
        korvi::WebViewSettings settings;
        settings.url = "index.html";
        // Puts runBatch into the page, where run() expects to find it.
        settings.init_scripts = {loop_script};
        // The callback keeps a pointer to this object, which holds because the only instance is a
        // static built in place and never moved.
        settings.on_page_load = [this](korvi::WebView&, const std::string&, korvi::PageLoadEvent event) {
            if (event == korvi::PageLoadEvent::Finished) loaded = true;
        };
        auto window = app->handle().create_window(record, settings);
        if (!window) die("window", window.error().message);
        view.emplace(*window->webview());
        // Construction ends only once the page has finished loading, so run() never evaluates its
        // script in a page that is not there yet.
        pump_until([this] { return loaded; });
    }

    double run(const char* call) {
        std::optional<double> elapsed;
        // Starts the batch without waiting for it. The result is parked in window.__ms, cleared
        // first so that an earlier batch's time cannot be taken for this one, and the trailing
        // true makes the script's own value a plain one instead of a promise.
        view->eval_with_result(std::string("window.__ms = null; runBatch(") + std::to_string(batch) + ", " + call +
                                   ").then(ms => window.__ms = ms); true",
                               [](platform::Result<nlohmann::json>) {});
        while (!elapsed) {
            g_main_context_iteration(nullptr, TRUE);
            std::optional<nlohmann::json> value;
            // A failed evaluation is stored as null, which looks the same as a batch still
            // running: the inner wait ends and the outer loop asks again. The captured local
            // outlives the callback because the next line waits for it.
            view->eval_with_result("window.__ms", [&](platform::Result<nlohmann::json> r) { value = r ? *r : nullptr; });
            pump_until([&] { return value.has_value(); });
            if (value->is_number()) elapsed = value->get<double>();
        }
        // The page measures milliseconds and SetIterationTime takes seconds: 50 ms becomes 0.05.
        return *elapsed / 1000.0;
    }
};

struct Bare {
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    bool loaded = false;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
        // The reply is JSON as text, which the page parses in run(), so that parsing is part of
        // the timed round trip. The value is released here once the reply has been given it.
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":null}");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        return TRUE;
    }

    Bare() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The name appears in three places that have to agree: this registration, the signal
        // detail below and messageHandlers.bare in the script.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bare",
                         reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(on_message)), nullptr);
        // Injected at document start, so runBatch is defined before the load can finish.
        WebKitUserScript* script = webkit_user_script_new(loop_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        view = reinterpret_cast<WebKitWebView*>(
            g_object_new(webkit_web_view_get_type(), "user-content-manager", content, nullptr));
        // The view holds its own reference to the manager, so only the one from its creation is
        // dropped here.
        g_object_unref(content);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(reinterpret_cast<GtkContainer*>(window), reinterpret_cast<GtkWidget*>(view));
        gtk_widget_show_all(window);
        // Connected before the load begins, so the finished event cannot be missed. The plus turns
        // the lambda into a plain function pointer, and this object travels as the user data.
        g_signal_connect(view, "load-changed",
                         reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_FINISHED) static_cast<Bare*>(self)->loaded = true;
                         })),
                         this);
        webkit_web_view_load_html(view, "<!doctype html><title>bench</title>", "http://bench.invalid/");
        pump_until([this] { return loaded; });
    }

    double run() {
        struct Run {
            std::optional<double> ms;
        } state;
        const std::string script = "runBatch(" + std::to_string(batch) +
                                   ", () => window.webkit.messageHandlers.bare.postMessage({cmd: 'noop', args: {}})"
                                   ".then(t => JSON.parse(t)))";
        webkit_web_view_evaluate_javascript(
            view, ("window.__ms = null; " + script + ".then(ms => window.__ms = ms); true").c_str(), -1, nullptr,
            nullptr, nullptr, nullptr, nullptr);
        while (!state.ms) {
            bool answered = false;
            // Asks for the time left by the batch, which stays null until the batch ends. A null
            // or failed answer leaves ms empty, and the outer loop asks again.
            webkit_web_view_evaluate_javascript(
                view, "window.__ms", -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* pair = static_cast<std::pair<Run*, bool*>*>(data);
                    JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(reinterpret_cast<WebKitWebView*>(source), result, nullptr);
                    if (value && jsc_value_is_number(value)) pair->first->ms = jsc_value_to_double(value);
                    if (value) g_object_unref(value);
                    *pair->second = true;
                    // The pair is allocated for each question and freed by its callback. It points
                    // at locals of run(), which stay alive because pump_until returns only after
                    // the callback has set answered.
                    delete pair;
                },
                new std::pair<Run*, bool*>(&state, &answered));
            pump_until([&] { return answered; });
        }
        return *state.ms / 1000.0;
    }
};

Shell& shell() {
    // Built on first use and kept, so repeated runs of a benchmark share one window and the setup
    // stays out of the measured time.
    static Shell instance;
    return instance;
}

Bare& bare() {
    shell();  // GTK is initialised by the shell's build
    static Bare instance;
    return instance;
}

void BM_KorviBridgeRoundTrip(benchmark::State& state) {
    Shell& s = shell();
    const char* call = "() => window.__KORVI__.core.invoke('noop', {})";
    // Only the time measured inside the page is reported. The polling that fetches it from native
    // code is left out.
    for (auto _ : state) state.SetIterationTime(s.run(call));
    // Counts single round trips, not batches: 3 iterations give 600 items.
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_BareMessageHandlerRoundTrip(benchmark::State& state) {
    Bare& b = bare();
    for (auto _ : state) state.SetIterationTime(b.run());
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_BareMessageHandlerRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorviBridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace


