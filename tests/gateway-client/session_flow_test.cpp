// How events and requests flow through a running session against the fake
// Gateway: events reach the consumer in order and in batches, a slow
// consumer keeps the session within its buffer's caps, the session's one
// deadline timer answers many requests at their own deadlines, and callers
// that go on sending whatever the answer keep a bounded stack.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway_client/connect.hpp"
#include "live_support.hpp"

namespace gateway {
namespace {

using namespace gateway::testing;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;
namespace asio = boost::asio;
using K = GatewayClientError::Kind;

class SessionFlowTest : public ::testing::Test {
protected:
    void open(Script script = {}, std::function<void(GatewayClientOptions&)> adjust = {}, bool tls = false) {
        fake = std::make_unique<FakeGateway>(fake_gateway::Options{.tls = tls, .port = 0, .script = std::move(script)});
        auto options = quick_options(fake->url());
        if (tls) options.tls_fingerprint = fake->certificate_sha256();
        if (adjust) adjust(options);
        auto connected = runtime.run(connect_gateway_session(std::move(options), plain_params()));
        ASSERT_TRUE(connected) << connected.error();
        session = std::move(connected->session);
    }

    ClientRuntime runtime;
    std::unique_ptr<FakeGateway> fake;
    GatewaySession session;
};

struct Taken {
    std::vector<std::int64_t> numbers;  // payload "n" of each event, in order
    std::uint64_t lost = 0;
    std::size_t largest_batch = 0;
    std::string failure;
};

// Takes batches until `count` events were received or reported lost,
// sleeping `pause` after each batch.
asio::awaitable<Taken> take_events(const GatewaySession& session, std::size_t count, std::size_t max,
                                   std::chrono::milliseconds pause) {
    Taken out;
    asio::steady_timer nap(co_await asio::this_coro::executor);
    while (out.numbers.size() + out.lost < count) {
        auto batch = co_await next_session_events(session, max);
        if (batch.empty() || batch.size() > max) {
            out.failure = "a batch of " + std::to_string(batch.size());
            co_return out;
        }
        out.largest_batch = std::max(out.largest_batch, batch.size());
        for (auto& item : batch) {
            if (item) {
                out.numbers.push_back(item->payload.value("n", std::int64_t{-1}));
            } else if (item.error().kind() == K::EventsLagged) {
                out.lost += item.error().lagged();
            } else {
                out.failure = item.error().display();
                co_return out;
            }
        }
        if (pause.count() > 0) {
            nap.expires_after(pause);
            co_await nap.async_wait(asio::use_awaitable);
        }
    }
    co_return out;
}

TEST_F(SessionFlowTest, AConsumerThatKeepsUpGetsEveryEventInOrderInBatches) {
    constexpr std::size_t count = 3000;
    open({}, [](GatewayClientOptions& o) { o.max_buffered_events = count; });
    auto taking = runtime.start(take_events(session, count, 64, 0ms));
    for (std::size_t i = 0; i < count; ++i) fake->send_event("chat", {{"n", i}});
    const Taken taken = taking.get();
    ASSERT_TRUE(taken.failure.empty()) << taken.failure;
    EXPECT_EQ(taken.lost, 0u);
    ASSERT_EQ(taken.numbers.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(taken.numbers[i], static_cast<std::int64_t>(i)) << i;
    // Frames that arrive together reach the consumer with one wake-up.
    EXPECT_GT(taken.largest_batch, 1u);
}

// The consumer is woken while a long burst is still arriving, not only once
// the socket has nothing more to read: with the default caps it keeps up with
// a burst far longer than the buffer holds, over TCP and over TLS, and then
// hears of the Gateway's close.
TEST_F(SessionFlowTest, AConsumerThatKeepsUpLosesNothingOfABurstLongerThanTheBuffer) {
    constexpr std::size_t count = 10'000;
    for (const bool tls : {false, true}) {
        open({}, {}, tls);
        ASSERT_LT(SessionSettings{}.max_buffered_events, count / 10);
        auto taking = runtime.start(take_events(session, count, 64, 0ms));
        fake->send_event_burst("chat", {{"n", 7}}, count - 1);
        fake->send_event("chat", {{"n", 9999}});
        const Taken taken = taking.get();
        ASSERT_TRUE(taken.failure.empty()) << taken.failure;
        EXPECT_EQ(taken.lost, 0u) << "tls " << tls;
        ASSERT_EQ(taken.numbers.size(), count);
        EXPECT_EQ(taken.numbers.back(), 9999);
        EXPECT_GT(taken.largest_batch, 1u);

        fake->send_close(1000, "done");
        auto end = runtime.run(next_session_events(session, 64));
        ASSERT_EQ(end.size(), 1u);
        ASSERT_FALSE(end[0]);
        EXPECT_EQ(end[0].error().display(), "Gateway session is closed: Gateway closed the WebSocket (1000): done");
    }
}

TEST_F(SessionFlowTest, ASlowConsumerLosesTheOldestEventsAndKeepsTheNewestWithinTheCaps) {
    struct Case {
        std::size_t max_events;
        std::size_t max_bytes;
    };
    // A chat event here holds about 300 bytes once read: the byte cap allows
    // about twenty.
    const Case table[] = {{16, 64u * 1024 * 1024}, {256, 6000}};
    constexpr std::size_t count = 2000;
    for (const auto& c : table) {
        open({}, [&c](GatewayClientOptions& o) {
            o.max_buffered_events = c.max_events;
            o.max_buffered_event_bytes = c.max_bytes;
        });
        // The consumer takes one event every few milliseconds while the
        // whole burst arrives.
        auto taking = runtime.start(take_events(session, count, 1, 3ms));
        fake->send_event_burst("chat", {{"n", 7}}, count - 1);
        fake->send_event("chat", {{"n", 9999}});
        const Taken taken = taking.get();
        ASSERT_TRUE(taken.failure.empty()) << taken.failure;
        EXPECT_EQ(taken.numbers.size() + taken.lost, count);
        EXPECT_GT(taken.lost, 0u);
        // Taking one event per pause it cannot have had most of them.
        EXPECT_LT(taken.numbers.size(), count / 2) << c.max_events;
        ASSERT_FALSE(taken.numbers.empty());
        EXPECT_EQ(taken.numbers.back(), 9999);
    }
}

TEST(SessionEventBufferTest, BatchesStopAtALagAndTheBufferStaysWithinItsCaps) {
    // What one of these events takes in the buffer, and a byte cap of ten
    // and a half of them.
    const auto event = [](int n) { return Event{"chat", {{"n", n}}, std::nullopt}; };
    SessionEventBuffer probe(1u << 20, 8);
    probe.push(event(0));
    const std::size_t cap = probe.retained_bytes() * 21 / 2;
    SessionEventBuffer buffer(cap, 8);
    for (int i = 0; i < 10'000; ++i) {
        buffer.push(event(i));
        ASSERT_LE(buffer.retained_events(), 8u);
        ASSERT_LE(buffer.retained_bytes(), cap);
    }
    std::uint64_t cursor = 0;
    std::vector<SessionEventBuffer::Step> steps;
    buffer.next_batch(cursor, 64, steps);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, SessionEventBuffer::Step::Kind::lagged);
    EXPECT_EQ(steps[0].lag, 10'000u - 8u);

    // The byte cap holds ten of these, the count cap eight; five at a time.
    steps.clear();
    buffer.next_batch(cursor, 5, steps);
    ASSERT_EQ(steps.size(), 5u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_EQ(steps[i].kind, SessionEventBuffer::Step::Kind::event);
        ASSERT_TRUE(steps[i].event);
        EXPECT_EQ(steps[i].event->payload["n"], 10'000 - 8 + static_cast<int>(i));
    }
    steps.clear();
    buffer.next_batch(cursor, 64, steps);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps.back().event->payload["n"], 9'999);

    // Nothing left: one empty step; once closed, one closed step.
    steps.clear();
    buffer.next_batch(cursor, 64, steps);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, SessionEventBuffer::Step::Kind::empty);
    buffer.push("not json");
    buffer.close();
    steps.clear();
    buffer.next_batch(cursor, 64, steps);
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_FALSE(steps[0].event);
    EXPECT_EQ(steps[0].event.error().kind(), K::InvalidFrame);
    EXPECT_EQ(steps[1].kind, SessionEventBuffer::Step::Kind::closed);
}

asio::awaitable<std::vector<std::pair<std::string, std::chrono::milliseconds>>> hang_with_deadlines(
    const GatewaySession& session, std::vector<std::chrono::milliseconds> limits) {
    const auto start = SessionClock::now();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> out(limits.size());
    std::size_t done = 0;
    auto ex = co_await asio::this_coro::executor;
    // Out of deadline order, so that the timer must move earlier as well as
    // later.
    for (std::size_t i = 0; i < limits.size(); ++i) {
        asio::co_spawn(
            ex,
            [&, i]() -> asio::awaitable<void> {
                auto answer = co_await send_gateway_request(session, "hang", nlohmann::json::object(),
                                                            start + limits[i]);
                out[i] = {answer ? std::string("answered") : answer.error().display(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(SessionClock::now() - start)};
                ++done;
            },
            asio::detached);
    }
    asio::steady_timer poll(ex);
    while (done < limits.size()) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    co_return out;
}

TEST_F(SessionFlowTest, OneTimerAnswersEveryRequestAtItsOwnDeadline) {
    Script script;
    script.handlers["hang"].kind = MethodHandler::Kind::none;
    open(script);
    const std::vector<std::chrono::milliseconds> limits{400ms, 100ms, 250ms, 150ms};
    const auto outcomes = runtime.run(hang_with_deadlines(session, limits));
    for (std::size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(outcomes[i].first, "Gateway request timed out: hang") << i;
        EXPECT_GE(outcomes[i].second, limits[i]) << i;
        EXPECT_LT(outcomes[i].second, limits[i] + 2000ms) << i;
    }
    // The session goes on, and every permit came back.
    auto next = runtime.run(send_gateway_request(session, "agents.list", nlohmann::json::object(), after(5s)));
    EXPECT_TRUE(next) << next.error();
    for (int i = 0; i < 500 && session.free_request_permits() != 64u; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(session.free_request_permits(), 64u);
}

// Answers that complete a caller inline must not let the caller's next
// request complete inline in turn: a loop of requests that fail at once
// (the session is over) would otherwise grow the stack without bound.
asio::awaitable<std::pair<int, int>> send_many(const GatewaySession& session, int count) {
    int ok = 0;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        auto answer = co_await send_gateway_request(session, "agents.list", nlohmann::json::object());
        if (answer) ++ok;
        else ++failed;
    }
    co_return std::pair(ok, failed);
}

TEST_F(SessionFlowTest, CallersThatSendAgainAtOnceKeepABoundedStack) {
    open();
    EXPECT_EQ(runtime.run(send_many(session, 300)), (std::pair(300, 0)));
    fake->send_close(1000, "bye");
    auto activity = session.activity();
    for (int i = 0; i < 1000 && activity->get().value; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(activity->get().value);
    EXPECT_EQ(runtime.run(send_many(session, 50'000)), (std::pair(0, 50'000)));
}

}  // namespace
}  // namespace gateway
