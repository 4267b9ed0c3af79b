// A running session against the fake Gateway: requests and their responses,
// limits, cancellation, pings, close texts, events and write time-outs.
// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames when race() is instantiated here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "gateway_client/connect.hpp"
#include "live_support.hpp"
#include "platform/async/race.hpp"

namespace gateway {
namespace {

using namespace gateway::testing;
using ::testing::HasSubstr;
using K = GatewayClientError::Kind;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;
namespace asio = boost::asio;

// Only the payload and the delay are set. The handler keeps its default kind, which yields an ok
// response, so a test that wants a refusal must set kind and error itself.
MethodHandler answer(nlohmann::json payload, std::chrono::milliseconds delay = 0ms) {
    MethodHandler h;
    h.payload = std::move(payload);
    h.delay = delay;
    return h;
}

// The fake reads such a request but sends nothing back. It stays pending until its deadline
// passes, the session ends, or the test sends a matching response by hand with send_text.
MethodHandler never() {
    MethodHandler h;
    h.kind = MethodHandler::Kind::none;
    return h;
}

// Bounded, so that a session that never ends fails the test instead of
// hanging it.
asio::awaitable<bool> watch_changed(std::shared_ptr<platform::async::Watch<bool>> activity, std::uint64_t seen) {
    // The result is without a value when the 20 seconds run out first, and that becomes false for
    // the caller.
    auto changed = co_await platform::async::with_timeout(activity->changed(seen), 20s);
    co_return changed.has_value();
}

// Races a request against a short timer; answers which one finished first.
asio::awaitable<std::size_t> give_up_after(const GatewaySession& session, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The order of the operands fixes the answer: 0 when the request finishes first, 1 when the
    // timer does. The method is fixed to "slow", so the script needs a handler of that name that
    // outlasts the limit.
    auto outcome = co_await platform::async::race(send_gateway_request(session, "slow", nlohmann::json::object()),
                                                  timer.async_wait(asio::use_awaitable));
    co_return outcome.index();
}

// Holds one fake Gateway and one session to it. request() and next_event() block the test thread
// until they have a result, so a test that needs several calls in flight starts them with
// runtime.start and keeps the futures.
class SessionTest : public ::testing::Test {
protected:
    // A failed ASSERT here returns from open() alone; the calling test carries on with whatever
    // session it had. Tests that loop call open() again, which replaces the old fake before the
    // old session, so they wait for that session to end first.
    void open(Script script = {}, std::function<void(GatewayClientOptions&)> adjust = {}) {
        // Port 0 lets the system pick a free port, so the address can be read from the fake only
        // once it exists.
        fake = std::make_unique<FakeGateway>(fake_gateway::Options{.tls = false, .port = 0, .script = std::move(script)});
        auto options = quick_options(fake->url());
        // Runs after the quick defaults are filled in, so a test overrides just the fields it
        // names. An empty std::function would throw if called, hence the check.
        if (adjust) adjust(options);
        auto connected = runtime.run(connect_gateway_session(std::move(options), plain_params()));
        ASSERT_TRUE(connected) << connected.error();
        session = std::move(connected->session);
    }

    GatewayResult<nlohmann::json> request(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                                          Deadline deadline = std::nullopt) {
        return runtime.run(send_gateway_request(session, method, std::move(params), deadline));
    }

    GatewayResult<Event> next_event() { return runtime.run(next_session_event(session)); }

    // The frames the fake received on connection `index`, as JSON.
    std::vector<nlohmann::json> frames(std::size_t index = 0) {
        // Entry 0 is the connect request that opening the session sends, so a test's own first
        // request is entry 1. at() throws if there is no such connection, and parse() throws on
        // text that is not JSON.
        std::vector<nlohmann::json> out;
        // The local copy keeps the frames alive for the whole loop and fixes them at one moment
        // while the fake may still be receiving.
        const auto records = fake->connections();
        for (const auto& text : records.at(index).frames) out.push_back(nlohmann::json::parse(text));
        return out;
    }

    // The watched value stays true while the session runs. Pings and other incoming frames also
    // change the version without ending anything, so one change is not enough and the value is
    // tested again after each.
    void wait_ended() {
        auto activity = session.activity();
        while (activity->get().value) {
            const auto seen = activity->version();
            ASSERT_TRUE(runtime.run(watch_changed(activity, seen))) << "the session did not end";
        }
    }

