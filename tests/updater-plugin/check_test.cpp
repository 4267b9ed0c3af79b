// The update check against loopback servers: the request it sends, how it
// walks the endpoints, and what it answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "loopback_http.hpp"
#include "scoped_env.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/checker.hpp"

namespace {

using namespace korvi_plugin_updater;
using namespace korvi_plugin_updater::updater;
using updater_test::HttpRequest;
using updater_test::HttpResponse;
using updater_test::LoopbackHttpServer;
using Kind = UpdaterError::Kind;

std::string release_json(const std::string& version, const std::string& key = "linux-x86_64") {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-08T10:00:00Z","platforms":{")" + key +
           R"(":{"url":"https://dl.example/zentrova.AppImage","signature":"c2lnbmF0dXJl"}}})";
}

HttpResponse json_response(std::string body) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

HttpResponse status(int code, const char* reason) {
    HttpResponse response;
    response.status = code;
    response.reason = reason;
    return response;
}

UpdateChecker make_checker(const std::vector<std::string>& endpoints, const char* current = "2026.12.7") {
    UpdaterSettings settings;
    for (const auto& endpoint : endpoints)
        settings.config.endpoints.push_back(platform::url::Url::parse(endpoint).value());
    settings.config.pubkey = "unused";
    settings.current_version = parse_semver(current).value();
    settings.bundle_type = PackageFormat::AppImage;
    settings.version_comparator = release_version_order();
    auto checker = resolve_updater_target(std::move(settings), [] {
        return platform::Result<std::filesystem::path>(std::filesystem::path("/opt/zentrova.AppImage"));
    });
    EXPECT_TRUE(checker);
    return std::move(*checker);
}

std::string refused_url() {
    return "http://127.0.0.1:" + std::to_string(updater_test::refused_port()) + "/latest.json";
}

// Endpoints over plain http reach the check only through the configuration's
// insecure-transport switch; the check itself does not look at the scheme.
class UpdateCheck : public ::testing::Test {
protected:
    test_support::ScopedEnv env;
    void SetUp() override {
        env.set("http_proxy", std::nullopt).set("https_proxy", std::nullopt).set("HTTP_PROXY", std::nullopt);
        env.set("HTTPS_PROXY", std::nullopt).set("ALL_PROXY", std::nullopt).set("all_proxy", std::nullopt);
    }
};

TEST_F(UpdateCheck, SendsTheTemplateFilledWithAcceptAndUserAgent) {
    LoopbackHttpServer server([](const HttpRequest&) { return json_response(release_json("2026.12.8")); });
    auto checker = make_checker({server.url("/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/latest.json"
                                            "?v={{current_version}}&t={{target}}")},
                                "2026.12.7+build.1");
    checker.bundle_type.reset();
    auto checked = check_update_endpoints(checker);
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_TRUE(checked->has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              "/linux/x86_64/2026.12.7%2Bbuild.1/unknown/latest.json?v=2026.12.7%2Bbuild.1&t=linux");
    EXPECT_EQ(requests[0].values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[0].values("User-Agent"), std::vector<std::string>{"korvi-plugin-updater/2.11.0"});

    const Update& update = **checked;
    EXPECT_EQ(update.current_version, "2026.12.7+build.1");
    EXPECT_EQ(update.version, "2026.12.8");
    EXPECT_EQ(update.body, "Fixes");
    EXPECT_EQ(update.target, "linux");
    EXPECT_EQ(update.download_url.href(), "https://dl.example/zentrova.AppImage");
    EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
    EXPECT_EQ(update.executable_path, "/opt/zentrova.AppImage");
    EXPECT_TRUE(update.headers.empty());
    EXPECT_EQ(update.raw_json.at("notes"), "Fixes");
}

TEST_F(UpdateCheck, CallerHeadersAndTargetTravelAsGiven) {
    LoopbackHttpServer server([](const HttpRequest&) { return json_response(release_json("2026.12.8", "custom")); });
    auto checker = make_checker({server.url("/{{target}}.json")});
    checker.target = "custom";
    checker.headers = {{"accept", "*/*"}, {"X-Channel", "beta"}, {"X-Channel", "nightly"}};
    auto checked = check_update_endpoints(checker);
    ASSERT_TRUE(checked && checked->has_value()) << (checked ? "none" : checked.error().message());
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.target, "/custom.json");
    EXPECT_EQ(request.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(request.values("X-Channel"), (std::vector<std::string>{"beta", "nightly"}));
    EXPECT_EQ((*checked)->headers, checker.headers);
}

