// The strict record reader against the JSON library's plain parse of the same
// text, in the same run: a 1 MiB chat-history response frame and a record of
// 64 members. The goal is at most 1.5 times the plain parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/tagged.hpp"

namespace json = platform::json;

namespace {

// --- the chat-history response ---------------------------------------------------

struct ErrorShape {
    std::string code, message;
    std::optional<nlohmann::json> details;
};
struct EventFrame {
    std::string event;
    nlohmann::json payload;
};
struct ResponseFrame {
    std::string id;
    bool ok = false;
    nlohmann::json payload;
    std::optional<ErrorShape> error;
};
using IncomingFrame = std::variant<EventFrame, ResponseFrame>;

struct ChatHistoryPage {
    std::string sessionKey, sessionId;
    std::vector<nlohmann::json> messages;
    std::optional<bool> hasMore;
    std::optional<std::uint64_t> offset, nextOffset, totalMessages;
};

const json::Tagged<IncomingFrame>& frame_shape() {
    using json::Flag;
    static const auto error = json::Record<ErrorShape>("struct GatewayErrorShape")
                                  .member("code", &ErrorShape::code, Flag::defaulted)
                                  .member("message", &ErrorShape::message, Flag::defaulted)
                                  .member("details", &ErrorShape::details, Flag::defaulted);
    static const auto event = json::Record<EventFrame>("struct variant IncomingFrame::Event")
                                  .member("event", &EventFrame::event)
                                  .member("payload", &EventFrame::payload, Flag::defaulted);
    static const auto response = json::Record<ResponseFrame>("struct variant IncomingFrame::Response")
                                     .member("id", &ResponseFrame::id)
                                     .member("ok", &ResponseFrame::ok)
                                     .member("payload", &ResponseFrame::payload, Flag::defaulted)
                                     .member("error", &ResponseFrame::error, error, Flag::defaulted);
    static const auto frame = json::Tagged<IncomingFrame>("internally tagged enum IncomingFrame", "type")
                                  .variant("event", event)
                                  .variant("res", response);
    return frame;
}

const json::Record<ChatHistoryPage>& history_shape() {
    static const auto r = json::Record<ChatHistoryPage>("struct ChatHistoryPage")
                              .member("sessionKey", &ChatHistoryPage::sessionKey)
                              .member("sessionId", &ChatHistoryPage::sessionId)
                              .member("messages", &ChatHistoryPage::messages)
                              .member("hasMore", &ChatHistoryPage::hasMore)
                              .member("offset", &ChatHistoryPage::offset)
                              .member("nextOffset", &ChatHistoryPage::nextOffset)
                              .member("totalMessages", &ChatHistoryPage::totalMessages);
    return r;
}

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

constexpr json::ReadOptions kFrame{.max_depth = 127};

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
        auto frame = json::read_text(frame_shape(), text, kFrame);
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
        auto frame = json::read_text(frame_shape(), text, kFrame);
        if (!frame) state.SkipWithError(frame.error().message.c_str());
        auto page = json::read_value(history_shape(), std::move(std::get<ResponseFrame>(*frame).payload));
        if (!page) state.SkipWithError(page.error().message.c_str());
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ChatHistory_StrictFrameThenPage)->Unit(benchmark::kMillisecond);

// --- a record of 64 members ------------------------------------------------------------

#define ZV_MEMBERS(X)                                                                                      \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)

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
            t += "\"ratio" + std::to_string(n) + "\":" + (n % 3 ? std::to_string(n * 0.37) : "null");
        }
        return t + "}";
    }();
    return text;
}

void Record64_PlainParse(benchmark::State& state) {
    const auto& text = wide_text();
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Record64_Strict);

}  // namespace
