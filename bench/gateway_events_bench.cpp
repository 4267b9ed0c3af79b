// Gateway events on their way to the one consumer: 200-byte "chat" event
// frames through a session's event buffer (pushed as the reader hands them
// over, taken and read as next_session_event does), what the buffer holds
// after far more pushes than its caps allow (events as the reader made them,
// or texts, counted by the heap they take), and the whole path from a fake
// Gateway's socket through the session to next_session_event, beside a bare
// Beast reader of the same sender in the same run, the consumer on the
// reader's thread or on a second one (goals: at least 200,000 events per
// second end to end, and at least 1.0x the bare reader), and the
// memory a consumer that sleeps lets the session keep.
// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames when race() is instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <pthread.h>
#include <time.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "platform/async/race.hpp"
#include "platform/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gateway::SessionEventBuffer;

[[noreturn]] void die(const char* step, const std::string& why) {
    platform::log::line({"gateway_events_bench: ", step, " failed: ", why});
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

// Takes one step as next_session_event does.
bool take(SessionEventBuffer& buffer, std::uint64_t& cursor) {
    auto step = buffer.next(cursor);
    if (step.kind != SessionEventBuffer::Step::Kind::event || !step.event) return false;
    benchmark::DoNotOptimize(step.event);
    return true;
}

// Batches of range(0) events (fewer than the count cap, so none is lost)
// pushed and then taken; with range(1) each frame's text is read on the way
// in, once, as the session's reader does, otherwise a copy of an event read
// beforehand is pushed.
void BM_EventBufferPushTake(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const bool parse = state.range(1) != 0;
    SessionEventBuffer buffer(default_max_bytes, default_max_events);
    const std::string text = chat_frame(1);
    const auto event = gateway::parse_session_event(text);
    if (!event) return state.SkipWithError("the frame does not read");
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            if (parse) {
                auto frame = gateway::read_frame_once(text);
                if (!frame || frame->index() != 0) return state.SkipWithError("the frame does not read");
                buffer.push(std::move(std::get<0>(*frame)));
            } else {
                buffer.push(*event);
            }
        }
        for (std::size_t i = 0; i < batch; ++i) {
            if (!take(buffer, cursor)) {
                state.SkipWithError("an event was lost or unreadable");
                return;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * text.size()));
    state.counters["event_bytes"] = static_cast<double>(text.size());
    state.counters["held_bytes"] = static_cast<double>(gateway::event_held_bytes(*event));
    state.SetLabel("goal: items_per_second >= 200k");
}
BENCHMARK(BM_EventBufferPushTake)
    ->ArgNames({"batch", "parse"})
    ->Args({1, 0})
    ->Args({128, 0})
    ->Args({1, 1})
    ->Args({128, 1});