TEST_F(UpdateCheck, WalksTheEndpointsInOrder) {
    LoopbackHttpServer error500([](const HttpRequest&) { return status(500, "Internal Server Error"); });
    LoopbackHttpServer no_content([](const HttpRequest&) { return status(204, "No Content"); });
    LoopbackHttpServer newer([](const HttpRequest&) { return json_response(release_json("2026.12.8")); });
    LoopbackHttpServer not_found([](const HttpRequest&) { return status(404, "Not Found"); });
    LoopbackHttpServer no_version([](const HttpRequest&) { return json_response(R"({"notes":"x"})"); });
    LoopbackHttpServer html([](const HttpRequest&) { return HttpResponse{200, "OK", {}, "<html></html>", true, {}}; });

    auto none = check_update_endpoints(make_checker({error500.url("/a"), no_content.url("/b")}));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value());

    auto found = check_update_endpoints(make_checker({refused_url(), newer.url("/c")}));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->has_value());

    auto stopped = check_update_endpoints(make_checker({no_content.url("/d"), newer.url("/e")}));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->has_value());

    auto invalid = check_update_endpoints(make_checker({not_found.url("/f"), not_found.url("/g")}));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "Could not fetch a valid release JSON from the remote");

    auto connection = check_update_endpoints(make_checker({refused_url(), not_found.url("/h")}));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), Kind::HttpClient);

    auto unread = check_update_endpoints(make_checker({no_version.url("/i"), not_found.url("/j")}));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind(), Kind::Json);
    EXPECT_EQ(unread.error().message(), "missing field `version`");

    auto page = check_update_endpoints(make_checker({html.url("/k"), newer.url("/never")}));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), Kind::HttpClient);

    for (const auto* server : {&newer, &not_found}) {
        for (const auto& request : server->requests()) {
            EXPECT_NE(request.target, "/e");
            EXPECT_NE(request.target, "/never");
        }
    }
    EXPECT_EQ(newer.requests().size(), 1u);
}

TEST_F(UpdateCheck, TakesOnlyANewerReleaseButNeedsThisPlatformEither) {
    LoopbackHttpServer same([](const HttpRequest&) { return json_response(release_json("2026.12.7")); });
    auto equal = make_checker({same.url("/x")});
    for (auto comparator : {release_version_order(), std::shared_ptr<const VersionComparator>()}) {
        equal.version_comparator = comparator;
        auto checked = check_update_endpoints(equal);
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_FALSE(checked->has_value());
    }
    // A comparator that takes any other version (the check command's
    // allowDowngrades) still takes nothing equal.
    equal.version_comparator = std::make_shared<const VersionComparator>(
        [](const SemVer& current, const RemoteRelease& release) { return !(current == release.version); });
    auto differs = check_update_endpoints(equal);
    ASSERT_TRUE(differs);
    EXPECT_FALSE(differs->has_value());

    LoopbackHttpServer older(
        [](const HttpRequest&) { return json_response(release_json("2026.1.1", "windows-x86_64")); });
    auto wrong_platform = check_update_endpoints(make_checker({older.url("/y")}));
    ASSERT_FALSE(wrong_platform);
    EXPECT_EQ(wrong_platform.error().kind(), Kind::FallbackPlatformsMissing);
}

TEST_F(UpdateCheck, AManifestOverOneMebibyteIsNotRead) {
    const std::string huge = R"({"version":"2026.12.8","notes":")" + std::string(max_manifest_bytes, 'x') + "\"}";
    LoopbackHttpServer server([&](const HttpRequest&) { return json_response(huge); });
    auto checked = check_update_endpoints(make_checker({server.url("/big")}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), Kind::HttpClient);
}

TEST_F(UpdateCheck, AFilledTemplateThatDoesNotParseEndsTheCheck) {
    auto checker = make_checker({"http://{{target}}.example/x"});
    checker.target = "linux:x";
    auto checked = check_update_endpoints(checker);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), Kind::BadUrl);
}

TEST_F(UpdateCheck, RequestsTheClientRefusesEndTheCheckAndNoErrorShowsCredentials) {
    LoopbackHttpServer server([](const HttpRequest&) { return json_response(release_json("2026.12.8")); });
    auto bad_header = make_checker({server.url("/a"), server.url("/b")});
    bad_header.headers = {{"X Bad", "1"}};
    auto refused_header = check_update_endpoints(bad_header);
    ASSERT_FALSE(refused_header);
    EXPECT_EQ(refused_header.error().kind(), Kind::HttpClient);
    auto split_value = make_checker({server.url("/a")});
    split_value.headers = {{"X-Ok", "a\r\nInjected: 1"}};
    auto refused_value = check_update_endpoints(split_value);
    ASSERT_FALSE(refused_value);
    EXPECT_EQ(refused_value.error().kind(), Kind::HttpClient);
    auto odd_proxy = make_checker({server.url("/a")});
    odd_proxy.proxy = platform::url::Url::parse("ftp://proxy.example").value();
    auto refused_proxy = check_update_endpoints(odd_proxy);
    ASSERT_FALSE(refused_proxy);
    EXPECT_EQ(refused_proxy.error().kind(), Kind::HttpClient);
    EXPECT_TRUE(server.requests().empty());

    const std::string port = std::to_string(updater_test::refused_port());
    auto dead_proxy = make_checker({server.url("/a")});
    dead_proxy.proxy = platform::url::Url::parse("http://updater:s3cr3tw0rd@127.0.0.1:" + port).value();
    auto through = check_update_endpoints(dead_proxy);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), Kind::HttpClient);
    EXPECT_EQ(through.error().message().find("s3cr3tw0rd"), std::string::npos) << through.error().message();
    EXPECT_TRUE(server.requests().empty());
}

