// The strict record reader against the JSON library's plain parse of the same
// text, in the same run: a record of 64 members. The goal is at most 1.5 times
// the plain parse. The protocol's frames are timed in gateway_frame_record_bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"

namespace json = platform::json;

namespace {

// --- a record of 64 members ------------------------------------------------------------

#define ZV_MEMBERS(X)                                                                                      \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)

// Sixteen groups of four members, a string, an integer, a bool and an optional number, make up the
// 64. Each name ends in its index, text0 to ratio15, and wide_shape and wide_text have to use the
// same names.
struct Wide {
#define ZV_DECLARE(n)          \
    std::string text##n;       \
    std::uint64_t count##n = 0; \
    bool flag##n = false;      \
    std::optional<double> ratio##n;
    ZV_MEMBERS(ZV_DECLARE)
#undef ZV_DECLARE
};

const json::Record<Wide>& wide_shape() {
    // Built by the first call and kept for the process. Record64_Strict calls this inside its
    // loop, so one pass builds the shape and later passes only fetch the reference.
    static const auto r = [] {
        json::Record<Wide> w("struct Wide");
#define ZV_ADD(n)                                    \
    w.member("text" #n, &Wide::text##n);             \
    w.member("count" #n, &Wide::count##n);           \
    w.member("flag" #n, &Wide::flag##n);             \
    w.member("ratio" #n, &Wide::ratio##n);
        ZV_MEMBERS(ZV_ADD)
#undef ZV_ADD
        return w;
    }();
    return r;
}

const std::string& wide_text() {
    static const std::string text = [] {
        std::string t = "{";
        for (int n = 0; n < 16; ++n) {
            if (n != 0) t += ',';
            t += "\"text" + std::to_string(n) + "\":\"value number " + std::to_string(n) + " with some words\",";
            t += "\"count" + std::to_string(n) + "\":" + std::to_string(1234567 * (n + 1)) + ",";
            t += "\"flag" + std::to_string(n) + "\":" + (n % 2 ? "true" : "false") + ",";
            // Every third ratio is null, so the optional is read both ways: n = 3 writes null,
            // while n = 4 writes 1.480000.
            t += "\"ratio" + std::to_string(n) + "\":" + (n % 3 ? std::to_string(n * 0.37) : "null");
        }
        return t + "}";
    }();
    return text;
}

void Record64_PlainParse(benchmark::State& state) {
    const auto& text = wide_text();
    // The parsed value is handed to DoNotOptimize so that the compiler cannot drop the parse as
    // unused.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Record64_PlainParse);

void Record64_Strict(benchmark::State& state) {
    const auto& text = wide_text();
    for (auto _ : state) {
        auto r = json::read_text(wide_shape(), text);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    // Both benchmarks count the same text once per iteration, so their byte rates compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Record64_Strict);

}  // namespace
