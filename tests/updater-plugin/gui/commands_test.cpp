// The service's page commands in a built application, against a loopback
// feed: arguments, answers, resources and download messages.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "korvi/app.hpp"
#include "korvi/services/process_control.hpp"
#include "loopback_http.hpp"
#include "minisign_keys.hpp"
#include "scoped_env.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/commands.hpp"
#include "updater_plugin/plugin.hpp"

namespace {

namespace fs = std::filesystem;

// [[name, value], ...]: a brace list of pairs would read as a JSON object.
nlohmann::json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    nlohmann::json out = nlohmann::json::array();
    // Each pair stays an array of its own, so repeated names and their order survive, which an
    // object would not allow. The header cases below depend on that.
    for (const auto& [name, value] : list) out.push_back(nlohmann::json::array({name, value}));
    return out;
}
using namespace korvi_plugin_updater;
using nlohmann::json;
using updater_test::HttpRequest;
using updater_test::HttpResponse;

fs::path temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp");
}

// Calls the command functions directly, with JSON arguments, a resource table and a recording
// channel in place of a page; the application is built but never started. Each test gets a fresh
// image, feed, application and table. The feed has no release until the test assigns one, so a
// check before that answers null. A rid from check is valid in this table and is what download and
// install take next.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // No proxy from the surrounding environment may stand between the client and the loopback
        // feed.
        env.set("http_proxy", std::nullopt).set("HTTP_PROXY", std::nullopt).set("all_proxy", std::nullopt);
        env.set("ALL_PROXY", std::nullopt);
        key = updater_test::make_minisign_key(temp_root() / "keys");
        image = temp_root() / "Zentrova.AppImage";
        updater_test::write_all(image, "old");
        // Set before the application is built; it makes the test's own file the one that
        // installation replaces.
        env.set("APPIMAGE", image.string());
        package = std::string(900, 'n');
        signature = updater_test::minisign_sign(key, package);
        // Reads release at every request and without a lock, so a test must change it between
        // commands, not while one is running.
        server.emplace([this](const HttpRequest& request) {
            if (request.target == "/latest.json") {
                if (release.is_null()) return HttpResponse{204, "No Content", {}, "", true, {}};
                return HttpResponse{200, "OK", {}, release.dump(), true, {}};
            }
            HttpResponse response;
            // 500 and 400 of the 900 bytes. The download test expects exactly these two chunk
            // lengths in its Progress messages.
            response.chunks = {package.substr(0, 500), package.substr(500)};
            return response;
        });
        korvi::Context context;
        // The version that manifests are compared with: 2026.12.8 is newer, 2026.1.1 is older.
        context.version = "2026.12.7";
        context.service_settings = {{"updater",
                                     {{"endpoints", {server->url("/latest.json")}},
                                      {"pubkey", key.public_key},
                                      {"dangerousInsecureTransportProtocol", true}}}};
        UpdaterPluginOptions options;
        options.bundle_type = PackageFormat::AppImage;
        korvi::Builder builder;
        builder.service(build_updater_plugin(options));
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
    }

    json release_of(const std::string& version, bool dated = true) {
        // There are no notes, so the body of an answer is null. The extra keys zeta and alpha mean
        // nothing to the updater and serve to show that rawJson carries the whole manifest.
        json manifest = {
            {"version", version},
            {"zeta", 1},
            {"alpha", {{"b", 2}, {"a", 1}}},
            {"platforms", {{"linux-x86_64", {{"url", server->url("/Zentrova.AppImage")}, {"signature", signature}}}}}};
        if (dated) manifest["pub_date"] = "2026-12-08T10:20:30.250+02:00";
        return manifest;
    }

    commands::Answer check(const json& args) { return commands::check(app->handle(), args, table); }

    // Returns an opener, which the command calls when it wants the channel, and not the sink
    // itself. Messages are stored as text at once, so comparisons cover the key order too. They
    // pile up over the whole test.
    commands::ChannelOpener recorder() {
        return [this]() -> platform::Result<commands::EventSink> {
            return commands::EventSink([this](const nlohmann::ordered_json& m) { messages.push_back(m.dump()); });
        };
    }

    std::vector<HttpRequest> requests_for(const std::string& target) const {
        std::vector<HttpRequest> out;
        for (const auto& r : server->requests())
            if (r.target == target) out.push_back(r);
        return out;
    }

    // Declared first and so destroyed last: the variables stay as the test set them until the
    // application and the server are gone.
    test_support::ScopedEnv env;
    updater_test::TestKey key;
    fs::path image;
    std::string package;
    std::string signature;
    json release;
    std::optional<updater_test::LoopbackHttpServer> server;
    std::optional<korvi::App> app;
    // Declared after app, so the stored resources go before the application does.
    korvi::ResourceTable table;
    std::vector<std::string> messages;
};

