// Quick Chat's send against the fake Gateway: the announcement before the
// request is written, the chat events relayed to the page, the answer's
// routing; a lost acknowledgement resent under the same key and the changes
// that make a new turn; "/stop" and its retry as an abort of one run;
// overlapping sends; the silent-ending question; reply recovery with its
// resume and its deadline; and the Canvas surface's compare-and-store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_agents.hpp"
#include "quickchat/quickchat_send.hpp"
#include "quickchat/quickchat_surface.hpp"
#include "quickchat_history_records.hpp"

namespace zentrova_desktop::quickchat_send_tests {
namespace {

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;
using nlohmann::json;
using quickchat_send::ExpectedReply;
namespace asio = boost::asio;
namespace records = quickchat_history_records;

// The page side of the connection: every event emitted, in order; an event
// named in `refuse` is refused as a shell whose page is gone refuses it.
class RecordingShell final : public connection_hooks::ConnectionShell {
public:
    // The directory is what app_config_dir() hands back, so whatever is kept under the app's
    // configuration directory stays inside the test's own folder.
    explicit RecordingShell(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    // The payload is parsed on arrival, so tests compare JSON values and not the spelling of the
    // text; a payload that is not valid JSON would throw here. The mutex is needed because events
    // are emitted from the runtime's threads while the test thread reads the list.
    platform::Result<void> emit(std::string_view, std::string_view event, std::string payload) override {
        std::lock_guard lock(m_mutex);
        // The check comes before the recording, so a refused event fails for its sender and never
        // shows up in payloads().
        if (event == refuse) return platform::fail("the page is gone");
        m_events.emplace_back(std::string(event), json::parse(payload));
        return {};
    }
    // The function is dropped and success reported. A test that needs work done on the main thread
    // has to run it here first, or it will wait for something that never happens.
    platform::Result<void> post_to_main(std::function<void()>) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    platform::Result<std::filesystem::path> app_config_dir() override { return m_dir; }

    // Returns copies taken under the lock, in the order of arrival, so a test can poll the count
    // and then compare the whole list while further events come in. An event that was never
    // emitted gives an empty vector.
    std::vector<json> payloads(std::string_view event) {
        std::lock_guard lock(m_mutex);
        std::vector<json> out;
        for (const auto& [name, payload] : m_events)
            if (name == event) out.push_back(payload);
        return out;
    }
    void refuse_event(std::string event) {
        std::lock_guard lock(m_mutex);
        refuse = std::move(event);
    }

private:
    std::filesystem::path m_dir;
    std::mutex m_mutex;
    // Guarded by m_mutex like m_events, since a test changes it while the connection is live.
    std::string refuse;
    std::vector<std::pair<std::string, json>> m_events;
};

// What the fake Gateway answers to each request, changed by the tests while
// the connection lives.
class Peer {
public:
    using Answer = std::function<std::optional<MethodHandler>(const std::string&, const json&)>;
    // Replaces the whole answer at once. A request already being answered finishes with the old
    // function, so lambdas given here capture by value or through shared pointers and hold no
    // references to a test's locals.
    void answer_with(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    // Copies the function under the lock and calls it after the lock is released. An answer may
    // therefore take locks of its own, and answer_with() never waits for a running answer. With no
    // answer set the result is nullopt, the same as an answer function gives for a method it does
    // not handle.
    std::optional<MethodHandler> operator()(const std::string& method, const json& params) {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            answer = m_answer;
        }
        return answer ? answer(method, params) : std::nullopt;
    }

private:
    std::mutex m_mutex;
    Answer m_answer;
};

// A successful answer with the given body. The delay is how the tests hold a request open: past
// the caller's timeout, while a second send overtakes it, or while the stored state is changed
// underneath it.
MethodHandler payload(json body, std::chrono::milliseconds delay = 0ms) {
    MethodHandler handler;
    handler.payload = std::move(body);
    handler.delay = delay;
    return handler;
}

MethodHandler refusal(const std::string& message) {
    MethodHandler handler;
    handler.kind = MethodHandler::Kind::error;
    handler.error = {{"code", "UNAVAILABLE"}, {"message", message}};
    return handler;
}

// The request is received and recorded but gets no reply at all, which leaves the caller's own
// deadline as the thing that ends the wait.
MethodHandler silence() {
    MethodHandler handler;
    handler.kind = MethodHandler::Kind::none;
    return handler;
}

// Echoes the idempotency key as the run id, because a send accepts an acknowledgement only for the
// run it announced; any other id is reported as a different run. A request without the key would
// throw at this point.
MethodHandler started(const json& params, std::chrono::milliseconds delay = 0ms) {
    return payload({{"runId", params.at("idempotencyKey")}, {"status", "started"}}, delay);
}

// The outer braces hold two objects and not key and value pairs, so the value is a JSON array of
// two agents. "main" is the default one in the script below, and "b" is there to be switched to.
const json k_agents = {{{"id", "main"}, {"name", "Main"}}, {{"id", "b"}, {"name", "Bee"}}};

// The agent list and the configuration have fixed answers, so a connection can come up before a
// test has told the peer anything. The responder shares ownership of the peer, which lets a test
// change the other answers after the script has been handed over.
Script gateway_script(const std::shared_ptr<Peer>& peer, std::optional<std::string> canvas = std::nullopt) {
    Script script;
    script.handlers["agents.list"] =
        payload({{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"}, {"agents", k_agents}});
    script.handlers["config.get"] = payload({{"config", json::object()}});
    // The key is left out altogether when no URL is given, so those connections are greeted
    // without a Canvas surface.
    if (canvas) script.hello["pluginSurfaceUrls"] = {{"canvas", *canvas}};
    script.responder = [peer](const std::string& method, const json& params) { return (*peer)(method, params); };
    return script;
}

// A history page of the session the sends go to.
json history_page(std::vector<json> messages, std::uint64_t total, const std::string& session_id = "phys-1",
                  bool has_more = false, std::optional<std::uint64_t> next = std::nullopt,
                  std::optional<std::uint64_t> offset = std::nullopt) {
    json page = {{"sessionKey", "agent:main:main"}, {"sessionId", session_id}, {"messages", std::move(messages)},
                 {"hasMore", has_more}, {"totalMessages", total}};
    // An absent position leaves the key out of the page and does not write null, so a single page
    // and a page in the middle of a longer history look different to the reader.
    if (next) page["nextOffset"] = *next;
    if (offset) page["offset"] = *offset;
    return page;
}

const std::string k_not_recovered =
    "The message completed, but its reply could not be recovered. Retry to load the reply without sending again. ";

// Each test gets its own runtime, shell, peer and send state. The order is fixed: SetUp() builds
// these, connect() then starts the fake Gateway and the client, and only after that are the client
// and the generation usable by the send helpers.
class QuickChatSend : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("XDG_CONFIG_HOME");
        dir = std::filesystem::path(home ? home : std::filesystem::temp_directory_path().string()) / "quickchat-send";
        // Every test of the fixture uses the same directory name, so what an earlier test or run
        // left there has to go first.
        std::filesystem::remove_all(dir);
        runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2}).value();
        shell = std::make_shared<RecordingShell>(dir);
        app.shell = shell;
        peer = std::make_shared<Peer>();
        state = quickchat::new_quickchat_state(false);
    }
    void TearDown() override {
        // The runtime stops before the fake Gateway is destroyed. In the other order the connect
        // loop would still be running when its peer vanished and would start reconnecting during
        // the teardown.
        runtime->shutdown();
        fake.reset();
    }

