// Opening connections and the connect handshake against the fake Gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway_client/connect.hpp"
#include "platform/crypto.hpp"
#include "live_support.hpp"

namespace gateway {
namespace {

using namespace gateway::testing;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using K = GatewayClientError::Kind;
using fake_gateway::FakeGateway;
using fake_gateway::Script;

// Runs the client's connection opening against a scripted FakeGateway or a bare listening socket
// and checks both ends: the result or error the client returns, and the requests and frames the
// fake recorded. A test usually sets a Script, starts the fake, adjusts the options and calls
// connect, which runs the session coroutine on the fixture's runtime and hands back its result.
// GoogleTest builds a new fixture for each test, so no runtime is shared between tests. Within one
// test a fake may serve several attempts, and its connection records then count on from block to
// block.
class ConnectTest : public ::testing::Test {
protected:
    GatewayResult<ConnectedGatewaySession> connect(GatewayClientOptions options,
                                                   ConnectParamsCallback params = plain_params()) {
        return runtime.run(connect_gateway_session(std::move(options), std::move(params)));
    }
    GatewayResult<ConnectedGatewaySession> connect(const FakeGateway& fake) { return connect(quick_options(fake.url())); }

    ClientRuntime runtime;
};

TEST_F(ConnectTest, HandshakeHasExactlyTheListedHeaders) {
    FakeGateway fake;
    auto connected = connect(fake);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(connected->payload, Script::default_hello());
    // The fake records on its own side, so connect returning does not prove that the frame is in
    // its record; wait for one frame on connection 0 before copying the record.
    ASSERT_TRUE(fake.wait_for_frames(0, 1));
    const auto record = fake.connections().at(0);
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.target, "/");
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : record.headers) {
        // The vector keeps repeats that the map would fold into one, so a header sent twice fails
        // the exact match on names.
        names.push_back(name);
        values[name] = value;
    }
    EXPECT_EQ(values["Host"], "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(values["Connection"], "Upgrade");
    EXPECT_EQ(values["Upgrade"], "websocket");
    EXPECT_EQ(values["Sec-WebSocket-Version"], "13");
    // The WebSocket key is 16 bytes in Base64: six groups of four characters, 24 with padding.
    EXPECT_EQ(values["Sec-WebSocket-Key"].size(), 24u);
    EXPECT_THAT(names, UnorderedElementsAre("Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"));
    // Compared as text, so the request id, the key order and the compact form are fixed along with
    // the values.
    EXPECT_EQ(record.frames.at(0), R"({"id":"velt-gateway-connect-1","method":"connect","params":{"minProtocol":4,"nonce":"fake-nonce-1"},"type":"req"})");
}

TEST_F(ConnectTest, PathAndQueryAreTheTarget) {
    FakeGateway fake;
    // The fake's URL ends in a slash, so the appended text gives /gw/path?x=1 with a single
    // leading slash.
    auto connected = connect(quick_options(fake.url() + "gw/path?x=1"));
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(fake.connections().at(0).target, "/gw/path?x=1");
}

TEST_F(ConnectTest, FramesBeforeTheChallengeAreSkipped) {
    Script script;
    // A response nobody asked for, an event without a payload and an event with one: each is well
    // formed, and none may end the wait for the challenge or fail it.
    script.before_challenge = {R"({"type":"res","id":"x","ok":true})", R"({"type":"event","event":"tick"})",
                               R"({"type":"event","event":"presence","payload":{"a":1}})"};
    script.challenge_delay = 50ms;
    FakeGateway fake({.script = script});
    auto connected = connect(fake);
    ASSERT_TRUE(connected) << connected.error();
}

TEST_F(ConnectTest, ChallengeFaults) {
    struct Case {
        nlohmann::json payload;
        std::optional<std::string> fault;  // none: accepted
    };
    // The first row sets the accepted limits: the nonce is trimmed to n1 and a timestamp of 0 is
    // valid. A nonce of white space only counts as missing. The string and null payloads lack both
    // fields yet report the nonce, so the nonce is checked before the timestamp. A timestamp must
    // be a whole, non-negative number: 1.5, -1 and the string "5" are all refused.
    const Case table[] = {
        {{{"nonce", "  n1  "}, {"ts", 0}}, std::nullopt},
        {{{"nonce", " \t "}, {"ts", 5}}, "missing nonce"},
        {{{"ts", 5}}, "missing nonce"},
        {{{"nonce", 7}, {"ts", 5}}, "missing nonce"},
        {"not an object", "missing nonce"},
        {nullptr, "missing nonce"},
        {{{"nonce", "n"}, {"ts", 1.5}}, "missing timestamp"},
        {{{"nonce", "n"}, {"ts", -1}}, "missing timestamp"},
        {{{"nonce", "n"}, {"ts", "5"}}, "missing timestamp"},
        {{{"nonce", "n"}}, "missing timestamp"},
    };
    for (const auto& c : table) {
        Script script;
        script.challenge = Script::Challenge::custom;
        script.challenge_payload = c.payload;
        FakeGateway fake({.script = script});
        std::string seen_nonce;
        auto connected = connect(quick_options(fake.url()), [&](const ConnectChallenge& challenge) {
            // The callback sees the challenge after it was read, which is how the test can tell
            // that the nonce arrives trimmed.
            seen_nonce = challenge.nonce;
            return platform::Result<nlohmann::json>(nlohmann::json::object());
        });
        if (!c.fault) {
            ASSERT_TRUE(connected) << connected.error();
            EXPECT_EQ(seen_nonce, "n1");
            continue;
        }
        ASSERT_FALSE(connected) << c.payload.dump();
        EXPECT_EQ(connected.error().kind(), K::InvalidChallenge) << c.payload.dump();
        EXPECT_EQ(connected.error().text(), *c.fault) << c.payload.dump();
    }
}

TEST_F(ConnectTest, ChallengeTimingAndUnreadableFrames) {
    {
        Script script;
        script.challenge = Script::Challenge::missing;
        FakeGateway fake({.script = script});
        auto options = quick_options(fake.url());
        // Shortened so that the missing challenge fails within the test's patience; the default is
        // 15 seconds.
        options.challenge_timeout = 200ms;
        auto connected = connect(options);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), K::ChallengeTimedOut);
    }
    {
        Script script;
        script.challenge_delay = 100ms;
        FakeGateway fake({.script = script});
        EXPECT_TRUE(connect(fake));
    }
    {
        Script script;
        script.challenge = Script::Challenge::raw;
        // An event with no name is malformed, not merely unrelated, so it ends the handshake at
        // once where the well-formed frames of the earlier test are skipped.
        script.challenge_text = R"({"type":"event"})";
        FakeGateway fake({.script = script});
        auto connected = connect(fake);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), K::InvalidFrame);
        EXPECT_THAT(connected.error().display(), HasSubstr("Gateway frame was invalid: missing field `event`"));
    }
}

