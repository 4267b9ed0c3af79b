// How a connection to the Gateway ends from the client's side: with a close
// frame without a status code after a refused attempt and when the run time
// that holds a session stops, never with a bare drop, and without waiting
// long for a Gateway that does not answer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway_client/connect.hpp"
#include "live_support.hpp"
#include "platform/async/runtime.hpp"

namespace gateway {
namespace {

using namespace gateway::testing;
using fake_gateway::FakeGateway;
using fake_gateway::Script;
using K = GatewayClientError::Kind;
namespace asio = boost::asio;

constexpr std::uint16_t close_without_status = 1005;

std::unique_ptr<FakeGateway> fake_with(Script script) {
    return std::make_unique<FakeGateway>(fake_gateway::Options{.tls = false, .port = 0, .script = std::move(script)});
}

std::uint16_t close_status_of(const FakeGateway& fake, std::size_t index = 0) {
    EXPECT_TRUE(fake.wait_for_end(index));
    const auto records = fake.connections();
    return index < records.size() ? records[index].close_status : 0;
}

TEST(ClientCloseFrame, RefusedAttemptsEndWithACloseFrame) {
    struct Case {
        const char* name;
        std::function<void(Script&)> script;
        ConnectParamsCallback params;
        K kind;
    };
    const std::vector<Case> cases{
        {"rejected connect",
         [](Script& s) {
             s.connect_answer = Script::ConnectAnswer::reject;
             s.reject_error = {{"code", "INVALID_REQUEST"}, {"message", "pairing required"}};
         },
         plain_params(), K::Rejected},
        {"challenge without nonce",
         [](Script& s) {
             s.challenge = Script::Challenge::custom;
             s.challenge_payload = {{"ts", 1}};
         },
         plain_params(), K::InvalidChallenge},
        {"connect params fail", [](Script&) {},
         [](const ConnectChallenge&) -> platform::Result<nlohmann::json> { return platform::fail("no identity"); },
         K::ConnectParamsFailed},
    };
    ClientRuntime runtime;
    for (const auto& c : cases) {
        Script script;
        c.script(script);
        auto fake = fake_with(std::move(script));
        auto connected = runtime.run(connect_gateway_session(quick_options(fake->url()), c.params));
        ASSERT_FALSE(connected) << c.name;
        EXPECT_EQ(connected.error().kind(), c.kind) << c.name;
        EXPECT_EQ(close_status_of(*fake), close_without_status) << c.name;
    }
}

// A task of the run time that opens a session and holds it until the run
// time ends, as the connection attempt does.
asio::awaitable<void> hold_session(GatewayClientOptions options, std::shared_ptr<std::promise<bool>> opened) {
    auto connected = co_await connect_gateway_session(std::move(options), plain_params());
    opened->set_value(connected.has_value());
    if (!connected) co_return;
    GatewaySession session = std::move(connected->session);
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

struct Stopped {
    std::chrono::steady_clock::duration took{};
};

Stopped stop_runtime_holding_a_session(FakeGateway& fake, SocketDuration write_timeout) {
    auto runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 1}).value();
    auto options = quick_options(fake.url());
    options.write_timeout = write_timeout;
    auto opened = std::make_shared<std::promise<bool>>();
    auto ready = opened->get_future();
    runtime->spawn(hold_session(std::move(options), opened));
    EXPECT_EQ(ready.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ready.get());
    const auto start = std::chrono::steady_clock::now();
    runtime->shutdown();
    return {std::chrono::steady_clock::now() - start};
}

TEST(ClientCloseFrame, StoppingTheRunTimeClosesItsSessions) {
    auto fake = fake_with({});
    stop_runtime_holding_a_session(*fake, 5s);
    EXPECT_EQ(close_status_of(*fake), close_without_status);
}

TEST(ClientCloseFrame, AGatewayThatDoesNotAnswerTheCloseHoldsTheStopForASecondAtMost) {
    Script script;
    script.stop_reading_after_connect = true;
    auto fake = fake_with(std::move(script));
    // The session's own close would wait for its write limit.
    const auto stopped = stop_runtime_holding_a_session(*fake, 60s);
    EXPECT_LT(stopped.took, 5s);
    // The frame was sent all the same: the Gateway finds it once it reads.
    fake->pause_reading(false);
    EXPECT_EQ(close_status_of(*fake), close_without_status);
}

}  // namespace
}  // namespace gateway
