// The window shell end to end under Xvfb: one application for all cases, whose
// pages call commands through the bridge, receive events and are laid out in
// real windows. Each case waits for conditions by running the main loop; the
// time limits only stop a hung case.
#include <gtest/gtest.h>

#include "png_pixels.hpp"
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "korvi/app.hpp"
#include "brotli_page.hpp"
#include "gui_pump.hpp"

namespace {

using test_support::pump_until;
using test_support::wait_for_page;
using test_support::eval;

using nlohmann::json;

using test_support::brotli_compress;

constexpr const char* index_html = R"(<!doctype html><html><head><title>main</title><script src="app.js"></script></head>
<body><iframe id="f" src="data:text/html,<script>
var r = {internals: typeof window.__KORVI_INTERNALS__, init: typeof window.__initMark};
try { parent.__KORVI_INTERNALS__.invoke('mark', {}); r.parent = 'reached'; } catch (e) { r.parent = 'blocked'; }
try { window.webkit.messageHandlers.korvi.postMessage({key: 'guess', cmd: 'mark', args: {}}); r.post = 'sent'; } catch (e) { r.post = 'none'; }
parent.postMessage(JSON.stringify(r), '*');
</script>"></iframe></body></html>)";

constexpr const char* app_js = R"(
window.results = { initSeen: window.__initMark === 1, pageScriptRan: true };
let mainDone = false, finishing = false;
window.addEventListener('message', function (e) { results.frame = JSON.parse(e.data); finish(); });
async function run() {
  const core = window.__KORVI__.core;
  try { results.echo = await core.invoke('echo', { v: 41 }); } catch (e) { results.echo = 'ERR:' + e; }
  try { await core.invoke('secret', {}); results.secret = 'allowed'; } catch (e) { results.secret = e; }
  try { await core.invoke('nosuch', {}); results.nosuch = 'ok'; } catch (e) { results.nosuch = e; }
  try { results.later = await core.invoke('later', {}); } catch (e) { results.later = 'ERR:' + e; }
  results.direct = JSON.parse(await window.webkit.messageHandlers.korvi.postMessage({ cmd: 'mark', args: {} }));
  mainDone = true;
  finish();
}
async function finish() {
  if (!mainDone || !results.frame || finishing) return;
  finishing = true;
  // One more round trip: whatever the frame posted was handled before it.
  results.after = await window.__KORVI__.core.invoke('echo', { v: 1 });
  results.done = true;
}
run();
)";

// Frames the app's probe page and records whether it loaded: a loaded probe
// posts its message while it is parsed, before the framer's load event.
constexpr const char* framer_html = R"HTML(<!doctype html><script>
window.probe = null; window.framed = false;
addEventListener('message', e => { window.probe = e.data; });
addEventListener('load', () => { window.framed = true; });
</script><iframe src="korvi://localhost/probe.html"></iframe>)HTML";

constexpr const char* color_html = R"(<!doctype html><html><body style="margin:0;background:%s"></body></html>)";

std::string colored(const char* color) {
    std::string page = color_html;
    page.replace(page.find("%s"), 2, color);
    return page;
}

struct Shared {
    std::vector<std::vector<std::uint8_t>> storage;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::atomic<int> mark_calls{0};
    std::atomic<int> local_only_calls{0};
    std::atomic<int> close_requests{0};
    std::atomic<int> destroyed{0};
    bool allow_close = false;
    bool prevent_exit = true;
    int exit_requests = 0;
    int exit_events = 0;
    bool service_setup_ran = false;
    bool dropped_at_shutdown = false;
    SoupServer* server = nullptr;
    unsigned port = 0;
};
Shared* g = nullptr;

// Waits for the page expression (a promise or a value) and answers
// {"ok": value} or {"err": text}.
json page_await(const korvi::WebView& view, const std::string& expression) {
    eval(view, "window.__awaited = null; Promise.resolve().then(() => " + expression +
                   ").then(v => { window.__awaited = {ok: v === undefined ? null : v}; },"
                   " e => { window.__awaited = {err: String(e)}; }); true");
    json answer;
    pump_until([&] {
        answer = eval(view, "window.__awaited");
        return !answer.is_null();
    });
    return answer;
}


// A loopback port that nothing listens on: bound by the system, then closed.
unsigned closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

korvi::WebViewSettings page(std::string url) {
    korvi::WebViewSettings settings;
    settings.url = std::move(url);
    return settings;
}

korvi::Manifest app_manifest() {
    korvi::Manifest m;
    m.key = "__app-acl__";
    for (const char* command : {"echo", "mark", "nosuch", "secret", "later", "remote_cmd", "local_only"}) {
        std::string id = std::string("allow-") + command;
        for (auto& c : id) if (c == '_') c = '-';
        m.permissions[id] = korvi::Permission{id, {command}, {}, {}, {}, {}, {}, {}};
    }
    return m;
}

