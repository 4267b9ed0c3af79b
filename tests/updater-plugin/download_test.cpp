// The package download and its minisign check, with keys and signatures made
// by the real minisign program in the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "loopback_http.hpp"
#include "minisign_keys.hpp"
#include "scoped_env.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/minisign.hpp"

namespace {

using namespace korvi_plugin_updater;
using namespace korvi_plugin_updater::updater;
using updater_test::HttpRequest;
using updater_test::HttpResponse;
using updater_test::LoopbackHttpServer;
using Kind = UpdaterError::Kind;

// The tests keep their key, certificate and package files under this directory by fixed names.
std::filesystem::path test_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp ? tmp : "/tmp");
}

// The span only views the string. A temporary such as `k_package + "x"` may be passed because it
// lives until the end of the full call expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One callback call. Comparing whole events lets a test check the order and number of calls in a
// single step.
struct Event {
    std::size_t chunk = 0;  // 0: the finish callback
    // The body size as announced with the chunk; empty when the response gives no usable one.
    std::optional<std::uint64_t> total;
    friend bool operator==(const Event&, const Event&) = default;
};

class Download : public ::testing::Test {
protected:
    // libcurl takes proxies from these variables, and a proxy set on the machine could draw the
    // loopback requests away from the test server. The key is made anew before each test.
    void SetUp() override {
        env.set("http_proxy", std::nullopt).set("HTTP_PROXY", std::nullopt).set("all_proxy", std::nullopt);
        env.set("ALL_PROXY", std::nullopt);
        key = updater_test::make_minisign_key(test_dir() / "keys");
    }

    // Everything not set here keeps its default. The signature is the base64 form of the whole
    // signature file, and the public key travels in the configuration, so a test can pair this key
    // with a foreign signature.
    Update update_for(const std::string& url, const std::string& signature) const {
        Update update;
        update.download_url = platform::url::Url::parse(url).value();
        update.signature = signature;
        update.config.pubkey = key.public_key;
        return update;
    }

    // Clearing first lets one test call this several times and look at the events of the latest
    // run alone. The finish callback is stored as a zero chunk, which keeps it in order with the
    // data.
    UpdaterResult<std::vector<std::uint8_t>> run(const Update& update, DownloadLimits limits = {}) {
        events.clear();
        return download_update(
            update, [this](std::size_t chunk, std::optional<std::uint64_t> total) { events.push_back({chunk, total}); },
            [this] { events.push_back({0, std::nullopt}); }, limits);
    }

    test_support::ScopedEnv env;
    updater_test::TestKey key;
    std::vector<Event> events;
};

// 10 + 17 + 3000 = 3027 bytes. The tests compare with size(), so the text may change without
// touching them.
const std::string k_package = "#!/bin/sh\necho new release\n" + std::string(3000, 'p');

TEST_F(Download, ASignedPackageVerifiesWithEitherAlgorithm) {
    // minisign signs either the file itself (legacy) or a hash of it, and the check has to accept
    // both.
    for (bool legacy : {false, true}) {
        const std::string signature = updater_test::minisign_sign(key, k_package, legacy);
        LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, k_package, true, {}}; });
        auto got = run(update_for(server.url("/zentrova.AppImage"), signature));
        ASSERT_TRUE(got) << (legacy ? "legacy: " : "prehashed: ") << got.error().message();
        EXPECT_EQ(std::string(got->begin(), got->end()), k_package);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (Event{0, std::nullopt}));
        std::size_t total = 0;
        // The last event is the finish callback and is left out. How the body is split is up to
        // the transport, so only the sum of the chunks is compared, while each must carry the full
        // size as its total.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].total, k_package.size());
            total += events[i].chunk;
        }
        EXPECT_EQ(total, k_package.size());
        const auto request = server.requests().at(0);
        EXPECT_EQ(request.values("Accept"), std::vector<std::string>{"application/octet-stream"});
        EXPECT_EQ(request.values("User-Agent"), std::vector<std::string>{"korvi-plugin-updater/2.11.0"});
    }
}

