// The turns of a window's page actions: one action of a kind per window at
// a time, a few waiting behind it in the order they came, and the rest
// refused; other kinds and other windows never wait for it. The same action
// posted again takes the answer of the newest one under way or waiting, and
// a document's turns end with it.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/page_actions.hpp"
#include "platform/async/oneshot.hpp"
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

// An action body that runs until the test lets it answer.
struct HeldAction {
    std::atomic<int> runs{0};
    platform::async::OneShot<int>::Sender release;
    platform::async::OneShot<int>::Receiver answer;
    HeldAction() {
        auto [tx, rx] = platform::async::OneShot<int>::make();
        release = std::move(tx);
        answer = std::move(rx);
    }
};

boost::asio::awaitable<PageActionAnswer> run_held(std::shared_ptr<HeldAction> held) {
    ++held->runs;
    auto value = co_await held->answer.receive();
    if (!value) co_return platform::fail("let go of");
    co_return nlohmann::json(*value);
}

// The same, for an action that leaves `gateway` behind once let go of.
boost::asio::awaitable<PageActionAnswer> apply_held(std::shared_ptr<HeldAction> held, std::string gateway,
                                                    std::shared_ptr<std::vector<std::string>> applied) {
    ++held->runs;
    auto value = co_await held->answer.receive();
    if (!value) co_return platform::fail("let go of");
    applied->push_back(gateway);
    co_return nlohmann::json(gateway);
}

