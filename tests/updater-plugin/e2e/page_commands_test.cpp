// The service's page commands as a page reaches them: one application under
// Xvfb whose page is granted the four commands (and one name that is no
// command, so that the shell's own answer shows), calling them through the
// page API `__KORVI__.updater` and the shell's bridge, against a loopback
// feed with a package signed by the real minisign program, installing into
// an AppImage in the test's own directory.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "service_page.hpp"
#include "loopback_http.hpp"
#include "minisign_keys.hpp"
#include "updater_plugin/plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = korvi_plugin_updater;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;
using updater_test::HttpRequest;
using updater_test::HttpResponse;

// Calls the updater's commands from script in a real web view and compares what the page receives,
// what the feed was asked and what the image file holds afterwards. The global environment fills
// this one record before the first test: key, package and signature first, then the feed, then the
// application, whose settings need the feed's address and the public key. A test picks the feed's
// answer with set_release, sends a script through run, and reads download events from page
// variables and requests from the server's log. Image, log and page outlive a single test, so the
// later test puts the old image content back and counts requests relative to what it finds.
struct Shared {
    // A deque does not move its elements when more are appended, and the record is deleted after
    // the application is gone, so anything stored here keeps its address for as long as the
    // application runs.
    std::deque<std::vector<std::uint8_t>> storage;
    updater_test::TestKey key;
    fs::path image;
    std::string package;
    std::string signature;
    // Held by answer and set_release around release, which changes while the server is up. The
    // package needs no such care as long as it is written before the server starts and left alone
    // afterwards.
    std::mutex mutex;
    json release;  // null: the feed answers 204
    // Optional, because the server can be made only once its handler has a record to read. It is
    // declared ahead of app, so plain destruction would also end the application before the feed.
    std::optional<updater_test::LoopbackHttpServer> server;
    std::optional<korvi::App> app;
};
// Null until SetUp and dangling after TearDown. The feed's handler is a plain function with no
// state of its own, so it has to find the record through this pointer.
Shared* g = nullptr;

fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp");
}

// Any target other than /latest.json gets the package, so a manifest may name whatever other path
// it likes for the download.
HttpResponse answer(const HttpRequest& request) {
    std::lock_guard lock(g->mutex);
    if (request.target == "/latest.json") {
        if (g->release.is_null()) return HttpResponse{204, "No Content", {}, "", true, {}};
        return HttpResponse{200, "OK", {}, g->release.dump(), true, {}};
    }
    HttpResponse response;
    // Two pieces, 500 and 417 of the package's 917 bytes, so the client has more than one piece to
    // report. No length is declared, which is why the page sees a contentLength of null.
    response.chunks = {g->package.substr(0, 500), g->package.substr(500)};
    return response;
}

// Takes effect from the next request on; null brings the 204 answer back.
void set_release(json release) {
    std::lock_guard lock(g->mutex);
    g->release = std::move(release);
}

korvi::Context make_context() {
    test_support::ServicePage page{"org.zentrova.updater-page-commands-test", "updater",
                                   {"check", "download", "install", "download_and_install", "Check"}, "updater",
                                   "2026.12.7"};
    korvi::Context context = test_support::service_page_context(page, g->storage);
    // These settings are fixed when the application is built: the server must already be
    // listening, so that its URL is known, and the key pair must exist. The last switch is there
    // because the feed speaks plain HTTP.
    context.service_settings = {{"updater",
                                 {{"endpoints", {g->server->url("/latest.json")}},
                                  {"pubkey", g->key.public_key},
                                  {"dangerousInsecureTransportProtocol", true}}}};
    return context;
}

class PageCommandsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The record comes first, as every later step writes into it. The proxy variables are
        // cleared next, so that a proxy set in the surrounding environment cannot take the
        // requests meant for the loopback feed.
        g = new Shared;
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
        g->key = updater_test::make_minisign_key(temp_root() / "keys");
        g->package = "#!/bin/sh\nexit 0\n" + std::string(900, '#');
        // The signature covers exactly these bytes. Changing the package afterwards would make the
        // download fail its verification.
        g->signature = updater_test::minisign_sign(g->key, g->package);
        g->image = temp_root() / "apps" / "Zentrova.AppImage";
        fs::create_directories(g->image.parent_path());
        updater_test::write_all(g->image, "old");
        // The service takes the AppImage path when it starts.
        ::setenv("APPIMAGE", g->image.c_str(), 1);
        g->server.emplace(&answer);

        up::UpdaterPluginOptions options;
        // Names the format explicitly, since the test program is no AppImage itself, to go with
        // the linux-x86_64-appimage entry that manifest_of writes.
        options.bundle_type = up::PackageFormat::AppImage;
        korvi::Builder builder;
        builder.service(up::build_updater_plugin(options));
        auto app = builder.build(make_context());
        ASSERT_TRUE(app) << app.error().message;
        g->app.emplace(std::move(*app));
        // Starting does not run the loop. The tests turn it themselves while they wait, and
        // TearDown runs it to its end.
        auto started = g->app->start();
        ASSERT_TRUE(started) << started.error().message;
    }

    void TearDown() override {
        // The exit is requested before the loop is entered, so that run_loop has a reason to
        // return, with the code 0 given here. After that the order is application, feed, record,
        // because each one uses the next.
        g->app->handle().exit(0);
        EXPECT_EQ(g->app->run_loop(), 0);
        g->app.reset();
        g->server.reset();
        delete g;
    }
};

// The initializer runs before main, early enough for the registration to count. The test framework
// owns the object from then on and deletes it, so nothing here may.
const auto* environment = ::testing::AddGlobalTestEnvironment(new PageCommandsEnvironment);

korvi::WebView view() {
    auto found = g->app->handle().get_webview("main");
    EXPECT_TRUE(found);
    return *found;
}

// Runs the body of an async function in the page: {"ok": its value} or
// {"err": the rejection's text}, as the page sees it.
json run(const std::string& body) {
    korvi::WebView page = view();
    EXPECT_TRUE(wait_for_page(page, "window.__KORVI__ && window.__KORVI__.updater"));
    // The script's own value is just true; the async result comes later, through window.__answer.
    // That variable is cleared first, so an answer left by an earlier call cannot be taken for
    // this one. An undefined result becomes null, because a JSON object would otherwise lose the
    // ok key.
    eval(page, "window.__answer = null; (async () => {\n" + body +
                   "\n})().then(v => { window.__answer = {ok: v === undefined ? null : v}; },"
                   " e => { window.__answer = {err: e instanceof Error ? e.message : String(e)}; }); true");
    json result;
    // The loop has to keep turning while the test waits, as the page makes its progress there. A
    // bare null means no answer yet; a page function that returned null gives {"ok": null}, which
    // is an object and ends the wait.
    EXPECT_TRUE(pump_until([&] {
        result = eval(page, "window.__answer");
        return !result.is_null();
    }));
    return result;
}

json ok(json value) { return json{{"ok", std::move(value)}}; }
json err(std::string text) { return json{{"err", std::move(text)}}; }

// The version is free to vary without a new signature, because the signature covers the package
// and not the manifest.
json manifest_of(const std::string& version) {
    return {{"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2026-12-08T10:20:30Z"},
            {"platforms",
             {{"linux-x86_64-appimage",
               {{"url", g->server->url("/Zentrova.AppImage")}, {"signature", g->signature}}}}}};
}

// Returns copies in the order of the server's log, so back() is the latest request for the target.
std::vector<HttpRequest> requests_for(const std::string& target) {
    std::vector<HttpRequest> out;
    for (const auto& request : g->server->requests())
        if (request.target == target) out.push_back(request);
    return out;
}

// The DownloadEvent messages a page callback received, once "Finished" is in.
json received_events(const std::string& name) {
    // Messages travel separately from the command's answer, so the promise may settle before the
    // last one has reached the callback. Reading the array without this wait could miss the end of
    // it.
    EXPECT_TRUE(wait_for_page(view(), "(window." + name + " || []).some(e => e.event === 'Finished')"));
    return eval(view(), "window." + name);
}

// Checks the frame and the sum, not the single chunk lengths: how 917 bytes split into reads may
// vary, but the Progress lengths must add up to the whole package.
void expect_download_events(const json& events) {
    ASSERT_TRUE(events.is_array()) << events.dump();
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    std::size_t received = 0;
    // Writing the bound as i + 1 < size leaves out the Finished message at the end without
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].at("event"), "Progress") << events.dump();
        received += events[i].at("data").at("chunkLength").get<std::size_t>();
    }
    EXPECT_EQ(received, g->package.size()) << events.dump();
}

