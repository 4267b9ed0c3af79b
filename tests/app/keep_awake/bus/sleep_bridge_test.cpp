// The logind sleep listener on the private system bus with python3-dbusmock's
// logind, and the Gateway side against the fake Gateway on loopback: the
// delay lock, prepare before sleep and resume after wake, what is ignored,
// and every way the listener ends.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "connection_support.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "keep_awake/gateway_sleep.hpp"
#include "keep_awake/sleep_bridge.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "platform/async/runtime.hpp"
#include "scoped_env.hpp"
#include "support/bus_peers.hpp"

namespace zentrova_desktop {
namespace {

namespace asio = boost::asio;
namespace gs = gateway_sleep;
namespace sb = sleep_bridge;
using namespace std::chrono_literals;
using bus_test::eventually;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;

// Each test plays the system side through a mock logind and, where a route matters, a fake
// Gateway, while the real listener and client run on worker threads. What happened is read from
// the mock's inhibitor list, the client's sleep_hold count, the frames the fake Gateway recorded,
// and captured standard error. The Gateway connection has to be up before the listener starts,
// because the listener's callbacks keep the client they are given. Tests wait for the first lock
// before they announce a sleep, and poll because signals are handled on other threads.
constexpr const char* k_owner = "linux-sleep-0c8f3e4a-5b1d-4e2f-9a3b-7c6d5e4f3a2b";
// Written in the form locks() builds and compared whole, so a change to any of the four fields
// fails the tests.
constexpr const char* k_lock = "sleep|Zentrova|Suspending local gateway|delay";

// Standard error of the whole process into a file, readable at any time.
class StderrLog {
public:
    // Redirects descriptor 2 itself, so output from every thread is caught however it is written.
    // The flush first sends text already buffered to the old destination. TMPDIR must be set, and
    // "w+" empties a log left by an earlier test.
    StderrLog() {
        std::fflush(stderr);
        m_path = std::string(std::getenv("TMPDIR")) + "/stderr.log";
        m_file = std::fopen(m_path.c_str(), "w+");
        m_saved = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
    // The flush has to come before descriptor 2 is put back, or text still buffered would go to
    // the restored stream instead of the file.
    ~StderrLog() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::fclose(m_file);
    }
    // Opens the file again by path instead of reading through m_file, which shares its offset with
    // descriptor 2: reading there would move the place where the next message is written.
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Polls, since the listener writes from another thread. It can only prove that a text appears;
    // for absence, tests read text() after an event that marks the work as done.
    bool shows(const std::string& part) const {
        return eventually([&] { return text().find(part) != std::string::npos; });
    }

private:
    std::string m_path;
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

// Waits of milliseconds let the connection come up, and come back, well within the time a test
// polls for.
gateway_ws::ConnectionSettings quick_settings() {
    gateway_ws::ConnectionSettings s;
    s.backoff_unit = 10ms;
    s.backoff_cap = 300ms;
    s.idle_interval = 20ms;
    s.tick_check = 20ms;
    return s;
}

// Leaves the handler's kind at its default, so the payload is sent as the answer. Tests that need
// a request left hanging set Kind::none instead.
MethodHandler answering(nlohmann::json payload) {
    MethodHandler handler;
    handler.payload = std::move(payload);
    return handler;
}

// The client is shared with the listener's callbacks, which hold their own pointer to it.
// serve_and_connect may replace the client, so it belongs before start_listener; afterwards the
// listener would go on using the old one.
class SleepBridgeBus : public ::testing::Test {
protected:
    void SetUp() override {
        system_address = bus_test::env_or_empty("DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_FALSE(system_address.empty());
        runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 4}).value();
        auto started = korvi::DbusThread::start("test-dbus");
        ASSERT_TRUE(started) << started.error().message;
        dbus = *started;
        shell = std::make_shared<connection_testing::FakeShell>(connection_testing::test_config_dir());
        app.shell = shell;
        client = gateway_ws::new_gateway_client(quick_settings());
    }
    // The order matters: the bridge stops while the runtime it holds as a raw pointer still runs,
    // and the runtime ends before the fake Gateway its connections talk to is destroyed.
    void TearDown() override {
        // Null in the tests that call the prepare and resume functions directly without a
        // listener.
        if (bridge) sb::stop_sleep_bridge(*bridge);
        runtime->shutdown();
        fake.reset();
        if (logind_bus) g_object_unref(logind_bus);
    }

