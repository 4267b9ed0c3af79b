// A task of the run time whose end a test waits for: its answer arrives in a
// future, which turns the main loop or a plain thread can look at. A task
// that ends by throwing leaves the exception in the future.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.hpp"

namespace test_support {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(task));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}
}  // namespace detail

template <class T>
std::future<T> spawn_for_future(platform::async::Runtime& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn(detail::deliver<T>(std::move(task), std::move(promise)));
    return future;
}

}  // namespace test_support