TEST_F(Download, AChunkedBodyReportsEveryChunkWithoutATotal) {
    // Three different lengths, so merged, lost or reordered chunks would change the event list.
    const std::vector<std::string> chunks = {std::string(700, 'a'), std::string(500, 'b'), std::string(300, 'c')};
    const std::string whole = chunks[0] + chunks[1] + chunks[2];
    const std::string signature = updater_test::minisign_sign(key, whole);
    LoopbackHttpServer server([&](const HttpRequest&) {
        HttpResponse response;
        // Setting `chunks` sends the body in chunked encoding, which announces no size; that is
        // why the totals below are empty.
        response.chunks = chunks;
        return response;
    });
    auto update = update_for(server.url("/p"), signature);
    // A header from the update replaces the default Accept whatever its case. The server must see
    // one value, not the default next to it.
    update.headers = {{"ACCEPT", "application/x-appimage"}};
    auto got = run(update);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(server.requests().at(0).values("accept"), std::vector<std::string>{"application/x-appimage"});
    const std::vector<Event> expected = {{700, std::nullopt}, {500, std::nullopt}, {300, std::nullopt}, {0, {}}};
    EXPECT_EQ(events, expected);
}

TEST_F(Download, RefusedAndBrokenSignaturesNameTheirFault) {
    const std::string good = updater_test::minisign_sign(key, k_package);
    const auto other = updater_test::make_minisign_key(test_dir() / "other");
    const std::string foreign = updater_test::minisign_sign(other, k_package);
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{200, "OK", {}, k_package, true, {}}; });

    // The package is intact and the signature well formed, but made by another key, which has its
    // own message apart from a failed verification.
    auto wrong_key = run(update_for(server.url("/p"), foreign));
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().message(), "The signature was created with a different key than the one provided");
    EXPECT_EQ(events.back(), (Event{0, std::nullopt}));  // the transfer ended before the check

    // One byte is added to the signed content. The key matches here, so the failure lies in the
    // signature itself.
    auto tampered = verify_update_signature(bytes_of(k_package + "x"), good, key.public_key);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "The signature verification failed");

    // The trusted comment is covered by the global signature.
    auto file = decode_base64_text(good).value();
    // The searched text is 18 characters long, so `at` is the first character of the comment. The
    // leading newline matters: without it the search would stop inside "untrusted comment: " on
    // the first line.
    const auto at = file.find("\ntrusted comment: ") + 18;
    file.insert(at, "x");
    auto comment = verify_update_signature(bytes_of(k_package), updater_test::base64_of(file), key.public_key);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message(), "The signature verification failed");

    // The signature file is passed as it is, without the outer base64. Its first line holds
    // spaces, so decoding fails before anything is parsed.
    auto as_file = verify_update_signature(bytes_of(k_package), decode_base64_text(good).value(), key.public_key);
    ASSERT_FALSE(as_file);
    EXPECT_EQ(as_file.error().kind(), Kind::Base64Text);

    // A bad key is reported before the signature is looked at.
    const std::string key_line_only = updater_test::base64_of(
        updater_test::read_all(key.public_file).substr(updater_test::read_all(key.public_file).find('\n') + 1));
    auto no_comment = verify_update_signature(bytes_of(k_package), "not base64!", key_line_only);
    ASSERT_FALSE(no_comment);
    // The signature text would give Base64Text if it were decoded first; SignatureCheck shows that
    // the key came before it.
    EXPECT_EQ(no_comment.error().kind(), Kind::SignatureCheck);
    EXPECT_EQ(no_comment.error().message(), "Invalid encoding in minisign data");

    auto algorithm = decode_base64_text(good).value();
    // Start of the second line, which holds the signature. Its first two decoded bytes name the
    // algorithm, so changing the second makes an unknown one. The byte count stays the same, and
    // only this line is replaced.
    const auto line = algorithm.find('\n') + 1;
    auto raw = minisign::decode_base64(algorithm.substr(line, algorithm.find('\n', line) - line)).value();
    raw[1] = 'X';
    algorithm.replace(line, algorithm.find('\n', line) - line,
                      platform::crypto::base64_encode(std::span<const std::uint8_t>(raw)));
    auto unsupported = verify_update_signature(bytes_of(k_package), updater_test::base64_of(algorithm), key.public_key);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().message(), "This signature algorithm is not supported by this implementation");

    // The lambda keeps the server alive just for this run. An empty body is verified like any
    // other and fails, as the signature belongs to k_package; no chunk is reported, only the
    // finish.
    auto empty = [&] {
        LoopbackHttpServer nothing([](const HttpRequest&) { return HttpResponse{}; });
        return run(update_for(nothing.url("/p"), good));
    }();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "The signature verification failed");
    EXPECT_EQ(events, (std::vector<Event>{{0, std::nullopt}}));
}