TEST_F(Commands, CheckReadsItsArgumentsAndAnswersTheMetadataInOrder) {
    auto none = check(json::object());
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->is_null());

    // A negative number, a fraction, and a header entry with a name but no value. Each has the
    // wrong shape for its argument and is refused with the command's name in the text.
    for (const json& bad :
         {json{{"timeout", -1}}, json{{"timeout", 1.5}}, json{{"headers", json::array({json::array({"a"})})}}}) {
        auto refused = check(bad);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_NE(refused.error().message.find("for command `plugin:updater|check`"), std::string::npos)
            << refused.error().message;
    }
    // This one is a string, as it should be, and fails later, when it is read as a URL; hence an
    // error kind of its own.
    auto bad_proxy = check({{"proxy", "not a url"}});
    ASSERT_FALSE(bad_proxy);
    EXPECT_EQ(bad_proxy.error().kind, "BadUrl");
    auto bad_header = check({{"headers", pairs({{"bad name", "x"}})}});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().message, "invalid HTTP header name");
    // The single request is the first check's. None of the five refused calls got as far as the
    // feed.
    EXPECT_EQ(requests_for("/latest.json").size(), 1u);

    release = release_of("2026.12.8");
    // The two names differ in letter case alone and count as one header, so the later value
    // replaces the earlier and the feed sees just "b".
    auto found = check({{"headers", pairs({{"X-Channel", "a"}, {"x-channel", "b"}})}, {"timeout", 1500}});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(requests_for("/latest.json").back().values("X-Channel"), std::vector<std::string>{"b"});
    std::vector<std::string> keys;
    for (const auto& [k, v] : found->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
    EXPECT_EQ(found->at("currentVersion"), "2026.12.7");
    // The fraction .250 comes back as .25, while the +02:00 offset is kept and not converted to
    // UTC.
    EXPECT_EQ(found->at("date"), "2026-12-08T10:20:30.25+02:00");
    EXPECT_TRUE(found->at("body").is_null());
    // The 25 characters reach into the key after alpha. They show the keys in sorted order, at the
    // top level and inside alpha.
    EXPECT_EQ(found->at("rawJson").dump().substr(0, 25), R"({"alpha":{"a":1,"b":2},"p)");
    // The number in the answer must lead to a stored update in the same table, or no later command
    // could use it.
    EXPECT_TRUE(table.get<updater::Update>(found->at("rid").get<std::uint32_t>()));

    release = release_of("2026.12.8", false);
    EXPECT_TRUE(check(json::object())->at("date").is_null());

    // Version parts compare as numbers: the month 1 is below 12, so this release is older and is
    // offered only when downgrades are allowed.
    release = release_of("2026.1.1");
    EXPECT_TRUE(check(json::object())->is_null());
    EXPECT_TRUE(check({{"allowDowngrades", false}})->is_null());
    auto older = check({{"allowDowngrades", true}});
    ASSERT_TRUE(older && older->is_object());
    EXPECT_EQ(older->at("version"), "2026.1.1");
}