    // The fake Gateway with answers for the two suspend methods, and the
    // connection to it as the local Primary Gateway. Each call has a
    // connection of its own, pointed before its loop starts: a Gateway set
    // again on a running loop wakes it after the new target is in place, and
    // a loop that found the target on its own first takes that wake for the
    // new connection, which it then ends, refusing what was sent to it.
    void serve_and_connect(MethodHandler prepare, MethodHandler resume = answering({{"resumed", true}})) {
        // From the second call on, the old client's loop is closed, with 2s allowed for it, and a
        // new client takes its place. The table of lease answers relies on this, calling once per
        // case.
        if (connection_started) {
            connect_loop::close_gateway_connection(*client, *runtime, 2s);
            client = gateway_ws::new_gateway_client(quick_settings());
        }
        connection_started = true;
        Script script;
        script.handlers["agents.list"] = answering({{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"},
                                                    {"agents", {{{"id", "main"}}}}});
        script.handlers["config.get"] = answering({{"config", nlohmann::json::object()}});
        script.handlers["gateway.suspend.prepare"] = std::move(prepare);
        script.handlers["gateway.suspend.resume"] = std::move(resume);
        // Port 0 lets the system choose a free port, so the address is known only from next->url()
        // once the server exists.
        auto next = std::make_unique<FakeGateway>(fake_gateway::Options{.tls = false, .port = 0, .script = script});
        gateway_ws::set_gateway_target(client, app, gateway_ws::GatewayTarget::from(next->url()));
        connect_loop::start_gateway_connection(client, app, *runtime);
        // Copied before next is moved from, because the wait below still needs it. The move also
        // destroys the fake Gateway of an earlier call, whose client is closed by then.
        const std::string url = next->url();
        fake = std::move(next);
        // Being Up is not enough: the route must point at this server, and the snapshot must carry
        // the same generation as the route, so that a route and a connection from different
        // targets are not taken for a pair.
        ASSERT_TRUE(eventually([&] {
            const auto route = gs::current_local_route(*client);
            return route && route->url == url &&
                   client->current_state() == gateway_ws::GatewayConnectionState::Up &&
                   gateway_ws::gateway_route_snapshot(*client) == std::pair{route->generation, true};
        })) << "the connection did not come up";
    }

    // Stores a new connection in logind_bus without releasing an old one, so a test that starts
    // logind a second time has to drop the first reference itself.
    void start_logind(const std::string& address) {
        logind.start(address, "org.freedesktop.login1", "logind", "{}", true);
        logind_bus = bus_test::open_bus(address);
        ASSERT_NE(logind_bus, nullptr);
    }

    // Wires the listener to the current client. The lambdas copy the shared pointer, which keeps
    // that client alive for as long as the listener may hold or release it. The default timing is
    // used unless a test needs a certain deadline.
    void start_listener(gs::GatewaySleepTiming timing = {}) {
        sb::SleepListenerParts parts;
        parts.runtime = runtime.get();
        parts.dbus = dbus;
        parts.callbacks = gs::build_sleep_callbacks(k_owner, client, timing);
        parts.hold = [client = client] { return gs::hold_gateway_for_sleep(*client); };
        parts.release = [client = client] { gs::release_gateway_sleep_hold(*client); };
        bridge = sb::start_sleep_listener(std::move(parts));
    }

    // The mock's inhibitors that this program took, as "what|who|why|mode".
    std::vector<std::string> locks() const {
        GVariant* reply = g_dbus_connection_call_sync(
            logind_bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::vector<std::string> out;
        // A failed call gives a text no test expects, so a logind that cannot be reached is never
        // mistaken for one with an empty list.
        if (!reply) return {"(no answer)"};
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        const char *what, *who, *why, *mode;
        guint32 uid, pid;
        // The "&s" formats lend pointers into the reply instead of copying, so the strings must be
        // built before the reply is released below.
        while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
            out.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }
    // Compares the whole list, so a listener that held an old and a new lock at once would not
    // match a single k_lock.
    bool locks_become(const std::vector<std::string>& wanted) const {
        return eventually([&] { return locks() == wanted; });
    }

    // logind announces a sleep (true) or a wake (false); or any body.
    void emit(const char* signature, GVariant* value) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        // The builder takes over the floating value, and the call below takes over the body, so
        // only the reply has to be released here.
        g_variant_builder_add(&args, "v", value);
        GVariant* body =
            g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", signature, &args);
        GVariant* reply = g_dbus_connection_call_sync(logind_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                      "org.freedesktop.DBus.Mock", "EmitSignal", body, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // An answer means that the mock has emitted the signal, not that the listener has handled
        // it; callers have to wait for an effect.
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    void emit_sleep(bool sleeping) { emit("b", g_variant_new_boolean(sleeping)); }

    // The params of every request of `method` the fake Gateway received.
    std::vector<nlohmann::json> requests(const std::string& method) const {
        std::vector<nlohmann::json> out;
        if (!fake) return out;
        // Goes through every connection the server recorded, so a request repeated after a
        // reconnect is counted too.
        for (const auto& connection : fake->connections()) {
            for (const auto& text : connection.frames) {
                // With exceptions turned off, text that is not JSON gives a discarded value, which
                // the is_object check then skips.
                auto frame = nlohmann::json::parse(text, nullptr, false);
                if (frame.is_object() && frame.value("type", "") == "req" && frame.value("method", "") == method)
                    out.push_back(frame.value("params", nlohmann::json()));
            }
        }
        return out;
    }

    // Runs a coroutine on the runtime and blocks the test's thread until it ends, so it must not
    // be called from a runtime worker.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
        // There is no T to return for an operation that hangs, so the process is ended. The 30s
        // lie well above the 5s limits the callers pass.
        if (future.wait_for(30s) != std::future_status::ready) std::abort();
        return future.get();
    }

    std::string system_address;
    std::unique_ptr<platform::async::Runtime> runtime;
    std::shared_ptr<korvi::DbusThread> dbus;
    std::shared_ptr<connection_testing::FakeShell> shell;
    connection_hooks::ConnectionApp app;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    bool connection_started = false;
    std::unique_ptr<FakeGateway> fake;
    bus_test::DbusMock logind;
    // An owned reference, or null while there is none. A test that releases it early must set it
    // to null, or TearDown would release it again.
    GDBusConnection* logind_bus = nullptr;
    std::shared_ptr<sb::SleepBridge> bridge;
};

TEST_F(SleepBridgeBus, ALocalGatewayPreparesBeforeTheLockGoesAndResumesAfterWakeUnderANewLock) {
    // The spaces around the id would reveal any trimming on its way back in the resume request.
    ASSERT_NO_FATAL_FAILURE(serve_and_connect(answering({{"status", "ready"}, {"suspensionId", " lease-1 "}})));
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock})) << testing::PrintToString(locks());

    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    // The requests are read once, without polling, right after the lock is seen gone. That is what
    // shows the order: a lock released before the request was sent could leave the list empty at
    // that moment.
    ASSERT_TRUE(locks_become({})) << testing::PrintToString(locks());
    // Asked before the lock went.
    ASSERT_EQ(requests("gateway.suspend.prepare"), (std::vector<nlohmann::json>{{{"requestId", k_owner}}}));
    EXPECT_EQ(client->sleep_hold.load(), 1u) << "the connection stays wanted across the sleep";