    // Starts the fake Gateway on a port of its own choosing and waits until the client can send.
    // The ASSERT inside returns from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; without that a test would carry on with a connection that never
    // came up.
    void connect(gateway_ws::ConnectionSettings settings = {}, std::optional<std::string> canvas = std::nullopt) {
        fake = std::make_unique<FakeGateway>(
            fake_gateway::Options{.tls = false, .port = 0, .script = gateway_script(peer, std::move(canvas))});
        // These four are overwritten whatever the caller passed, so reconnects and periodic checks
        // take milliseconds. The timeouts in the settings are left as given, which is what the
        // lost acknowledgement test relies on.
        settings.backoff_unit = 10ms;
        settings.backoff_cap = 200ms;
        settings.idle_interval = 20ms;
        settings.tick_check = 20ms;
        client = gateway_ws::new_gateway_client(settings);
        gateway_ws::set_gateway_target(client, app,
                                       gateway_ws::GatewayTarget::from(fake->url(), std::nullopt, std::nullopt));
        connect_loop::start_gateway_connection(client, app, *runtime);
        // Being up is not enough: the agent list is fetched separately, and a send started before
        // it arrived could add an agents.list request of its own and upset the tests that count
        // them.
        ASSERT_TRUE(eventually([&] {
            return client->current_state() == gateway_ws::GatewayConnectionState::Up &&
                   client->agents_cache.lock()->has_value();
        })) << "the connection should come up and fill the agents cache";
        generation = client->generation.load();
    }

    // Pointed at the Gateway again, the connection comes back under a new
    // generation.
    void reconnect() {
        // Taken before the target is set again, because the old connection may still report itself
        // as up for a moment. The wait below therefore asks for a generation that differs from
        // this one and for an agents cache filled under the new one.
        const auto before = client->generation.load();
        gateway_ws::set_gateway_target(client, app,
                                       gateway_ws::GatewayTarget::from(fake->url(), std::nullopt, std::nullopt));
        ASSERT_TRUE(eventually([&] {
            auto cache = client->agents_cache.lock();
            return client->current_state() == gateway_ws::GatewayConnectionState::Up &&
                   client->generation.load() != before && cache->has_value() &&
                   (*cache)->generation == client->generation.load();
        }));
        generation = client->generation.load();
    }

    // The params of every request of `method` the Gateway received, in order.
    std::vector<json> requests(const std::string& method) const {
        // Walks the frames of all connections the fake has had, so counts go on growing across a
        // reconnect. Tests therefore note a count before a step and compare with it afterwards.
        // Frames without a method are skipped, and a request without params counts as an empty
        // object.
        std::vector<json> out;
        for (const auto& connection : fake->connections())
            for (const auto& text : connection.frames) {
                auto frame = json::parse(text);
                if (frame.value("method", "") == method) out.push_back(frame.value("params", json::object()));
            }
        return out;
    }

    // Each operation runs on a strand of its own, so two sends started one after the other can
    // overlap. The future also carries an exception out of the coroutine, which then surfaces in
    // finish().
    template <class T>
    std::future<T> start(asio::awaitable<T> op) {
        return asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
    }

    // Bounds the wait so that a hung coroutine shows up as a failure. After 30 seconds there is no
    // T to return and get() would block for good, so the process is ended once the failure has
    // been recorded.
    template <class T>
    T finish(std::future<T> future) {
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish";
            std::abort();
        }
        return future.get();
    }