korvi::Context make_context() {
    korvi::Context context;
    context.identifier = "org.zentrova.korvi.test";
    context.product_name = "Korvi Test";
    context.version = "0.1.0";
    context.csp = "default-src 'self' 'unsafe-inline' data:; frame-src 'self' data: http:";
    const std::pair<std::string, std::string> files[] = {
        {"/index.html", index_html}, {"/app.js", app_js},          {"/red.html", colored("#ff0000")},
        {"/green.html", colored("#00ff00")}, {"/blank.html", "<!doctype html><title>blank</title>"},
        {"/second.html", "<!doctype html><title>second</title>"},
        {"/probe.html", "<!doctype html><script>parent.postMessage('app page loaded', '*');</script>"},
        {"/framer.html", framer_html},
        {"/bridge-probe.html", "<!doctype html><script>window.r = null;"
                               " window.__KORVI_INTERNALS__.invoke('echo', {v: 1})"
                               ".then(v => window.r = 'ok:' + v.url, e => window.r = 'err:' + e);</script>"},
    };
    std::vector<korvi::Asset> assets;
    g->storage.reserve(16);
    for (const auto& [path, text] : files) {
        g->storage.push_back(brotli_compress(text));
        assets.push_back({path, g->storage.back()});
    }
    context.assets = korvi::AssetTable(std::move(assets), {}, {});

    std::map<std::string, korvi::Manifest> manifests;
    manifests["__app-acl__"] = app_manifest();
    korvi::Manifest event;
    event.key = "core:event";
    event.permissions["allow-listen"] = korvi::Permission{"allow-listen", {"listen"}, {}, {}, {}, {}, {}, {}};
    event.permissions["allow-unlisten"] = korvi::Permission{"allow-unlisten", {"unlisten"}, {}, {}, {}, {}, {}, {}};
    manifests["core:event"] = event;
    korvi::Manifest demo;
    demo.key = "demo";
    demo.permissions["allow-ping"] = korvi::Permission{"allow-ping", {"ping"}, {}, {}, {}, {}, {}, {}};
    demo.permissions["allow-stream"] = korvi::Permission{"allow-stream", {"stream"}, {}, {}, {}, {}, {}, {}};
    demo.sets["everything"] = korvi::PermissionSet{"everything", "", {"allow-ping", "allow-stream"}};
    manifests["demo"] = demo;

    korvi::Capability main;
    main.identifier = "main";
    main.windows = {"main", "events", "nav-*"};
    main.local = true;
    main.permissions = {"allow-echo", "allow-mark", "allow-nosuch", "allow-later", "allow-local-only",
                        "core:event:allow-listen", "core:event:allow-unlisten", "demo:everything"};
    auto resolved = korvi::Authority::resolve(manifests, {main});
    EXPECT_TRUE(resolved);
    context.authority = korvi::Authority(std::move(manifests), std::move(*resolved));

    korvi::WindowRecord record;
    record.label = "main";
    record.url = "index.html";
    record.title = "Korvi test";
    record.width = 640;
    record.height = 480;
    record.create = false;  // built by the setup hook, with its init script
    context.windows.push_back(record);
    return context;
}

bool handle_command(korvi::Invoke& call) {
    if (call.command == "echo") {
        auto v = call.arg<int>("v");
        if (!v) {
            call.resolver.reject(v.error().message);
            return true;
        }
        call.resolver.resolve({{"v", *v + 1}, {"window", call.window_label}, {"webview", call.webview_label},
                               {"url", call.url}});
        return true;
    }
    if (call.command == "mark") {
        ++g->mark_calls;
        call.resolver.resolve(nullptr);
        return true;
    }
    if (call.command == "secret") {
        call.resolver.resolve("secret");
        return true;
    }
    if (call.command == "later") {
        // Answered from another thread, after the handler returned.
        std::thread([resolver = call.resolver] { resolver.resolve("later"); }).detach();
        return true;
    }
    if (call.command == "local_only") {
        ++g->local_only_calls;
        call.resolver.resolve(nullptr);
        return true;
    }
    if (call.command == "remote_cmd") {
        call.resolver.resolve("remote ok");
        return true;
    }
    return false;
}

korvi::Service demo_service() {
    korvi::Service service;
    service.name = "demo";
    service.commands["ping"] = [](korvi::Invoke& call) { call.resolver.resolve({{"pong", call.webview_label}}); };
    service.commands["stream"] = [](korvi::Invoke& call) {
        auto channel = call.channel("onEvent");
        if (!channel) {
            call.resolver.reject(channel.error().message);
            return;
        }
        for (int i = 1; i <= 3; ++i) channel->send({{"n", i}});
        call.resolver.resolve("streamed");
    };
    service.page_script =
        "window.__KORVI__.demo = { ping: () => window.__KORVI__.core.invoke('plugin:demo|ping', {}) };";
    service.setup = [](korvi::AppHandle) -> platform::Result<void> {
        g->service_setup_ran = true;
        return {};
    };
    return service;
}

// Calls a command of the app's own pages without pause and, once told to or
// with ?stop from the start, stops every load the view is asked for.
constexpr const char* hammer_html = R"HTML(<!doctype html><title>hammer</title><script>
window.granted = 0; window.refused = 0; window.stopping = location.search === '?stop';
setInterval(() => {
  for (let i = 0; i < 4; ++i) {
    window.__KORVI_INTERNALS__.invoke('local_only', {}).then(() => ++window.granted, () => ++window.refused);
  }
}, 1);
setInterval(() => { if (window.stopping) window.stop(); }, 2);
</script>)HTML";

// Keeps making frames, a dozen alive at a time.
constexpr const char* frame_maker_html = R"HTML(<!doctype html><body><script>
window.made = 0;
setInterval(() => {
  for (let i = 0; i < 3; ++i) {
    const frame = document.createElement('iframe');
    frame.src = '/other?' + (++window.made);
    document.body.appendChild(frame);
  }
  while (document.querySelectorAll('iframe').length > 12) document.querySelector('iframe').remove();
}, 2);
</script></body>)HTML";

// Saved, the attachment's file would begin with this name.
constexpr const char* attachment_stem = "korvi-download-probe";

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
    const std::string_view at = path;
    if (at == "/attachment-redirect") {
        soup_server_message_set_redirect(message, 302, "/attachment");
        return;
    }
    if (at == "/attachment") {
        const std::string disposition = std::string("attachment; filename=\"") + attachment_stem + ".txt\"";
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Disposition",
                                    disposition.c_str());
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_STATIC, "saved", 5);
        return;
    }
    const std::string page = at == "/remote"
        ? "<!doctype html><script>window.r = null; window.__KORVI_INTERNALS__.invoke('remote_cmd', {})"
          ".then(v => window.r = 'ok:' + v, e => window.r = 'err:' + e);</script>"
        : at == "/framer" ? std::string(framer_html)
        : at == "/hammer" ? std::string(hammer_html)
        : at == "/frame-maker" ? std::string(frame_maker_html)
        : "<!doctype html><title>other</title>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
}