    ASSERT_NO_FATAL_FAILURE(emit_sleep(false));
    ASSERT_TRUE(eventually([&] { return !requests("gateway.suspend.resume").empty(); }));
    // The suspension id goes back exactly as the Gateway gave it.
    EXPECT_EQ(requests("gateway.suspend.resume"), (std::vector<nlohmann::json>{{{"suspensionId", " lease-1 "}}}));
    EXPECT_TRUE(locks_become({k_lock})) << testing::PrintToString(locks());
    // Polled on its own, because seeing the resume request and the new lock does not yet mean that
    // the hold has been given back.
    EXPECT_TRUE(eventually([&] { return client->sleep_hold.load() == 0; }));
}

TEST_F(SleepBridgeBus, AWakeWithNoSleepBeforeItReplacesTheLockAndPassesNothingOn) {
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock}));
    ASSERT_NO_FATAL_FAILURE(emit_sleep(false));
    EXPECT_TRUE(locks_become({k_lock}));
    // Signals are handled in order: once the next sleep has let its lock go,
    // the wake before it is done, and it passed on no hold.
    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    ASSERT_TRUE(locks_become({}));
    // With no Gateway connected, the sleep takes no hold of its own, so a count above zero could
    // only come from the wake.
    EXPECT_EQ(client->sleep_hold.load(), 0u);
}

TEST_F(SleepBridgeBus, WithoutALocalRouteNothingIsAskedAndNoHoldIsTaken) {
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    StderrLog log;
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock}));
    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    ASSERT_TRUE(locks_become({}));
    EXPECT_EQ(client->sleep_hold.load(), 0u);
    // The lock going marks the sleep as handled, so a single read is enough to check that nothing
    // was logged.
    EXPECT_EQ(log.text().find("Gateway sleep"), std::string::npos) << log.text();
}