    // Starts a send without waiting for it. The displayed agent is the one the user believes they
    // are writing to; it defaults to "main", the default agent of the script. The timing is taken
    // from the fixture at this call, so a test changes it beforehand.
    std::future<platform::Result<nlohmann::ordered_json>> start_send(
        const std::string& message, std::optional<std::string> displayed = "main",
        std::optional<ExpectedReply> expected = std::nullopt) {
        quickchat_send::SendRequest request{message, std::move(displayed), std::move(expected)};
        return start(quickchat_send::run_quickchat_send(client, state, std::move(request), {}, timing));
    }

    platform::Result<nlohmann::ordered_json> send(const std::string& message,
                                                  std::optional<std::string> displayed = "main",
                                                  std::optional<ExpectedReply> expected = std::nullopt) {
        return finish(start_send(message, std::move(displayed), std::move(expected)));
    }

    bool select(const std::string& agent) {
        return finish(start(quickchat_agents::quickchat_select_agent(client, state, agent, {}))).has_value();
    }

    // The idempotency key of the last chat.send the Gateway received.
    std::string last_key() const {
        auto sent = requests("chat.send");
        return sent.empty() ? std::string() : sent.back().at("idempotencyKey").get<std::string>();
    }

    // A null record means that there is nothing to retry. The guard returned by lock() lives until
    // the end of the expression, so the pointer is compared while the state is still locked.
    bool pending_send() { return *state->retry_state().lock() != nullptr; }

    // Polls every 5 ms for up to 20 seconds. The last call after the loop catches a condition that
    // came true during the final sleep.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    std::filesystem::path dir;
    std::unique_ptr<platform::async::Runtime> runtime;
    std::shared_ptr<RecordingShell> shell;
    connection_hooks::ConnectionApp app;
    std::shared_ptr<Peer> peer;
    std::unique_ptr<FakeGateway> fake;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<quickchat::QuickChatState> state;
    // The connection's generation as last seen by connect() or reconnect(). It has to be refreshed
    // after each reconnect, because replies, events and surface refreshes are all checked against
    // the current number.
    std::uint64_t generation = 0;
    // Keeps its defaults except in the recovery deadline test, which shortens one wait.
    quickchat_send::QuickChatSendTiming timing;
};

TEST(QuickChatExpectedReply, IsReadStrictlyAndLeniently) {
    auto read = [](const json& value) { return quickchat_send::read_expected_reply(value); };
    // A key the reader does not know is ignored, while the four known ones are carried over. The
    // optional ones may also be null, which reads the same as having no value.
    auto full = read({{"sessionKey", "global"}, {"agentId", "main"}, {"gatewayGeneration", 4}, {"retryRunId", "r"},
                      {"unknown", true}});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->sessionKey, "global");
    EXPECT_EQ(full->agentId, std::optional<std::string>("main"));
    EXPECT_EQ(full->gatewayGeneration, 4u);
    EXPECT_EQ(full->retryRunId, std::optional<std::string>("r"));
    auto nulls = read({{"sessionKey", "s"}, {"agentId", nullptr}, {"gatewayGeneration", 0}, {"retryRunId", nullptr}});
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(nulls->agentId, std::nullopt);
    EXPECT_EQ(nulls->retryRunId, std::nullopt);

    struct Case {
        const char* name;
        json value;
        std::string error;
    };
    // The error column is a part of the message and not the whole of it. For the negative
    // generation just "expected" is looked for, so the test does not depend on the exact wording
    // of a number that is out of range.
    const std::vector<Case> cases = {
        {"no session key", {{"gatewayGeneration", 1}}, "missing field `sessionKey`"},
        {"no generation", {{"sessionKey", "s"}}, "missing field `gatewayGeneration`"},
        {"a negative generation", {{"sessionKey", "s"}, {"gatewayGeneration", -1}}, "expected"},
        {"not an object", json("stop"), "expected struct ExpectedReply"},
    };
    for (const auto& c : cases) {
        auto refused = read(c.value);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().message.find(c.error), std::string::npos) << c.name << ": " << refused.error().message;
    }
}

