// Races and time limits: the first to finish wins whether it succeeded or
// failed, the loser is cancelled and has wound down before the race answers.
#include "support/block_on.hpp"

#include <platform/async/oneshot.hpp>
#include <platform/async/race.hpp>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using platform::Result;
using platform::async::race;
using platform::async::with_timeout;
using test_support::block_on;
using test_support::make_runtime;
using test_support::sleep_for;

// Written by a sleeper on a runtime worker and read by the test's thread, hence the atomics.
// Despite the name, the winning legs record here too; a record must outlive its sleeper, which
// holds it by reference.
struct Loser {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
};

// Sleeps for `d`; records whether it was cancelled or ran to its end.
awaitable<int> sleeper(std::chrono::milliseconds d, int value, Loser& record) {
    try {
        co_await sleep_for(d);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) record.cancelled = true;
        // Rethrown so that the leg ends as cancelled; swallowing it would run on to set finished
        // and return a value.
        throw;
    }
    record.finished = true;
    co_return value;
}

// The co_return is never reached but makes this a coroutine, so the exception comes out when the
// race awaits it. In a plain function the throw would happen while the arguments of race() are
// built.
awaitable<std::string> fail_now() {
    throw std::runtime_error("refused");
    co_return "";
}

TEST(Race, FirstToFinishWinsAndTheLoserIsCancelledBeforeTheAnswer) {
    auto runtime = make_runtime();
    Loser slow;
    Loser fast;
    auto answer = block_on(*runtime, [](Loser& slow, Loser& fast) -> awaitable<std::variant<int, int>> {
        co_return co_await race(sleeper(10s, 1, slow), sleeper(1ms, 2, fast));
    }(slow, fast));
    // Both legs answer an int, so only the index tells them apart: 1 is the second argument, the 1
    // ms sleeper, whose value is 2.
    ASSERT_EQ(answer.index(), 1u);
    EXPECT_EQ(std::get<1>(answer), 2);
    EXPECT_TRUE(fast.finished);
    // Checked after the race answered: the loser was already wound down.
    EXPECT_TRUE(slow.cancelled);
    EXPECT_FALSE(slow.finished);
}

TEST(Race, AFailureThatComesFirstWinsAndIsRethrown) {
    auto runtime = make_runtime();
    Loser slow;
    auto message = block_on(*runtime, [](Loser& slow) -> awaitable<std::string> {
        try {
            // If the race waited for a success instead, it would take 10 s and end in "no
            // exception".
            co_await race(fail_now(), sleeper(10s, 1, slow));
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }(slow));
    EXPECT_EQ(message, "refused");
    EXPECT_TRUE(slow.cancelled);
}

TEST(Race, VoidLegsAnswerMonostate) {
    auto runtime = make_runtime();
    auto answer = block_on(*runtime, []() -> awaitable<std::size_t> {
        // Legs without a value leave only the index as the answer: 0 is the 1 ms sleep.
        auto r = co_await race(sleep_for(1ms), sleep_for(10s));
        co_return r.index();
    }());
    EXPECT_EQ(answer, 0u);
}

TEST(WithTimeout, AnswersTheValueOrTimedOutAndCancelsTheOperation) {
    auto runtime = make_runtime();
    Loser quick;
    auto in_time = block_on(*runtime, [](Loser& quick) -> awaitable<Result<int>> {
        co_return co_await with_timeout(sleeper(1ms, 42, quick), 10s);
    }(quick));
    EXPECT_EQ(in_time, Result<int>(42));

    Loser slow;
    auto late = block_on(*runtime, [](Loser& slow) -> awaitable<Result<int>> {
        co_return co_await with_timeout(sleeper(10s, 42, slow), 1ms);
    }(slow));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, "timeout");
    EXPECT_EQ(late.error().message, "timed out");
    EXPECT_TRUE(slow.cancelled);

    // An operation without a value gives a Result<void>, which carries the same time-out error.
    auto void_late = block_on(*runtime, []() -> awaitable<Result<void>> {
        co_return co_await with_timeout(sleep_for(10s), 1ms);
    }());
    EXPECT_EQ(void_late.error().kind, "timeout");
}

TEST(WithTimeout, AnOperationAnsweringAResultIsNotWrappedTwice) {
    auto runtime = make_runtime();
    auto answer = block_on(*runtime, []() -> awaitable<Result<std::string>> {
        // The reply is in the slot before the receive starts, so the 10 s limit plays no part and
        // only the shape of the answer is tested.
        auto [tx, rx] = platform::async::OneShot<std::string>::make();
        tx.send("reply");
        // receive() answers Result<std::string>; so does the timed form.
        co_return co_await with_timeout(rx.receive(), 10s);
    }());
    EXPECT_EQ(answer, Result<std::string>("reply"));
}

}  // namespace