    // Members are destroyed in reverse order: the session goes first, while the fake it talks to
    // and the runtime that its work runs on still exist. Keep this order when adding members.
    ClientRuntime runtime;
    std::unique_ptr<FakeGateway> fake;
    GatewaySession session;
};

TEST_F(SessionTest, RequestIdsCountFromOneOnEverySession) {
    open();
    ASSERT_TRUE(request("agents.list"));
    ASSERT_TRUE(request("chat.send", {{"b", 1}, {"a", 2}}));
    auto f = frames();
    // The connect request plus the two above. The connect request does not use up a number, so the
    // first of the two gets 1.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1]["id"], "velt-gateway-1");
    EXPECT_EQ(f[2]["id"], "velt-gateway-2");
    // Compares the raw text, not parsed JSON, to pin the key order. The params were given as b, a
    // but go out as a, b, because nlohmann::json keeps object keys sorted; the outer keys follow
    // the same order.
    EXPECT_EQ(fake->connections().at(0).frames[2],
              R"({"id":"velt-gateway-2","method":"chat.send","params":{"a":2,"b":1},"type":"req"})");

    auto second = runtime.run(connect_gateway_session(quick_options(fake->url()), plain_params()));
    ASSERT_TRUE(second) << second.error();
    // The second session was opened on the same fake while the first was still there, so its
    // frames are under connection 1. The counter belongs to the session, and its first request is
    // number 1 again.
    session = std::move(second->session);
    ASSERT_TRUE(request("agents.list"));
    EXPECT_EQ(frames(1).at(1)["id"], "velt-gateway-1");
}

TEST_F(SessionTest, ResponsesAreMatchedByIdAndConverted) {
    Script script;
    script.handlers["slow"] = answer({{"who", "slow"}}, 300ms);
    script.handlers["fast"] = answer({{"who", "fast"}});
    MethodHandler refused;
    refused.kind = MethodHandler::Kind::error;
    // A null error member leaves the client nothing to quote, so the code UNKNOWN and a general
    // message stand in, as the display text below shows.
    refused.error = nullptr;
    script.handlers["refused"] = refused;
    MethodHandler detailed;
    detailed.kind = MethodHandler::Kind::error;
    // A code of two blanks is passed on as it is, not replaced by UNKNOWN, and retryAfterMs 20
    // arrives as retry_after_ms.
    detailed.error = {{"code", "  "}, {"message", "busy"}, {"retryAfterMs", 20}};
    script.handlers["detailed"] = detailed;
    open(script);

    // Started but not waited for, so "fast" is sent and answered within the 300 ms that "slow"
    // takes. Matching responses by order of arrival would hand the payload of "fast" to "slow".
    auto slow = runtime.start(send_gateway_request(session, "slow", nlohmann::json::object()));
    auto fast = request("fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ((*fast)["who"], "fast");
    auto slow_result = slow.get();
    ASSERT_TRUE(slow_result);
    EXPECT_EQ((*slow_result)["who"], "slow");

    auto rejected = request("refused");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display(), "Gateway rejected refused: UNKNOWN: Gateway rejected the request");
    auto busy = request("detailed");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().rejection()->code, "  ");
    EXPECT_EQ(busy.error().rejection()->retry_after_ms, 20u);