TEST_F(QuickChatSend, AnnouncesTheRunBeforeSendingAndAnswersWithItsRouting) {
    ASSERT_NO_FATAL_FAILURE(connect());
    peer->answer_with([](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method == "chat.send") return started(params);
        return std::nullopt;
    });
    // The ideographic space U+3000 counts as blank next to the ASCII ones, so this message is
    // empty after trimming. The single frame and single announcement checked below also show that
    // this attempt sent and announced nothing.
    auto blank = send(" \n\u3000 ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "Message cannot be empty.");
    auto sent = send(" \n hello there\t ");
    ASSERT_TRUE(sent) << sent.error().message;

    const auto frames = requests("chat.send");
    ASSERT_EQ(frames.size(), 1u);
    const std::string key = last_key();
    // The key has the form of a version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << key;
    EXPECT_EQ(frames[0], json({{"sessionKey", "agent:main:main"}, {"message", "hello there"}, {"idempotencyKey", key}}))
        << "the trimmed text, and no agent id outside the global scope";
    // Comparing the whole list proves that there was one announcement. Its run id is the
    // idempotency key of the request, so the page can match chat events to the run even when they
    // arrive ahead of the acknowledgement.
    EXPECT_EQ(shell->payloads("quickchat:send-prepared"),
              (std::vector<json>{json::parse(R"({"sessionKey":"agent:main:main","agentId":null,"runId":")" + key +
                                            R"(","gatewayGeneration":)" + std::to_string(generation) + "}")}));
    // The result is an ordered JSON value and is compared as text, so the order of the keys is
    // part of the check. The agent's name comes from the agent list, as the Gateway's
    // acknowledgement does not carry it.
    EXPECT_EQ(sent->dump(), R"({"sessionKey":"agent:main:main","agentId":null,"runId":")" + key +
                                R"(","status":"started","gatewayGeneration":)" + std::to_string(generation) +
                                R"(,"agentName":"Main"})");
    EXPECT_FALSE(pending_send()) << "a finished turn leaves nothing to retry";

    // An acknowledgement that succeeds but names another run must not pass for this one: the send
    // fails and its record is kept, just as when no answer comes.
    peer->answer_with([](const std::string& method, const json&) -> std::optional<MethodHandler> {
        if (method == "chat.send") return payload({{"runId", "someone-else"}, {"status", "started"}});
        return std::nullopt;
    });
    auto misrouted = send("hello again");
    ASSERT_FALSE(misrouted);
    EXPECT_EQ(misrouted.error().message, "Gateway acknowledged a different Quick Chat run.");
    EXPECT_TRUE(pending_send()) << "the turn stays to be retried";
    peer->answer_with([](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method == "chat.send") return started(params);
        return std::nullopt;
    });

    // Only events named exactly "chat" reach the page, each with the
    // connection's generation; the last one marks the end of the stream.
    fake->send_event("Chat", {{"state", "delta"}});
    fake->send_event("chat.x", {{"state", "delta"}});
    // The event brings a generation of its own, and the relayed copy must hold the connection's
    // number in its place. The two frames after it, one with an empty payload and one with none,
    // both come out as an object with the generation alone.
    fake->send_event("chat", {{"runId", key}, {"state", "delta"}, {"gatewayGeneration", "page's"}});
    fake->send_event("chat", json::object());
    fake->send_text(json{{"type", "event"}, {"event", "chat"}}.dump());
    fake->send_event("chat", {{"state", "final"}});
    // Events arrive in the order sent, so once the fourth is here the two misnamed ones would have
    // arrived too. Waiting for at least four, not exactly four, lets a wrongly relayed event show
    // up in the comparison and not as a timeout.
    ASSERT_TRUE(eventually([&] { return shell->payloads("quickchat:chat-event").size() >= 4; }));
    EXPECT_EQ(shell->payloads("quickchat:chat-event"),
              (std::vector<json>{{{"runId", key}, {"state", "delta"}, {"gatewayGeneration", generation}},
                                 {{"gatewayGeneration", generation}},
                                 {{"gatewayGeneration", generation}},
                                 {{"state", "final"}, {"gatewayGeneration", generation}}}));
}

TEST_F(QuickChatSend, AnAnnouncementThePageCannotTakeKeepsTheRequestOffTheWire) {
    ASSERT_NO_FATAL_FAILURE(connect());
    peer->answer_with([](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method == "chat.send") return started(params);
        return std::nullopt;
    });
    shell->refuse_event("quickchat:send-prepared");
    auto refused = send("hello");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not prepare the Quick Chat reply: the page is gone");
    EXPECT_TRUE(requests("chat.send").empty());
    ASSERT_TRUE(pending_send()) << "the turn stays to be retried";
    // Nothing went over the wire, so the key can be read only from the retry record. The second
    // attempt has to use the same one, which shows that the turn is stored before the announcement
    // is made.
    const std::string staged = (*state->retry_state().lock())->idempotencyKey;

    shell->refuse_event("");
    ASSERT_TRUE(send("hello"));
    EXPECT_EQ(last_key(), staged) << "the retry is the same turn";
}

TEST_F(QuickChatSend, ALostAcknowledgementIsResentUnderTheSameKeyAndAnyChangeMakesANewTurn) {
    // The caller gives up before the Gateway answers; the connection, whose
    // own wait is longer, lives on.
    // The margins leave a loaded machine's sanitizer build room for the
    // sends that are answered at once.
    gateway_ws::ConnectionSettings settings;
    // The first acknowledgement takes 4 s. The caller gives up after 3 s, while the connection's
    // own limit of 10 s is not reached, so the resend travels over the same connection and
    // generation.
    settings.reply_timeout = 3s;
    settings.request_timeout = 10s;
    ASSERT_NO_FATAL_FAILURE(connect(settings));
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    peer->answer_with([=](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method != "chat.send") return std::nullopt;
        if (refuse->load()) return refusal("The agent is busy.");
        // fetch_add returns the value before the addition, so the first accepted send alone sees 0
        // and waits 4 s; later ones are answered at once. Refused sends return earlier and do not
        // count.
        return started(params, answered->fetch_add(1) == 0 ? 4s : 0ms);
    });

    auto lost = send("draft");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "Gateway request timed out.");
    const std::string first = last_key();
    auto again = send("draft");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(last_key(), first) << "a resend of the same draft is the same turn";

    // A turn the Gateway refused stays pending as well; each change below
    // replaces it.
    refuse->store(true);
    ASSERT_FALSE(send("second draft"));
    const std::string refused = last_key();
    // The earlier draft was finished by its resend, so this one starts with a fresh key. Repeating
    // it unchanged keeps that key, and editing the text gives another.
    EXPECT_NE(refused, first);
    ASSERT_FALSE(send("second draft"));
    EXPECT_EQ(last_key(), refused);
    ASSERT_FALSE(send("second draft, edited"));
    const std::string edited = last_key();
    EXPECT_NE(edited, refused) << "an edited draft";

    const auto before = requests("chat.send").size();
    // The selected agent is still "main". A missing name and the name "b" both differ from it, so
    // each draft is stopped before a request is written, which the unchanged count confirms.
    for (const auto& displayed : {std::optional<std::string>(), std::optional<std::string>("b")}) {
        auto unseen = send("second draft, edited", displayed);
        ASSERT_FALSE(unseen);
        EXPECT_EQ(unseen.error().message,
                  "Draft not sent. The selected agent is now Main. Check the recipient and send again.");
    }
    EXPECT_EQ(requests("chat.send").size(), before) << "no draft goes to a recipient the user did not see";

    ASSERT_TRUE(select("b"));
    // The text is the same as in the last refused send, so the selected agent is the one thing
    // that can have changed the key. The session key follows the agent, from "agent:main:main" to
    // "agent:b:main".
    ASSERT_FALSE(send("second draft, edited", "b"));
    EXPECT_NE(last_key(), edited) << "another agent";
    EXPECT_EQ(requests("chat.send").back().at("sessionKey"), "agent:b:main");
    const std::string to_bee = last_key();

    ASSERT_NO_FATAL_FAILURE(reconnect());
    // Text and agent are both unchanged here, which leaves the new generation as the reason for a
    // new key: a turn belongs to the connection it was made on.
    ASSERT_FALSE(send("second draft, edited", "b"));
    EXPECT_NE(last_key(), to_bee) << "another connection";
}

