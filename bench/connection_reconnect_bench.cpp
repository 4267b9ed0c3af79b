// Time from a restart of the Gateway (same port) until the connection is
// "up" again, beside the back-off floor; and the CPU an idle connection
// spends per hour, measured over a short run and scaled.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "connection/connect_loop.hpp"
#include "fake_gateway/fake_gateway.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zentrova_desktop;

// Stands in for the desktop shell. Functions handed to post_to_main are dropped rather than run,
// and events go nowhere, yet both calls report success, so nothing measured here may depend on
// their effects.
class BenchShell final : public connection_hooks::ConnectionShell {
public:
    platform::Result<void> emit(std::string_view, std::string_view, std::string) override { return {}; }
    platform::Result<void> post_to_main(std::function<void()>) override { return {}; }
    bool window_exists(std::string_view label) override { return label == "quickchat"; }
    platform::Result<std::filesystem::path> app_config_dir() override {
        return std::filesystem::temp_directory_path() / "zentrova-connection-bench";
    }
};

// Builds a fresh script for each fake Gateway, so a restarted one answers the same two methods
// with the same fixed payloads as the first.
fake_gateway::Script script() {
    fake_gateway::Script s;
    fake_gateway::MethodHandler agents;
    agents.payload = {{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "global"}, {"agents", nlohmann::json::array()}};
    s.handlers["agents.list"] = agents;
    fake_gateway::MethodHandler config;
    config.payload = {{"config", nlohmann::json::object()}};
    s.handlers["config.get"] = config;
    return s;
}

// Polls once a millisecond, which limits how finely a restart can be timed. With up false, every
// state other than Up satisfies the wait; a false result means the limit passed.
bool wait_up(gateway_ws::GatewayClient& client, bool up, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if ((client.current_state() == connection_state::GatewayConnectionState::Up) == up) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// RUSAGE_SELF covers all threads of this process, so the fake Gateway's work counts along with the
// client's. User 1.2 s plus system 0.3 s gives 1.5.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RestartToUp(benchmark::State& state) {
    auto runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2}).value();
    auto fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{.script = script()});
    // Kept because the first Gateway is destroyed in the loop, and its replacement must listen
    // where the client's target already points.
    const auto port = fake->port();
    connection_hooks::ConnectionApp app;
    app.shell = std::make_shared<BenchShell>();
    auto client = gateway_ws::new_gateway_client();
    gateway_ws::set_gateway_target(client, app, gateway_ws::GatewayTarget::from(fake->url()));
    connect_loop::start_gateway_connection(client, app, *runtime);
    if (!wait_up(*client, true)) {
        state.SkipWithError("never up");
        return;
    }
    for (auto _ : state) {
        fake.reset();
        // The client must notice the loss first. Otherwise the wait after the restart could see
        // the old Up state and return at once with a time near zero.
        if (!wait_up(*client, false)) {
            state.SkipWithError("never down");
            break;
        }
        // Starting the new Gateway counts towards the time; noticing the loss does not.
        const auto start = std::chrono::steady_clock::now();
        fake = std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{.port = port, .script = script()});
        // Allows 40 s instead of the default 10 s, so a long retry delay still yields a figure.
        if (!wait_up(*client, true, 40s)) {
            state.SkipWithError("never up again");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // A constant for comparison, not a measurement. It is in seconds, while the benchmark's time
    // is shown in milliseconds.
    state.counters["backoff_floor_s"] = 1.0;
    runtime->shutdown();
}
BENCHMARK(BM_RestartToUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdleCpuPerHour(benchmark::State& state) {
    auto runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2}).value();
    fake_gateway::FakeGateway fake(fake_gateway::Options{.script = script()});
    connection_hooks::ConnectionApp app;
    app.shell = std::make_shared<BenchShell>();
    // The default one-second tick check; the run is short and scaled.
    auto client = gateway_ws::new_gateway_client();
    gateway_ws::set_gateway_target(client, app, gateway_ws::GatewayTarget::from(fake.url()));
    connect_loop::start_gateway_connection(client, app, *runtime);
    if (!wait_up(*client, true)) {
        state.SkipWithError("never up");
        return;
    }
    double per_hour = 0;
    for (auto _ : state) {
        // Read only once the connection is up, so the cost of connecting stays out of the figure.
        const double before = cpu_seconds();
        std::this_thread::sleep_for(3s);
        // 3600 s / 3 s = 1200, so the factor must change with the sleep. For example, 0.002 s of
        // CPU becomes 2.4 s per hour.
        per_hour = (cpu_seconds() - before) * 1200.0;
    }
    state.counters["cpu_s_per_hour"] = per_hour;
    state.counters["backoff_floor_s"] = 1.0;
    runtime->shutdown();
}
// The result is the counter; the reported time does not carry it. Further iterations would
// overwrite per_hour, not average it.
BENCHMARK(BM_IdleCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