TEST_F(ConnectTest, ConnectResponseFaults) {
    {
        Script script;
        script.connect_answer = Script::ConnectAnswer::reject;
        script.reject_error = {{"code", "PAIRING_REQUIRED"}, {"message", "pair first"}, {"details", {{"deviceId", "d1"}}},
                               {"retryable", false}, {"retryAfterMs", 1500}};
        FakeGateway fake({.script = script});
        auto connected = connect(fake);
        ASSERT_FALSE(connected);
        // Has to be an ASSERT: the next line dereferences the rejection, which is expected only
        // for this kind of error.
        ASSERT_EQ(connected.error().kind(), K::Rejected);
        const auto& r = *connected.error().rejection();
        EXPECT_EQ(r.method, "connect");
        EXPECT_EQ(r.code, "PAIRING_REQUIRED");
        EXPECT_EQ(r.message, "pair first");
        EXPECT_EQ(r.details, nlohmann::json({{"deviceId", "d1"}}));
        EXPECT_EQ(r.retryable, false);
        EXPECT_EQ(r.retry_after_ms, 1500u);
    }
    {
        Script script;
        script.connect_answer = Script::ConnectAnswer::reject;
        // With a null error the client fills in both parts itself: UNKNOWN for the code and a
        // stock sentence for the message.
        script.reject_error = nullptr;
        FakeGateway fake({.script = script});
        auto connected = connect(fake);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(), "Gateway rejected connect: UNKNOWN: Gateway rejected the request");
    }
    // A response under another id must not settle the connect request, so it ends just as silence
    // does, in the request timeout.
    for (auto answer : {Script::ConnectAnswer::wrong_id, Script::ConnectAnswer::silence}) {
        Script script;
        script.connect_answer = answer;
        FakeGateway fake({.script = script});
        auto options = quick_options(fake.url());
        options.request_timeout = 200ms;
        auto connected = connect(options);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(), "Gateway request timed out: connect");
    }
}