TEST_F(QuickChatSend, AStopGoesToTheWholeSessionAndItsRetryAbortsOneRun) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto stop_ok = std::make_shared<std::atomic<bool>>(true);
    peer->answer_with([stop_ok](const std::string& method, const json&) -> std::optional<MethodHandler> {
        if (method == "chat.send") return refusal("The agent is busy.");
        // "ok" decides whether the stop was accepted; "aborted" is merely passed on. The pair ok
        // true and aborted false is therefore a success whose result says aborted false, which a
        // check of the wrong field would turn into an error.
        if (method == "chat.abort") return payload({{"runIds", {"run-7"}}, {"ok", stop_ok->load()}, {"aborted", false}});
        return std::nullopt;
    });
    const ExpectedReply reply{"agent:main:main", std::nullopt, generation, std::nullopt};
    auto lists = [&] { return requests("agents.list").size(); };
    const auto listed = lists();

    // Without a run to retry, "/stop" goes out as an ordinary chat.send to the session. The
    // refusal is there to show that its error comes back unchanged.
    auto first = send("/stop", "main", reply);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "The agent is busy.");
    EXPECT_EQ(requests("chat.send").back().at("message"), "/stop");
    EXPECT_EQ(lists(), listed + 1) << "a stop asks for a fresh list of agents";

    ExpectedReply retry = reply;
    // Naming a run turns the same text into a chat.abort for that run alone. Its result has
    // "aborted" where a send has the run id and the status.
    retry.retryRunId = "run-7";
    auto aborted = send("/stop", "main", retry);
    ASSERT_TRUE(aborted) << aborted.error().message;
    const std::vector<json> abort_requests = {
        {{"sessionKey", "agent:main:main"}, {"runId", "run-7"}, {"userInitiated", true}}};
    EXPECT_EQ(requests("chat.abort"), abort_requests);
    EXPECT_EQ(aborted->dump(), R"({"sessionKey":"agent:main:main","agentId":null,"aborted":false,"gatewayGeneration":)" +
                                   std::to_string(generation) + R"(,"agentName":"Main"})");

    stop_ok->store(false);
    auto refused = send("/stop", "main", retry);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Gateway did not accept the stop request.");

    const auto sent = requests("chat.send").size() + requests("chat.abort").size();
    // Each row differs from the valid reply in one part: the generation, the session key, or an
    // agent id where the conversation has none. The last is refused even though "main" is the
    // selected agent, so the parts are compared as they stand and not by what they amount to.
    for (const auto& changed : {ExpectedReply{"agent:main:main", std::nullopt, generation + 1, "run-7"},
                                ExpectedReply{"agent:b:main", std::nullopt, generation, "run-7"},
                                ExpectedReply{"agent:main:main", std::string("main"), generation, "run-7"}}) {
        auto stale = send("/stop", "main", changed);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().message,
                  "Stop not sent. The conversation changed. Open the original chat in Zentrova to stop the reply.");
    }
    EXPECT_EQ(requests("chat.send").size() + requests("chat.abort").size(), sent);
}

TEST_F(QuickChatSend, OfOverlappingSendsOnlyTheNewestFinishes) {
    ASSERT_NO_FATAL_FAILURE(connect());
    peer->answer_with([](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method != "chat.send") return std::nullopt;
        // The 600 ms hold the earlier send open long enough for the later one to start. In the
        // second case both sends carry the text "same", so both are slow.
        const bool slow = params.at("message") == "first" || params.at("message") == "same";
        return started(params, slow ? 600ms : 0ms);
    });
    struct Case {
        const char* name;
        std::string earlier;
        std::string later;
        bool same_key;
    };
    for (const Case& c : {Case{"another draft replaces the record", "first", "second", false},
                          Case{"the same draft renews its attempt", "same", "same", true}}) {
        const auto seen = requests("chat.send").size();
        auto earlier = start_send(c.earlier);
        // The earlier request must have reached the Gateway before the later send starts. This
        // fixes the order of the two frames, so that frames[seen] is the earlier and frames[seen +
        // 1] the later.
        ASSERT_TRUE(eventually([&] { return requests("chat.send").size() == seen + 1; })) << c.name;
        auto later = send(c.later);
        ASSERT_TRUE(later) << c.name << ": " << later.error().message;
        // The Gateway accepts the earlier request as well, yet its caller gets an error, because
        // by then the record belongs to the newer attempt. This holds even when both used the same
        // key, so ownership is told by the attempt and not by the key.
        auto replaced = finish(std::move(earlier));
        ASSERT_FALSE(replaced) << c.name;
        EXPECT_EQ(replaced.error().message, "A newer Quick Chat request replaced this retry.") << c.name;
        const auto frames = requests("chat.send");
        EXPECT_EQ(frames[seen].at("idempotencyKey") == frames[seen + 1].at("idempotencyKey"), c.same_key) << c.name;
        EXPECT_FALSE(pending_send()) << c.name;
    }
}