class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g = new Shared;
        korvi::Builder builder;
        builder.service(demo_service())
            .command_handler(handle_command)
            .enable_test_control()
            .setup([](korvi::AppHandle app) -> platform::Result<void> {
                korvi::WebViewSettings settings = page(app.context().windows.front().url);
                settings.init_scripts = {"window.__initMark = (window.__initMark || 0) + 1;"};
                auto window = app.create_window(app.context().windows.front(), settings);
                if (!window) return std::unexpected(window.error());
                return {};
            })
            .on_window_event([](korvi::Window& window, const korvi::WindowEvent& event) {
                if (window.label() != "keep") return;
                if (event.kind == korvi::WindowEvent::Kind::CloseRequested) {
                    ++g->close_requests;
                    if (!g->allow_close) event.prevent_close();
                }
                if (event.kind == korvi::WindowEvent::Kind::Destroyed) ++g->destroyed;
            })
            .on_run_event([](korvi::AppHandle& app, const korvi::RunEvent& event) {
                if (event.kind == korvi::RunEvent::Kind::ExitRequested) {
                    ++g->exit_requests;
                    if (g->prevent_exit) {
                        event.prevent_exit();
                        return;
                    }
                    struct Marker {
                        bool armed = true;
                        Marker() = default;
                        Marker(Marker&& o) noexcept : armed(o.armed) { o.armed = false; }
                        ~Marker() { if (armed) g->dropped_at_shutdown = true; }
                    };
                    app.main_thread().post([marker = Marker()] { g->dropped_at_shutdown = false; });
                }
                if (event.kind == korvi::RunEvent::Kind::Exit) ++g->exit_events;
            });
        auto app = builder.build(make_context());
        ASSERT_TRUE(app) << app.error().message;
        g->app.emplace(std::move(*app));
        g->handle.emplace(g->app->handle());
        auto started = g->app->start();
        ASSERT_TRUE(started) << started.error().message;

        g->server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(g->server, nullptr, serve, nullptr, nullptr);
        GError* error = nullptr;
        ASSERT_TRUE(soup_server_listen_local(g->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(g->server);
        g->port = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    void TearDown() override {
        g->prevent_exit = false;
        g->handle->exit(0);
        const int code = g->app->run_loop();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(g->exit_events, 1);
        EXPECT_TRUE(g->dropped_at_shutdown);
        // After the loop: posting is refused and waiting callers are told so.
        platform::Result<int> late = 0;
        std::thread([&] { late = g->handle->main_thread().run_and_wait([] { return 1; }); }).join();
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message, "The desktop event loop is unavailable.");
        g_object_unref(g->server);
        g->handle.reset();
        g->app.reset();
        delete g;
    }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

korvi::WebView main_view() {
    auto view = g->handle->get_webview("main");
    EXPECT_TRUE(view);
    return *view;
}

std::string loopback() { return "http://127.0.0.1:" + std::to_string(g->port); }

TEST(PageBridge, PermittedDeniedAndForeignCalls) {
    ASSERT_TRUE(g->service_setup_ran);
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    const json results = eval(view, "window.results");

    EXPECT_EQ(results["echo"]["v"], 42);
    EXPECT_EQ(results["echo"]["window"], "main");
    EXPECT_EQ(results["echo"]["webview"], "main");
    EXPECT_EQ(results["echo"]["url"], "korvi://localhost/");
    EXPECT_EQ(results["secret"], "Command secret not allowed by ACL");
    EXPECT_EQ(results["nosuch"], "Command nosuch not found");
    EXPECT_EQ(results["later"], "later");
    // A post without the document's key, from the page itself or from a
    // cross-origin frame, runs nothing.
    EXPECT_TRUE(results["direct"].contains("err")) << results.dump();
    EXPECT_EQ(g->mark_calls.load(), 0);
    EXPECT_EQ(results["frame"]["internals"], "undefined");
    EXPECT_EQ(results["frame"]["parent"], "blocked");
    EXPECT_EQ(results["after"]["v"], 2);
    // The init script ran before the page's own script, and not in the frame.
    EXPECT_EQ(results["initSeen"], true);
    EXPECT_EQ(results["frame"]["init"], "undefined");
    EXPECT_EQ(*view.url(), "korvi://localhost/");
}

TEST(PageBridge, ServiceScriptCommandsAndChannels) {
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    EXPECT_EQ(page_await(view, "window.__KORVI__.demo.ping()"), json({{"ok", {{"pong", "main"}}}}));
    const json streamed = page_await(view,
        "(() => { window.got = []; const ch = window.__KORVI_INTERNALS__.channel(m => window.got.push(m.n));"
        " return window.__KORVI__.core.invoke('plugin:demo|stream', {onEvent: ch}); })()");
    EXPECT_EQ(streamed, json({{"ok", "streamed"}}));
    ASSERT_TRUE(wait_for_page(view, "window.got.length === 3"));
    EXPECT_EQ(eval(view, "window.got"), json({1, 2, 3}));
    EXPECT_EQ(page_await(view, "window.__KORVI__.core.invoke('plugin:demo|missing', {})")["err"],
              "Command plugin:demo|missing not allowed by ACL");
}

TEST(PageBridge, RuntimeCapabilityAdmitsItsOriginOnly) {
    korvi::WindowRecord record;
    record.label = "remote";
    record.width = 300;
    record.height = 200;
    const std::string admitted = "http://127.0.0.1:" + std::to_string(g->port);
    const std::string other = "http://localhost:" + std::to_string(g->port);
    korvi::WebViewSettings settings;
    settings.url = admitted + "/remote";
    settings.incognito = true;
    auto window = g->handle->create_window(record, settings);
    ASSERT_TRUE(window) << window.error().message;
    korvi::WebView view = *window->webview();
    ASSERT_TRUE(wait_for_page(view, "window.r"));
    EXPECT_EQ(eval(view, "window.r"), "err:Command remote_cmd not allowed by ACL");

    korvi::Capability capability;
    capability.identifier = "remote-test";
    capability.windows = {"remote"};
    capability.remote = {admitted + "/*"};
    ASSERT_TRUE(capability.add_permission("allow-remote-cmd"));
    ASSERT_TRUE(g->handle->add_capability(capability));
    eval(view, "window.r = null; true");
    ASSERT_TRUE(view.reload());
    ASSERT_TRUE(wait_for_page(view, "window.r"));
    EXPECT_EQ(eval(view, "window.r"), "ok:remote ok");

    eval(view, "window.r = null; true");
    ASSERT_TRUE(view.navigate(other + "/remote"));
    ASSERT_TRUE(wait_for_page(view, "window.r && location.hostname === 'localhost'"));
    EXPECT_EQ(eval(view, "window.r"), "err:Command remote_cmd not allowed by ACL");

    // The capability goes with its window.
    ASSERT_TRUE(window->destroy());
    EXPECT_FALSE(g->handle->authority().check("remote_cmd", {"remote", "remote", admitted + "/remote"}));
}

// WebKit names a load's target as the view's URI from the moment the app asks
// for it, long before the document on screen goes, and the page may stop the
// load. A remote page calling a command of the app's own pages without pause
// gets no call through while the app takes its view to an app page, however
// the app asks.
TEST(PageBridge, ARemotePageNeverGetsTheRightsOfTheAppPageItIsLeftFor) {
    enum class Move { Navigate, Back, Forward, ReloadAfterNavigate };
    struct Case {
        const char* name;
        Move move;
        bool stops;
    };
    const Case cases[] = {
        {"navigate", Move::Navigate, false},
        {"navigate, the page stops loads", Move::Navigate, true},
        {"back", Move::Back, false},
        {"back, the page stops loads", Move::Back, true},
        {"forward", Move::Forward, false},
        {"forward, the page stops loads", Move::Forward, true},
        {"reload after navigate, the page stops loads", Move::ReloadAfterNavigate, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hammer = loopback() + "/hammer";
        korvi::WindowRecord record;
        record.label = "nav-rights-" + std::to_string(index++);
        record.width = 300;
        record.height = 200;
        auto window = g->handle->create_window(record, page(c.move == Move::Back ? "blank.html" : hammer));
        ASSERT_TRUE(window) << window.error().message;
        korvi::WebView view = *window->webview();
        if (c.move == Move::Back) {
            ASSERT_TRUE(wait_for_page(view, "document.title === 'blank'"));
            ASSERT_TRUE(view.navigate(hammer));
        }
        if (c.move == Move::Forward) {
            ASSERT_TRUE(wait_for_page(view, "document.title === 'hammer'"));
            ASSERT_TRUE(view.navigate("blank.html"));
            ASSERT_TRUE(wait_for_page(view, "document.title === 'blank'"));
            ASSERT_TRUE(view.go_back());
        }
        // The page is calling, and refused, before the app moves.
        ASSERT_TRUE(wait_for_page(view, "window.refused > 20"));
        if (c.stops) eval(view, "window.stopping = true");
        const int answered = eval(view, "window.refused + window.granted").get<int>();
        switch (c.move) {
            case Move::Navigate: ASSERT_TRUE(view.navigate("blank.html")); break;
            case Move::Back: ASSERT_TRUE(view.go_back()); break;
            case Move::Forward: ASSERT_TRUE(view.go_forward()); break;
            case Move::ReloadAfterNavigate:
                ASSERT_TRUE(view.navigate("blank.html"));
                ASSERT_TRUE(view.reload());
                break;
        }
        // Until the app page is on screen, or the remote page had a couple of
        // hundred more calls answered where it is.
        ASSERT_TRUE(wait_for_page(view, "location.protocol === 'korvi:' || window.refused + window.granted > " +
                                            std::to_string(answered + 200)));
        EXPECT_EQ(g->local_only_calls.exchange(0), 0);
        ASSERT_TRUE(window->destroy());
    }
}

// The app asks for an app page just as a remote page commits, so that the view
// names the app page when the remote document's commit is reported; and the
// remote page stops that load.
TEST(PageBridge, ARemotePageCommittingAsTheAppMovesOnKeepsItsOwnUrl) {
    korvi::WindowRecord record;
    record.label = "nav-late-commit";
    record.width = 300;
    record.height = 200;
    auto window = g->handle->create_window(record, page("blank.html"));
    ASSERT_TRUE(window) << window.error().message;
    korvi::WebView view = *window->webview();
    ASSERT_TRUE(wait_for_page(view, "document.title === 'blank'"));
    static bool armed = false;
    armed = true;
    const gulong decided = g_signal_connect(
        view.webkit_view(), "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer user) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !armed) return FALSE;
            armed = false;
            webkit_policy_decision_use(decision);
            // The web process commits the remote page and reports it while
            // this thread is held, before the app moves on. Were the hold too
            // short the case would only test less, never fail wrongly.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(static_cast<korvi::WebView*>(user)->navigate("blank.html?again"));
            return TRUE;
        }),
        &view);
    ASSERT_TRUE(view.navigate(loopback() + "/hammer?stop"));
    ASSERT_TRUE(wait_for_page(view, "location.protocol === 'korvi:' && location.search === '?again' ||"
                                    " window.refused + window.granted > 400"));
    g_signal_handler_disconnect(view.webkit_view(), decided);
    EXPECT_FALSE(armed);
    EXPECT_EQ(g->local_only_calls.exchange(0), 0);
    ASSERT_TRUE(window->destroy());
}

