// The relay backlog between the session and the relay to Quick Chat, fed by
// a real session from the fake Gateway while the relay is held up: large
// events of many small objects and arrays take several times their frame's
// text once read, and what the backlog keeps of them must stay within what
// the session itself may keep, measured on the process heap.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/relay_backlog.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gateway_client/connect.hpp"
#include "heap_bytes.hpp"
#include "platform/async/runtime.hpp"

namespace zentrova_desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay_backlog::RelayBacklog;
using test_support::live_heap_bytes;

// A chat payload of about `bytes` of text: a list of small records.
nlohmann::json small_records(std::size_t bytes) {
    nlohmann::json items = nlohmann::json::array();
    std::size_t text = 0;
    for (std::size_t n = 0; text < bytes; ++n) {
        items.push_back({{"id", n}, {"tags", {"a", {"b"}}}, {"on", true}});
        text += items.back().dump().size() + 1;
    }
    return items;
}

// The reader's side of the connection while its relay is held up: every
// event the session hands out goes into the backlog, and nothing takes them.
asio::awaitable<std::string> read_while_relay_held_up(const gateway::GatewaySession& session, RelayBacklog& backlog,
                                                      std::size_t count) {
    std::size_t read = 0;
    while (read < count) {
        auto batch = co_await gateway::next_session_events(session, 64);
        for (auto& event : batch) {
            if (!event) co_return event.error().display();
            backlog.push(std::move(*event));
            ++read;
        }
    }
    co_return std::string();
}

gateway::Event chat_event(std::size_t n, const nlohmann::json& items) {
    return gateway::Event{"chat", {{"n", n}, {"items", items}}, std::nullopt};
}

struct BoundCase {
    const char* what;
    std::size_t max_events;
    // The byte cap in events of the large kind (0: the default cap).
    double max_large_events;
    // The events pushed, large or small, numbered from 0.
    std::vector<bool> large;
    std::vector<std::size_t> kept;
    std::uint64_t dropped;
};

TEST(RelayBacklogBounds, TheOldestGiveWayToTheCountOrTheBytesAndAnEventTooLargeAloneIsNotKept) {
    const nlohmann::json large_items = small_records(16 * 1024);
    const nlohmann::json small_items = small_records(512);
    const std::size_t large_held = gateway::event_held_bytes(chat_event(0, large_items));
    ASSERT_GT(large_held, 4 * gateway::event_held_bytes(chat_event(0, small_items)));
    const BoundCase cases[] = {
        {"count cap", 3, 0, {false, false, false, false, false}, {2, 3, 4}, 2},
        {"byte cap", 1024, 2.5, {true, true, true, true}, {2, 3}, 2},
        {"room made only as needed", 1024, 2.5, {true, true, false, true}, {1, 2, 3}, 1},
        {"too large alone", 1024, 0.5, {false, true, false}, {0, 2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto max_bytes = c.max_large_events == 0 ? gateway::SessionSettings{}.max_buffered_event_bytes
                                                        : static_cast<std::size_t>(c.max_large_events * large_held);
        RelayBacklog backlog(max_bytes, c.max_events);
        for (std::size_t n = 0; n < c.large.size(); ++n) {
            backlog.push(chat_event(n, c.large[n] ? large_items : small_items));
            ASSERT_LE(backlog.held_bytes(), max_bytes);
            ASSERT_LE(backlog.size(), c.max_events);
        }
        std::size_t counted = 0;
        for (const std::size_t n : c.kept)
            counted += gateway::event_held_bytes(chat_event(n, c.large[n] ? large_items : small_items));
        EXPECT_EQ(backlog.held_bytes(), counted);

        auto taken = backlog.take();
        std::vector<std::size_t> kept;
        for (const auto& event : taken.events) kept.push_back(event.payload["n"].get<std::size_t>());
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(taken.dropped, c.dropped);
        // What the relay took is no longer the backlog's, nor are the drops
        // it has heard of.
        EXPECT_EQ(backlog.size(), 0u);
        EXPECT_EQ(backlog.held_bytes(), 0u);
        EXPECT_EQ(backlog.take().dropped, 0u);
    }
}

class RelayBacklogLive : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 1}).value();
        fake = std::make_unique<fake_gateway::FakeGateway>();
    }
    void TearDown() override {
        runtime->shutdown();
        fake.reset();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish";
            std::abort();
        }
        return future.get();
    }

    // A session to the fake Gateway whose own buffer is far larger than
    // anything the test sends, so that only the backlog bounds what is kept.
    gateway::GatewaySession open_session() {
        auto options = gateway::new_gateway_client_options(fake->url()).value();
        options.max_buffered_event_bytes = std::size_t{1} << 30;
        options.max_buffered_events = 4096;
        auto params = [](const gateway::ConnectChallenge& challenge) -> platform::Result<nlohmann::json> {
            return nlohmann::json{{"minProtocol", 4}, {"nonce", challenge.nonce}};
        };
        auto connected = run(gateway::connect_gateway_session(std::move(options), params));
        if (!connected) {
            ADD_FAILURE() << connected.error().display();
            std::abort();
        }
        return std::move(connected->session);
    }

    std::unique_ptr<platform::async::Runtime> runtime;
    std::unique_ptr<fake_gateway::FakeGateway> fake;
};

TEST_F(RelayBacklogLive, LargeEventsWhileTheRelayIsHeldUpStayWithinTheSessionsByteCap) {
    // The connection's session keeps its default byte cap.
    const std::size_t cap = gateway::SessionSettings{}.max_buffered_event_bytes;
    const nlohmann::json items = small_records(32 * 1024);
    // What one such event holds once read, and enough of them to hold twice
    // the cap, while still far fewer than the backlog's count bound.
    const std::size_t one_held = gateway::event_held_bytes(chat_event(0, items));
    const std::size_t count = 2 * cap / one_held + 1;
    ASSERT_LT(count, relay_backlog::k_max_relay_events);
    // The backlog's and the session's own small blocks, and the allocator's
    // rounding.
    constexpr std::size_t slack = 4u << 20;

    auto session = open_session();
    RelayBacklog backlog;
    const std::size_t before = live_heap_bytes();
    for (std::size_t n = 0; n < count; ++n) fake->send_event("chat", {{"n", n}, {"items", items}});
    EXPECT_EQ(run(read_while_relay_held_up(session, backlog, count)), "");
    const std::size_t held = live_heap_bytes() - before;
    RecordProperty("events", std::to_string(count));
    RecordProperty("event_held_bytes", std::to_string(one_held));
    RecordProperty("held_bytes", std::to_string(held));
    EXPECT_LE(held, cap + slack) << count << " events of " << one_held << " bytes each";

    // The relay, once it runs again, hears how many gave way and gets the
    // newest in order, each whole.
    auto taken = backlog.take();
    ASSERT_GE(taken.events.size(), 4u);
    EXPECT_EQ(taken.dropped + taken.events.size(), count);
    std::size_t n = static_cast<std::size_t>(taken.dropped);
    for (const auto& event : taken.events) {
        EXPECT_EQ(event.payload["n"], n++);
        EXPECT_EQ(event.payload["items"].size(), items.size());
    }
}

}  // namespace
}  // namespace zentrova_desktop
