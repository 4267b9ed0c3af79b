// The injected native control script in a real web view under Xvfb: a
// Gateway dashboard served on loopback asks for the signed connect answer
// through the shell's bridge, and a stand-in for the Gateway windows answers
// "gateway_request" with the native sign-in. One application serves every
// case; each waits for conditions by running the main loop, and the limits
// only stop a hung case.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <atomic>
#include <optional>
#include <string>

#include "connection/native_control_auth.hpp"
#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "native_auth_support.hpp"

namespace zentrova_desktop {
namespace {

using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;

using namespace native_control_auth;
using nlohmann::json;

constexpr const char* k_cancelled = "This Gateway action was cancelled because the window or connection changed.";

struct Shared {
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    SoupServer* server = nullptr;
    std::string origin;  // http://127.0.0.1:{port}
    std::optional<native_auth_testing::LiveClient> live;
    std::string script;
    // What the stand-in for the Gateway windows knows of the document.
    std::string document_token;
    std::atomic<int> requests{0};
    // A call whose challenge id is "hold" waits here for the case to answer.
    std::optional<korvi::Resolver> held;
    std::optional<Challenge> held_challenge;
    std::string held_url;
};
Shared* g = nullptr;


json signed_in(const Challenge& challenge, const std::string& url) {
    auto answer = native_sign_in(*g->live->client, g->live->generation, url, challenge);
    if (!answer) return json{{"refused", answer.error().message}};
    return json{{"id", challenge.id}, {"result", std::move(*answer)}};
}

// The Gateway windows' part, reduced to what the script meets: the document
// token, the message, the challenge, then the native sign-in for the
// calling document's address.
bool handle_command(korvi::Invoke& call) {
    if (call.command != "gateway_request") return false;
    ++g->requests;
    const json& token = call.args.contains("token") ? call.args["token"] : json();
    const json& message = call.args.contains("message") ? call.args["message"] : json();
    if (!token.is_string() || token.get<std::string>() != g->document_token || !message.is_object() ||
        message.value("type", "") != "connectAuth") {
        call.resolver.reject(k_cancelled);
        return true;
    }
    if (!message.contains("challenge")) {
        call.resolver.reject(std::string(k_missing_challenge));
        return true;
    }
    auto challenge = read_native_auth_challenge(message["challenge"]);
    if (!challenge) {
        call.resolver.reject(challenge.error().message);
        return true;
    }
    if (auto valid = validate_native_auth_challenge(*challenge); !valid) {
        call.resolver.reject(valid.error().message);
        return true;
    }
    if (challenge->id == "hold") {
        g->held = call.resolver;
        g->held_challenge = *challenge;
        g->held_url = call.url;
        return true;
    }
    json reply = signed_in(*challenge, call.url);
    if (reply.contains("refused")) {
        call.resolver.reject(reply["refused"].get<std::string>());
    } else {
        call.resolver.resolve(std::move(reply));
    }
    return true;
}

const std::string& inject_js() {
    // The script as a page file, for the framed document; it marks that it
    // was loaded and ran.
    static const std::string text = g->script + "\nwindow.injectedRan = true;\n";
    return text;
}

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
    const std::string p = path;
    std::string type = "text/html";
    std::string body;
    if (p == "/ui/inject.js") {
        type = "application/javascript";
        body = inject_js();
    } else if (p == "/ui/framed") {
        body = "<!doctype html><script src=\"/ui/inject.js\"></script>"
               "<script>window.seen = typeof window.ZentrovaNativeGatewayAuth;</script>";
    } else if (p == "/ui/chat") {
        body = "<!doctype html><title>dashboard</title><iframe src=\"/ui/framed\"></iframe>";
    } else {
        body = "<!doctype html><title>other</title>";
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

korvi::Context make_context() {
    korvi::Context context;
    context.identifier = "org.zentrova.korvi.native-auth-test";
    context.product_name = "Native auth test";
    context.version = "0.1.0";
    std::map<std::string, korvi::Manifest> manifests;
    korvi::Manifest app;
    app.key = std::string(korvi::app_manifest_key);
    app.permissions["allow-gateway-request"] =
        korvi::Permission{"allow-gateway-request", {"gateway_request"}, {}, {}, {}, {}, {}, {}};
    manifests[app.key] = app;
    auto resolved = korvi::Authority::resolve(manifests, {});
    EXPECT_TRUE(resolved);
    context.authority = korvi::Authority(std::move(manifests), std::move(*resolved));
    return context;
}

class NativeAuthEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g = new Shared;
        g->server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(g->server, nullptr, serve, nullptr, nullptr);
        GError* error = nullptr;
        ASSERT_TRUE(soup_server_listen_local(g->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(g->server);
        const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        g->origin = "http://127.0.0.1:" + std::to_string(port);

        g->live.emplace("ws://127.0.0.1:" + std::to_string(port) + "/ui/");
        auto script = build_native_control_script(*g->live->client, g->live->generation);
        ASSERT_TRUE(script) << script.error().message;
        g->script = *script;

        korvi::Builder builder;
        builder.command_handler(handle_command);
        auto app = builder.build(make_context());
        ASSERT_TRUE(app) << app.error().message;
        g->app.emplace(std::move(*app));
        g->handle.emplace(g->app->handle());
        auto started = g->app->start();
        ASSERT_TRUE(started) << started.error().message;

        korvi::WindowRecord record;
        record.label = "gateway-1";
        record.width = 400;
        record.height = 300;
        korvi::WebViewSettings settings;
        settings.url = g->origin + "/ui/chat";
        settings.incognito = true;
        settings.init_scripts = {g->script};
        auto window = g->handle->create_window(record, settings);
        ASSERT_TRUE(window) << window.error().message;
        korvi::Capability capability;
        capability.identifier = "gateway-1-request";
        capability.windows = {"gateway-1"};
        capability.remote = {g->origin + "/*"};
        ASSERT_TRUE(capability.add_permission("allow-gateway-request"));
        ASSERT_TRUE(g->handle->add_capability(capability));
    }

    void TearDown() override {
        g->handle->exit(0);
        EXPECT_EQ(g->app->run_loop(), 0);
        g_object_unref(g->server);
        g->handle.reset();
        g->app.reset();
        delete g;
    }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new NativeAuthEnvironment);

korvi::WebView gateway_view() {
    auto view = g->handle->get_webview("gateway-1");
    EXPECT_TRUE(view);
    return *view;
}

// Loads the dashboard at `path` and waits until it and its frame are done.
void open(const korvi::WebView& view, const std::string& path) {
    // The old document is marked, so that it is never taken for the new one.
    eval(view, "window.previousDocument = true; true");
    ASSERT_TRUE(view.navigate(g->origin + path));
    ASSERT_TRUE(wait_for_page(view, "!window.previousDocument && location.pathname === '" + path +
                                        "' && document.readyState === 'complete'"));
}

void gateway_ready(const korvi::WebView& view, const std::string& token) {
    g->document_token = token;
    eval(view, "window.dispatchEvent(new CustomEvent('zentrova:gateway-ready', {detail: {token: " +
                   json(token).dump() + ", snapshot: {}}})); true");
}

// Starts postMessage; its outcome lands in window.reply.
void post(const korvi::WebView& view, const json& challenge) {
    eval(view, "window.reply = null; window.ZentrovaNativeGatewayAuth.postMessage(" + json(challenge.dump()).dump() +
                   ").then(r => { window.reply = r; }, e => { window.reply = {rejected: String(e)}; }); true");
}

json wait_reply(const korvi::WebView& view) {
    EXPECT_TRUE(wait_for_page(view, "window.reply"));
    return eval(view, "window.reply");
}

TEST(NativeControlScript, WaitsForReadinessAndAnswersTheSignedConnect) {
    korvi::WebView view = gateway_view();
    open(view, "/ui/chat");
    EXPECT_EQ(eval(view, "window.__ZENTROVA_NATIVE_CONTROL_AUTH__"),
              json({{"gatewayUrl", g->live->client->config.lock()->target->url},
                    {"token", "shared-token"},
                    {"nativeConnectAuth", true}}));
    EXPECT_EQ(eval(view, "Object.keys(window).includes('ZentrovaNativeGatewayAuth')"), json(false));
    EXPECT_EQ(eval(view, "(() => { const d = Object.getOwnPropertyDescriptor(window, "
                         "'__ZENTROVA_NATIVE_CONTROL_AUTH__'); return [d.writable, d.enumerable, d.configurable]; })()"),
              json({false, false, true}));
    // Inside a frame of the dashboard the script loads and does nothing.
    ASSERT_TRUE(wait_for_page(view, "document.querySelector('iframe').contentWindow.seen"));
    EXPECT_EQ(eval(view, "document.querySelector('iframe').contentWindow.injectedRan"), json(true));
    EXPECT_EQ(eval(view, "document.querySelector('iframe').contentWindow.seen"), "undefined");

    const int before = g->requests.load();
    post(view, {{"id", "c-1"}, {"nonce", " nonce-1 "}, {"signedAt", 1700000000000ULL}});
    // Several round trips to the page: without the ready signal nothing is
    // asked.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(eval(view, "window.reply"), nullptr);
    EXPECT_EQ(g->requests.load(), before);

    gateway_ready(view, "doc-1");
    const json reply = wait_reply(view);
    ASSERT_EQ(reply["id"], "c-1") << reply.dump();
    const json& result = reply["result"];
    EXPECT_EQ(result["auth"], json({{"token", "shared-token"}}));
    EXPECT_EQ(result["client"]["id"], "zentrova-linux");
    EXPECT_EQ(result["scopes"], json({"operator.read", "operator.write"}));
    EXPECT_TRUE(native_auth_testing::device_proof_verifies(result["device"], g->live->identity,
                                                           {"operator.read", "operator.write"}, 1700000000000ULL,
                                                           "shared-token", " nonce-1 "))
        << result.dump();

    // The desktop's refusal comes back as its sentence, with the id.
    post(view, {{"id", "c-2"}, {"nonce", "a|b"}, {"signedAt", 1}});
    EXPECT_EQ(wait_reply(view), json({{"id", "c-2"}, {"error", "Invalid native authentication challenge."}}));
    post(view, {{"id", "c-3"}, {"nonce", "n"}, {"signedAt", 1}, {"extra", true}});
    EXPECT_EQ(wait_reply(view), json({{"id", "c-3"}, {"error", "Invalid native authentication challenge."}}));
}

TEST(NativeControlScript, ADocumentChangeDuringTheCallIsRefused) {
    korvi::WebView view = gateway_view();
    open(view, "/ui/chat");
    gateway_ready(view, "doc-1");
    g->held.reset();
    post(view, {{"id", "hold"}, {"nonce", "n"}, {"signedAt", 5}});
    ASSERT_TRUE(pump_until([] { return g->held.has_value(); }));
    // The window gives the document a new token while the answer is on its
    // way; the answer itself is a good one.
    gateway_ready(view, "doc-2");
    json answer = signed_in(*g->held_challenge, g->held_url);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    g->held->resolve(answer);
    EXPECT_EQ(wait_reply(view), json({{"id", "hold"}, {"error", "Error: The native dashboard document changed."}}));

    // The next call under the new token goes through.
    post(view, {{"id", "c-4"}, {"nonce", "n"}, {"signedAt", 6}});
    EXPECT_TRUE(wait_reply(view).contains("result"));
}

TEST(NativeControlScript, TheDesktopChecksTheDocumentItself) {
    korvi::WebView view = gateway_view();
    // Outside the Gateway's base the script does nothing, and a page that
    // calls the bridge directly is refused by the native side.
    open(view, "/uix");
    EXPECT_EQ(eval(view, "typeof window.ZentrovaNativeGatewayAuth"), "undefined");
    EXPECT_EQ(eval(view, "typeof window.__ZENTROVA_NATIVE_CONTROL_AUTH__"), "undefined");
    g->document_token = "doc-x";
    eval(view, "window.reply = null; window.__KORVI_INTERNALS__.invoke('gateway_request', {message: {type: "
               "'connectAuth', challenge: {id: 'd', nonce: 'n', signedAt: 1}}, token: 'doc-x'})"
               ".then(r => { window.reply = {ok: r}; }, e => { window.reply = {err: String(e)}; }); true");
    EXPECT_EQ(wait_reply(view), json({{"err", std::string(k_connection_changed)}}));

    // Back inside, a message without a challenge is the windows' refusal.
    open(view, "/ui/chat");
    gateway_ready(view, "doc-y");
    eval(view, "window.reply = null; window.__KORVI_INTERNALS__.invoke('gateway_request', {message: {type: "
               "'connectAuth'}, token: 'doc-y'})"
               ".then(r => { window.reply = {ok: r}; }, e => { window.reply = {err: String(e)}; }); true");
    EXPECT_EQ(wait_reply(view), json({{"err", std::string(k_missing_challenge)}}));
}

}  // namespace
}  // namespace zentrova_desktop