// Frames load all the time on some pages. Their loads must not cost the app
// page that the view goes to next its bridge.
TEST(PageBridge, FramesOfTheLeavingPageLeaveTheNextPageItsBridge) {
    const std::string maker = loopback() + "/frame-maker";
    korvi::WindowRecord record;
    record.label = "nav-frames";
    record.width = 300;
    record.height = 200;
    auto window = g->handle->create_window(record, page(maker));
    ASSERT_TRUE(window) << window.error().message;
    korvi::WebView view = *window->webview();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait_for_page(view, "window.made > 60"));
        ASSERT_TRUE(view.navigate("bridge-probe.html"));
        ASSERT_TRUE(wait_for_page(view, "window.r"));
        EXPECT_EQ(eval(view, "window.r"), "ok:korvi://localhost/bridge-probe.html");
        ASSERT_TRUE(view.navigate(maker));
    }
    ASSERT_TRUE(window->destroy());
}

TEST(AssetScheme, PolicyAppliesAndRemotePagesCannotFrameAppPages) {
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    // The served policy reaches the page: an image from elsewhere is refused.
    eval(view, "window.violation = null; addEventListener('securitypolicyviolation', e => {"
               " window.violation = e.effectiveDirective; }); new Image().src = 'http://127.0.0.1:" +
                   std::to_string(g->port) + "/x.png'; true");
    ASSERT_TRUE(wait_for_page(view, "window.violation"));
    EXPECT_EQ(eval(view, "window.violation"), "img-src");

    korvi::WindowRecord record;
    record.label = "framer";
    record.width = 300;
    record.height = 200;
    auto window = g->handle->create_window(record, page("framer.html"));
    ASSERT_TRUE(window);
    korvi::WebView framer = *window->webview();
    // The framed page's message is a task of its own, which may run after
    // the framer's load.
    ASSERT_TRUE(wait_for_page(framer, "window.framed && window.probe !== null"));
    EXPECT_EQ(eval(framer, "window.probe"), "app page loaded");  // an app page may frame app pages

    ASSERT_TRUE(framer.navigate("http://127.0.0.1:" + std::to_string(g->port) + "/framer"));
    ASSERT_TRUE(wait_for_page(framer, "location.protocol === 'http:' && window.framed"));
    EXPECT_EQ(eval(framer, "window.probe"), nullptr);  // a remote page may not
    ASSERT_TRUE(window->destroy());
}