TEST_F(Download, Base64TextsAreStrict) {
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
    };
    // Symbols are given by byte value and offset from zero: the newline is 10 at offset 4. In
    // "aGVsbG9=" the 9 is byte 57 and stands for 61, whose low two bits are not zero although the
    // padding discards them; 8 stands for 60 and passes. Five symbols leave one over, too few bits
    // for a byte. "/w==" is valid base64, but its single byte 0xFF is not UTF-8.
    const Case cases[] = {
        {"aGVs\nbG8=", Kind::Base64Text, "Invalid symbol 10, offset 4."},
        {"aGVsbG8", Kind::Base64Text, "Invalid padding"},
        {"aGVsbG9=", Kind::Base64Text, "Invalid last symbol 57, offset 6."},
        {"aGVsb", Kind::Base64Text, "Invalid input length: 5"},
        {"aG=sbG8=", Kind::Base64Text, "Invalid symbol 61, offset 2."},
        {"/w==", Kind::SignatureNotText, ""},
    };
    for (const auto& c : cases) {
        auto decoded = decode_base64_text(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind(), c.kind) << c.text;
        // An empty message means the text is not compared in full; the check after the loop looks
        // for a part of it.
        if (!c.message.empty()) {
            EXPECT_EQ(decoded.error().message(), c.message) << c.text;
        }
    }
    EXPECT_NE(decode_base64_text("/w==").error().message().find("The signature /w== could not be decoded"),
              std::string::npos);
    EXPECT_EQ(decode_base64_text("aGVsbG8=").value(), "hello");
    // Empty text decodes to empty text and is not an error.
    EXPECT_EQ(decode_base64_text("").value(), "");
}

TEST_F(Download, StatusRedirectsAndCapsStopTheTransfer) {
    const std::string signature = updater_test::minisign_sign(key, k_package);
    LoopbackHttpServer missing([](const HttpRequest&) { return HttpResponse{404, "Not Found", {}, "gone", true, {}}; });
    auto refused = run(update_for(missing.url("/p"), signature));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::NetworkText);
    EXPECT_EQ(refused.error().message(), "`Download request failed with status: 404 Not Found`");
    // The body "gone" never reaches the callbacks: the status is judged before any chunk is passed
    // on.
    EXPECT_TRUE(events.empty());

    // The reason sent by the server, "Odd", does not appear in the message. A code without a known
    // name gets the fixed placeholder.
    LoopbackHttpServer odd([](const HttpRequest&) { return HttpResponse{599, "Odd", {}, "", true, {}}; });
    auto unknown = run(update_for(odd.url("/p"), signature));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "`Download request failed with status: 599 <unknown status code>`");

    // The file really exists and holds the signed package, so following the redirect would end in
    // a verified download and the test would notice.
    const auto local = test_dir() / "local.bin";
    updater_test::write_all(local, k_package);
    LoopbackHttpServer to_file([&](const HttpRequest&) {
        return HttpResponse{302, "Found", {{"Location", "file://" + local.string()}}, "", true, {}};
    });
    auto redirected = run(update_for(to_file.url("/p"), signature));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().kind(), Kind::HttpClient);
    EXPECT_TRUE(events.empty());

    // The relative Location is resolved against the same server, and a redirect from http to http
    // is followed.
    LoopbackHttpServer hop([&](const HttpRequest& request) {
        if (request.target == "/start") return HttpResponse{302, "Found", {{"Location", "/package"}}, "", true, {}};
        return HttpResponse{200, "OK", {}, k_package, true, {}};
    });
    auto followed = run(update_for(hop.url("/start"), signature));
    EXPECT_TRUE(followed) << followed.error().message();

    LoopbackHttpServer chunked([](const HttpRequest&) {
        HttpResponse response;
        response.chunks = {std::string(600, 'a'), std::string(600, 'b')};
        return response;
    });
    // The first 600 bytes fit the cap of 1000; the second chunk would make 1200. It is refused
    // before its callback, so one chunk is recorded and no finish.
    auto capped = run(update_for(chunked.url("/p"), signature), DownloadLimits{1000});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind(), Kind::HttpClient);
    EXPECT_EQ(events, (std::vector<Event>{{600, std::nullopt}}));
}

