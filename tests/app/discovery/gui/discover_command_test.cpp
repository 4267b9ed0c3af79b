// The page's "discover_gateways" behind a real web view, with a browser whose
// start takes its time, as the first start of the Avahi client does (it makes
// blocking round trips on the system bus): the main loop keeps turning while
// it starts, and the page gets its answer once it has. Once a browse runs,
// the page's polling needs no blocking thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/app_runtime.hpp"
#include "core_app.hpp"
#include "discovery/discovery_state.hpp"
#include "gui_pump.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class QueueBrowser : public discovery_state::ServiceBrowser {
public:
    explicit QueueBrowser(std::shared_ptr<discovery_state::BrowseEventQueue> events) : m_events(std::move(events)) {}
    platform::Result<std::unique_ptr<discovery_state::BrowseEvents>> browse(std::string_view) override {
        return std::make_unique<discovery_state::QueuedBrowseEvents>(m_events);
    }
    void shutdown() override { m_events->close(); }

private:
    std::shared_ptr<discovery_state::BrowseEventQueue> m_events;
};

// A browser start that waits until the main thread has run a task it posted,
// or gives up after a while; it remembers which came first.
struct SlowStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool main_thread_ran = false;
    int starts = 0;
    bool waited_in_vain = false;
};

class DiscoverCommand : public ::testing::Test, protected core_test::CoreApp {
protected:
    void SetUp() override {
        build({"discover_gateways"});
        auto slow = m_slow;
        auto events = m_events;
        // Weak: the state lives in the app, and must not keep it alive.
        auto main = handle->weak();
        handle->manage(std::make_shared<discovery_state::DiscoveryState>(
            [slow, events, main]() -> platform::Result<std::unique_ptr<discovery_state::ServiceBrowser>> {
                {
                    std::lock_guard lock(slow->mutex);
                    ++slow->starts;
                }
                const bool posted = main.post([slow] {
                    std::lock_guard lock(slow->mutex);
                    slow->main_thread_ran = true;
                    slow->changed.notify_all();
                });
                std::unique_lock lock(slow->mutex);
                if (!posted) return platform::fail("the app is gone");
                if (!slow->changed.wait_for(lock, 10s, [&] { return slow->main_thread_ran; }))
                    slow->waited_in_vain = true;
                return std::make_unique<QueueBrowser>(events);
            }));
        start();
    }
    void TearDown() override { stop(); }

    // Calls the command from the page and pumps until it answers.
    json call(const std::string& command) {
        test_support::eval(*view, "window.__answer = null; window.__KORVI_INTERNALS__.invoke(" + json(command).dump() +
                                      ", {}).then(v => { window.__answer = {ok: v}; },"
                                      " e => { window.__answer = {err: String(e)}; }); true");
        json answer;
        EXPECT_TRUE(test_support::pump_until([&] {
            answer = test_support::eval(*view, "window.__answer");
            return !answer.is_null();
        })) << command;
        return answer;
    }

    std::shared_ptr<SlowStart> m_slow = std::make_shared<SlowStart>();
    std::shared_ptr<discovery_state::BrowseEventQueue> m_events =
        std::make_shared<discovery_state::BrowseEventQueue>();
};

TEST_F(DiscoverCommand, TheMainLoopTurnsWhileTheBrowserStarts) {
    EXPECT_EQ(call("discover_gateways"), json({{"ok", json::array()}}));
    {
        std::lock_guard lock(m_slow->mutex);
        EXPECT_EQ(m_slow->starts, 1);
        EXPECT_TRUE(m_slow->main_thread_ran);
        EXPECT_FALSE(m_slow->waited_in_vain) << "the browser started on the main thread and blocked it";
    }

    discovery_state::ResolvedService lab;
    lab.full_name = "Lab._zentrova-gw._tcp.local.";
    lab.host = "lab.local";
    lab.port = 18789;
    lab.addresses = {"192.168.1.20"};
    lab.txt = {{"displayName", "Lab"}};
    m_events->push(lab);
    json listed;
    ASSERT_TRUE(test_support::pump_until([&] {
        listed = call("discover_gateways");
        return listed.contains("ok") && !listed["ok"].empty();
    })) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["name"], "Lab");
    EXPECT_EQ(listed["ok"][0]["port"], 18789);
    std::lock_guard lock(m_slow->mutex);
    EXPECT_EQ(m_slow->starts, 1) << "a running browse is not started again";
}

// Jobs that hold every thread of the blocking pool until released.
struct HeldPool {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t holding = 0;
    bool released = false;
};

TEST_F(DiscoverCommand, ARunningBrowseIsListedWhileEveryBlockingThreadIsBusy) {
    ASSERT_EQ(call("discover_gateways"), json({{"ok", json::array()}}));
    auto runtime = app_runtime::app_runtime(*handle);
    ASSERT_TRUE(runtime);
    auto held = std::make_shared<HeldPool>();
    for (std::size_t i = 0; i < platform::async::k_default_blocking_threads; ++i) {
        boost::asio::co_spawn(
            (*runtime)->get_executor(),
            [](platform::async::Runtime* pool, std::shared_ptr<HeldPool> hold) -> boost::asio::awaitable<void> {
                auto job = [hold] {
                    std::unique_lock lock(hold->mutex);
                    ++hold->holding;
                    hold->changed.notify_all();
                    hold->changed.wait(lock, [&] { return hold->released; });
                };
                co_await pool->spawn_blocking(job);
            }(*runtime, held),
            boost::asio::detached);
    }
    {
        std::unique_lock lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] {
            return held->holding == platform::async::k_default_blocking_threads;
        }));
    }
    const json listed = call("discover_gateways");
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    }
    EXPECT_EQ(listed, json({{"ok", json::array()}})) << "the poll waited for a blocking thread";
}

}  // namespace
}  // namespace zentrova_desktop