TEST_F(ConnectTest, CloseAndParamsFailuresDuringTheHandshake) {
    {
        Script script;
        script.challenge = Script::Challenge::missing;
        FakeGateway fake({.script = script});
        // Started without waiting, so that the test can act on the fake while the handshake is
        // still open; pending.get() collects the result.
        auto pending = runtime.start(connect_gateway_session(quick_options(fake.url()), plain_params()));
        // Recorded headers show that the upgrade request has reached the fake. A close sent
        // earlier would have no WebSocket connection to travel on.
        ASSERT_TRUE(fake.wait_until([](const auto& r) { return !r.empty() && !r[0].headers.empty(); }));
        // Codes from 4000 to 4999 are left to applications by the WebSocket protocol; code and
        // reason must both reach the error text.
        fake.send_close(4000, "nope");
        auto connected = pending.get();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(), "Gateway session is closed: Gateway closed the WebSocket (4000): nope");
    }
    {
        FakeGateway fake;
        auto connected = connect(quick_options(fake.url()), [](const ConnectChallenge&) -> platform::Result<nlohmann::json> {
            return platform::fail("Gateway device private key is invalid.");
        });
        ASSERT_FALSE(connected);
        // The callback's own sentence is kept behind a fixed prefix, so the user still learns the
        // cause.
        EXPECT_EQ(connected.error().display(), "connect parameter callback failed: Gateway device private key is invalid.");
    }
}

TEST_F(ConnectTest, RefusedAndSilentPeers) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Read while the acceptor is open: the port is needed again after close(), when the endpoint
    // can no longer be asked for.
    const auto silent_port = silent.local_endpoint().port();
    // Listening but never accepting: TCP connects, the WebSocket handshake
    // never gets an answer.
    auto options = quick_options("ws://127.0.0.1:" + std::to_string(silent_port) + "/");
    // The limit covers the whole opening and not just TCP, since here TCP succeeds and the missing
    // WebSocket answer uses up the time.
    options.connect_timeout = 200ms;
    auto timed_out = connect(options);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), K::ConnectTimedOut);

    // With the listener gone the same port refuses the connection, which must be told apart from a
    // timeout.
    silent.close();
    auto refused = connect(quick_options("ws://127.0.0.1:" + std::to_string(silent_port) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::ConnectionFailed);
}