// One event frame's text read as the session reads it (range(0) == 0: once,
// strictly, for both the session and the consumer) beside the plain JSON
// parse the bare reader does (range(0) == 1): the part of the end-to-end gap
// that is the strict reader's.
void BM_EventFrameRead(benchmark::State& state) {
    const std::string text = chat_frame(1);
    const bool plain = state.range(0) != 0;
    for (auto _ : state) {
        if (plain) {
            auto value = nlohmann::json::parse(text, nullptr, false);
            benchmark::DoNotOptimize(value);
        } else {
            auto frame = gateway::read_frame_once(text);
            benchmark::DoNotOptimize(frame);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EventFrameRead)->ArgName("plain_json")->Arg(0)->Arg(1);

// A consumer that never reads: range(0) pushes per iteration against caps of
// range(1) bytes and range(2) events, of events as the reader made them
// (range(3) == 1) or of their texts. The counters show what stays retained
// and what one event holds; the first take afterwards reports the loss as
// one lag.
void BM_EventBufferOverflow(benchmark::State& state) {
    const auto pushes = static_cast<std::size_t>(state.range(0));
    const auto max_bytes = static_cast<std::size_t>(state.range(1));
    const auto max_events = static_cast<std::size_t>(state.range(2));
    const bool read = state.range(3) != 0;
    SessionEventBuffer buffer(max_bytes, max_events);
    const std::string text = chat_frame(1);
    const auto event = gateway::parse_session_event(text);
    if (!event) return state.SkipWithError("the frame does not read");
    for (auto _ : state) {
        for (std::size_t i = 0; i < pushes; ++i) {
            if (read) buffer.push(*event);
            else buffer.push(text);
        }
    }
    std::uint64_t cursor = 0;
    const std::size_t retained_events = buffer.retained_events();
    const std::size_t retained_bytes = buffer.retained_bytes();
    const auto step = buffer.next(cursor);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pushes));
    state.counters["pushed"] = static_cast<double>(state.iterations() * pushes);
    state.counters["retained_events"] = static_cast<double>(retained_events);
    state.counters["retained_bytes"] = static_cast<double>(retained_bytes);
    if (retained_events > 0)
        state.counters["held_bytes_per_event"] = static_cast<double>(retained_bytes) / static_cast<double>(retained_events);
    state.counters["cap_events"] = static_cast<double>(max_events);
    state.counters["cap_bytes"] = static_cast<double>(max_bytes);
    state.counters["lag"] = step.kind == SessionEventBuffer::Step::Kind::lagged ? static_cast<double>(step.lag) : 0;
    if (retained_events > max_events || retained_bytes > max_bytes)
        state.SkipWithError("the buffer kept more than its caps");
}
BENCHMARK(BM_EventBufferOverflow)
    ->ArgNames({"pushes", "cap_bytes", "cap_events", "read"})
    ->Args({10'000, static_cast<std::int64_t>(default_max_bytes), static_cast<std::int64_t>(default_max_events), 1})
    ->Args({10'000, 16 * 1024, static_cast<std::int64_t>(default_max_events), 1})
    ->Args({10'000, 16 * 1024, static_cast<std::int64_t>(default_max_events), 0});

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

    // CPU time the loop's thread has used so far: on a loaded machine the
    // work per event, where the wall time also counts the other programs.
    double cpu_seconds() {
        clockid_t clock{};
        timespec now{};
        if (pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    template <class T>
    T run(asio::awaitable<T> op, const char* step) {
        auto done = asio::co_spawn(m_io, std::move(op), asio::use_future);
        if (done.wait_for(whole_run_limit) != std::future_status::ready) die(step, "no answer within the run's limit");
        return done.get();
    }

    // One generous limit for a whole measured run, not one per event.
    static constexpr auto whole_run_limit = 120s;

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
};

// One fake Gateway with a connection from the client (index 0) and one from
// the bare reader (index 1): the same sender for both.
struct Live {
    Loop loop;
    // A consumer of its own thread, as the application's is.
    Loop consumer;
    fake_gateway::FakeGateway fake;
    gateway::GatewaySession session;
    bench_support::BareGatewayClient bare{loop.io()};

    static constexpr std::size_t client_connection = 0;
    static constexpr std::size_t bare_connection = 1;

    explicit Live(gateway::SessionSettings settings = {}) {
        auto options = gateway::new_gateway_client_options(fake.url());
        if (!options) die("options", options.error().display());
        options->max_buffered_event_bytes = settings.max_buffered_event_bytes;
        options->max_buffered_events = settings.max_buffered_events;
        gateway::ConnectParamsCallback params = [](const gateway::ConnectChallenge& challenge) {
            return platform::Result<nlohmann::json>(nlohmann::json{{"minProtocol", 4}, {"nonce", challenge.nonce}});
        };
        auto connected = loop.run(gateway::connect_gateway_session(std::move(*options), std::move(params)), "connect");
        if (!connected) die("connect", connected.error().display());
        session = std::move(connected->session);
        if (auto why = loop.run(bare.open(fake.port()), "bare connect"); !why.empty()) die("bare connect", why);
    }
};

Live& live() {
    static Live instance;
    return instance;
}

struct Drained {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    // Calls of next_session_event(s): received / takes is the mean batch.
    std::uint64_t takes = 0;
    std::string failure;
};

// How many events the consumer takes per call: 1 with next_session_event,
// more with next_session_events.
std::size_t g_take = 1;

// Reads until `count` events were either received or reported lost. With a
// `pause`, the consumer sleeps that long after every `pause_every` events.
asio::awaitable<Drained> drain(const gateway::GatewaySession& session, std::uint64_t count,
                               Clock::duration pause = {}, std::uint64_t pause_every = 1) {
    Drained out;
    asio::steady_timer nap(co_await asio::this_coro::executor);
    std::vector<gateway::GatewayResult<gateway::Event>> batch;
    std::size_t at = 0;
    while (out.received + out.lost < count) {
        if (at == batch.size()) {
            at = 0;
            batch.clear();
            ++out.takes;
            if (g_take == 1) batch.push_back(co_await gateway::next_session_event(session));
            else batch = co_await gateway::next_session_events(session, g_take);
        }
        auto& next = batch[at++];
        if (next) {
            ++out.received;
            if (pause.count() > 0 && out.received % pause_every == 0) {
                nap.expires_after(pause);
                co_await nap.async_wait(asio::use_awaitable);
            }
        } else if (next.error().kind() == gateway::GatewayClientError::Kind::EventsLagged) {
            out.lost += next.error().lagged();
        } else {
            out.failure = next.error().display();
            break;
        }
    }
    co_return out;
}

// The run's one deadline: a session that stops delivering fails the run
// instead of hanging it.
asio::awaitable<Drained> drain_within(const gateway::GatewaySession& session, std::uint64_t count,
                                      Clock::duration pause = {}, std::uint64_t pause_every = 1) {
    auto out = co_await platform::async::with_timeout(drain(session, count, pause, pause_every),
                                                      Loop::whole_run_limit);
    if (!out) co_return Drained{.failure = "the run did not finish within its limit"};
    co_return std::move(*out);
}

// The test suite's short pass runs this in the sanitizer build, where a run
// of the full size would take minutes; figures come from the release build.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t run_events = 5'000;
#else
constexpr std::uint64_t run_events = 200'000;
#endif

void fail(benchmark::State& state, const std::string& why) {
    // Kept alive: the library may hold on to the pointer.
    static std::string failure;
    failure = why;
    state.SkipWithError(failure.c_str());
}

// Times one burst of `count` events from the fake to the session's consumer,
// which runs on the reader's thread or on a second one.
std::optional<double> client_run(benchmark::State& state, Live& l, std::uint64_t count, std::uint64_t& lost,
                                 std::uint64_t* takes = nullptr, bool second_thread = false) {
    const nlohmann::json payload = chat_payload(1);
    auto& io = second_thread ? l.consumer.io() : l.loop.io();
    auto done = asio::co_spawn(io, drain_within(l.session, count), asio::use_future);
    const auto start = Clock::now();
    l.fake.send_event_burst("chat", payload, count, Live::client_connection);
    if (done.wait_for(Loop::whole_run_limit + 10s) != std::future_status::ready) die("drain", "the consumer hung");
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const Drained d = done.get();
    if (!d.failure.empty()) {
        fail(state, d.failure);
        return std::nullopt;
    }
    lost += d.lost;
    if (takes) *takes += d.takes;
    return elapsed;
}

std::optional<double> bare_run(benchmark::State& state, Live& l, std::uint64_t count) {
    const nlohmann::json payload = chat_payload(1);
    auto done = asio::co_spawn(l.loop.io(), l.bare.drain_events(count), asio::use_future);
    const auto start = Clock::now();
    l.fake.send_event_burst("chat", payload, count, Live::bare_connection);
    if (done.wait_for(Loop::whole_run_limit) != std::future_status::ready) die("bare drain", "the reader hung");
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (done.get() != count) {
        fail(state, "the bare reader lost events");
        return std::nullopt;
    }
    return elapsed;
}

// The fake sends range(0) chat events as fast as it can; the session's reader
// buffers them and the consumer takes them with next_session_event. Events
// lost because the consumer fell behind the count cap are counted, not
// waited for.
void BM_SessionEventsFromGateway(benchmark::State& state) {
    Live& l = live();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    g_take = static_cast<std::size_t>(state.range(1));
    std::uint64_t lost = 0;
    for (auto _ : state) {
        auto elapsed = client_run(state, l, count, lost);
        if (!elapsed) return;
        state.SetIterationTime(*elapsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["event_bytes"] = static_cast<double>(chat_frame(1).size());
    state.SetLabel("goal: items_per_second >= 200k");
}
// take: events per call, 1 through next_session_event, more through
// next_session_events.
BENCHMARK(BM_SessionEventsFromGateway)
    ->ArgNames({"events", "take"})
    ->Args({static_cast<std::int64_t>(run_events), 1})
    ->Args({static_cast<std::int64_t>(run_events), 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareReaderEventsFromGateway(benchmark::State& state) {
    Live& l = live();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto elapsed = bare_run(state, l, count);
        if (!elapsed) return;
        state.SetIterationTime(*elapsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_BareReaderEventsFromGateway)
    ->ArgName("events")
    ->Arg(run_events)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Both in one run, alternating which goes first, so that the ratio compares
// runs made under the same conditions. With range(2) the consumer runs on a
// second thread; the CPU time is the reader's thread's alone then.
void BM_SessionEventsVsBare(benchmark::State& state) {
    Live& l = live();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    g_take = static_cast<std::size_t>(state.range(1));
    const bool second_thread = state.range(2) != 0;
    double client_seconds = 0;
    double bare_seconds = 0;
    double client_cpu = 0;
    double bare_cpu = 0;
    std::uint64_t lost = 0;
    std::uint64_t takes = 0;
    bool client_first = true;
    auto run_client = [&] {
        const double cpu = l.loop.cpu_seconds();
        auto out = client_run(state, l, count, lost, &takes, second_thread);
        client_cpu += l.loop.cpu_seconds() - cpu;
        return out;
    };
    auto run_bare = [&] {
        const double cpu = l.loop.cpu_seconds();
        auto out = bare_run(state, l, count);
        bare_cpu += l.loop.cpu_seconds() - cpu;
        return out;
    };
    for (auto _ : state) {
        std::optional<double> client;
        std::optional<double> bare;
        if (client_first) {
            client = run_client();
            if (client) bare = run_bare();
        } else {
            bare = run_bare();
            if (bare) client = run_client();
        }
        if (!client || !bare) return;
        client_first = !client_first;
        client_seconds += *client;
        bare_seconds += *bare;
        state.SetIterationTime(*client + *bare);
    }
    const double runs = static_cast<double>(state.iterations() * count);
    const double client_rate = client_seconds > 0 ? runs / client_seconds : 0;
    const double bare_rate = bare_seconds > 0 ? runs / bare_seconds : 0;
    state.counters["client_events_per_s"] = client_rate;
    state.counters["bare_events_per_s"] = bare_rate;
    if (bare_rate > 0) state.counters["ratio"] = client_rate / bare_rate;
    // The loop thread's CPU time per event: the same comparison, less
    // disturbed by the other programs of a loaded machine.
    state.counters["client_cpu_us_per_event"] = client_cpu / runs * 1e6;
    state.counters["bare_cpu_us_per_event"] = bare_cpu / runs * 1e6;
    if (client_cpu > 0) state.counters["cpu_ratio"] = bare_cpu / client_cpu;
    state.counters["lost"] = static_cast<double>(lost);
    if (takes > 0) state.counters["events_per_take"] = runs / static_cast<double>(takes);
    state.SetLabel("goals: client_events_per_s >= 200k, ratio >= 1.0");
}
BENCHMARK(BM_SessionEventsVsBare)
    ->ArgNames({"events", "take", "thread"})
    ->Args({static_cast<std::int64_t>(run_events), 1, 0})
    ->Args({static_cast<std::int64_t>(run_events), 64, 0})
    ->Args({static_cast<std::int64_t>(run_events), 1, 1})
    ->Args({static_cast<std::int64_t>(run_events), 64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The process's peak resident set since the last reset, in bytes; resetting
// needs /proc/self/clear_refs, so without it the peak is since the start.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
    return 0;
}

std::size_t current_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
    return 0;
}

void reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// A consumer that sleeps 1 ms after every range(1) events while the fake sends
// range(0) as fast as it can: the session keeps at most its caps (here 256
// events, 64 MiB) and reports the rest as lost. The counters show the peak
// resident set above the resident set before the run.
void BM_SessionEventsSlowConsumer(benchmark::State& state) {
    Live& l = live();
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const auto every = static_cast<std::uint64_t>(state.range(1));
    g_take = 1;
    std::uint64_t lost = 0;
    std::uint64_t received = 0;
    std::size_t peak_growth = 0;
    for (auto _ : state) {
        const std::size_t before = current_resident_bytes();
        reset_peak_resident();
        auto done = asio::co_spawn(l.loop.io(), drain_within(l.session, count, 1ms, every), asio::use_future);
        const auto start = Clock::now();
        l.fake.send_event_burst("chat", chat_payload(1), count, Live::client_connection);
        if (done.wait_for(Loop::whole_run_limit + 10s) != std::future_status::ready) die("drain", "the consumer hung");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const Drained d = done.get();
        if (!d.failure.empty()) return fail(state, d.failure);
        lost += d.lost;
        received += d.received;
        const std::size_t peak = peak_resident_bytes();
        if (peak > before) peak_growth = std::max(peak_growth, peak - before);
    }
    state.counters["received"] = static_cast<double>(received);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["peak_rss_growth_bytes"] = static_cast<double>(peak_growth);
    state.counters["peak_rss_bytes"] = static_cast<double>(peak_resident_bytes());
    state.counters["cap_events"] = static_cast<double>(default_max_events);
}
BENCHMARK(BM_SessionEventsSlowConsumer)
    ->ArgNames({"events", "every"})
    ->Args({static_cast<std::int64_t>(run_events), 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