std::filesystem::path tls_dir() {
    return std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "tls";
}

updater_test::TlsFiles loopback_certificate() {
    std::filesystem::create_directories(tls_dir());
    return updater_test::make_loopback_certificate(tls_dir().string());
}

// The certificate locations are read, never written: a location that does
// not exist is passed over, and what the environment held stays as it was.
TEST_F(UpdateCheck, CertificateLocationsServeWhereTheyExist) {
    const auto files = loopback_certificate();
    const auto hashed = tls_dir() / "hashed";
    updater_test::make_certificate_directory(files, hashed.string());
    LoopbackHttpServer server([](const HttpRequest&) { return json_response(release_json("2026.12.8")); }, files);
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::optional<std::string> dir;
        bool trusted;
    };
    const Case cases[] = {
        {"the certificate as the file", files.certificate, std::nullopt, true},
        {"a missing file and a directory that holds it", (tls_dir() / "missing.crt").string(), hashed.string(),
         true},
        {"a missing directory beside the file", files.certificate, (tls_dir() / "missing").string(), true},
        {"neither: the system's roots do not know it", std::nullopt, std::nullopt, false},
        {"both missing: the system's roots", (tls_dir() / "missing.crt").string(), (tls_dir() / "missing").string(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("SSL_CERT_FILE", c.file).set("SSL_CERT_DIR", c.dir);
        auto checked = check_update_endpoints(make_checker({server.url("/latest.json")}));
        if (c.trusted) {
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_TRUE(checked->has_value());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), Kind::HttpClient);
            EXPECT_EQ(checked.error().message().find("error setting certificate"), std::string::npos)
                << checked.error().message();
        }
        const char* file = std::getenv("SSL_CERT_FILE");
        const char* dir = std::getenv("SSL_CERT_DIR");
        EXPECT_EQ(file ? std::optional<std::string>(file) : std::nullopt, c.file);
        EXPECT_EQ(dir ? std::optional<std::string>(dir) : std::nullopt, c.dir);
    }

    env.set("SSL_CERT_FILE", std::nullopt).set("SSL_CERT_DIR", std::nullopt);
    auto lenient = make_checker({server.url("/latest.json")});
    lenient.config.dangerous_accept_invalid_certs = true;
    auto accepted = check_update_endpoints(lenient);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_TRUE(accepted->has_value());
}

TEST_F(UpdateCheck, AnHttpsRequestFollowsHttpsRedirectsOnly) {
    const auto files = loopback_certificate();
    env.set("SSL_CERT_FILE", files.certificate);
    LoopbackHttpServer plain([](const HttpRequest&) { return json_response(release_json("2026.12.8")); });
    LoopbackHttpServer secure_target(
        [](const HttpRequest&) { return json_response(release_json("2026.12.8")); }, files);
    LoopbackHttpServer secure(
        [&](const HttpRequest& request) {
            if (request.target == "/latest.json") return json_response(release_json("2026.12.8"));
            std::string location = "/latest.json";
            if (request.target == "/to-http") location = plain.url("/latest.json");
            if (request.target == "/to-https") location = secure_target.url("/latest.json");
            return HttpResponse{302, "Found", {{"Location", location}}, "", true, {}};
        },
        files);

    for (const char* path : {"/relative", "/to-https"}) {
        auto followed = check_update_endpoints(make_checker({secure.url(path)}));
        ASSERT_TRUE(followed) << path << ": " << followed.error().message();
        EXPECT_TRUE(followed->has_value()) << path;
    }
    auto downgraded = check_update_endpoints(make_checker({secure.url("/to-http")}));
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().kind(), Kind::HttpClient);
    EXPECT_EQ(downgraded.error().message(),
              "refused a redirect from https to http: a request that starts on https follows https redirects only");
    EXPECT_TRUE(plain.requests().empty()) << "the http server was never asked";

    // A request that starts on http (the configuration's insecure switch)
    // may still be sent on to https.
    LoopbackHttpServer upgrade([&](const HttpRequest&) {
        return HttpResponse{302, "Found", {{"Location", secure_target.url("/latest.json")}}, "", true, {}};
    });
    auto upgraded = check_update_endpoints(make_checker({upgrade.url("/latest.json")}));
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    EXPECT_TRUE(upgraded->has_value());
}

}  // namespace