TEST(UpdaterPageCommands, CheckDownloadAndInstallAnswerThePage) {
    set_release(nullptr);
    EXPECT_EQ(run("return await window.__KORVI__.updater.check();"), ok(nullptr));

    set_release(manifest_of("2026.12.8"));
    // Kept in window.__update because each run is a function of its own, and the later steps need
    // this same object. The rid is compared by type alone, since its number is an internal handle.
    const json found = run(R"JS(
        const update = await window.__KORVI__.updater.check({headers: {'X-Channel': 'beta'}, timeout: 30000});
        window.__update = update;
        return {rid: typeof update.rid, available: update.available, currentVersion: update.currentVersion,
                version: update.version, date: update.date, body: update.body, rawJson: update.rawJson};)JS");
    EXPECT_EQ(found, ok({{"rid", "number"},
                         {"available", true},
                         {"currentVersion", "2026.12.7"},
                         {"version", "2026.12.8"},
                         {"date", "2026-12-08T10:20:30Z"},
                         {"body", "Faster start"},
                         {"rawJson", manifest_of("2026.12.8")}}));
    EXPECT_EQ(requests_for("/latest.json").back().values("X-Channel"), std::vector<std::string>{"beta"});

    // Download, with its messages on the page's callback; then install,
    // which does not restart even when asked to.
    EXPECT_EQ(run("window.__events = []; await window.__update.download(e => window.__events.push(e));"
                  " return typeof window.__update.downloadedBytes;"),
              ok("number"));
    expect_download_events(received_events("__events"));
    // Downloading alone must leave the installed file untouched.
    EXPECT_EQ(updater_test::read_all(g->image), "old");
    // Installing uses up the downloaded bytes: the property was a number before and is undefined
    // now, which run turns into null.
    EXPECT_EQ(run("await window.__update.install({restartAfterInstall: true}); return window.__update.downloadedBytes;"),
              ok(nullptr));
    EXPECT_EQ(updater_test::read_all(g->image), g->package);

    // Both steps in one call.
    updater_test::write_all(g->image, "old");
    EXPECT_EQ(run("window.__both = []; const update = await window.__KORVI__.updater.check();"
                  " return await update.downloadAndInstall(e => window.__both.push(e), {restartAfterInstall: true});"),
              ok(nullptr));
    expect_download_events(received_events("__both"));
    EXPECT_EQ(updater_test::read_all(g->image), g->package);
}

TEST(UpdaterPageCommands, ABadArgumentIsTheShellsErrorAndChangesNothing) {
    set_release(manifest_of("2026.12.8"));
    // A count taken now rather than a fixed number, because the server's log still holds the
    // checks of earlier tests.
    const auto checks = requests_for("/latest.json").size();
    const json refused = run("return await window.__KORVI__.updater.check({timeout: -1});");
    EXPECT_EQ(refused, err("invalid args `timeout` for command `plugin:updater|check`: expected an unsigned integer"));
    EXPECT_EQ(requests_for("/latest.json").size(), checks) << "nothing was asked of the feed";

    // Goes through the bridge because the page API fills in the rid itself and could not leave it
    // out.
    const json missing = run("return await window.__KORVI_INTERNALS__.invoke('plugin:updater|download',"
                             " {onEvent: window.__KORVI_INTERNALS__.channel(() => {})});");
    EXPECT_EQ(missing, err("invalid args `rid` for command `plugin:updater|download`: command plugin:updater|download "
                           "missing required key rid"));

    updater_test::write_all(g->image, "old");
    // The download succeeds here and the script catches the install error itself, so the refusal
    // arrives as an ok value holding its text. The string 'installed' would show that the bad flag
    // had been let through.
    const json flag = run(R"JS(
        const update = await window.__KORVI__.updater.check();
        await update.download(() => {});
        try { await update.install({restartAfterInstall: 'yes'}); } catch (e) { return String(e); }
        return 'installed';)JS");
    EXPECT_EQ(flag, ok("invalid args `restartAfterInstall` for command `plugin:updater|install`: expected a boolean"));
    EXPECT_EQ(updater_test::read_all(g->image), "old");

    // A name that differs from a command in letter case is no command.
    EXPECT_EQ(run("return await window.__KORVI_INTERNALS__.invoke('plugin:updater|Check', {});"),
              err("Command plugin:updater|Check not found"));
}

}  // namespace
