// Racing two awaitables, and time limits built on the race.
//
// race(a, b) answers whichever finishes first, succeeding or failing, and
// cancels the other; it returns only once the loser has wound down, so
// nothing the loser borrowed from the caller's frame is still in use. If the
// winner threw, race rethrows. (Asio's `||` waits instead for the first one to
// *succeed*, so an operation that fails at once would sit out the whole time
// limit; this does not.) A loser that completed in the same instant has its
// result dropped: race primitives that hand out values (a channel receive)
// with their own deadline forms (receive_until) instead, which never lose one.
#pragma once

#include <platform/async/errors.hpp>
#include <platform/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::async {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn needs a default-constructible result for the side that never
// produced one; optional gives every T one.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> race_leg(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(op);
    }
}

// with_timeout's answer: Result<T>, not Result<Result<U>> when the operation
// already answers a Result.
template <class T>
struct TimeoutResult {
    using type = Result<T>;
};
template <class U>
struct TimeoutResult<std::expected<U, Error>> {
    using type = Result<U>;
};

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                        boost::asio::awaitable<B> b) {
    using Answer = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, error_a, value_a, error_b, value_b] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, detail::race_leg(std::move(a)), boost::asio::deferred),
            boost::asio::co_spawn(ex, detail::race_leg(std::move(b)), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
    if (order[0] == 0) {
        if (error_a) std::rethrow_exception(error_a);
        co_return Answer(std::in_place_index<0>, std::move(*value_a));
    }
    if (error_b) std::rethrow_exception(error_b);
    co_return Answer(std::in_place_index<1>, std::move(*value_b));
}

// Runs `op` for at most `limit`; answers "timed out" (kind "timeout") when
// the limit passes first, the operation having been cancelled.
template <class T, class Rep, class Period>
boost::asio::awaitable<typename detail::TimeoutResult<T>::type> with_timeout(boost::asio::awaitable<T> op,
                                                                              std::chrono::duration<Rep, Period> limit) {
    using Answer = typename detail::TimeoutResult<T>::type;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, std::chrono::ceil<std::chrono::steady_clock::duration>(limit));
    auto outcome = co_await race(std::move(op), timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) co_return Answer(std::unexpected(timed_out_error()));
    if constexpr (std::is_void_v<T>) {
        co_return Answer();
    } else {
        co_return Answer(std::move(std::get<0>(outcome)));
    }
}

}  // namespace platform::async
