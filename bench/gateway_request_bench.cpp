// Round trip of one request through a Gateway session (send_gateway_request:
// permit, request queue, the I/O task's write, the reader, matching by id)
// beside a bare Beast WebSocket client that writes the same "req" frame and
// waits for its "res", both against one fake Gateway in the same run. Every
// round trip is timed on its own inside the client's event loop, so the
// median and p99 counters are of single round trips; the interleaved run
// alternates the two and reports their ratios (goals: median and p99 each
// at most 1.05x the bare one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "support/bare_gateway_client.hpp"
#include "gateway_client/connect.hpp"
#include "gateway_client/session.hpp"
#include "platform/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// A benchmark that cannot set up has nothing to measure: say why and stop.
[[noreturn]] void die(const char* step, const std::string& why) {
    platform::log::line({"gateway_request_bench: ", step, " failed: ", why});
    std::exit(1);
}

// Every wait is bounded, so a stuck peer ends the run instead of hanging it.
constexpr auto wait_limit = 60s;
constexpr const char* method = "bench.echo";

// The client's coroutines run on one thread, as they would on one core.
class Loop {
public:
    Loop() : m_work(m_io.get_executor()), m_thread([this] { m_io.run(); }) {}
    ~Loop() {
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }

    template <class T>
    T run(asio::awaitable<T> op, const char* step) {
        auto done = asio::co_spawn(m_io, std::move(op), asio::use_future);
        if (done.wait_for(wait_limit) != std::future_status::ready) die(step, "no answer within a minute");
        return done.get();
    }

    asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// The shared bare client, timing one round trip of the same request frame.
struct BareClient {
    explicit BareClient(asio::io_context& io) : client(io) {}

    bench_support::BareGatewayClient client;
    std::uint64_t next_id = 1;

    asio::awaitable<std::string> open(std::uint16_t port) { return client.open(port); }

    // One timed round trip; nullopt when it failed.
    asio::awaitable<std::optional<Clock::duration>> round_trip() {
        const auto start = Clock::now();
        std::string id = "bare-" + std::to_string(next_id++);
        std::string frame = R"({"id":")" + id + R"(","method":")" + method + R"(","params":{},"type":"req"})";
        const bool ok = co_await client.exchange(std::move(frame), std::move(id));
        const auto elapsed = Clock::now() - start;
        if (!ok) co_return std::nullopt;
        co_return elapsed;
    }
};

// With a deadline, as the application's requests carry one; without one the
// caller and the I/O task wait on no timer for it.
asio::awaitable<std::optional<Clock::duration>> session_round_trip(const gateway::GatewaySession& session,
                                                                   bool deadline = true) {
    const auto start = Clock::now();
    gateway::Deadline limit;
    if (deadline) limit = gateway::SessionClock::now() + wait_limit / 2;
    auto answer = co_await gateway::send_gateway_request(session, method, nlohmann::json::object(), limit);
    const auto elapsed = Clock::now() - start;
    if (!answer) co_return std::nullopt;
    co_return elapsed;
}

// One fake Gateway, one session through the client, one bare connection.
struct Bench {
    Loop loop;
    fake_gateway::FakeGateway fake;
    gateway::GatewaySession session;
    BareClient bare{loop.io()};

    Bench() {
        auto options = gateway::new_gateway_client_options(fake.url());
        if (!options) die("options", options.error().display());
        gateway::ConnectParamsCallback params = [](const gateway::ConnectChallenge& challenge) {
            return platform::Result<nlohmann::json>(nlohmann::json{{"minProtocol", 4}, {"nonce", challenge.nonce}});
        };
        auto connected = loop.run(gateway::connect_gateway_session(std::move(*options), std::move(params)), "connect");
        if (!connected) die("connect", connected.error().display());
        session = std::move(connected->session);
        if (auto why = loop.run(bare.open(fake.port()), "bare connect"); !why.empty()) die("bare connect", why);
        // Warm both paths (allocators, the fake's handlers) before measuring.
        for (int i = 0; i < 200; ++i) {
            if (!loop.run(session_round_trip(session), "warm-up")) die("warm-up", "a session request failed");
            if (!loop.run(bare.round_trip(), "warm-up")) die("warm-up", "a bare request failed");
        }
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& samples) {
    state.counters[prefix + "median_us"] = percentile(samples, 0.5);
    state.counters[prefix + "p99_us"] = percentile(samples, 0.99);
}

template <class RoundTrip>
bool timed(benchmark::State& state, RoundTrip&& round_trip, std::vector<double>& samples) {
    auto elapsed = round_trip();
    if (!elapsed) {
        state.SkipWithError("a round trip failed");
        return false;
    }
    samples.push_back(Micros(*elapsed).count());
    return true;
}

void BM_BareWebSocketRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    std::vector<double> samples;
    for (auto _ : state) {
        if (!timed(state, [&] { return b.loop.run(b.bare.round_trip(), "bare round trip"); }, samples)) break;
        state.SetIterationTime(samples.back() / 1e6);
    }
    report(state, "", samples);
}

void BM_GatewayRequestRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    const bool deadline = state.range(0) != 0;
    std::vector<double> samples;
    for (auto _ : state) {
        if (!timed(state, [&] { return b.loop.run(session_round_trip(b.session, deadline), "request round trip"); },
                   samples))
            break;
        state.SetIterationTime(samples.back() / 1e6);
    }
    report(state, "", samples);
}

// Both in one run, alternating which goes first, so that the ratios compare
// round trips made under the same conditions.
void BM_GatewayRequestVsBare(benchmark::State& state) {
    Bench& b = bench();
    std::vector<double> client;
    std::vector<double> bare;
    bool client_first = true;
    for (auto _ : state) {
        auto run_client = [&] {
            return timed(state, [&] { return b.loop.run(session_round_trip(b.session), "request round trip"); },
                         client);
        };
        auto run_bare = [&] {
            return timed(state, [&] { return b.loop.run(b.bare.round_trip(), "bare round trip"); }, bare);
        };
        const bool ok = client_first ? run_client() && run_bare() : run_bare() && run_client();
        if (!ok) break;
        client_first = !client_first;
        state.SetIterationTime((client.back() + bare.back()) / 1e6);
    }
    report(state, "client_", client);
    report(state, "bare_", bare);
    const double bare_median = percentile(bare, 0.5);
    const double bare_p99 = percentile(bare, 0.99);
    if (bare_median > 0) state.counters["median_ratio"] = percentile(client, 0.5) / bare_median;
    if (bare_p99 > 0) state.counters["p99_ratio"] = percentile(client, 0.99) / bare_p99;
    state.SetLabel("goals: median_ratio <= 1.05, p99_ratio <= 1.05");
}

BENCHMARK(BM_BareWebSocketRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayRequestRoundTrip)
    ->ArgName("deadline")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayRequestVsBare)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