TEST_F(ConnectTest, TlsPinsAndStandardVerification) {
    FakeGateway fake({.tls = true, .port = 0, .script = {}});
    {
        auto options = quick_options(fake.url());
        // The pin alone is enough: the certificate is self-signed and no root store has been set
        // up for it.
        options.tls_fingerprint = fake.certificate_sha256();
        auto connected = connect(options);
        ASSERT_TRUE(connected) << connected.error();
    }
    {
        auto options = quick_options(fake.url());
        auto pin = fake.certificate_sha256();
        // Flips one bit in the last of the 32 bytes, so a comparison that stopped short of the end
        // would wrongly pass.
        pin[31] ^= 1;
        options.tls_fingerprint = pin;
        auto connected = connect(options);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), K::TlsFailed);
        EXPECT_THAT(connected.error().text(), HasSubstr("Gateway TLS certificate fingerprint mismatch"));
    }
    {
        // A self-signed certificate is not trusted by the standard set-up...
        auto connected = connect(quick_options(fake.url()));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), K::TlsFailed);
    }
    {
        // ...unless the root store named by SSL_CERT_FILE holds it.
        const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fake-gateway-" +
                                 std::to_string(fake.port()) + ".pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the client reads it. The port in its name keeps fakes running at the same time apart.
        std::ofstream(path) << fake.certificate_pem();
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
        auto connected = connect(quick_options(fake.url()));
        // The same certificate has to serve the name localhost as well as the address 127.0.0.1.
        // Both attempts must run while the variable is set.
        auto by_name = connect(quick_options("wss://localhost:" + std::to_string(fake.port()) + "/"));
        ::unsetenv("SSL_CERT_FILE");
        std::remove(path.c_str());
        // Checked only after the variable and the file are gone, so that a failure cannot leave
        // them behind for later tests, even if these become ASSERTs.
        EXPECT_TRUE(connected) << connected.error();
        EXPECT_TRUE(by_name) << by_name.error();
    }
}

// Keeps what it was shown and answers as told; with `hang`, never answers.
struct RecordingPolicy : GatewayTlsPolicy {
    explicit RecordingPolicy(std::optional<std::string> refusal = std::nullopt, bool hang = false)
        : refusal(std::move(refusal)), hang(hang) {}
    // The input is taken by value, so the coroutine owns it across its suspensions.
    boost::asio::awaitable<platform::Result<void>> check(GatewayTlsPolicyInput input) override {
        // Recorded before the policy hangs or refuses, so the size of seen counts the calls even
        // when no answer was given.
        seen.push_back(std::move(input));
        if (hang) {
            // An hour is far beyond the timeouts set in these tests, so the wait ends with the
            // caller giving up and not with the timer.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        if (refusal) co_return platform::fail(*refusal);
        co_return platform::Result<void>();
    }
    std::optional<std::string> refusal;
    bool hang = false;
    std::vector<GatewayTlsPolicyInput> seen;
};

TEST_F(ConnectTest, ATlsPolicyJudgesTheEvidenceBeforeAnythingIsSent) {
    FakeGateway fake({.tls = true, .port = 0, .script = {}});
    {
        // It takes the place of the standard verification, which refuses
        // the fake's self-signed certificate.
        auto policy = std::make_shared<RecordingPolicy>();
        auto options = quick_options(fake.url());
        options.tls_policy = policy;
        auto connected = connect(options);
        ASSERT_TRUE(connected) << connected.error();
        // Exactly one call for each opening; the later blocks rely on the same count with a policy
        // of their own.
        ASSERT_EQ(policy->seen.size(), 1u);
        const auto& input = policy->seen[0];
        // host is what the URL named, while peer is the address actually connected to; here the
        // two happen to agree.
        EXPECT_EQ(input.host, "127.0.0.1");
        EXPECT_EQ(input.port, fake.port());
        EXPECT_EQ(input.peer.address().to_string(), "127.0.0.1");
        EXPECT_EQ(input.peer.port(), fake.port());
        ASSERT_FALSE(input.evidence.chain.empty());
        // The first entry of the chain is the server's own certificate, in the same bytes that the
        // fake's fingerprint is taken over.
        EXPECT_EQ(platform::crypto::sha256(std::span<const std::uint8_t>(input.evidence.chain[0])),
                  fake.certificate_sha256());
        EXPECT_TRUE(input.evidence.ocsp.empty());
    }
    {
        // A refusal ends the attempt before the WebSocket request is sent.
        auto policy = std::make_shared<RecordingPolicy>("not the certificate on record");
        auto options = quick_options(fake.url());
        options.tls_policy = policy;
        auto refused = connect(options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Gateway TLS connection failed: not the certificate on record");
        EXPECT_EQ(policy->seen.size(), 1u);
        // Index 1 because the accepted attempt above was connection 0 on the same fake. Waiting
        // for its end makes the empty method final: no request was read before the connection
        // closed.
        ASSERT_TRUE(fake.wait_for_end(1));
        EXPECT_TRUE(fake.connections().at(1).method.empty());
    }
    {
        // A pin configured beside it is still checked, and first.
        auto policy = std::make_shared<RecordingPolicy>();
        auto options = quick_options(fake.url());
        options.tls_policy = policy;
        auto pin = fake.certificate_sha256();
        pin[0] ^= 1;
        options.tls_fingerprint = pin;
        auto refused = connect(options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), K::TlsFailed);
        EXPECT_THAT(refused.error().text(), HasSubstr("Gateway TLS certificate fingerprint mismatch"));
        // An empty list proves the order: the wrong pin ended the attempt before the policy was
        // asked.
        EXPECT_TRUE(policy->seen.empty());
    }
    {
        // One that never answers is given up with the opening's time.
        auto policy = std::make_shared<RecordingPolicy>(std::nullopt, true);
        auto options = quick_options(fake.url());
        options.tls_policy = policy;
        options.connect_timeout = 300ms;
        auto timed_out = connect(options);
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().kind(), K::ConnectTimedOut);
        // One call shows that the time ran out inside the policy and not earlier, in TCP or TLS.
        EXPECT_EQ(policy->seen.size(), 1u);
    }
}