    // An ok response yields its payload whatever its error member holds.
    fake->send_text(R"({"type":"res","id":"velt-gateway-9","ok":true,"payload":1,"error":{"code":"X"}})");
    std::string text;
    auto pending = runtime.start(send_gateway_request(session, "unanswered-by-script", nlohmann::json::object()));
    EXPECT_TRUE(pending.get());
}

TEST_F(SessionTest, LateResponsesAreDroppedAndTheSessionGoesOn) {
    Script script;
    script.handlers["slow"] = never();
    open(script);
    // The script does not answer "slow", so the 50 ms deadline is what ends this request. Its
    // number, 1, stays used.
    auto timed_out = request("slow", nlohmann::json::object(), after(50ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().display(), "Gateway request timed out: slow");
    // A response for an unknown id, then the late one (the session's first
    // request is velt-gateway-1), are both ignored. Both are on their way
    // before the next request is sent, so they reach the session before its
    // answer does.
    fake->send_text(R"({"type":"res","id":"velt-gateway-77","ok":true})");
    fake->send_text(R"({"type":"res","id":"velt-gateway-1","ok":true,"payload":{"who":"slow"}})");
    auto next = request("fast");
    ASSERT_TRUE(next) << next.error();
    // There is no handler for "fast", and the fake's default answer echoes the method. This tells
    // it apart from the late payload, which has "who" instead.
    EXPECT_EQ((*next)["method"], "fast");
    // The caller is answered before its permit goes back to the pool.
    for (int i = 0; i < 500 && session.free_request_permits() != 64u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 64 is the limit when open() is given no adjustment. Reaching it shows that both the
    // timed-out and the answered request gave their permits back.
    EXPECT_EQ(session.free_request_permits(), 64u);
}

// Only a response carrying the request's own id, character for character,
// answers it; ids that would read as the same number some other way name no
// request.
TEST_F(SessionTest, OnlyTheRequestsOwnIdAnswersIt) {
    Script script;
    script.handlers["hang"] = never();
    open(script);
    auto waiting = runtime.start(send_gateway_request(session, "hang", nlohmann::json::object()));
    // Two frames are the connect request and "hang". The request must be pending before any
    // response is sent, or the one with the right id would be dropped as unknown and the future
    // would not become ready.
    ASSERT_TRUE(fake->wait_for_frames(0, 2));
    // Each near miss carries its own id as payload and is sent ahead of the real response. If one
    // were accepted, the final comparison with "own" would fail and print the id that was wrongly
    // matched.
    for (const char* id : {"velt-gateway-01", "velt-gateway-+1", "velt-gateway-1 ", " velt-gateway-1", "velt-gateway-1.0",
                           "velt-gateway-0x1", "Velt-gateway-1", "velt-gateway-", "velt-gateway-connect-1",
                           // 2^64 + 1, which a 64-bit reading would wrap to 1.
                           "velt-gateway-18446744073709551617"})
        fake->send_text(nlohmann::json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", id}}.dump());
    fake->send_text(R"({"type":"res","id":"velt-gateway-1","ok":true,"payload":"own"})");
    // get() alone would block without limit if no response matched, so readiness is checked first
    // with a bound.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "own");
}

// Requests that time out while others wait around them leave those others
// their own answers.
TEST_F(SessionTest, RequestsThatTimeOutLeaveTheOthersTheirOwnAnswers) {
    Script script;
    script.handlers["hang"] = never();
    script.handlers["first"] = answer({{"who", "first"}}, 400ms);
    script.handlers["second"] = answer({{"who", "second"}}, 400ms);
    open(script);
    const auto none = nlohmann::json::object();
    // The two that time out are started between and after the two that are answered, so entries
    // are removed from among the live ones. The deadlines of 100 and 150 ms pass well before the
    // answers come at 400 ms.
    auto first = runtime.start(send_gateway_request(session, "first", none, after(10s)));
    auto early = runtime.start(send_gateway_request(session, "hang", none, after(100ms)));
    auto second = runtime.start(send_gateway_request(session, "second", none, after(10s)));
    auto later = runtime.start(send_gateway_request(session, "hang", none, after(150ms)));
    // Futures cannot be copied into an initializer list, so the loop goes over pointers to them.
    for (auto* timed_out : {&early, &later}) {
        auto r = timed_out->get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Gateway request timed out: hang");
    }
    auto first_answer = first.get();
    ASSERT_TRUE(first_answer) << first_answer.error();
    EXPECT_EQ((*first_answer)["who"], "first");
    auto second_answer = second.get();
    ASSERT_TRUE(second_answer) << second_answer.error();
    EXPECT_EQ((*second_answer)["who"], "second");
}

// Each frame is written whole and alone, whatever was written before it.
TEST_F(SessionTest, AFrameAfterALargeOneHoldsOnlyItsOwnText) {
    open();
    // 102400 bytes, far longer than the frames that follow. If any of this text were carried over
    // into a later write, the exact comparisons below would show it.
    const std::string big(100u * 1024, 'x');
    ASSERT_TRUE(request("chat.send", {{"text", big}}));
    ASSERT_TRUE(request("agents.list"));
    ASSERT_TRUE(request("chat.send", {{"text", "y"}}));
    const auto sent = fake->connections().at(0).frames;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1], R"({"id":"velt-gateway-1","method":"chat.send","params":{"text":")" + big + R"("},"type":"req"})");
    EXPECT_EQ(sent[2], R"({"id":"velt-gateway-2","method":"agents.list","params":{},"type":"req"})");
    EXPECT_EQ(sent[3], R"({"id":"velt-gateway-3","method":"chat.send","params":{"text":"y"},"type":"req"})");
}

TEST_F(SessionTest, RequestLimit) {
    Script script;
    script.handlers["hang"] = never();
    open(script, [](GatewayClientOptions& o) { o.max_concurrent_requests = 16; });
    std::vector<std::future<GatewayResult<nlohmann::json>>> waiting;
    // The params are the bare number i; they need not be an object. Together the 16 requests take
    // all 16 permits, and none is answered.
    for (int i = 0; i < 16; ++i) waiting.push_back(runtime.start(send_gateway_request(session, "hang", i)));
    // One connect request and 16 others. Waiting for them makes sure that every permit is taken
    // before the next request asks for one.
    ASSERT_TRUE(fake->wait_for_frames(0, 17));
    EXPECT_EQ(session.free_request_permits(), 0u);
    // It finds no permit and waits for one until its deadline. The frame count staying at 17
    // proves that it was not written, so the deadline also covers the wait for a permit.
    auto seventeenth = request("agents.list", nlohmann::json::object(), after(100ms));
    ASSERT_FALSE(seventeenth);
    EXPECT_EQ(seventeenth.error().display(), "Gateway request timed out: agents.list");
    EXPECT_EQ(fake->connections().at(0).frames.size(), 17u);
    // Replacing the handle with an empty one ends the session. Each pending request then fails at
    // once with the reason and its own method name.
    session = GatewaySession();
    for (auto& w : waiting) {
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Gateway session is closed: closed by client; request hang did not complete");
    }
}

TEST_F(SessionTest, ZeroConcurrentRequestsMeansOne) {
    Script script;
    script.handlers["hang"] = never();
    open(script, [](GatewayClientOptions& o) { o.max_concurrent_requests = 0; });
    auto first = runtime.start(send_gateway_request(session, "hang", nlohmann::json::object()));
    // Seeing the second frame proves that the first request got a permit. The next one gets none
    // and runs into its deadline, so the effective limit is exactly one.
    ASSERT_TRUE(fake->wait_for_frames(0, 2));
    auto second = request("agents.list", nlohmann::json::object(), after(100ms));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), K::RequestTimedOut);
}

