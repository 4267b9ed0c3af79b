// Gateway events on their way to the one consumer: 200-byte "chat" event
// frames through a session's event buffer (pushed as the reader hands them
// over, taken and read as next_session_event does; goal: 200,000 events per
// second on one core), the buffer's retained size after far more pushes than
// its caps allow, and the whole path from a fake Gateway's socket through the
// session to next_session_event.
// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames when race() is instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "gateway_client/connect.hpp"
#include "gateway_client/session.hpp"
#include "platform/async/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gateway::SessionEventBuffer;

[[noreturn]] void die(const char* step, const std::string& why) {
    std::fprintf(stderr, "gateway_events_bench: %s failed: %s\n", step, why.c_str());
    std::exit(1);
}

constexpr std::size_t event_size = 200;
constexpr std::size_t default_max_bytes = gateway::SessionSettings{}.max_buffered_event_bytes;
constexpr std::size_t default_max_events = gateway::SessionSettings{}.max_buffered_events;

// A streamed assistant reply's "chat" payload, its text padded so that the
// whole event frame is `event_size` bytes.
nlohmann::json chat_payload(std::uint64_t n) {
    nlohmann::json payload{{"runId", "bench-run-" + std::to_string(n)},
                           {"sessionKey", "main"},
                           {"state", "delta"},
                           {"text", ""}};
    nlohmann::json frame{{"type", "event"}, {"event", "chat"}, {"payload", payload}};
    const std::size_t bare = frame.dump().size();
    if (bare < event_size) payload["text"] = std::string(event_size - bare, 'x');
    return payload;
}

std::string chat_frame(std::uint64_t n) {
    return nlohmann::json{{"type", "event"}, {"event", "chat"}, {"payload", chat_payload(n)}}.dump();
}

// Takes one step as next_session_event does, reading the event when `parse`.
bool take(SessionEventBuffer& buffer, std::uint64_t& cursor, bool parse) {
    auto step = buffer.next(cursor);
    if (step.kind != SessionEventBuffer::Step::Kind::event) return false;
    if (parse) {
        auto event = gateway::parse_session_event(*step.text);
        benchmark::DoNotOptimize(event);
        return event.has_value();
    }
    benchmark::DoNotOptimize(step.text);
    return true;
}

// Batches of range(0) events (fewer than the count cap, so none is lost)
// pushed and then taken; range(1) says whether each is read as an Event.
void BM_EventBufferPushTake(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const bool parse = state.range(1) != 0;
    SessionEventBuffer buffer(default_max_bytes, default_max_events);
    const std::string text = chat_frame(1);
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        // The reader hands over a fresh string per message: so does this.
        for (std::size_t i = 0; i < batch; ++i) buffer.push(text);
        for (std::size_t i = 0; i < batch; ++i) {
            if (!take(buffer, cursor, parse)) {
                state.SkipWithError("an event was lost or unreadable");
                return;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * text.size()));
    state.counters["event_bytes"] = static_cast<double>(text.size());
    state.SetLabel("goal: items_per_second >= 200k");
}
BENCHMARK(BM_EventBufferPushTake)
    ->ArgNames({"batch", "parse"})
    ->Args({1, 0})
    ->Args({128, 0})
    ->Args({1, 1})
    ->Args({128, 1});