// Over TLS as the shipped feed serves it; a redirect may not leave https.
TEST_F(Download, OverTlsOnlyHttpsRedirectsAreFollowed) {
    std::filesystem::create_directories(test_dir() / "tls");
    const auto files = updater_test::make_loopback_certificate((test_dir() / "tls").string());
    // Makes the test certificate the trusted one; it has to be set before the first download over
    // TLS.
    env.set("SSL_CERT_FILE", files.certificate);
    const std::string signature = updater_test::minisign_sign(key, k_package);
    // Serves the properly signed package, so a followed downgrade would succeed and be noticed. It
    // is declared before `secure`, whose handler refers to it, and is therefore destroyed after
    // it.
    LoopbackHttpServer plain([](const HttpRequest&) { return HttpResponse{200, "OK", {}, k_package, true, {}}; });
    LoopbackHttpServer secure(
        [&](const HttpRequest& request) {
            if (request.target == "/to-http")
                return HttpResponse{302, "Found", {{"Location", plain.url("/p")}}, "", true, {}};
            if (request.target == "/hop") return HttpResponse{301, "Moved Permanently", {{"Location", "/p"}}, "", true, {}};
            return HttpResponse{200, "OK", {}, k_package, true, {}};
        },
        files);

    // The direct path and a relative redirect, which stays on https.
    for (const char* path : {"/p", "/hop"}) {
        auto got = run(update_for(secure.url(path), signature));
        ASSERT_TRUE(got) << path << ": " << got.error().message();
        EXPECT_EQ(std::string(got->begin(), got->end()), k_package) << path;
        EXPECT_EQ(events.back(), (Event{0, std::nullopt})) << path;
    }
    auto downgraded = run(update_for(secure.url("/to-http"), signature));
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().kind(), Kind::HttpClient);
    EXPECT_EQ(downgraded.error().message(),
              "refused a redirect from https to http: a request that starts on https follows https redirects only");
    EXPECT_TRUE(events.empty());
    // The refusal comes before the new address is contacted, so the plain server has seen nothing.
    EXPECT_TRUE(plain.requests().empty());

    // Without a certificate it trusts, the download is the client's failure.
    env.set("SSL_CERT_FILE", std::nullopt);
    auto untrusted = run(update_for(secure.url("/p"), signature));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), Kind::HttpClient);
    // The TLS handshake fails, so there is no response that could produce a chunk.
    EXPECT_TRUE(events.empty());
}

TEST_F(Download, ContentLengthIsReadByTheUpdatersRule) {
    const std::string signature = updater_test::minisign_sign(key, k_package);
    const std::string size = std::to_string(k_package.size());
    struct Case {
        std::string value;                  // empty: no header, the body ends with the connection
        std::optional<std::uint64_t> total;  // passed to the chunk callback
        // Empty when the download is expected to succeed.
        std::optional<Kind> failure;
    };
    // A leading plus is accepted and still gives the total. 18446744073709551616 is 2^64, one more
    // than a 64-bit value can hold, so the total is dropped but the download goes on. The trailing
    // space in "12 " also costs the total, and the 12 bytes that arrive do not match the
    // signature.
    const Case cases[] = {
        {"+" + size, k_package.size(), std::nullopt},
        {size, k_package.size(), std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        // libcurl frames the body by "12 " itself; the signature then decides.
        {"12 ", std::nullopt, Kind::SignatureCheck},
        // Values libcurl refuses end the transfer as the client's failure.
        {"abc", std::nullopt, Kind::HttpClient},
        {"-5", std::nullopt, Kind::HttpClient},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const HttpRequest&) {
            // The false keeps the server from adding a Content-Length of its own, so the value
            // under test is the only one sent.
            HttpResponse response{200, "OK", {}, k_package, false, {}};
            if (!c.value.empty()) response.headers.emplace_back("Content-Length", c.value);
            return response;
        });
        auto got = run(update_for(server.url("/p"), signature));
        if (c.failure) {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error().kind(), *c.failure) << c.value << ": " << got.error().message();
        } else {
            ASSERT_TRUE(got) << c.value << ": " << got.error().message();
        }
        // An empty optional differs from every kind, so successful cases enter here as well as the
        // signature failure. Each has at least one chunk and the finish; a client failure promises
        // no events at all.
        if (c.failure != Kind::HttpClient) {
            ASSERT_GE(events.size(), 2u) << c.value;
            EXPECT_EQ(events.front().total, c.total) << c.value;
        }
    }
}

}  // namespace