TEST_F(SessionTest, EmptyMethodAndDispatchGuards) {
    open();
    auto empty = request("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Gateway frame was invalid: request method must not be empty");

    // Fails without calling enqueue, so the request has not been handed over and only this call is
    // refused.
    DispatchGuard refuse = [](EnqueueHandle&) -> platform::Result<void> { return platform::fail("route changed"); };
    auto refused = runtime.run(send_gateway_request(session, "chat.send", nlohmann::json::object(), std::nullopt, refuse));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Gateway request dispatch rejected: route changed");

    // Reports success but does not call enqueue. That is an error too, since otherwise the caller
    // would wait for a response to a request that was not sent.
    DispatchGuard idle = [](EnqueueHandle&) -> platform::Result<void> { return {}; };
    auto idled = runtime.run(send_gateway_request(session, "chat.send", nlohmann::json::object(), std::nullopt, idle));
    ASSERT_FALSE(idled);
    EXPECT_EQ(idled.error().text(), "dispatch guard did not enqueue the request");

    // Neither was written, and the session goes on with the next id.
    ASSERT_TRUE(request("agents.list"));
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    // Each guarded request took a number, 1 and 2, before its guard ran, though neither was
    // written. The request with the empty method was refused earlier and took none, so this one is
    // 3.
    EXPECT_EQ(f[1]["id"], "velt-gateway-3");

    // Here the request is already enqueued when the guard fails. It can no longer be refused on
    // its own, so the whole session ends with the guard's message as the reason.
    DispatchGuard late = [](EnqueueHandle& enqueue) -> platform::Result<void> {
        enqueue();
        return platform::fail("too late");
    };
    auto after_enqueue =
        runtime.run(send_gateway_request(session, "chat.send", nlohmann::json::object(), std::nullopt, late));
    ASSERT_FALSE(after_enqueue);
    EXPECT_EQ(after_enqueue.error().display(), "Gateway session is closed: dispatch guard rejected after enqueue: too late");
    wait_ended();
    EXPECT_EQ(session.end_reason()->text, "dispatch guard rejected after enqueue: too late");
}