// A consumer that never reads: range(0) pushes per iteration against caps of
// range(1) bytes and range(2) events. The counters show what stays retained;
// the first take afterwards reports the loss as one lag.
void BM_EventBufferOverflow(benchmark::State& state) {
    const auto pushes = static_cast<std::size_t>(state.range(0));
    const auto max_bytes = static_cast<std::size_t>(state.range(1));
    const auto max_events = static_cast<std::size_t>(state.range(2));
    SessionEventBuffer buffer(max_bytes, max_events);
    const std::string text = chat_frame(1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < pushes; ++i) buffer.push(text);
    }
    std::uint64_t cursor = 0;
    const auto step = buffer.next(cursor);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pushes));
    state.counters["pushed"] = static_cast<double>(state.iterations() * pushes);
    state.counters["retained_events"] = static_cast<double>(buffer.retained_events());
    state.counters["retained_bytes"] = static_cast<double>(buffer.retained_bytes());
    state.counters["cap_events"] = static_cast<double>(max_events);
    state.counters["cap_bytes"] = static_cast<double>(max_bytes);
    state.counters["lag"] = step.kind == SessionEventBuffer::Step::Kind::lagged ? static_cast<double>(step.lag) : 0;
    if (buffer.retained_events() > max_events || buffer.retained_bytes() > max_bytes)
        state.SkipWithError("the buffer kept more than its caps");
}
BENCHMARK(BM_EventBufferOverflow)
    ->ArgNames({"pushes", "cap_bytes", "cap_events"})
    ->Args({10'000, static_cast<std::int64_t>(default_max_bytes), static_cast<std::int64_t>(default_max_events)})
    ->Args({10'000, 16 * 1024, static_cast<std::int64_t>(default_max_events)});

// The client's coroutines on one thread, as on one core.
class Loop {
public:
    Loop() : m_work(m_io.get_executor()), m_thread([this] { m_io.run(); }) {}
    ~Loop() {
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }
    asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

struct Live {
    Loop loop;
    fake_gateway::FakeGateway fake;
    gateway::GatewaySession session;

    Live() {
        auto options = gateway::new_gateway_client_options(fake.url());
        if (!options) die("options", options.error().display());
        gateway::ConnectParamsCallback params = [](const gateway::ConnectChallenge& challenge) {
            return platform::Result<nlohmann::json>(nlohmann::json{{"minProtocol", 4}, {"nonce", challenge.nonce}});
        };
        auto done = asio::co_spawn(loop.io(), gateway::connect_gateway_session(std::move(*options), std::move(params)),
                                   asio::use_future);
        if (done.wait_for(60s) != std::future_status::ready) die("connect", "no answer within a minute");
        auto connected = done.get();
        if (!connected) die("connect", connected.error().display());
        session = std::move(connected->session);
    }
};

Live& live() {
    static Live instance;
    return instance;
}

struct Drained {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::string failure;
};

// Reads until `count` events were either received or reported lost; every
// wait is bounded so that a stuck session fails the run instead of hanging it.
asio::awaitable<Drained> drain(const gateway::GatewaySession& session, std::uint64_t count) {
    Drained out;
    while (out.received + out.lost < count) {
        auto next = co_await platform::async::with_timeout(gateway::next_session_event(session), 60s);
        if (!next) {
            out.failure = "no event within a minute";
            break;
        }
        if (*next) {
            ++out.received;
        } else if (next->error().kind() == gateway::GatewayClientError::Kind::EventsLagged) {
            out.lost += next->error().lagged();
        } else {
            out.failure = next->error().display();
            break;
        }
    }
    co_return out;
}

// The fake sends range(0) chat events per iteration; the session's reader
// buffers them and the consumer takes them with next_session_event. Events
// lost because the consumer fell behind the count cap are counted, not
// waited for.
void BM_SessionEventsFromGateway(benchmark::State& state) {
    Live& l = live();
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    const nlohmann::json payload = chat_payload(1);
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    for (auto _ : state) {
        auto done = asio::co_spawn(l.loop.io(), drain(l.session, batch), asio::use_future);
        for (std::uint64_t i = 0; i < batch; ++i) l.fake.send_event("chat", payload);
        if (done.wait_for(120s) != std::future_status::ready) die("drain", "the consumer never finished");
        const Drained d = done.get();
        if (!d.failure.empty()) {
            // Kept alive: the library may hold on to the pointer.
            static std::string failure;
            failure = d.failure;
            state.SkipWithError(failure.c_str());
            return;
        }
        received += d.received;
        lost += d.lost;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["event_bytes"] = static_cast<double>(chat_frame(1).size());
}
BENCHMARK(BM_SessionEventsFromGateway)->ArgName("batch")->Arg(200)->UseRealTime();

}  // namespace
