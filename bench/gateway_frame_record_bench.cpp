// The protocol client's frame and chat-history readers against the JSON
// library's plain parse of the same text, in the same run: a 1 MiB
// chat-history response frame. The goal is at most 1.5 times the plain parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway_client/frames.hpp"
#include "gateway_client/results.hpp"

namespace {

std::string history_payload() {
    std::string messages;
    for (int i = 0; messages.size() < 1024 * 1024; ++i) {
        if (i != 0) messages += ',';
        const bool user = i % 2 == 0;
        messages += R"({"id":"msg-)" + std::to_string(i) + R"(","role":")" + (user ? "user" : "assistant") +
                    R"(","timestamp":)" + std::to_string(1700000000000LL + i * 1375) +
                    R"(,"content":[{"type":"text","text":"Line )" + std::to_string(i) +
                    R"(: the quick brown fox \"jumps\" over the lazy dog \u2014 café, naïve, 日本語 text.\nSecond line with a tab\t and more words to make it longer."}],)"
                    R"("meta":{"model":"zentrova-large","tokens":)" + std::to_string(100 + i % 900) +
                    R"(,"latencyMs":)" + std::to_string(12.5 + i % 100) + R"(,"tools":[],"stop":null}})";
    }
    return R"({"sessionKey":"agent:main:main","sessionId":"5c0ffee0-0000-4000-8000-000000000001","messages":[)" + messages +
           R"(],"hasMore":true,"offset":0,"nextOffset":400,"totalMessages":2000})";
}

const std::string& history_frame() {
    static const std::string text =
        R"({"type":"res","id":"velt-gateway-12","ok":true,"payload":)" + history_payload() + "}";
    return text;
}

void ChatHistory_PlainParse(benchmark::State& state) {
    const auto& text = history_frame();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ChatHistory_PlainParse)->Unit(benchmark::kMillisecond);

// What the session does with every response: the frame, its payload kept whole.
void ChatHistory_StrictFrame(benchmark::State& state) {
    const auto& text = history_frame();
    for (auto _ : state) {
        auto frame = gateway::read_incoming_frame(text);
        if (!frame) state.SkipWithError(frame.error().message.c_str());
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ChatHistory_StrictFrame)->Unit(benchmark::kMillisecond);

// The whole road: the frame from text, then the page from the payload it hands over.
void ChatHistory_StrictFrameThenPage(benchmark::State& state) {
    const auto& text = history_frame();
    for (auto _ : state) {
        auto frame = gateway::read_incoming_frame(text);
        if (!frame) {
            state.SkipWithError(frame.error().message.c_str());
            break;
        }
        auto page = gateway::parse_gateway_response<gateway::ChatHistoryPage>(
            "chat.history", std::move(std::get<gateway::incoming::Response>(*frame).payload));
        if (!page) state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ChatHistory_StrictFrameThenPage)->Unit(benchmark::kMillisecond);

}  // namespace