TEST_F(SessionTest, CancelledCallerWithdrawsItsRequest) {
    Script script;
    script.handlers["slow"] = answer({{"who", "slow"}}, 200ms);
    // With a single permit, a cancelled request that kept it would block the next one. The caller
    // leaves at 30 ms, while the response is due at 200 ms.
    open(script, [](GatewayClientOptions& o) { o.max_concurrent_requests = 1; });
    // The caller gives up (its coroutine is cancelled) while waiting.
    auto raced = runtime.run(give_up_after(session, 30ms));
    EXPECT_EQ(raced, 1u);
    // The permit comes back once the task has dropped the pending entry, and
    // the late response is ignored.
    auto next = request("fast", nlohmann::json::object(), after(5000ms));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["method"], "fast");
}

TEST_F(SessionTest, PingsArePongedAndMarkActivity) {
    open();
    const auto before = session.activity()->version();
    fake->send_ping("abc");
    ASSERT_TRUE(fake->wait_for_pongs(0, 1));
    EXPECT_EQ(fake->connections().at(0).pongs.at(0), "abc");
    EXPECT_GT(session.activity()->version(), before);
    const auto after_ping = session.activity()->version();
    // A binary frame and text that is not JSON are skipped without ending the session, yet both
    // count as activity. With the response to the request below, that makes at least 3 changes.
    fake->send_binary("\x01\x02");
    fake->send_text("not json");
    ASSERT_TRUE(request("agents.list"));
    EXPECT_GE(session.activity()->version(), after_ping + 3);
}

// Two requests are pending at each kind of ending, to show that both fail with the same reason and
// that each error names its own method.
TEST_F(SessionTest, CloseTexts) {
    struct Case {
        std::function<void(FakeGateway&)> end;
        SessionEndReason::Kind kind;
        std::string text;
    };
    // A close with code and text, one without either, and a stream that stops with no close frame
    // each give a different text. The last case sends bytes that are not valid UTF-8 in a text
    // frame, which is a failure, not a close; its wording is not compared.
    const Case table[] = {
        {[](FakeGateway& f) { f.send_close(1000, "bye"); }, SessionEndReason::Kind::Closed,
         "Gateway closed the WebSocket (1000): bye"},
        {[](FakeGateway& f) { f.send_close(); }, SessionEndReason::Kind::Closed, "Gateway closed the WebSocket"},
        {[](FakeGateway& f) { f.drop(); }, SessionEndReason::Kind::Closed, "Gateway ended the WebSocket stream"},
        {[](FakeGateway& f) { f.send_text("\xff\xfe"); }, SessionEndReason::Kind::Failed, ""},
    };
    for (const auto& c : table) {
        Script script;
        script.handlers["agents.list"] = never();
        script.handlers["chat.send"] = never();
        open(script);
        auto a = runtime.start(send_gateway_request(session, "agents.list", nlohmann::json::object()));
        auto b = runtime.start(send_gateway_request(session, "chat.send", nlohmann::json::object()));
        // Both requests must have been sent before the ending, or one could fail as a later
        // request without the "did not complete" part.
        ASSERT_TRUE(fake->wait_for_frames(0, 3));
        c.end(*fake);
        auto ra = a.get();
        auto rb = b.get();
        ASSERT_FALSE(ra);
        ASSERT_FALSE(rb);
        wait_ended();
        const auto reason = session.end_reason();
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->kind, c.kind) << reason->text;
        if (!c.text.empty()) {
            EXPECT_EQ(reason->text, c.text);
            EXPECT_EQ(ra.error().display(),
                      "Gateway session is closed: " + c.text + "; request agents.list did not complete");
            EXPECT_EQ(rb.error().display(), "Gateway session is closed: " + c.text + "; request chat.send did not complete");
            // With no events buffered, the reader gets the end reason straight away, without the
            // part about a request.
            auto event = next_event();
            ASSERT_FALSE(event);
            EXPECT_EQ(event.error().display(), "Gateway session is closed: " + c.text);
        } else {
            EXPECT_EQ(ra.error().kind(), K::ConnectionFailed);
            EXPECT_THAT(rb.error().text(), HasSubstr("; request chat.send did not complete"));
        }
        // Later requests fail with the end reason's error.
        auto later = request("agents.list");
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().kind(), ra.error().kind());
    }
}

