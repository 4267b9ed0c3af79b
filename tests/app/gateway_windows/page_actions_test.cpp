// The turns of a window's page actions: one action of a kind per window at
// a time, a few waiting behind it in the order they came, and the rest
// refused; other kinds and other windows never wait for it.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_windows/page_actions.hpp"
#include "platform/async/runtime.hpp"
#include "task_future.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using namespace std::chrono_literals;
using Turn = platform::Result<PageActions::Turn>;

class PageActionTurns : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = platform::async::Runtime::start();
        ASSERT_TRUE(started);
        runtime = std::move(*started);
    }

    std::future<Turn> ask(const std::string& label, const std::string& kind) {
        return test_support::spawn_for_future(*runtime, actions.take_turn(label, kind));
    }

    static bool waits(std::future<Turn>& turn) { return turn.wait_for(200ms) == std::future_status::timeout; }

    PageActions actions;
    std::unique_ptr<platform::async::Runtime> runtime;
};

TEST_F(PageActionTurns, ASecondActionOfAKindWaitsForTheFirstAndOthersDoNot) {
    std::optional<Turn> first = ask("main", "select").get();
    ASSERT_TRUE(*first);

    auto second = ask("main", "select");
    EXPECT_TRUE(waits(second));
    // Another kind of the same window, and the same kind of another window.
    EXPECT_TRUE(ask("main", "open-window").get());
    EXPECT_TRUE(ask("gateway-1", "select").get());

    first.reset();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    std::optional<Turn> held = second.get();
    EXPECT_TRUE(*held);
    held.reset();
    // Nobody holds or waits any more: the next one goes at once.
    EXPECT_EQ(ask("main", "select").wait_for(10s), std::future_status::ready);
}

TEST_F(PageActionTurns, AFewWaitInTheOrderTheyCameAndTheRestAreRefused) {
    std::optional<Turn> running = ask("main", "select").get();
    ASSERT_TRUE(*running);
    std::vector<std::future<Turn>> waiting;
    for (std::size_t i = 0; i < k_waiting_actions; ++i) {
        waiting.push_back(ask("main", "select"));
        // Each one queued before the next asks.
        ASSERT_TRUE(waits(waiting.back())) << i;
    }
    auto refused = ask("main", "select").get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_actions_waiting);

    running.reset();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(10s), std::future_status::ready) << i;
        for (std::size_t later = i + 1; later < waiting.size(); ++later) EXPECT_TRUE(waits(waiting[later])) << later;
        std::optional<Turn> turn = waiting[i].get();
        EXPECT_TRUE(*turn) << i;
    }
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