TEST_F(QuickChatSend, ASilentEndingIsConfirmedOnlyByTheExactAnswer) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const json silent = {{"runId", "r"}, {"status", "ok"}, {"terminalReply", {{"disposition", "silent"}}}};
    // Copies the good answer and replaces one top-level value, so each row built with it fails for
    // a single reason.
    auto but = [&](const char* key, json value) {
        json answer = silent;
        answer[key] = std::move(value);
        return answer;
    };
    struct Case {
        const char* name;
        json answer;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"run finished in silence", silent, true},
        {"status in capitals", but("status", "OK"), false},
        {"status with a space", but("status", "ok "), false},
        {"disposition in capitals", but("terminalReply", {{"disposition", "Silent"}}), false},
        {"no terminal reply", [&] { auto a = silent; a.erase("terminalReply"); return a; }(), false},
        {"terminal reply not an object", but("terminalReply", "silent"), false},
        {"another run", but("runId", "other"), false},
        {"run id not a string", but("runId", 1), false},
        {"an array", json::array({silent}), false},
    };
    // Filled completely before the answer function is installed and only read afterwards, so it
    // needs no lock, unlike the shared values that other tests change while connected.
    auto answers = std::make_shared<std::map<std::string, json>>();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json answer = cases[i].answer;
        // Each row asks for its own run; the Gateway answers that run's row,
        // with "r" standing for the run asked about.
        const std::string run = "run-" + std::to_string(i);
        // Rows that still hold "r" get the id of their own run. The row with "other" and the row
        // with the number 1 keep theirs: row 6, for example, asks about "run-6" and is told about
        // "other", which must not confirm it.
        if (answer.is_object() && answer.value("runId", json()) == "r") answer["runId"] = run;
        if (answer.is_array()) answer[0]["runId"] = run;
        (*answers)[run] = answer;
    }
    peer->answer_with([answers](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        if (method != "agent.wait") return std::nullopt;
        return payload(answers->at(params.at("runId").get<std::string>()));
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string run = "run-" + std::to_string(i);
        auto confirmed = finish(start(quickchat_send::quickchat_confirm_silent_reply(client, run, generation)));
        // An answer that does not confirm, even a malformed one, is a successful call with the
        // value false. An error is kept for the case where the question could not be asked, as in
        // the last step below.
        ASSERT_TRUE(confirmed) << cases[i].name << ": " << confirmed.error().message;
        EXPECT_EQ(*confirmed, cases[i].confirmed) << cases[i].name;
    }
    EXPECT_EQ(requests("agent.wait").front(), json({{"runId", "run-0"}, {"timeoutMs", 5000}}));

    gateway_ws::set_gateway_target(client, app, std::nullopt);
    // Removing the target does not take the connection down at once, so the test waits for the
    // state to change before asking again.
    ASSERT_TRUE(eventually([&] { return client->current_state() != gateway_ws::GatewayConnectionState::Up; }));
    auto down = finish(start(quickchat_send::quickchat_confirm_silent_reply(client, "run-0", generation)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Gateway unreachable — retrying");
    EXPECT_EQ(requests("agent.wait").size(), cases.size()) << "nothing is asked while the Gateway is down";
}

TEST_F(QuickChatSend, ACompletedTurnsReplyIsRecoveredFromTheHistory) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto status = std::make_shared<std::string>();
    auto status_lock = std::make_shared<std::mutex>();
    struct Case {
        std::string status;
        bool recovers;
    };
    // Exactly "ok" means the run had already completed, so its reply can
    // only come from the history. Other spellings pass the status check but
    // name a run whose events may still come: nothing is recovered for them.
    for (const Case& c : {Case{"ok", true}, Case{"OK", false}, Case{" Ok ", false}, Case{"ok ", false},
                          Case{"started", false}, Case{"in_flight", false}}) {
        {
            std::lock_guard lock(*status_lock);
            *status = c.status;
        }
        auto history = std::make_shared<std::vector<json>>();
        auto history_lock = std::make_shared<std::mutex>();
        peer->answer_with([=](const std::string& method, const json& params) -> std::optional<MethodHandler> {
            if (method == "chat.send") {
                std::lock_guard lock(*history_lock);
                const std::string run = params.at("idempotencyKey");
                *history = {records::user_turn("u1", 4, 40, run), records::reply_record("a1", 5, 50, "Done.", "stop", run)};
                // This is the one place that holds both locks, history first. The loop takes the
                // status lock on its own, so the two cannot block each other.
                std::lock_guard status_guard(*status_lock);
                return payload({{"runId", run}, {"status", *status}});
            }
            if (method == "chat.history") {
                std::lock_guard lock(*history_lock);
                return payload(history_page(*history, 5));
            }
            return std::nullopt;
        });
        const auto asked = requests("chat.history").size();
        auto sent = send("message " + c.status);
        ASSERT_TRUE(sent) << c.status << ": " << sent.error().message;
        EXPECT_EQ((*sent)["status"], c.status) << "the status as the Gateway sent it";
        // When nothing is recovered the key is missing, not empty. An empty list has a meaning of
        // its own: the run ended without a reply.
        EXPECT_EQ(sent->contains("recoveredMessages"), c.recovers) << c.status;
        // For "ok" the count grows by exactly one, as a single page holds both the user turn and
        // its reply. For the other spellings the history is not asked at all.
        EXPECT_EQ(requests("chat.history").size(), asked + (c.recovers ? 1 : 0)) << c.status;
        if (c.recovers) {
            ASSERT_EQ((*sent)["recoveredMessages"].size(), 1u);
            EXPECT_EQ((*sent)["recoveredMessages"][0]["content"][0]["text"], "Done.");
            EXPECT_EQ(requests("chat.history").back(), json({{"sessionKey", "agent:main:main"},
                                                             {"limit", 200},
                                                             {"maxBytes", 262144},
                                                             {"maxChars", 65536}}));
        }
        EXPECT_FALSE(pending_send()) << c.status;
    }
}

TEST_F(QuickChatSend, AFailedRecoveryResumesWithoutSendingAgainAndKeepsItsPhysicalSession) {
    ASSERT_NO_FATAL_FAILURE(connect());
    struct Gateway {
        std::mutex mutex;
        std::string run;
        std::string session = "phys-1";
        bool silent = false;
    };
    auto gateway = std::make_shared<Gateway>();
    peer->answer_with([gateway](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        std::lock_guard lock(gateway->mutex);
        if (method == "chat.send") {
            gateway->run = params.at("idempotencyKey");
            return payload({{"runId", gateway->run}, {"status", "ok"}});
        }
        if (method == "chat.history") {
            // The user turn, then only a record of another run.
            return payload(history_page({records::user_turn("u1", 1, 10, gateway->run),
                                         records::reply_record("o1", 2, 20, "Elsewhere", "stop", "other-run")},
                                        2, gateway->session));
        }
        if (method == "agent.wait") {
            // While the run is not confirmed as silent, this answer keeps the recovery a failure.
            // Otherwise a missing reply would pass for a run that chose to say nothing.
            if (!gateway->silent) return payload({{"runId", gateway->run}, {"status", "timeout"}});
            return payload({{"runId", gateway->run}, {"status", "ok"}, {"terminalReply", {{"disposition", "silent"}}}});
        }
        return std::nullopt;
    });

    auto first = send("question");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message,
              k_not_recovered + "The exact user turn and completed reply were not found within the bounded history window.");
    ASSERT_TRUE(pending_send());
    // The first history page ties the record to its physical session even though the reply was not
    // found. Later attempts are compared with it, so a reply from a session that took over the
    // same key cannot be mistaken for this one.
    EXPECT_EQ((*state->retry_state().lock())->recoverySessionId, std::optional<std::string>("phys-1"));

    const auto lists = requests("agents.list").size();
    {
        std::lock_guard lock(gateway->mutex);
        gateway->session = "phys-2";
    }
    // The resume asks nothing about the recipient: the turn was already sent.
    auto moved = send("question", std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, k_not_recovered + "The physical session changed during reply recovery.");

    {
        std::lock_guard lock(gateway->mutex);
        gateway->session = "phys-1";
        gateway->silent = true;
    }
    // The failed attempt did not move the record to "phys-2": with "phys-1" back the resume is
    // accepted. The history still lacks the reply, and it is the silent ending that completes the
    // turn, with an empty list.
    auto resumed = send("question", std::nullopt);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ((*resumed)["recoveredMessages"], nlohmann::ordered_json::array()) << "the run ended in silence";
    EXPECT_EQ(requests("chat.send").size(), 1u) << "never sent twice";
    EXPECT_EQ(requests("agents.list").size(), lists);
    // One history request for each of the three attempts, against a single chat.send for all of
    // them.
    EXPECT_EQ(requests("chat.history").size(), 3u);
    EXPECT_FALSE(pending_send());
}

