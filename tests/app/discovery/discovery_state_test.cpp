// The discovery state with a scripted browser: starting, failing and
// restarting browses, and events reaching the snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "discovery/discovery_state.hpp"

namespace {

using namespace zentrova_desktop::discovery_state;
using namespace std::chrono_literals;

using Channel = BrowseEventQueue;

// Drives DiscoveryState with a browser whose events the tests write themselves. The factory hands
// out ScriptedBrowsers and records each start in a Script, and the browse reads from the queue
// held there, so a test pushes an event and polls until the list shows it. Every successful start
// puts a new queue in the Script, so a test must take script->channel after the start it wants to
// feed. The slow start test uses its own gated factory instead.
class ScriptedBrowser : public ServiceBrowser {
public:
    explicit ScriptedBrowser(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
    Result<std::unique_ptr<BrowseEvents>> browse(std::string_view type) override {
        EXPECT_EQ(type, "_zentrova-gw._tcp.local.");
        return std::make_unique<QueuedBrowseEvents>(m_channel);
    }
    void shutdown() override { m_channel->close(); }

private:
    std::shared_ptr<Channel> m_channel;
};

// The channel is null until a start succeeds and then belongs to the latest one. The created count
// includes starts that failed.
struct Script {
    std::mutex mutex;
    int created = 0;
    bool fail_next = false;
    std::shared_ptr<Channel> channel;
};

BrowserFactory factory(std::shared_ptr<Script> script) {
    return [script]() -> Result<std::unique_ptr<ServiceBrowser>> {
        std::lock_guard lock(script->mutex);
        ++script->created;
        // The exchange clears the flag while reading it, so setting it once fails exactly one
        // start. The count has already gone up by then.
        if (std::exchange(script->fail_next, false)) return platform::fail("Daemon not running");
        // A fresh queue for each start keeps events meant for an ended browse out of the next one.
        script->channel = std::make_shared<Channel>();
        return std::make_unique<ScriptedBrowser>(script->channel);
    };
}

// The instance "b" becomes "b._zentrova-gw._tcp.local.", and a RemovedService must carry that same
// full name to take the entry away. The host ends in a dot here but is listed without it.
ResolvedService resolved(std::string instance, std::string name) {
    return {instance + "._zentrova-gw._tcp.local.", "studio.local.", 18789, {"192.168.1.20"},
            {{"displayName", std::move(name)}}};
}

// Pushed events reach the snapshot some time later, hence the polling. Each poll is a real
// discover_gateways call, so it also starts a browse when none is running.
bool wait_for_count(DiscoveryState& state, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto list = state.discover_gateways();
        if (list && list->size() == count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(DiscoveryState, AFailedStartIsRetriedOnTheNextCall) {
    auto script = std::make_shared<Script>();
    script->fail_next = true;
    DiscoveryState state(factory(script));
    auto first = state.discover_gateways();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "Could not start gateway discovery: Daemon not running");
    auto second = state.discover_gateways();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->empty());
    // One start failed and one succeeded, which makes two.
    EXPECT_EQ(script->created, 2);
    ASSERT_TRUE(state.discover_gateways());
    EXPECT_EQ(script->created, 2) << "a running browse is not started again";
}

// The page's poll while the browser is known unreachable: the last start's
// failure again, with no start; once reachable, the next call starts.
TEST(DiscoveryState, AKnownUnreachableBrowserIsNotStartedAgainUntilItIsReachable) {
    auto script = std::make_shared<Script>();
    auto unreachable = std::make_shared<std::atomic<bool>>(false);
    // The second argument answers whether the browser is known to be unreachable, and the test
    // switches that answer through the shared flag.
    DiscoveryState state(factory(script), [unreachable] { return unreachable->load(); });
    EXPECT_FALSE(state.discover_without_starting()) << "nothing has started yet";

    script->fail_next = true;
    ASSERT_FALSE(state.discover_gateways());
    EXPECT_FALSE(state.discover_without_starting()) << "reachable: the next call must try again";
    unreachable->store(true);
    for (int i = 0; i < 3; ++i) {
        // There are two layers: the outer value says whether the call could be answered without a
        // start, and the inner one is the list or the failure. An empty outer value leaves it to
        // the caller to use discover_gateways.
        auto answered = state.discover_without_starting();
        ASSERT_TRUE(answered);
        ASSERT_FALSE(*answered);
        EXPECT_EQ(answered->error().message, "Could not start gateway discovery: Daemon not running");
    }
    // Three polls were answered from the one failed start.
    EXPECT_EQ(script->created, 1);

    unreachable->store(false);
    EXPECT_FALSE(state.discover_without_starting());
    ASSERT_TRUE(state.discover_gateways());
    EXPECT_EQ(script->created, 2);
    // A running browse is listed without a start, whatever the flag says.
    unreachable->store(true);
    auto listed = state.discover_without_starting();
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed) << listed->error().message;
    EXPECT_EQ(script->created, 2);
}

TEST(DiscoveryState, EventsComeAndGoAndAnEndedBrowseIsReplaced) {
    auto script = std::make_shared<Script>();
    DiscoveryState state(factory(script));
    ASSERT_TRUE(state.discover_gateways());
    // The entry "b" is pushed first but listed second, so the order comes from the names and not
    // from arrival.
    script->channel->push(resolved("b", "beta"));
    script->channel->push(resolved("a", "Alpha"));
    ASSERT_TRUE(wait_for_count(state, 2));
    auto list = state.discover_gateways();
    EXPECT_EQ((*list)[0].name, "Alpha");
    EXPECT_EQ((*list)[0].host, "studio.local");
    EXPECT_EQ((*list)[1].name, "beta");

    // Removing an instance that was not listed must change nothing. It is queued ahead of the real
    // removal, so a count of 1 afterwards shows that just one entry went.
    script->channel->push(RemovedService{"_zentrova-gw._tcp.local.", "unknown._zentrova-gw._tcp.local."});
    script->channel->push(RemovedService{"_zentrova-gw._tcp.local.", "b._zentrova-gw._tcp.local."});
    ASSERT_TRUE(wait_for_count(state, 1));
    // A resolution whose host is no longer valid removes the entry.
    auto bad = resolved("a", "Alpha");
    // The instance name stays the same, so this updates the entry already listed. The underscore
    // is what makes the host invalid.
    bad.host = "bad_host.local";
    script->channel->push(bad);
    ASSERT_TRUE(wait_for_count(state, 0));

    script->channel->push(resolved("a", "Alpha"));
    ASSERT_TRUE(wait_for_count(state, 1));
    script->channel->push(SearchStopped{});
    // This waits on browse_running because wait_for_count would call discover_gateways and start
    // the next browse itself.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (state.browse_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state.browse_running());
    auto restarted = state.discover_gateways();
    ASSERT_TRUE(restarted);
    // The entry "Alpha" was still listed when the search stopped, so an empty list shows that a
    // restart begins with nothing carried over.
    EXPECT_TRUE(restarted->empty());
    EXPECT_EQ(script->created, 2);
}

TEST(DiscoveryState, CallsDuringASlowStartAnswerAtOnceAndStartNothing) {
    // The first start waits until the test lets it go, as an Avahi client
    // waits for the system bus.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        int starts = 0;
    };
    auto gate = std::make_shared<Gate>();
    auto channel = std::make_shared<Channel>();
    DiscoveryState state([gate, channel]() -> Result<std::unique_ptr<ServiceBrowser>> {
        std::unique_lock lock(gate->mutex);
        ++gate->starts;
        gate->entered = true;
        gate->changed.notify_all();
        // Waiting gives up the mutex, which lets the test lock it to see that the factory was
        // entered and later to open the gate.
        gate->changed.wait(lock, [&] { return gate->open; });
        return std::make_unique<ScriptedBrowser>(channel);
    });
    auto first = std::async(std::launch::async, [&] { return state.discover_gateways(); });
    {
        std::unique_lock lock(gate->mutex);
        // The second call may begin only once the first is inside the factory, or the second could
        // become the one that starts the browse.
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    auto second = std::async(std::launch::async, [&] { return state.discover_gateways(); });
    // The outcome is only noted here and asserted after the gate is open. A future from std::async
    // waits in its destructor, so leaving the test with the gate closed would hang on the first
    // call.
    const bool answered = second.wait_for(30s) == std::future_status::ready;
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    ASSERT_TRUE(answered) << "the second call waited for the first one's start";
    auto during = second.get();
    ASSERT_TRUE(during) << during.error().message;
    EXPECT_TRUE(during->empty());
    ASSERT_TRUE(first.get());
    // The gated browser reads from this queue, so the event shows that the slow start ended in a
    // working browse.
    channel->push(resolved("a", "Alpha"));
    ASSERT_TRUE(wait_for_count(state, 1));
    EXPECT_EQ(gate->starts, 1);
}

}  // namespace