class PageActionSharing : public PageActionTurns {
protected:
    std::future<PageActionAnswer> post(std::weak_ptr<DocumentLife> life, const std::string& document,
                                       const std::string& gateway, std::shared_ptr<HeldAction> held,
                                       const std::string& kind = "set-primary", bool shares = true) {
        PageActionRequest request{"gateway-1", kind, gateway, document, std::move(life), shares};
        return test_support::spawn_for_future(
            *runtime, actions.carry_out(std::move(request), [held] { return run_held(held); }));
    }
    static bool pending(std::future<PageActionAnswer>& answer) {
        return answer.wait_for(200ms) == std::future_status::timeout;
    }
    // Until the window's lane of `kind` holds `count` posts.
    bool in_lane(const std::string& kind, std::size_t count) const {
        for (int i = 0; i < 1000 && actions.in_hand("gateway-1", kind) != count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return actions.in_hand("gateway-1", kind) == count;
    }
    static bool started(const std::shared_ptr<HeldAction>& held) {
        for (int i = 0; i < 1000 && held->runs == 0; ++i) std::this_thread::sleep_for(10ms);
        return held->runs > 0;
    }
};

// Posted again by the same document for the same Gateway, an action is not
// carried out twice: the page is asked once and both posts hear its answer.
// Another Gateway, or another document, is an action of its own.
TEST_F(PageActionSharing, TheSameActionTakesTheAnswerOfTheOneUnderWay) {
    auto life = std::make_shared<DocumentLife>();
    auto first = std::make_shared<HeldAction>();
    auto again = std::make_shared<HeldAction>();
    auto other_gateway = std::make_shared<HeldAction>();
    auto a = post(life, "doc-1", "team", first);
    ASSERT_TRUE(started(first));
    auto b = post(life, "doc-1", "team", again);
    // In the lane before the other Gateway's post, which it would otherwise
    // be behind.
    ASSERT_TRUE(in_lane("set-primary", 2));
    auto c = post(life, "doc-1", "other", other_gateway);
    EXPECT_TRUE(pending(b));
    EXPECT_TRUE(pending(c));

    ASSERT_TRUE(first->release.send(1));
    EXPECT_EQ(a.get(), PageActionAnswer(nlohmann::json(1)));
    EXPECT_EQ(b.get(), PageActionAnswer(nlohmann::json(1)));
    EXPECT_EQ(again->runs, 0) << "the second post never ran";
    ASSERT_TRUE(started(other_gateway));
    ASSERT_TRUE(other_gateway->release.send(2));
    EXPECT_EQ(c.get(), PageActionAnswer(nlohmann::json(2)));

    // An answer that depends on more than the kind and Gateway is its own.
    auto signing = std::make_shared<HeldAction>();
    auto second_signing = std::make_shared<HeldAction>();
    auto d = post(life, "doc-1", "primary", signing, "connectAuth", false);
    ASSERT_TRUE(started(signing));
    auto e = post(life, "doc-1", "primary", second_signing, "connectAuth", false);
    ASSERT_TRUE(signing->release.send(3));
    EXPECT_EQ(d.get(), PageActionAnswer(nlohmann::json(3)));
    ASSERT_TRUE(started(second_signing));
    ASSERT_TRUE(second_signing->release.send(4));
    EXPECT_EQ(e.get(), PageActionAnswer(nlohmann::json(4)));
}

// A page that asks for A, then B, then A again wants A: the second A may
// take an answer only from the newest action of its lane, and with B queued
// behind the first A that is B, so it waits for its own turn. Each body
// here stands for what the action leaves behind (the window's Gateway, the
// Primary) and answers the Gateway it applied. Asked again right behind
// itself, an action still shares the answer of the one waiting: A, B, B, A
// runs A, B and A.
TEST_F(PageActionSharing, ARepeatBehindAnotherActionWaitsForItsOwnTurn) {
    struct Step {
        std::string gateway;
        std::shared_ptr<HeldAction> held = std::make_shared<HeldAction>();
    };
    for (const std::string kind : {"select", "set-primary"}) {
        SCOPED_TRACE(kind);
        auto life = std::make_shared<DocumentLife>();
        auto applied = std::make_shared<std::vector<std::string>>();
        auto post_step = [&](const Step& step) {
            PageActionRequest request{"gateway-1", kind, step.gateway, "doc-1", life, true};
            auto body = [held = step.held, gateway = step.gateway, applied] { return apply_held(held, gateway, applied); };
            return test_support::spawn_for_future(*runtime, actions.carry_out(std::move(request), body));
        };
        auto answered = [](std::future<PageActionAnswer>& answer) {
            EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
            return answer.wait_for(0s) == std::future_status::ready ? answer.get() : platform::fail("no answer");
        };
        const Step a{"team"}, b{"other"}, b_again{"other"}, a_again{"team"};

        auto first = post_step(a);
        ASSERT_TRUE(started(a.held));
        auto second = post_step(b);
        ASSERT_TRUE(in_lane(kind, 2));
        // Right behind itself: the answer of the one waiting, not a run of
        // its own.
        auto third = post_step(b_again);
        ASSERT_TRUE(in_lane(kind, 3));
        auto fourth = post_step(a_again);
        ASSERT_TRUE(in_lane(kind, 4));

        ASSERT_TRUE(a.held->release.send(1));
        EXPECT_EQ(answered(first), PageActionAnswer(nlohmann::json("team")));
        ASSERT_TRUE(started(b.held));
        EXPECT_TRUE(pending(fourth)) << "the repeat of A took the answer of the A before B";
        ASSERT_TRUE(b.held->release.send(2));
        EXPECT_EQ(answered(second), PageActionAnswer(nlohmann::json("other")));
        EXPECT_EQ(answered(third), PageActionAnswer(nlohmann::json("other")));
        ASSERT_TRUE(started(a_again.held));
        ASSERT_TRUE(a_again.held->release.send(3));
        EXPECT_EQ(answered(fourth), PageActionAnswer(nlohmann::json("team")));

        EXPECT_EQ(*applied, (std::vector<std::string>{"team", "other", "team"}));
        EXPECT_EQ(b_again.held->runs, 0);
        EXPECT_EQ(actions.in_hand("gateway-1", kind), 0u);
    }
}

// When a document goes, its action under way runs on (and those who took its
// answer still hear it), what it left waiting is cancelled, and the window's
// next document does not wait behind it.
TEST_F(PageActionSharing, ADocumentsTurnsEndWithIt) {
    auto old_page = std::make_shared<DocumentLife>();
    auto running = std::make_shared<HeldAction>();
    auto waiting = std::make_shared<HeldAction>();
    auto a = post(old_page, "doc-old", "team", running);
    ASSERT_TRUE(started(running));
    auto shared = post(old_page, "doc-old", "team", std::make_shared<HeldAction>());
    // In the lane before the next post, which it would otherwise be behind.
    ASSERT_TRUE(in_lane("set-primary", 2));
    auto b = post(old_page, "doc-old", "other", waiting);
    EXPECT_TRUE(pending(b));

    auto new_page = std::make_shared<DocumentLife>();
    auto next = std::make_shared<HeldAction>();
    auto c = post(new_page, "doc-new", "team", next);
    EXPECT_TRUE(pending(c));
    old_page.reset();  // the window's document is replaced

    auto cancelled = b.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, k_window_changed);
    EXPECT_EQ(waiting->runs, 0);
    ASSERT_TRUE(started(next)) << "the new document's action goes while the old one still runs";
    EXPECT_TRUE(pending(a));
    ASSERT_TRUE(running->release.send(5));
    EXPECT_EQ(a.get(), PageActionAnswer(nlohmann::json(5)));
    EXPECT_EQ(shared.get(), PageActionAnswer(nlohmann::json(5)));
    ASSERT_TRUE(next->release.send(6));
    EXPECT_EQ(c.get(), PageActionAnswer(nlohmann::json(6)));

    // A document already gone gets no turn at all.
    std::weak_ptr<DocumentLife> gone = std::make_shared<DocumentLife>();
    auto late = post(gone, "doc-gone", "team", std::make_shared<HeldAction>());
    auto refused = late.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_window_changed);
}

// Posts that take another's answer count among those waiting, so a page
// that posts the same action without end is still told to try again.
TEST_F(PageActionSharing, TakersCountAmongTheWaiting) {
    auto life = std::make_shared<DocumentLife>();
    auto running = std::make_shared<HeldAction>();
    auto a = post(life, "doc-1", "team", running);
    ASSERT_TRUE(started(running));
    std::vector<std::future<PageActionAnswer>> takers;
    for (std::size_t i = 0; i < k_waiting_actions; ++i) {
        takers.push_back(post(life, "doc-1", "team", std::make_shared<HeldAction>()));
        ASSERT_TRUE(pending(takers.back())) << i;
    }
    auto refused = post(life, "doc-1", "team", std::make_shared<HeldAction>()).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_actions_waiting);
    ASSERT_TRUE(running->release.send(7));
    EXPECT_EQ(a.get(), PageActionAnswer(nlohmann::json(7)));
    for (auto& taker : takers) EXPECT_EQ(taker.get(), PageActionAnswer(nlohmann::json(7)));
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