TEST(Events, WorkerEmitsWhileTheMainThreadIsBusy) {
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    EXPECT_EQ(page_await(view, "(window.ticks = [], window.__KORVI__.event.listen('tick', e => window.ticks.push(e.payload)))"
                               ".then(() => 'listening')"),
              json({{"ok", "listening"}}));

    std::atomic<bool> done = false;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) g->handle->emit("tick", i);
        g->handle->emit_to("nowhere", "tick", -1);
        done = true;
    });
    // The main thread does not run its loop until the worker has finished.
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.join();
    ASSERT_TRUE(wait_for_page(view, "window.ticks.length >= 50"));
    json expected = json::array();
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(eval(view, "window.ticks"), expected);

    // A plain thread waits for the main thread while the main loop runs.
    std::atomic<int> answer = 0;
    std::thread waiter([&] {
        auto r = g->handle->main_thread().run_and_wait([] { return 7; });
        answer = r ? *r : -1;
    });
    ASSERT_TRUE(pump_until([&] { return answer.load() != 0; }));
    waiter.join();
    EXPECT_EQ(answer.load(), 7);
}

// Far fewer large events than the count bound, but three times what the
// queue's bytes allow, while the main thread is held up: the ones that came
// first and fit are delivered whole and in order, the newer ones are refused,
// and once the loop has run the queue takes events again.
TEST(Events, LargeEventsPastTheByteBoundAreRefusedWhileTheKeptArriveInOrder) {
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    EXPECT_EQ(page_await(view, "(window.bigs = [], window.__KORVI__.event.listen('big',"
                               " e => window.bigs.push([e.payload.n, e.payload.pad.length])))"
                               ".then(() => 'listening')"),
              json({{"ok", "listening"}}));

    constexpr std::size_t bound = korvi::max_queued_page_event_bytes;
    // 26.5 of these fill the bound: the script around each payload cannot
    // change how many fit.
    constexpr std::size_t pad_bytes = 2 * bound / 53;
    constexpr std::size_t fit = bound / pad_bytes;
    constexpr std::size_t sent = 3 * fit;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        // Written as the connection relays an event's payload: text that
        // goes to the page as it is.
        const std::string pad(pad_bytes, 'x');
        for (std::size_t n = 0; n < sent; ++n)
            g->handle->emit_json_to("main", "big", "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}");
        done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.join();
    ASSERT_TRUE(wait_for_page(view, "window.bigs.length >= " + std::to_string(fit)));
    // A small one once the loop has run: events arrive in order, so once it
    // is seen every kept one before it has been too.
    g->handle->emit("big", {{"n", -1}, {"pad", ""}});
    ASSERT_TRUE(wait_for_page(view, "window.bigs.length && window.bigs[window.bigs.length - 1][0] === -1"));
    json expected = json::array();
    for (std::size_t n = 0; n < fit; ++n) expected.push_back({n, pad_bytes});
    expected.push_back({-1, 0});
    EXPECT_EQ(eval(view, "window.bigs"), expected);
    EXPECT_EQ(eval(view, "window.bigs = null; true"), json(true));
}