TEST_F(SleepBridgeBus, ASignalFromAnyoneButLogindIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(serve_and_connect(answering({{"status", "ready"}, {"suspensionId", "x"}})));
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock}));

    // A second connection has its own unique name. Path, interface, member and body all match the
    // real signal, so the sender is the only difference left to judge by.
    GDBusConnection* other = bus_test::open_bus(system_address);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", TRUE), nullptr));
    // Emitting only queues the message. The flush waits until it is written out, so that it goes
    // ahead of the real signal.
    ASSERT_TRUE(g_dbus_connection_flush_sync(other, nullptr, nullptr));
    // The real one comes after it: had the first counted, two prepares.
    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    ASSERT_TRUE(locks_become({}));
    EXPECT_EQ(requests("gateway.suspend.prepare").size(), 1u);
    g_object_unref(other);
}

TEST_F(SleepBridgeBus, StoppingDuringPrepareLeavesNoHoldAndNoLock) {
    MethodHandler silent;
    silent.kind = MethodHandler::Kind::none;
    ASSERT_NO_FATAL_FAILURE(serve_and_connect(silent));
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    // The deadline is far off, so that the stop and not a timeout ends the pending prepare.
    ASSERT_NO_FATAL_FAILURE(start_listener({.deadline = 20s}));
    ASSERT_TRUE(locks_become({k_lock}));
    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    ASSERT_TRUE(eventually([&] { return !requests("gateway.suspend.prepare").empty(); }));
    // The hold is taken before the Gateway answers, so stopping at this point has something to
    // give back.
    EXPECT_EQ(client->sleep_hold.load(), 1u);

    // Stopping must be repeatable: this test does it twice, and TearDown stops the same bridge
    // once more.
    sb::stop_sleep_bridge(*bridge);
    EXPECT_TRUE(eventually([&] { return client->sleep_hold.load() == 0; }));
    EXPECT_TRUE(locks_become({}));
    // A second stop finds nothing.
    sb::stop_sleep_bridge(*bridge);
}

TEST_F(SleepBridgeBus, WithoutLogindTheListenerSaysItCouldNotTakeTheLock) {
    // Nothing owns the logind name on the bus in this test. The match ends at the colon, which
    // leaves the wording of the cause free.
    StderrLog log;
    ASSERT_NO_FATAL_FAILURE(start_listener());
    EXPECT_TRUE(log.shows("Gateway sleep listener unavailable: could not acquire the logind sleep inhibitor: "))
        << log.text();
}

TEST_F(SleepBridgeBus, ABodyThatIsNotOneBooleanEndsTheListenerAndItsLock) {
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    StderrLog log;
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock}));
    // The body becomes (s) instead of (b), so it has one value as expected but of the wrong type.
    ASSERT_NO_FATAL_FAILURE(emit("s", g_variant_new_string("yes")));
    EXPECT_TRUE(log.shows("Gateway sleep listener unavailable: invalid PrepareForSleep signal: ")) << log.text();
    // The mock is still running and answers with an empty list, so the lock was really let go.
    EXPECT_TRUE(locks_become({}));
}

TEST_F(SleepBridgeBus, ABusThatGoesAwayEndsTheListenerAndGivesTheHoldBack) {
    // This test kills its bus, so it needs one of its own and leaves the shared one running for
    // the others.
    bus_test::OwnBus own;
    ASSERT_NO_FATAL_FAILURE(own.start(std::string(std::getenv("TMPDIR"))));
    test_support::ScopedEnv env;
    // Set before the listener starts, so that the listener and the mock logind meet on the same
    // bus.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", own.address());
    MethodHandler silent;
    silent.kind = MethodHandler::Kind::none;
    ASSERT_NO_FATAL_FAILURE(serve_and_connect(silent));
    ASSERT_NO_FATAL_FAILURE(start_logind(own.address()));
    StderrLog log;
    ASSERT_NO_FATAL_FAILURE(start_listener({.deadline = 1s}));
    ASSERT_TRUE(locks_become({k_lock}));
    ASSERT_NO_FATAL_FAILURE(emit_sleep(true));
    ASSERT_TRUE(log.shows("Gateway sleep: gateway sleep preparation failed: Gateway sleep preparation timed out."));
    // A prepare that timed out keeps its hold. Only the end of the listener, brought about below,
    // gives it back.
    EXPECT_EQ(client->sleep_hold.load(), 1u);

    // Drops the test's own connection before its bus dies, and leaves null so that TearDown does
    // not release it twice.
    g_object_unref(std::exchange(logind_bus, nullptr));
    own.kill();
    EXPECT_TRUE(log.shows("Gateway sleep listener unavailable: PrepareForSleep signal stream ended\n")) << log.text();
    EXPECT_TRUE(eventually([&] { return client->sleep_hold.load() == 0; }));
    // Said once: the listener does not come back or spin.
    std::this_thread::sleep_for(200ms);
    const auto text = log.text();
    // The first and last match are at the same place only if there is one. That the text is there
    // at all was checked above.
    EXPECT_EQ(text.find("unavailable"), text.rfind("unavailable")) << text;
}

