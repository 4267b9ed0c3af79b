// Parsing cost of the URLs the program handles all the time: Gateway
// WebSocket addresses, dashboard pages with queries and fragments, app page
// assets on the korvi scheme, and links resolved against a dashboard page.
// Each iteration parses one URL, so the time per iteration is the time per
// URL (goal: under 1 microsecond for a typical https URL).
#include "platform/url/url.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

namespace {

using platform::url::Url;

constexpr std::array<std::string_view, 12> kMixed = {
    "wss://gateway.example.com/",
    "ws://127.0.0.1:18789",
    "https://gateway.example.com/ui/chat?session=main",
    "https://dashboard.example.net:8443/ui/settings/model-setup?firstRun=explicit#token=3f9a2c",
    "korvi://localhost/assets/app-4f3c2a.js",
    "korvi://localhost/?mode=connectionSettings",
    "http://192.168.1.20:18789/ui/",
    "ws://[fd00::1]:18789/base",
    "https://cdn.example.org/fonts/inter-var.woff2",
    "https://h.example.com/x/__zentrova__/cap/T0k3n/__zentrova__/canvas/documents/D/index.html",
    "about:blank",
    "https://updates.example.com/releases/linux/x86_64/latest.json?v=1.4.2",
};

void BM_ParseTypicalHttps(benchmark::State& state) {
    for (auto _ : state) {
        auto url = Url::parse("https://gateway.example.com/ui/chat?session=main");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseTypicalHttps);

void BM_ParseGatewayWebSocket(benchmark::State& state) {
    for (auto _ : state) {
        auto url = Url::parse("ws://127.0.0.1:18789");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseGatewayWebSocket);

void BM_ParseAppAsset(benchmark::State& state) {
    for (auto _ : state) {
        auto url = Url::parse("korvi://localhost/assets/app-4f3c2a.js");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseAppAsset);

void BM_ParseMixed(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto url = Url::parse(kMixed[i]);
        benchmark::DoNotOptimize(url);
        i = (i + 1) % kMixed.size();
    }
}
BENCHMARK(BM_ParseMixed);

void BM_ResolveRelativeToDashboard(benchmark::State& state) {
    const auto base = Url::parse("https://gateway.example.com/ui/index.html?session=main");
    for (auto _ : state) {
        auto url = Url::parse("../assets/logo.svg", &*base);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ResolveRelativeToDashboard);

void BM_ParseInternationalDomain(benchmark::State& state) {
    for (auto _ : state) {
        auto url = Url::parse("https://b\xC3\xBC" "cher.example/");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseInternationalDomain);

void BM_OriginAndQueryPairs(benchmark::State& state) {
    const auto url = Url::parse("korvi://localhost/?mode=connectionSettings&x=1");
    for (auto _ : state) {
        auto origin = url->origin().serialize();
        auto pairs = url->query_pairs();
        benchmark::DoNotOptimize(origin);
        benchmark::DoNotOptimize(pairs);
    }
}
BENCHMARK(BM_OriginAndQueryPairs);

}  // namespace