// The type and the detail reach the page as data, whatever they hold; an
// event for another origin is not delivered. Events arrive in order, so once
// the last one is seen the refused one would have been too.
TEST(Events, DispatchedDomEventsCarryTheirDetailToTheRightDocument) {
    korvi::WebView view = main_view();
    ASSERT_TRUE(wait_for_page(view, "window.results && window.results.done"));
    ASSERT_EQ(eval(view, R"(window.domEvents = [];
addEventListener("korvi:it's\"", e => window.domEvents.push(e.detail)); true)"),
              json(true));
    const json tricky = {{"text", "</script>'\"\u2028\n"}, {"n", 3}};
    view.dispatch_event("korvi:it's\"", tricky);
    view.dispatch_event("korvi:it's\"", {{"for", "elsewhere"}}, "https://example.com");
    view.dispatch_event("korvi:it's\"", {{"for", "app"}}, "korvi://localhost");
    view.dispatch_event("korvi:it's\"");
    ASSERT_TRUE(wait_for_page(view, "window.domEvents.length >= 3"))
        << eval(view, "[window.domEvents, location.origin]").dump();
    EXPECT_EQ(eval(view, "window.domEvents"), json::array({tricky, {{"for", "app"}}, nullptr}));
}

TEST(Windows, PreventedCloseKeepsTheWindow) {
    korvi::WindowRecord record;
    record.label = "keep";
    auto window = g->handle->create_window_without_webview(record);
    ASSERT_TRUE(window) << window.error().message;
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(pump_until([] { return g->close_requests.load() == 1; }));
    ASSERT_TRUE(g->handle->get_window("keep"));
    EXPECT_EQ(window->is_visible().value_or(false), true);

    g->allow_close = true;
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(pump_until([] { return g->destroyed.load() == 1; }));
    EXPECT_FALSE(g->handle->get_window("keep"));
    EXPECT_EQ(window->show().error().message, "window not found");
    g->allow_close = false;
}

