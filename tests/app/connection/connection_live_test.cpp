// The connection end to end against the fake Gateway: the main road to "up",
// rejections and their states, the device token bookkeeping, pause and wake,
// back-off, the tick time-out and the request path.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/connect_loop.hpp"
#include "connection/gateway_requests.hpp"
#include "connection_support.hpp"
#include "fake_gateway/fake_gateway.hpp"

namespace zentrova_desktop {
namespace {

using namespace connection_testing;
using connection_state::GatewayConnectionState;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;
using gateway_ws::ConnectionSettings;
using gateway_ws::GatewayTarget;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;
namespace gm = gateway_method_request;

// The intervals are a few milliseconds, so the loop retries and checks quickly, while the
// time-outs of 5 s lie far above what a local answer takes. A test that wants a time-out sets its
// own. With these values the back-off runs 10, 20, 40, 80, 160 and then stays at 300 ms, since 320
// is over the cap.
ConnectionSettings quick_settings() {
    ConnectionSettings s;
    s.backoff_unit = 10ms;
    s.backoff_cap = 300ms;
    s.idle_interval = 20ms;
    s.tick_check = 20ms;
    s.connect_timeout = 5s;
    s.challenge_timeout = 5s;
    s.session_request_timeout = 5s;
    s.write_timeout = 5s;
    return s;
}

// The outer code is the same for every refusal; the client tells them apart by the code inside
// details. It is written after the extra fields, so it wins over a "code" among them. For example,
// GATEWAY_BUSY with retryable false gives details holding retryable false and code GATEWAY_BUSY.
nlohmann::json rejection(const std::string& code, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json details = extra;
    details["code"] = code;
    return {{"code", "INVALID_REQUEST"}, {"message", "connect refused: " + code}, {"details", details}};
}

// Tests drive the client in one of two ways: through the connection loop, which retries and needs
// set_gateway_target first, or through attempt, which makes one connection and hands back its
// failure. Either way serve comes before target, which asks the fake for its URL, and make_client
// comes before any use of the client.
class ConnectionLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The device identity and its token live in this directory. Left in place, a token from an
        // earlier test would change which credential the next connect request carries.
        std::filesystem::remove_all(test_config_dir());
        runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2}).value();
        shell = std::make_shared<FakeShell>(test_config_dir());
        app.shell = shell;
    }
    void TearDown() override {
        // The run time stops first, so no connection work is still going on when the fake Gateway
        // is destroyed. Some tests have already shut it down by then, so shutdown is called twice
        // for them.
        runtime->shutdown();
        fake.reset();
    }

    // Every script answers agents.list and config.get unless it says otherwise.
    static Script with_defaults(Script script) {
        // A handler the test has set is kept. The default is needed because an attempt asks for
        // the agents and then the configuration on its way to "up".
        if (!script.handlers.contains("agents.list")) {
            MethodHandler agents;
            agents.payload = {{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"},
                              {"agents", {{{"id", "main"}}}}};
            script.handlers["agents.list"] = agents;
        }
        if (!script.handlers.contains("config.get")) {
            MethodHandler config;
            config.payload = {{"config", nlohmann::json::object()}};
            script.handlers["config.get"] = config;
        }
        return script;
    }

    void set_script(Script script) { fake->set_script(with_defaults(std::move(script))); }

    void serve(Script script = {}) {
        script = with_defaults(std::move(script));
        // Port 0 lets the system choose a free port, so the address is known only from the fake's
        // url() once it exists.
        fake = std::make_unique<FakeGateway>(fake_gateway::Options{.tls = false, .port = 0, .script = std::move(script)});
    }

    void make_client(ConnectionSettings settings = quick_settings()) {
        client = gateway_ws::new_gateway_client(settings);
    }

    // Only a password can be given here; the shared token is left out. Without a password the
    // target carries no credential of its own, and just a stored device token could be offered.
    GatewayTarget target(std::optional<std::string> password = std::nullopt) {
        std::optional<platform::SecretString> secret;
        if (password) secret = platform::SecretString(*password);
        return GatewayTarget::from(fake->url(), std::nullopt, secret);
    }

    // The run time has two worker threads, so each operation gets a strand of its own, which keeps
    // its handlers from running at the same time. The future lets the test thread wait for the
    // result.
    template <class T>
    std::future<T> start(asio::awaitable<T> op) {
        return asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
    }

    // Blocks the test thread until the operation ends. An exception thrown inside it comes out of
    // get(). After 30 s the process is aborted, because there is no value of T to return.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = start(std::move(op));
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish";
            std::abort();
        }
        return future.get();
    }

    // One attempt, run directly, with its own command channel.
    std::future<std::optional<gateway_ws::GatewayFailure>> attempt(GatewayTarget t) {
        // The channel is put into the client before the attempt starts, since wakes and requests
        // find the attempt through it. In the loop's case the fixture's channel stays unused.
        channel = std::make_shared<gateway_ws::CommandChannel>(16);
        *client->commands.lock() = channel;
        // The generation is only read here, and the target is written straight into the
        // configuration. Unlike set_gateway_target this does not raise the generation, so a fresh
        // client's attempt runs under generation 0.
        const auto generation = client->generation.load();
        {
            // The lock is held for this block alone and is released before the attempt starts.
            auto config = client->config.lock();
            config->target = t;
        }
        // The target was copied into the configuration above, so it can be moved from here. The
        // attempt shares ownership of a constant copy that later changes of the configuration do
        // not touch.
        auto shared = std::make_shared<const GatewayTarget>(std::move(t));
        return start(connect_loop::connect_gateway_once(client, app, shared, generation, channel, runtime.get()));
    }

    // Connections are numbered from 0 in the order the fake accepted them, and the count starts
    // again with a new fake. An index with no connection behind it throws, so tests wait for the
    // frames they need first.
    std::vector<nlohmann::json> frames(std::size_t index) {
        std::vector<nlohmann::json> out;
        const auto records = fake->connections();
        for (const auto& text : records.at(index).frames) out.push_back(nlohmann::json::parse(text));
        return out;
    }

    // Stores `token` as issued by the Gateway known by `key`.
    void store_device_token(const std::string& key, const std::string& token) {
        // The token is kept with the device identity, so the identity is loaded first. This calls
        // target(), so the fake has to be serving already.
        ASSERT_TRUE(gateway_ws::load_device_identity(*client, app, target()));
        ASSERT_TRUE(gateway_ws::store_issued_device_token(*client, key, token));
    }

    // Reads the file as it is on disk, not the client's copy in memory, so the tests see what a
    // restart would find. A missing file gives an empty text.
    std::string identity_text() {
        std::ifstream in(test_config_dir() / "quickchat-gateway-device.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<platform::async::Runtime> runtime;
    std::shared_ptr<FakeShell> shell;
    connection_hooks::ConnectionApp app;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<gateway_ws::CommandChannel> channel;
    std::unique_ptr<FakeGateway> fake;
};

TEST_F(ConnectionLive, HelloAgentsConfigThenUpWithTheIssuedTokenStoredFirst) {
    Script script;
    // The spaces around the token are there on purpose: the file is expected to hold it trimmed.
    script.hello["auth"]["deviceToken"] = "  issued-token-1 ";
    MethodHandler slow_agents;
    slow_agents.payload = {{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"}, {"agents", nlohmann::json::array()}};
    // The delay holds the attempt between agents.list and config.get, which leaves time to read
    // the identity file while the connection is not yet up.
    slow_agents.delay = 200ms;
    script.handlers["agents.list"] = slow_agents;
    MethodHandler config;
    // The colour set here comes back as the accent of the "up" state, with its mixed case kept.
    config.payload = {{"config", {{"ui", {{"seamColor", "#1a2B3c"}}}}}};
    script.handlers["config.get"] = config;
    serve(script);
    make_client();
    set_gateway_target(client, app, target("pw-1"));
    connect_loop::start_gateway_connection(client, app, *runtime);
    // Starting a second time has to be harmless: the count of connections below stays at 1.
    connect_loop::start_gateway_connection(client, app, *runtime);

    // Two frames are the connect request and agents.list. The token came with the answer to the
    // first, so it has to be saved before the second is sent.
    ASSERT_TRUE(fake->wait_for_frames(0, 2));
    // agents.list is on the wire, so the issued token is already on disk.
    EXPECT_THAT(identity_text(), HasSubstr("\"deviceToken\":\"issued-token-1\""));
    // For a Gateway reached directly, the key a token is stored under is its URL.
    EXPECT_THAT(identity_text(), HasSubstr("\"deviceTokenGateway\":\"" + fake->url() + "\""));
    ASSERT_TRUE(shell->wait_for_state("up"));
    const auto sent = frames(0);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0]["method"], "connect");
    EXPECT_EQ(sent[1]["method"], "agents.list");
    EXPECT_EQ(sent[2]["method"], "config.get");
    // No device token was stored when this request was made, so the password is sent, and nothing
    // beside it.
    EXPECT_EQ(sent[0]["params"]["auth"], nlohmann::json({{"password", "pw-1"}}));
    ASSERT_TRUE(fake->connections()[0].proof);
    EXPECT_TRUE(fake->connections()[0].proof->valid) << fake->connections()[0].proof->failure;
    EXPECT_EQ(fake->connection_count(), 1u);  // started once
    const auto up = shell->states().back();
    EXPECT_EQ(up["state"], "up");
    EXPECT_EQ(up["accent"], "#1a2B3c");
    // The client began at generation 0 and set_gateway_target raised it once.
    EXPECT_EQ(up["gatewayGeneration"], 1);
}

TEST_F(ConnectionLive, RequestPathServesCachesAndGuards) {
    serve();
    make_client();
    // Not up: refused at once, nothing queued.
    auto early = run(gateway_requests::call_gateway_method<nlohmann::json>(
        client, gm::RawMethod{gm::RawGatewayMethod::SessionsList, nlohmann::json::object(), 0}));
    // The error comes before any target is set or loop started, so the caller does not wait for a
    // connection that may never come.
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Gateway unreachable — retrying");

    set_gateway_target(client, app, target());
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_TRUE(shell->wait_for_state("up"));
    const auto generation = client->generation.load();

    auto listed = run(gateway_requests::call_gateway_method<nlohmann::json>(
        client, gm::RawMethod{gm::RawGatewayMethod::SessionsList, {{"limit", 3}}, generation}));
    ASSERT_TRUE(listed) << listed.error().message;
    // The script has no handler for sessions.list. The fake then answers with the method and
    // parameters it received, which shows that both passed through unchanged.
    EXPECT_EQ((*listed)["method"], "sessions.list");
    EXPECT_EQ((*listed)["params"], nlohmann::json({{"limit", 3}}));

    // The attempt's own agents.list filled the cache; a forced refresh asks again.
    const auto agents_frames = [&] {
        // Counts on the wire, so an answer from the cache can be told from one fetched again.
        std::size_t n = 0;
        for (const auto& f : frames(0)) n += f["method"] == "agents.list";
        return n;
    };
    // The new script names another default agent, but the cached answer was taken while the
    // connection came up. The count of frames stays at 1 because the cache is used without asking.
    set_script([] {
        Script s;
        MethodHandler agents;
        agents.payload = {{"defaultId", "a"}, {"mainKey", "main"}, {"scope", "global"}, {"agents", {{{"id", "a"}}}}};
        s.handlers["agents.list"] = agents;
        return s;
    }());
    EXPECT_EQ(agents_frames(), 1u);
    auto cached = run(gateway_requests::gateway_agents(client, false));
    EXPECT_EQ(agents_frames(), 1u);
    (void)cached;

    // A request made for another generation never reaches the Gateway.
    auto stale = run(gateway_requests::call_gateway_method<gateway::QuickChatAck>(
        client, gm::ChatAbort{"main", "run-1", std::nullopt, generation + 7}));
    // The refusal is made on the client's side: the generation in the request is compared with the
    // current one, and 7 more can never match. The frames are searched as well, since an error
    // alone would not prove that nothing was sent.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "Gateway request owner changed or recovery deadline expired.");
    for (const auto& f : frames(0)) EXPECT_NE(f["method"], "chat.abort");

    // A chat.send of an older Quick Chat generation is answered without sending.
    auto moved = run(gateway_requests::call_gateway_method<gateway::QuickChatAck>(
        client, gm::ChatSend{{"main", std::nullopt, "hi", "run-2"}, generation + 1}));
    // The same guard as for the abort, with a wording of its own for chat.send. Sending it anyway
    // would put the message into a Gateway the user has since left.
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Gateway changed during the Quick Chat request.");
    for (const auto& f : frames(0)) EXPECT_NE(f["method"], "chat.send");
}

// An empty state means that the failure carries a message but no special state for the window to
// show.
struct RejectionCase {
    std::string code;
    bool password;
    std::optional<std::string> state;
};

TEST_F(ConnectionLive, RefusedConnectsGiveTheirStates) {
    // The same code can lead to different states. AUTH_PASSWORD_MISMATCH with a password given
    // leaves the state empty, while without one it becomes "credential-required", as there is
    // something for the user to enter. A code the client does not know leaves the state empty too.
    const std::vector<RejectionCase> cases{
        {"PAIRING_REQUIRED", true, "pairing-required"},
        {"AUTH_TOKEN_MISSING", true, "credential-required"},
        {"AUTH_PASSWORD_MISSING", false, "credential-required"},
        {"AUTH_PASSWORD_MISMATCH", true, std::nullopt},
        {"AUTH_PASSWORD_MISMATCH", false, "credential-required"},
        {"SOMETHING_ELSE", false, std::nullopt},
    };
    serve();
    make_client();
    // One client and one fake serve all the cases. The script is replaced before each attempt, and
    // every attempt opens a connection of its own.
    for (const auto& c : cases) {
        Script script;
        script.connect_answer = Script::ConnectAnswer::reject;
        script.reject_error = rejection(c.code);
        set_script(script);
        auto failure = attempt(target(c.password ? std::optional<std::string>("pw") : std::nullopt)).get();
        ASSERT_TRUE(failure) << c.code;
        EXPECT_EQ(failure->state, c.state) << c.code << " password " << c.password;
        // The Gateway's message is passed on unchanged, whatever state the code gave.
        EXPECT_EQ(failure->message, "connect refused: " + c.code);
    }
}

TEST_F(ConnectionLive, DeviceTokenMismatchClearsTheTokenAndTheNextAttemptUsesThePassword) {
    serve();
    make_client();
    // Stored under the fake's URL, which is the key of the target used below, so the first attempt
    // offers it.
    store_device_token(fake->url(), "old-device-token");
    Script refuse;
    refuse.connect_answer = Script::ConnectAnswer::reject;
    refuse.reject_error = rejection("AUTH_DEVICE_TOKEN_MISMATCH");
    set_script(refuse);
    auto failure = attempt(target("pw-2")).get();
    ASSERT_TRUE(failure);
    // A stored device token goes before the password, although the target has one.
    EXPECT_EQ(frames(0)[0]["params"]["auth"], nlohmann::json({{"deviceToken", "old-device-token"}}));
    // The search text is also the beginning of "deviceTokenGateway", so this shows that the token
    // and the note of its issuer are both gone.
    EXPECT_THAT(identity_text(), Not(HasSubstr("deviceToken")));

    set_script(Script{});
    auto second = attempt(target("pw-2"));
    // Index 1 is the second connection. Its first frame is enough, as the auth object is part of
    // the connect request.
    ASSERT_TRUE(fake->wait_for_frames(1, 1));
    EXPECT_EQ(frames(1)[0]["params"]["auth"], nlohmann::json({{"password", "pw-2"}}));
    // This attempt was accepted and would stay up, so it is ended with a wake. An attempt ended
    // that way reports no failure.
    wake_gateway_connection(*client);
    EXPECT_FALSE(second.get());
}

// Every SSH tunnel on the default remote port comes out at the same loopback
// URL, so two SSH Gateways are reached at one address, one after the other.
TEST_F(ConnectionLive, ADeviceTokenGoesOnlyToTheGatewayThatIssuedItThoughTwoShareOneLoopbackUrl) {
    Script alpha_script;
    alpha_script.hello["auth"]["deviceToken"] = "token-of-alpha";
    serve(alpha_script);
    const auto port = fake->port();
    const auto url = fake->url();
    make_client();
    auto through_tunnel = [&](const std::string& key) {
        GatewayTarget t = GatewayTarget::from(url, std::nullopt, platform::SecretString("pw"), std::nullopt, true);
        // Replaces the key made from the loopback URL. Tokens are matched by key, so two tunnels
        // with one URL still count as two Gateways.
        t.key = key;
        return t;
    };
    const std::string alpha = "ssh://ada@alpha:22/18789";
    const std::string beta = "ssh://ada@beta:22/18789";
    // Connects once to the Gateway now listening at `url`, and answers the
    // auth object of its connect request.
    auto connect_once = [&](const std::string& key) {
        auto done = attempt(through_tunnel(key));
        EXPECT_TRUE(fake->wait_for_frames(0, 2));  // past the hello, its token stored
        wake_gateway_connection(*client);
        EXPECT_FALSE(done.get());
        // Index 0 is right each time, because listen_again makes a new fake whose connections are
        // counted from the start.
        return frames(0).at(0)["params"]["auth"];
    };
    auto listen_again = [&](Script script) {
        // The old fake is destroyed before the new one is made, since both use the same port.
        fake.reset();
        fake = std::make_unique<FakeGateway>(
            fake_gateway::Options{.tls = false, .port = port, .script = with_defaults(std::move(script))});
        ASSERT_EQ(fake->url(), url);
    };

    // Nothing is stored yet, so alpha gets the password. Its hello then issues the token, saved
    // under alpha's key and not under the URL.
    EXPECT_EQ(connect_once(alpha), nlohmann::json({{"password", "pw"}}));
    EXPECT_THAT(identity_text(), HasSubstr("\"deviceTokenGateway\":\"" + alpha + "\""));

    listen_again(Script{});
    // The URL is the one alpha had, yet the key differs, so alpha's token is held back and beta
    // gets the password.
    EXPECT_EQ(connect_once(beta), nlohmann::json({{"password", "pw"}}));
    // Beta's hello issues no token, so the stored one is left as it was, for alpha to use again.
    EXPECT_THAT(identity_text(), HasSubstr("\"deviceToken\":\"token-of-alpha\""));

    listen_again(Script{});
    // Back at alpha the key matches and the token is preferred to the password.
    EXPECT_EQ(connect_once(alpha), nlohmann::json({{"deviceToken", "token-of-alpha"}}));
}

// A direct Gateway is known by its URL, so a token stored under it by an
// earlier build is still offered to it.
TEST_F(ConnectionLive, ADirectGatewayIsOfferedTheTokenStoredUnderItsUrl) {
    serve();
    make_client();
    store_device_token(fake->url(), "stored-by-url");
    // The key is not replaced here, unlike in the tunnel test, so it stays the one derived from
    // the URL and matches the stored token.
    auto done = attempt(GatewayTarget::from(fake->url(), std::nullopt, platform::SecretString("pw"), std::nullopt, true));
    ASSERT_TRUE(fake->wait_for_frames(0, 1));
    EXPECT_EQ(frames(0)[0]["params"]["auth"], nlohmann::json({{"deviceToken", "stored-by-url"}}));
    wake_gateway_connection(*client);
    EXPECT_FALSE(done.get());
}

TEST_F(ConnectionLive, RetryableFalsePausesUntilAWake) {
    Script refuse;
    refuse.connect_answer = Script::ConnectAnswer::reject;
    // The flag inside details decides: with retryable false the loop pauses instead of backing off
    // and trying again.
    refuse.reject_error = rejection("GATEWAY_BUSY", {{"retryable", false}});
    serve(refuse);
    make_client();
    set_gateway_target(client, app, target());
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_TRUE(shell->wait_until([](const std::vector<Emitted>& all) {
        for (const auto& e : all)
            if (e.payload.find("Gateway connection paused — reopen Quick Chat to retry") != std::string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(client->paused.load());
    // While paused a request is answered at once.
    EXPECT_EQ(fake->connection_count(), 1u);
    // The accepting script is set before the wake, because the wake starts the next attempt.
    set_script(Script{});
    wake_gateway_connection(*client);
    ASSERT_TRUE(shell->wait_for_state("up"));
    EXPECT_FALSE(client->paused.load());
    // One refused connection and one after the wake. A higher count would mean that the loop had
    // kept dialling while paused.
    EXPECT_EQ(fake->connection_count(), 2u);
}

TEST_F(ConnectionLive, BackOffDoublesToTheCapAndFailuresLogOneLineWithoutSecrets) {
    // The fake is served only to obtain a URL whose port is free once it is gone, so every attempt
    // fails to connect.
    serve();
    const auto url = fake->url();
    fake.reset();  // nothing listens there now
    auto settings = quick_settings();
    settings.backoff_unit = 1ms;
    settings.backoff_cap = 30ms;
    auto delays = std::make_shared<std::vector<long long>>();
    auto mutex = std::make_shared<std::mutex>();
    // Called on the run time's threads, hence the mutex. The list and the mutex are shared by
    // value, so they stay alive as long as the settings hold the callback.
    settings.on_backoff = [delays, mutex](gateway_ws::Duration d) {
        std::lock_guard lock(*mutex);
        delays->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    make_client(settings);
    ::testing::internal::CaptureStderr();
    set_gateway_target(client, app, GatewayTarget::from(url, platform::SecretString("tok-SECRET-77"),
                                                        platform::SecretString("pw-SECRET-88")));
    connect_loop::start_gateway_connection(client, app, *runtime);
    // Waits for seven delays, enough to see the cap reached and then kept.
    const bool enough = eventually([&] {
        std::lock_guard lock(*mutex);
        return delays->size() >= 7;
    });
    // Stopping the run time ends the writers. The captured log is then complete, and the delays
    // can be read below without the lock.
    runtime->shutdown();
    const auto logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(enough);
    std::vector<long long> first(delays->begin(), delays->begin() + 7);
    // Each delay is twice the last: 1, 2, 4, 8, 16. The next would be 32, which the cap cuts to
    // 30, and it stays there.
    EXPECT_EQ(first, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_THAT(logged, HasSubstr("Gateway connection attempt failed: "));
    // The token and the password both contain this word, so a single search covers them.
    EXPECT_THAT(logged, Not(HasSubstr("SECRET")));
}

TEST_F(ConnectionLive, SilencePastTheTickTimeOutEndsTheAttempt) {
    serve();
    auto settings = quick_settings();
    // The silence is checked every 20 ms, so the attempt ends at a check soon after 150 ms. The
    // fake sends nothing more once the opening requests are answered.
    settings.tick_timeout = 150ms;
    make_client(settings);
    auto failure = attempt(target()).get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Gateway tick timeout.");
    // A time-out is an ordinary failure, to be tried again, so it gives no state that asks the
    // user for something.
    EXPECT_FALSE(failure->state);
}

TEST_F(ConnectionLive, WakeAndTargetChangeEndTheAttemptWithoutFailure) {
    serve();
    make_client();
    auto first = attempt(target());
    ASSERT_TRUE(shell->wait_for_state("up"));
    wake_gateway_connection(*client);
    EXPECT_FALSE(first.get());

    auto second = attempt(target());
    // The shell was already told "up" by the first attempt, so the client's own state is asked
    // this time.
    ASSERT_TRUE(eventually([&] { return client->current_state() == GatewayConnectionState::Up; }));
    // Clearing the target has the same outcome as a wake: the attempt ends and no failure is
    // reported.
    set_gateway_target(client, app, std::nullopt);
    EXPECT_FALSE(second.get());
}

// A new target's wake can reach the loop after the loop saw the new
// generation by itself and connected to the new target: that connection
// stays, and what is sent through it is answered. Any other wake ends it.
TEST_F(ConnectionLive, ANewTargetsLateWakeLeavesTheConnectionToThatTarget) {
    Script script;
    MethodHandler listed;
    listed.payload = {{"sessions", nlohmann::json::array()}};
    script.handlers["sessions.list"] = listed;
    serve(script);
    make_client();
    auto live = attempt(target());
    ASSERT_TRUE(eventually([&] { return client->current_state() == GatewayConnectionState::Up; }));
    const auto generation = client->generation.load();

    // The wake names the generation it was meant for. It equals that of the live connection, so
    // there is nothing to restart.
    wake_gateway_connection(*client, generation);
    // The channel is read in order: the request is served only if the wake
    // before it left the connection up.
    auto answer = run(gateway_requests::desktop_gateway_request(client, generation,
                                                                gm::RawGatewayMethod::SessionsList, {}));
    ASSERT_TRUE(answer) << answer.error().message;
    // A wait of zero only looks: the attempt has not finished. The single connection below rules
    // out a quick reconnect.
    EXPECT_EQ(live.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fake->connections().size(), 1u);

    wake_gateway_connection(*client, generation - 1);
    EXPECT_FALSE(live.get());
}

TEST_F(ConnectionLive, ChatEventsAreRelayedWithTheGeneration) {
    serve();
    make_client();
    auto live = attempt(target());
    ASSERT_TRUE(eventually([&] { return client->current_state() == GatewayConnectionState::Up; }));
    // The array is sent first and cannot carry a generation, so it is dropped. As events arrive in
    // order, seeing the second one relayed means the first has already been dealt with.
    fake->send_event("chat", nlohmann::json::array({1}));
    fake->send_event("chat", {{"runId", "r1"}, {"gatewayGeneration", "x"}});
    ASSERT_TRUE(shell->wait_until([](const std::vector<Emitted>& all) {
        for (const auto& e : all)
            if (e.event == "quickchat:chat-event") return true;
        return false;
    }));
    std::vector<nlohmann::json> chats;
    for (const auto& e : shell->emitted())
        if (e.event == "quickchat:chat-event") chats.push_back(nlohmann::json::parse(e.payload));
    ASSERT_EQ(chats.size(), 1u);
    // The client writes its own generation over whatever the Gateway put in that field, so "x"
    // becomes 0. A page can then rely on it to tell old events from new ones.
    EXPECT_EQ(chats[0], nlohmann::json({{"runId", "r1"}, {"gatewayGeneration", 0}}));
    wake_gateway_connection(*client);
    EXPECT_FALSE(live.get());
}

TEST_F(ConnectionLive, WaitsForTheRouteAndTheReadyConnection) {
    serve();
    make_client();
    // No local route at all: the route wait answers at once.
    auto no_route = run(gateway_requests::wait_for_gateway_route_up(client, fake->url(), client->generation.load()));
    // With no target there is nothing that could come up, so waiting would be pointless and the
    // call fails at once.
    ASSERT_FALSE(no_route);
    EXPECT_EQ(no_route.error().message, "Gateway sleep route changed; lease will self-expire.");

    set_gateway_target(client, app, target());
    // Read after set_gateway_target, which raises it. The waits compare with this number, and an
    // earlier one would count as stale.
    const auto generation = client->generation.load();
    // Both waits begin before the connection is up and end when it is.
    auto ready = start(gateway_requests::wait_for_gateway_ready(client, generation));
    auto route_up = start(gateway_requests::wait_for_gateway_route_up(client, fake->url(), generation));
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ready.get());
    ASSERT_EQ(route_up.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(route_up.get());

    // The connection is up here, but the generation asked for is not the current one, so being
    // ready is not enough.
    auto stale = run(gateway_requests::wait_for_gateway_ready(client, generation + 1));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "Gateway changed during the Quick Chat request.");
    // The generation is right this time and only the URL differs. The route wait needs both to
    // match.
    auto other_url = run(gateway_requests::wait_for_gateway_route_up(client, "ws://127.0.0.1:1/", generation));
    ASSERT_FALSE(other_url);
    EXPECT_EQ(other_url.error().message, "Gateway sleep route changed; lease will self-expire.");
}

TEST_F(ConnectionLive, ReadyWaitEndsWithTheNoticeWhenTheLoopPauses) {
    Script refuse;
    refuse.connect_answer = Script::ConnectAnswer::reject;
    refuse.reject_error = rejection("GATEWAY_BUSY", {{"retryable", false}});
    serve(refuse);
    make_client();
    set_gateway_target(client, app, target());
    // The wait begins before the loop runs, so it is the pause that ends it and not a check made
    // at the start.
    auto ready = start(gateway_requests::wait_for_gateway_ready(client, client->generation.load()));
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    auto outcome = ready.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(client->paused.load());
    EXPECT_FALSE(outcome.error().message.empty());
    // The notice can be empty by now. When it is set, the waiting caller has been given the same
    // text the client keeps.
    auto notice = client->notice.lock();
    if (*notice) {
        EXPECT_EQ(outcome.error().message, **notice);
    }
}

TEST_F(ConnectionLive, DesktopRequestsCheckTheRouteAndTheChatSendAnswer) {
    Script script;
    MethodHandler accepted;
    // The test's name speaks of checking the answer to chat.send; this one has both a run id and a
    // status, and is accepted.
    accepted.payload = {{"runId", "r-1"}, {"status", "started"}};
    script.handlers["chat.send"] = accepted;
    MethodHandler silent;
    // This method is never answered, so a request for it can end only by a time limit.
    silent.kind = MethodHandler::Kind::none;
    script.handlers["sessions.create"] = silent;
    serve(script);
    make_client();
    auto no_target = run(gateway_requests::desktop_gateway_request(client, client->generation.load(),
                                                                   gm::RawGatewayMethod::SessionsList, {}));
    ASSERT_FALSE(no_target);
    // Without a target the user is told to choose a Gateway, a different text from that for a
    // connection that is merely down.
    EXPECT_EQ(no_target.error().message, "Select a Gateway in the desktop app first.");

    set_gateway_target(client, app, target());
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_TRUE(shell->wait_for_state("up"));
    const auto generation = client->generation.load();

    auto moved = run(gateway_requests::desktop_gateway_request(client, generation + 1,
                                                               gm::RawGatewayMethod::SessionsList, {}));
    ASSERT_FALSE(moved);
    // The generation is checked although the connection is up: a page that still shows the former
    // Gateway must not act on the new one.
    EXPECT_EQ(moved.error().message, "Desktop Gateway changed; refresh before trying again.");

    auto listed = run(gateway_requests::desktop_gateway_request(client, generation, gm::RawGatewayMethod::SessionsList,
                                                                {{"limit", 1}}));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["method"], "sessions.list");

    auto sent = run(gateway_requests::desktop_gateway_request(client, generation, gm::RawGatewayMethod::ChatSend,
                                                              {{"message", "hi"}}));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ((*sent)["runId"], "r-1");

    // The same path bounded by a deadline gives up without withdrawing.
    auto bounded = run(gateway_requests::call_gateway_method_until<nlohmann::json>(
        client, gm::RawMethod{gm::RawGatewayMethod::SessionsCreate, nlohmann::json::object(), generation},
        gateway_ws::Clock::now() + 200ms));
    // The deadline of 200 ms falls well before the session time-out of 5 s in the quick settings,
    // so it is the deadline that ends the request.
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message, "Gateway request timed out.");
    // The kind lets a caller recognise a time-out without comparing the text.
    EXPECT_TRUE(bounded.error().is(platform::async::timeout_kind));
}

// The Gateway sees a close frame without a status code, never a bare drop,
// both when the run time stops under a connection that is up (the quit) and
// when it refused the connect request.
TEST_F(ConnectionLive, QuitAndRefusalEndTheWebSocketWithACloseFrame) {
    Script refusing;
    refusing.connect_answer = Script::ConnectAnswer::reject;
    refusing.reject_error = rejection("PAIRING_REQUIRED");
    serve(refusing);
    make_client();
    auto refused = attempt(target());
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(refused.get());
    ASSERT_TRUE(fake->wait_for_end(0));
    // In the WebSocket standard 1005 stands for a close frame that carried no status. A connection
    // dropped without a close frame would be reported as 1006.
    EXPECT_EQ(fake->connections().at(0).close_status, 1005);

    set_script({});
    set_gateway_target(client, app, target());
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_TRUE(eventually([&] { return client->current_state() == GatewayConnectionState::Up; }));
    // The refused attempt left a connection behind, so the live one is the last: with two
    // connections the index is 1.
    const auto live = fake->connection_count() - 1;
    // The run time is stopped while the connection is up, and the close frame still has to go out
    // before its work ends.
    runtime->shutdown();
    ASSERT_TRUE(fake->wait_for_end(live));
    EXPECT_EQ(fake->connections().at(live).close_status, 1005);
}

// The quit closes the connection while the run time goes on: the Gateway
// gets its close frame even when it does not answer it (the wait for the
// answer is bounded), requests are refused at once, and no attempt follows
// although the target still wants the connection.
TEST_F(ConnectionLive, ClosingAtQuitSaysGoodbyeAndConnectsNoMore) {
    serve();
    make_client();
    set_gateway_target(client, app, target());
    connect_loop::start_gateway_connection(client, app, *runtime);
    ASSERT_TRUE(eventually([&] { return client->current_state() == GatewayConnectionState::Up; }));
    const auto generation = client->generation.load();
    // While the fake does not read, it cannot answer the close frame either, so the call below has
    // to rely on its own time limit.
    fake->pause_reading(true);

    // Waits at most 200 ms for the Gateway's answer. The run time is left running, so the request
    // after it can still be made and be refused.
    connect_loop::close_gateway_connection(*client, *runtime, 200ms);
    auto refused = run(gateway_requests::desktop_gateway_request(client, generation,
                                                                 gm::RawGatewayMethod::SessionsList, {}));
    ASSERT_FALSE(refused);
    // The close frame was sent while the fake was not reading. Once it reads again it finds the
    // frame and records its status.
    fake->pause_reading(false);
    ASSERT_TRUE(fake->wait_for_end(0));
    EXPECT_EQ(fake->connections().at(0).close_status, 1005);
    // With a back-off of 10 ms, a loop that went on would have dialled again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fake->connection_count(), 1u);
}

}  // namespace
}  // namespace zentrova_desktop