TEST_F(QuickChatSend, RecoveryReadsOneOlderPageAndGivesUpAtItsDeadline) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto run = std::make_shared<std::string>();
    auto lock = std::make_shared<std::mutex>();
    auto answer_history = std::make_shared<std::atomic<bool>>(true);
    peer->answer_with([=](const std::string& method, const json& params) -> std::optional<MethodHandler> {
        std::lock_guard guard(*lock);
        if (method == "chat.send") {
            *run = params.at("idempotencyKey");
            return payload({{"runId", *run}, {"status", "ok"}});
        }
        if (method != "chat.history") return std::nullopt;
        if (!answer_history->load()) return silence();
        // The newest page has the reply but not the user turn, and points to an older page at
        // offset 1. The second request carries that offset, gets the user turn and has the offset
        // echoed back. The reply is accepted once both records have been seen.
        if (!params.contains("offset"))
            return payload(history_page({records::reply_record("a1", 10, 100, "Late reply", "stop", *run)}, 10,
                                        "phys-1", true, 1));
        return payload(history_page({records::user_turn("u1", 9, 90, *run)}, 10, "phys-1", false, std::nullopt,
                                    params.at("offset").get<std::uint64_t>()));
    });
    auto sent = send("question");
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ((*sent)["recoveredMessages"].size(), 1u);
    EXPECT_EQ((*sent)["recoveredMessages"][0]["content"][0]["text"], "Late reply");
    const auto pages = requests("chat.history");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].value("offset", json()), 1);

    // From here the history request is received and never answered. The 300 ms limit must be set
    // before the send, because the send takes the timing when it starts.
    answer_history->store(false);
    timing.recovery = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto late = send("another question");
    ASSERT_FALSE(late);
    // A loose bound: it shows that the shortened deadline ended the wait, with plenty of room for
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    const std::string& text = late.error().message;
    // Both wordings are accepted, because the deadline may be noticed either while waiting for the
    // history answer or by the recovery as a whole, and the test does not fix which comes first.
    EXPECT_TRUE(text == k_not_recovered + "Reply recovery timed out waiting for Gateway history." ||
                text == k_not_recovered + "Reply recovery timed out.")
        << text;
    EXPECT_TRUE(pending_send()) << "the turn stays, so that a retry loads its reply";
}