TEST(WebViews, CloseIsSynchronousAndReplaceKeepsTheLabel) {
    korvi::WindowRecord record;
    record.label = "views";
    auto window = g->handle->create_window(record, page("blank.html"));
    ASSERT_TRUE(window);
    auto child = window->add_child_webview("views-child", page("blank.html"));
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_FALSE(window->add_child_webview("views-child", page("")));
    ASSERT_TRUE(child->close());
    EXPECT_FALSE(g->handle->get_webview("views-child"));
    ASSERT_TRUE(window->add_child_webview("views-child", page("blank.html")));

    auto replaced = window->replace_webview(page("second.html"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->label(), "views");
    ASSERT_TRUE(wait_for_page(*replaced, "document.title === 'second'"));
    EXPECT_EQ(*replaced->url(), "korvi://localhost/second.html");
    // The view's title property can follow the document's a little after a
    // script has seen it.
    ASSERT_TRUE(pump_until([&] {
        auto state = replaced->navigation_state();
        return state && state->title == "second";
    }));
    ASSERT_TRUE(window->destroy());
    EXPECT_FALSE(g->handle->get_webview("views-child"));
}

TEST(Windows, ChildWebViewAppearsAtItsRectangle) {
    korvi::WindowRecord record;
    record.label = "shot";
    record.width = 400;
    record.height = 300;
    record.decorations = false;
    auto window = g->handle->create_window(record, page("red.html"));
    ASSERT_TRUE(window);
    auto child = window->add_child_webview("shot-child", page("green.html"));
    ASSERT_TRUE(child);

    // Lay the child out over the main view the way a caller does: an overlay
    // with a fixed layer, the child moved into it under a reference.
    GtkBox* box = window->content_box();
    GtkWidget* main = GTK_WIDGET(window->webview()->webkit_view());
    GtkWidget* view = GTK_WIDGET(child->webkit_view());
    g_object_ref(main);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(box), main);
    gtk_container_remove(GTK_CONTAINER(box), view);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(overlay), main);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed);
    gtk_widget_set_size_request(view, 120, 80);
    gtk_fixed_put(GTK_FIXED(fixed), view, 100, 50);
    gtk_box_pack_start(box, overlay, TRUE, TRUE, 0);
    gtk_widget_show_all(overlay);
    g_object_unref(main);
    g_object_unref(view);

    ASSERT_TRUE(wait_for_page(*window->webview(), "document.readyState === 'complete'"));
    ASSERT_TRUE(wait_for_page(*child, "document.readyState === 'complete'"));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    auto pixel = [&](int x, int y) {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
        if (!shot) return std::string("none");
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        std::string out = p[0] > 200 && p[1] < 60 ? "red" : p[1] > 200 && p[0] < 60 ? "green" : "other";
        g_object_unref(shot);
        return out;
    };
    // The child's rectangle is what is checked: green inside, not green just
    // outside. Under a loaded CPU the main view is not always repainted after
    // it moved into the overlay, so its own colour is not relied on.
    ASSERT_TRUE(pump_until([&] { return pixel(160, 90) == "green" && pixel(20, 20) != "green"; }))
        << pixel(160, 90) << " " << pixel(20, 20);
    EXPECT_EQ(pixel(101, 51), "green");
    EXPECT_EQ(pixel(218, 128), "green");
    EXPECT_NE(pixel(98, 90), "green");
    EXPECT_NE(pixel(222, 90), "green");
    EXPECT_NE(pixel(160, 48), "green");
    EXPECT_NE(pixel(160, 132), "green");

    std::optional<platform::Result<std::vector<std::uint8_t>>> png;
    child->snapshot_png([&](platform::Result<std::vector<std::uint8_t>> r) { png = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
    ASSERT_TRUE(*png) << png->error().message;
    // The snapshot is the child's own picture: its size, green through.
    const test_support::PngPixels picture(**png);
    ASSERT_EQ(picture.error(), "");
    EXPECT_EQ(picture.width(), 120);
    EXPECT_EQ(picture.height(), 80);
    for (const auto& [x, y] : {std::pair{0, 0}, {60, 40}, {119, 79}}) {
        const auto colour = picture.at(x, y);
        EXPECT_TRUE(colour.g > 200 && colour.r < 60) << x << "," << y << ": " << colour.r << " " << colour.g;
    }
    ASSERT_TRUE(window->destroy());
}

TEST(WebViews, HooksSeeLoadsNavigationsNewWindowsAndFailures) {
    struct Seen {
        std::vector<std::string> loads, denied, opened;
        std::vector<korvi::LoadFailure> failures;
    };
    auto seen = std::make_shared<Seen>();
    korvi::WindowRecord record;
    record.label = "hooks";
    korvi::WebViewSettings settings = page("blank.html");
    settings.on_page_load = [seen](korvi::WebView&, const std::string& url, korvi::PageLoadEvent event) {
        seen->loads.push_back((event == korvi::PageLoadEvent::Started ? "started " : "finished ") + url);
    };
    settings.on_navigation = [seen](korvi::WebView&, const korvi::NavigationRequest& request) {
        if (request.url.find("forbidden") == std::string::npos) return true;
        seen->denied.push_back(request.url);
        return false;
    };
    settings.on_new_window = [seen](korvi::WebView&, const korvi::NavigationRequest& request)
        -> std::optional<korvi::NewWindowTarget> {
        seen->opened.push_back(request.url);
        return korvi::NewWindowTarget{"hooks", "hooks-popup", page("")};
    };
    settings.on_load_failed = [seen](korvi::WebView&, const korvi::LoadFailure& failure) {
        seen->failures.push_back(failure);
    };
    auto window = g->handle->create_window(record, settings);
    ASSERT_TRUE(window);
    korvi::WebView view = *window->webview();
    ASSERT_TRUE(pump_until([&] { return seen->loads.size() == 2; }));
    EXPECT_EQ(seen->loads, (std::vector<std::string>{"started korvi://localhost/blank.html",
                                                     "finished korvi://localhost/blank.html"}));

    auto changes = std::make_shared<int>(0);
    ASSERT_TRUE(view.observe_properties([changes] { ++*changes; }));
    ASSERT_TRUE(view.set_init_scripts({"window.__replaced = true;"}));
    ASSERT_TRUE(view.navigate("second.html"));
    ASSERT_TRUE(pump_until([&] { return seen->loads.size() == 4; }));
    EXPECT_GT(*changes, 0);
    EXPECT_EQ(eval(view, "window.__replaced === true && document.title"), "second");

    ASSERT_TRUE(view.navigate("second.html?forbidden"));
    ASSERT_TRUE(pump_until([&] { return seen->denied.size() == 1; }));
    EXPECT_EQ(seen->denied.front(), "korvi://localhost/second.html?forbidden");

    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view.webkit_view()), TRUE);
    eval(view, "window.open('second.html'); true");
    ASSERT_TRUE(pump_until([&] { return g->handle->get_webview("hooks-popup").has_value(); }));
    auto popup = *g->handle->get_webview("hooks-popup");
    EXPECT_EQ(popup.window_label(), "hooks");
    ASSERT_TRUE(pump_until([&] { return popup.url().value_or("") == "korvi://localhost/second.html"; }));
    EXPECT_EQ(seen->opened, (std::vector<std::string>{"korvi://localhost/second.html"}));

    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    ASSERT_TRUE(view.navigate(refused));
    ASSERT_TRUE(pump_until([&] { return !seen->failures.empty(); }));
    EXPECT_EQ(seen->failures.front().url, refused);
    EXPECT_FALSE(seen->failures.front().domain.empty());
    EXPECT_NE(seen->failures.front().code, 0) << seen->failures.front().domain << " " << seen->failures.front().message;
    ASSERT_TRUE(window->destroy());
}

// Files under HOME whose name begins with `prefix`.
std::vector<std::filesystem::path> files_named(const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(std::getenv("HOME"), options, error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    }
    return found;
}

// Without a download hook nobody decides where a file goes, so nothing is
// saved: a redirect to an attachment ends in a cancelled download.
TEST(WebViews, WithoutADownloadHookDownloadsAreCancelled) {
    struct Watch {
        bool finished = false;
        std::optional<int> failure;
    };
    static Watch watch;  // the download's signals may outlive a failed case
    watch = {};
    korvi::WindowRecord record;
    record.label = "no-download-hook";
    auto window = g->handle->create_window(record, page(loopback() + "/attachment-redirect"));
    ASSERT_TRUE(window) << window.error().message;
    WebKitWebContext* context = webkit_web_view_get_context(window->webview()->webkit_view());
    const gulong started = g_signal_connect(
        context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
            g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                                 watch.failure = error->code;
                             }),
                             nullptr);
            g_signal_connect(download, "finished",
                             G_CALLBACK(+[](WebKitDownload*, gpointer) { watch.finished = true; }), nullptr);
        }),
        nullptr);
    ASSERT_TRUE(pump_until([] { return watch.finished; }));
    g_signal_handler_disconnect(context, started);
    EXPECT_EQ(watch.failure, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    EXPECT_EQ(files_named(attachment_stem), std::vector<std::filesystem::path>{});
    ASSERT_TRUE(window->destroy());
}