TEST_F(ConnectTest, PinOrPolicyOnPlaintextNeverOpensASocket) {
    FakeGateway fake;
    auto options = quick_options(fake.url());
    options.tls_fingerprint = TlsPin{};
    auto pinned = connect(options);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().display(), "Gateway TLS connection failed: Gateway TLS fingerprint requires a wss:// URL");

    // Would accept anything, so the refusal below can only come from the URL's scheme.
    struct Accepting : GatewayTlsPolicy {
        boost::asio::awaitable<platform::Result<void>> check(GatewayTlsPolicyInput) override { co_return platform::Result<void>(); }
    };
    auto with_policy = quick_options(fake.url());
    with_policy.tls_policy = std::make_shared<Accepting>();
    auto policy = connect(with_policy);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().display(), "invalid Gateway URL: Gateway TLS certificate policy requires a wss:// URL");
    // Counted after both attempts, so it covers the pin and the policy alike. Note that the two
    // refusals are worded as different errors: a TLS failure for the pin, an invalid URL for the
    // policy.
    EXPECT_EQ(fake.connection_count(), 0u);
}

TEST_F(ConnectTest, OptionsFromUrl) {
    auto options = new_gateway_client_options("wss://Gateway.Example.com/x");
    ASSERT_TRUE(options);
    // The host is lowercased, the port follows from wss, and the Host header leaves out 443
    // because it is the scheme's default.
    EXPECT_EQ(options->request.host, "gateway.example.com");
    EXPECT_EQ(options->request.port, 443);
    EXPECT_EQ(options->request.host_header, "gateway.example.com");
    EXPECT_EQ(options->connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(options->challenge_timeout, std::chrono::seconds(15));
    EXPECT_EQ(options->request_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options->write_timeout, std::chrono::seconds(10));
    EXPECT_EQ(options->max_concurrent_requests, 64u);
    EXPECT_EQ(options->max_buffered_events, 256u);
    // Plaintext to a named remote host is refused already when the options are made; the loopback
    // addresses used in these tests are let through.
    auto refused = new_gateway_client_options("ws://gateway.example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::PlaintextNotAllowed);
    auto v6 = new_gateway_client_options("ws://[::1]:9/");
    ASSERT_TRUE(v6);
    // An IPv6 host keeps its brackets in the header, and port 9 is written out because it is not
    // the default for ws.
    EXPECT_EQ(v6->request.host_header, "[::1]:9");
}

}  // namespace
}  // namespace gateway