TEST_F(Commands, DownloadSendsItsMessagesAndKeepsTheBytesForInstall) {
    release = release_of("2026.12.8");
    const auto rid = check(json::object())->at("rid").get<std::uint32_t>();

    // An empty table and a number that was not handed out: the lookup must fail before any
    // download starts.
    korvi::ResourceTable other;
    auto foreign = commands::download(app->handle(), {{"rid", rid + 100}, {"onEvent", "x"}}, other, recorder());
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("is invalid"), std::string::npos);

    auto downloaded = commands::download(
        app->handle(), {{"rid", rid}, {"headers", pairs({{"X-Twice", "a"}, {"X-Twice", "b"}})}}, table, recorder());
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // Compared as exact text. The lengths are the two pieces the feed sends, and Finished carries
    // no data key at all.
    EXPECT_EQ(messages, (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":null}})",
                                                  R"({"event":"Progress","data":{"chunkLength":500}})",
                                                  R"({"event":"Progress","data":{"chunkLength":400}})",
                                                  R"({"event":"Finished"})"}));
    // Unlike the headers of a check, repeated download headers are all sent, in their order.
    EXPECT_EQ(requests_for("/Zentrova.AppImage").back().values("X-Twice"), (std::vector<std::string>{"a", "b"}));
    // The answer is a second handle, for the downloaded bytes, which now lie in the table beside
    // the update.
    const auto bytes = downloaded->get<std::uint32_t>();

    // Both numbers exist but stand for the other kind of resource. The lookup goes by type as well
    // as number, so nothing is installed.
    auto swapped = commands::install(app->handle(), {{"updateRid", bytes}, {"bytesRid", rid}}, table);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(updater_test::read_all(image), "old");
    // The refusal must not use up the bytes: the successful install further down passes the same
    // two handles.
    auto wrong_flag = commands::install(app->handle(),
                                        {{"updateRid", rid}, {"bytesRid", bytes}, {"restartAfterInstall", "x"}}, table);
    ASSERT_FALSE(wrong_flag);
    EXPECT_NE(wrong_flag.error().message.find("`restartAfterInstall`"), std::string::npos);

    // Asked to restart, it installs and answers, and restarts nothing.
    std::atomic<int> exits{0};
    std::atomic<int> restarts{0};
    // Hooks that merely count take the place of really ending the process, so a restart or exit
    // asked of this control would show up as a number.
    app->handle().manage(std::make_shared<korvi::ProcessControl>(
        korvi::ProcessControl::Hooks{[&](int) { ++exits; }, [&] { ++restarts; }}));
    auto installed = commands::install(app->handle(),
                                       {{"updateRid", rid}, {"bytesRid", bytes}, {"restartAfterInstall", true}}, table);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(installed->is_null());
    EXPECT_EQ(updater_test::read_all(image), package);
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_EQ(exits.load(), 0);
    // A successful install removes the bytes from the table, so a second one with the same handles
    // fails. The update itself stays and could be downloaded again.
    EXPECT_FALSE(commands::install(app->handle(), {{"updateRid", rid}, {"bytesRid", bytes}}, table));
    EXPECT_TRUE(table.get<updater::Update>(rid));
}

TEST_F(Commands, DownloadAndInstallInstallsInOneCall) {
    release = release_of("2026.12.8");
    const auto rid = check(json::object())->at("rid").get<std::uint32_t>();
    // The flag is read before the download begins, so a wrong type costs no transfer and sends no
    // message.
    auto wrong_flag = commands::download_and_install(app->handle(), {{"rid", rid}, {"restartAfterInstall", 1}}, table,
                                                     recorder());
    ASSERT_FALSE(wrong_flag);
    EXPECT_NE(wrong_flag.error().message.find("`restartAfterInstall`"), std::string::npos);
    EXPECT_TRUE(messages.empty()) << "nothing was downloaded";
    auto done = commands::download_and_install(
        app->handle(), {{"rid", rid}, {"headers", json::array()}, {"restartAfterInstall", true}}, table, recorder());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(updater_test::read_all(image), package);
    EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
}

}  // namespace