// Loads asked for back to back, leaving the page's process and coming back:
// the view reports the newest at once, and only the newest is loaded.
TEST(WebViews, BackToBackLoadsEndOnTheNewest) {
    auto loads = std::make_shared<std::vector<std::string>>();
    korvi::WindowRecord record;
    record.label = "back-to-back";
    korvi::WebViewSettings settings = page("blank.html");
    settings.on_page_load = [loads](korvi::WebView&, const std::string& url, korvi::PageLoadEvent event) {
        if (event == korvi::PageLoadEvent::Started) loads->push_back(url);
    };
    auto window = g->handle->create_window(record, settings);
    ASSERT_TRUE(window);
    korvi::WebView view = *window->webview();
    ASSERT_TRUE(pump_until([&] { return loads->size() == 1; }));

    const std::string remote = "http://127.0.0.1:" + std::to_string(g->port) + "/framer";
    for (const std::string& url : {remote, std::string("second.html?b"), remote, std::string("second.html?c")}) {
        ASSERT_TRUE(view.navigate(url));
    }
    EXPECT_EQ(view.url().value_or(""), "korvi://localhost/second.html?c");
    ASSERT_TRUE(wait_for_page(view, "location.search === '?c' && document.readyState === 'complete'"));
    EXPECT_EQ(*loads, (std::vector<std::string>{"korvi://localhost/blank.html", "korvi://localhost/second.html?c"}));

    // Once decided, the next load goes straight through.
    ASSERT_TRUE(view.navigate(remote));
    ASSERT_TRUE(wait_for_page(view, "location.protocol === 'http:'"));
    EXPECT_EQ(loads->back(), remote);
    ASSERT_TRUE(window->destroy());
}

// A view that starts on about:blank and is sent on the moment that blank page
// is decided, as the Gateway windows do with every document view. WebKit
// would report the blank page's commit under the address asked for next,
// and drop a next page of another process that was asked for before the
// blank page committed. The blank page is reported as itself, commit and
// finish, and the next page then loads. The timing varies, so a few views
// go through it, for an app page and a remote one.
TEST(WebViews, ABlankPageSentOnAsItIsDecidedIsReportedAsTheBlankPageAndTheNextPageLoads) {
    struct Target {
        std::string url;
        std::string title;
    };
    const Target targets[] = {{"korvi://localhost/second.html", "second"}, {loopback() + "/next", "other"}};
    for (const Target& target : targets) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(target.url + " round " + std::to_string(round));
            struct Seen {
                std::vector<std::string> loads;
                bool moved = false;
                std::string next;
            };
            auto seen = std::make_shared<Seen>();
            seen->next = target.url;
            korvi::WindowRecord record;
            record.label = "blank-sent-on";
            korvi::WebViewSettings settings = page("about:blank");
            settings.on_page_load = [seen](korvi::WebView&, const std::string& url, korvi::PageLoadEvent event) {
                seen->loads.push_back((event == korvi::PageLoadEvent::Started ? "started " : "finished ") + url);
            };
            settings.on_navigation = [seen](korvi::WebView& view, const korvi::NavigationRequest& request) {
                if (request.url == "about:blank" && !seen->moved) {
                    seen->moved = true;
                    // Ahead of what else the loop holds, the blank page's
                    // commit among it.
                    struct Move {
                        korvi::WebView view;
                        std::string url;
                    };
                    g_idle_add_full(
                        G_PRIORITY_HIGH,
                        +[](gpointer user) -> gboolean {
                            auto* move = static_cast<Move*>(user);
                            EXPECT_TRUE(move->view.navigate(move->url));
                            return G_SOURCE_REMOVE;
                        },
                        new Move{view, seen->next}, [](gpointer user) { delete static_cast<Move*>(user); });
                }
                return true;
            };
            auto window = g->handle->create_window(record, settings);
            ASSERT_TRUE(window) << window.error().message;
            korvi::WebView view = *window->webview();
            EXPECT_TRUE(pump_until([&] { return seen->loads.size() >= 4; }, 20));
            EXPECT_TRUE(pump_until(
                [&] {
                    return eval(view, "document.title === " + json(target.title).dump() +
                                          " && document.readyState === 'complete'") == json(true);
                },
                20));
            EXPECT_TRUE(seen->moved);
            EXPECT_EQ(seen->loads, (std::vector<std::string>{"started about:blank", "finished about:blank",
                                                             "started " + target.url, "finished " + target.url}));
            ASSERT_TRUE(window->destroy());
        }
    }
}

TEST(MainThread, RepliesIdleAndTestControl) {
    bool completed = false;
    const bool posted = g->handle->main_thread().post_with_reply([] { return 5; }, [&](platform::Result<int> r) {
        completed = r && *r == 5;
    });
    EXPECT_TRUE(posted);
    EXPECT_TRUE(completed);  // on the main thread the work runs inside the call

    bool idle_ran = false;
    g->handle->main_thread().idle_once([&] { idle_ran = true; });
    EXPECT_FALSE(idle_ran);
    ASSERT_TRUE(pump_until([&] { return idle_ran; }));

    EXPECT_FALSE(g->handle->test_eval("main", "1 + 1"));  // never on the main thread
    std::optional<platform::Result<json>> remote;
    std::thread tester([&] { remote = g->handle->test_eval("main", "({sum: 1 + 1})"); });
    ASSERT_TRUE(pump_until([&] { return remote.has_value(); }));
    tester.join();
    ASSERT_TRUE(*remote);
    EXPECT_EQ(**remote, json({{"sum", 2}}));

    std::optional<platform::Result<json>> missing;
    std::thread tester2([&] { missing = g->handle->test_eval("nobody", "1"); });
    ASSERT_TRUE(pump_until([&] { return missing.has_value(); }));
    tester2.join();
    EXPECT_FALSE(*missing);
}

TEST(Run, ExitRequestCanBeRefused) {
    const int before = g->exit_requests;
    g->handle->exit(3);
    ASSERT_TRUE(pump_until([&] { return g->exit_requests == before + 1; }));
    EXPECT_TRUE(g->handle->get_window("main"));
    EXPECT_EQ(g->exit_events, 0);
}

}  // namespace
