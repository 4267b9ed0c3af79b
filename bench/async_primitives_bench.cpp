// Costs of the async primitives on a running Runtime: values through a
// bounded channel between two tasks, and one-shot replies from a plain thread
// to a waiting task and back.
#include <platform/async/channel.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/runtime.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using boost::asio::awaitable;
namespace pa = platform::async;

std::unique_ptr<pa::Runtime> start_runtime() {
    auto runtime = pa::Runtime::start({.worker_threads = 2, .blocking_threads = 1});
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
        std::abort();
    }
    return std::move(*runtime);
}

// One producer task and one consumer task move state.range(0) values through
// a channel of capacity 16.
void BM_ChannelTransfer(benchmark::State& state) {
    auto runtime = start_runtime();
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        pa::Channel<int> channel(16);
        std::promise<long> total;
        auto done = total.get_future();
        runtime->spawn([](pa::Channel<int>& c, int count) -> awaitable<void> {
            for (int i = 0; i < count; ++i) (void)co_await c.send(i);
            c.close();
        }(channel, count));
        runtime->spawn([](pa::Channel<int>& c, std::promise<long>& out) -> awaitable<void> {
            long sum = 0;
            for (;;) {
                auto v = co_await c.receive();
                if (!v) break;
                sum += *v;
            }
            out.set_value(sum);
        }(channel, total));
        benchmark::DoNotOptimize(done.get());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelTransfer)->Arg(1000)->UseRealTime();

// A task asks, a plain thread answers through a one-shot slot, the task
// answers back through another: one round trip per iteration.
void BM_OneShotRoundTrip(benchmark::State& state) {
    auto runtime = start_runtime();
    for (auto _ : state) {
        auto [ask_tx, ask_rx] = pa::OneShot<int>::make();
        auto [reply_tx, reply_rx] = pa::OneShot<int>::make();
        runtime->spawn([](pa::OneShot<int>::Receiver ask, pa::OneShot<int>::Sender reply) -> awaitable<void> {
            auto v = co_await ask.receive();
            reply.send(v ? *v + 1 : -1);
        }(std::move(ask_rx), std::move(reply_tx)));
        ask_tx.send(41);
        benchmark::DoNotOptimize(reply_rx.wait());
    }
}
BENCHMARK(BM_OneShotRoundTrip)->UseRealTime();

}  // namespace