TEST_F(QuickChatSend, ARefreshedCanvasSurfaceIsStoredOnlyOverTheURLItReplaces) {
    ASSERT_NO_FATAL_FAILURE(connect({}, std::string(" http://127.0.0.1:9/__zentrova__/cap/one ")));
    const std::string one = "http://127.0.0.1:9/__zentrova__/cap/one";
    auto stored = [&] { return client->config.lock()->canvas_surface_url; };
    // The greeting's URL was padded with a space on either side. It is stored trimmed, and this
    // trimmed form is what a refresh has to name as the URL it saw.
    ASSERT_EQ(stored(), std::optional<std::string>(one));

    struct Shared {
        std::mutex mutex;
        json answer;
        std::chrono::milliseconds delay{0};
    };
    auto shared = std::make_shared<Shared>();
    peer->answer_with([shared](const std::string& method, const json&) -> std::optional<MethodHandler> {
        if (method != "plugin.surface.refresh") return std::nullopt;
        std::lock_guard lock(shared->mutex);
        return payload(shared->answer, shared->delay);
    });
    auto answer = [&](json body, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(shared->mutex);
        shared->answer = std::move(body);
        shared->delay = delay;
    };
    auto refresh = [&](std::uint64_t gen, const std::string& observed) {
        return start(quickchat_surface::quickchat_refresh_widget_surface(client, gen, observed));
    };

    // The first pair has the right generation with an outdated URL, the second the right URL with
    // a generation that is not current. Either mismatch is enough to refuse before anything is
    // sent.
    for (const auto& [gen, observed] : {std::pair{generation, one + "/old"}, std::pair{generation + 1, one}}) {
        auto stale = finish(refresh(gen, observed));
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().message, "Gateway Canvas surface generation changed before refresh.");
    }
    EXPECT_TRUE(requests("plugin.surface.refresh").empty()) << "nothing is sent for a surface no longer current";

    // The three answers hold a blank URL, a URL for another surface, and no URLs at all. Each
    // counts as no refreshed surface, and the stored URL stays as it was.
    for (const json& empty : {json{{"pluginSurfaceUrls", {{"canvas", "   "}}}},
                              json{{"pluginSurfaceUrls", {{"other", one}}}}, json::object()}) {
        answer(empty);
        auto blank = finish(refresh(generation, one));
        ASSERT_FALSE(blank) << empty.dump();
        EXPECT_EQ(blank.error().message, "Gateway did not return a refreshed Canvas surface.") << empty.dump();
    }
    EXPECT_EQ(stored(), std::optional<std::string>(one));

    // Spaces in front and a newline behind are trimmed here too, so the result and the stored
    // value agree to the character. The page can then pass that URL back as the one it observed.
    answer({{"pluginSurfaceUrls", {{"canvas", "  " + one + "/two\n"}}}});
    auto fresh = finish(refresh(generation, one));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->dump(),
              R"({"gatewayGeneration":)" + std::to_string(generation) + R"(,"canvasSurfaceUrl":")" + one + R"(/two"})");
    EXPECT_EQ(stored(), std::optional<std::string>(one + "/two"));
    EXPECT_EQ(requests("plugin.surface.refresh").back(), json({{"surface", "canvas"}, {"observedUrl", one}}));

    // Another change lands while the request is out: the answer is dropped.
    answer({{"pluginSurfaceUrls", {{"canvas", one + "/three"}}}}, 400ms);
    // The 400 ms delay keeps the answer back while the test waits for the request to arrive and
    // then changes the stored URL itself. The check made before sending has passed by then, so it
    // is the second comparison, at the time of storing, that drops "/three".
    const auto asked = requests("plugin.surface.refresh").size();
    auto crossed = refresh(generation, one + "/two");
    ASSERT_TRUE(eventually([&] { return requests("plugin.surface.refresh").size() == asked + 1; }));
    client->config.lock()->canvas_surface_url = one + "/newer";
    auto raced = finish(std::move(crossed));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().message, "Gateway Canvas surface changed during refresh.");
    EXPECT_EQ(stored(), std::optional<std::string>(one + "/newer"));

    // A reconnect while the request is out leaves the new connection's URL.
    auto moved = quickchat_surface::store_refreshed_canvas_surface(*client, generation + 7, one + "/four", one + "/newer");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Gateway changed during the Quick Chat request.");
    EXPECT_EQ(stored(), std::optional<std::string>(one + "/newer"));
}

}  // namespace
}  // namespace zentrova_desktop::quickchat_send_tests