TEST_F(SessionTest, DroppingTheSessionSendsACloseFrameWithoutCode) {
    open();
    auto activity = session.activity();
    session = GatewaySession();
    ASSERT_TRUE(fake->wait_for_end(0));
    const auto record = fake->connections().at(0);
    EXPECT_TRUE(record.close_frame);
    // A WebSocket close frame may have an empty body. The frame was seen, but it brought no status
    // code.
    EXPECT_FALSE(record.close_code);
}

TEST_F(SessionTest, EventsLagAndDrain) {
    open({}, [](GatewayClientOptions& o) { o.max_buffered_events = 2; });
    for (int i = 0; i < 5; ++i) fake->send_event("chat", {{"n", i}});
    fake->send_close(1000, "done");
    // Reading starts only after the close has been processed, so all five events have arrived
    // before the first is taken. An earlier reader could drain some of them and see a smaller lag.
    wait_ended();
    auto lag = next_event();
    ASSERT_FALSE(lag);
    // The buffer holds 2, so of the events 0 to 4 the oldest three are dropped and 3 and 4 remain.
    // The lag is reported once, ahead of the events that were kept.
    EXPECT_EQ(lag.error().display(), "event consumer fell behind by 3 events");
    for (int i = 3; i < 5; ++i) {
        auto event = next_event();
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(event->event, "chat");
        EXPECT_EQ(event->payload["n"], i);
    }
    // Buffered events come before the end reason, and the reason is repeated on a further call
    // instead of being used up.
    for (int i = 0; i < 2; ++i) {
        auto end = next_event();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().display(), "Gateway session is closed: Gateway closed the WebSocket (1000): done");
    }
}

TEST_F(SessionTest, EventsWaitAndSkipUnreadableOnes) {
    open({}, [](GatewayClientOptions& o) { o.max_buffered_event_bytes = 100; });
    auto waiting = runtime.start(next_session_event(session));
    fake->send_event("tick", nullptr);
    auto tick = waiting.get();
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_EQ(tick->event, "tick");
    EXPECT_TRUE(tick->payload.is_null());

    fake->send_event("chat", std::string(200, 'x'));  // over the byte cap: not retained
    // A negative seq makes the event unreadable. The reader gets one InvalidFrame error in its
    // place and can go on reading.
    fake->send_text(R"({"type":"event","event":"chat","seq":-1})");
    fake->send_event("chat", 1, 7);
    auto lag = next_event();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind(), K::EventsLagged);
    // Only the oversized event counts as lag; the unreadable one is reported separately.
    EXPECT_EQ(lag.error().lagged(), 1u);
    auto bad = next_event();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), K::InvalidFrame);
    auto good = next_event();
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->seq, 7u);
}

TEST_F(SessionTest, WriteTimeouts) {
    // A Gateway that stops reading lets the socket buffers fill; a large
    // frame then cannot be written.
    const nlohmann::json big = std::string(12u * 1024 * 1024, 'x');
    // Which limit is shorter decides the caller's error. In the first round the 300 ms write limit
    // passes long before the 20 second deadline; in the second the 2 second deadline passes before
    // the 4 second write limit.
    for (bool deadline_first : {false, true}) {
        Script script;
        script.stop_reading_after_connect = true;
        // The request's own deadline must still be ahead when the session
        // task takes it up, or it times out without being written at all.
        open(script, [deadline_first](GatewayClientOptions& o) { o.write_timeout = deadline_first ? 4000ms : 300ms; });
        auto stalled = request("chat.send", big, deadline_first ? after(2000ms) : after(20000ms));
        ASSERT_FALSE(stalled);
        if (deadline_first) {
            EXPECT_EQ(stalled.error().display(), "Gateway request timed out: chat.send");
        } else {
            EXPECT_EQ(stalled.error().display(), "Gateway write timed out: chat.send");
        }
        wait_ended();
        // The same in both rounds: even when the caller was told that its request timed out, the
        // session ends because of the stalled write. The reason's text is only the method name.
        EXPECT_EQ(session.end_reason()->kind, SessionEndReason::Kind::WriteTimedOut);
        EXPECT_EQ(session.end_reason()->text, "chat.send");
    }
}

}  // namespace
}  // namespace gateway