TEST_F(SleepBridgeBus, LogindLeavingIsSaidOnceAndTheListenerWaitsOn) {
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    StderrLog log;
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_TRUE(locks_become({k_lock}));
    // Only the owner of the logind name goes away; the bus stays up. That is why the listener is
    // expected to go on instead of ending.
    logind.stop();
    const std::string gone = "Gateway sleep: systemd-logind left the system bus; the delay lock is gone\n";
    ASSERT_TRUE(log.shows(gone)) << log.text();
    // Gives a repeated message time to show up before the log is read.
    std::this_thread::sleep_for(200ms);
    const auto text = log.text();
    EXPECT_EQ(text.find(gone), text.rfind(gone)) << text;
    EXPECT_EQ(text.find("unavailable"), std::string::npos) << text;

    // A logind that comes back is listened to.
    g_object_unref(std::exchange(logind_bus, nullptr));
    ASSERT_NO_FATAL_FAILURE(start_logind(system_address));
    // The restarted mock begins with an empty inhibitor list, so the lock seen next must have been
    // taken from it.
    ASSERT_NO_FATAL_FAILURE(emit_sleep(false));
    EXPECT_TRUE(locks_become({k_lock})) << testing::PrintToString(locks());
}

TEST_F(SleepBridgeBus, OnlyAReadyAnswerWithASuspensionIdIsALease) {
    // The status must be exactly "ready": neither "Ready" nor " ready" counts. An id is passed on
    // untouched, so "  s-2 " keeps its spaces, but one made only of white space, here including
    // U+2003, counts as none.
    const struct {
        nlohmann::json payload;
        std::optional<std::string> id;
    } cases[] = {
        {{{"status", "ready"}, {"suspensionId", "s-1"}, {"other", 1}}, "s-1"},
        {{{"status", "ready"}, {"suspensionId", "  s-2 "}}, "  s-2 "},
        {{{"status", "ready"}, {"suspensionId", " \t\u2003"}}, std::nullopt},
        {{{"status", "Ready"}, {"suspensionId", "s"}}, std::nullopt},
        {{{"status", " ready"}, {"suspensionId", "s"}}, std::nullopt},
        {{{"status", nullptr}, {"suspensionId", "s"}}, std::nullopt},
        {{{"suspensionId", "s"}}, std::nullopt},
        {{{"status", "ready"}, {"suspensionId", nullptr}}, std::nullopt},
        {{{"status", "ready"}}, std::nullopt},
        {{{"status", "busy"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(serve_and_connect(answering(c.payload)));
        // Dereferenced without a check because serve_and_connect has just waited for this route to
        // exist.
        const auto route = *gs::current_local_route(*client);
        auto prepared = run(gs::prepare_gateway_suspend(client, k_owner, route, 5s));
        // An answer that is no lease is still a successful call that holds an empty optional; an
        // error here would mean that the request itself failed.
        ASSERT_TRUE(prepared) << c.payload.dump() << ": " << prepared.error().message;
        EXPECT_EQ(*prepared, c.id) << c.payload.dump();
    }
}

TEST_F(SleepBridgeBus, AResumeAnswerWithoutResumedIsAFailedAttempt) {
    // Only the second handler matters: resume is called directly with a made-up id, so no prepare
    // has to come first.
    ASSERT_NO_FATAL_FAILURE(serve_and_connect(answering({{"status", "ready"}}), answering({{"other", true}})));
    const auto route = *gs::current_local_route(*client);
    auto resumed = run(gs::resume_gateway_suspend(client, "s-1", route, 5s));
    ASSERT_FALSE(resumed);
    EXPECT_TRUE(resumed.error().message.starts_with("Invalid gateway.suspend.resume response: "))
        << resumed.error().message;
    // Checked apart from the start of the message, so that the error must name the missing field
    // while the wording around it stays free.
    EXPECT_NE(resumed.error().message.find("resumed"), std::string::npos) << resumed.error().message;
}

}  // namespace
}  // namespace zentrova_desktop
