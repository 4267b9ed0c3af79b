// Quick Chat's page commands run on the blocking pool (the dispatcher puts
// them there, as they may wait for the main thread); their Gateway steps are
// coroutines of the run time. This runs one such step to its end and hands
// its answer back to the waiting thread. Never call it on a run-time worker.
#pragma once

#include <exception>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "korvi/main_thread.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat_wait {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<platform::Result<T>> task,
                                     std::shared_ptr<std::promise<platform::Result<T>>> promise) {
    try {
        promise->set_value(co_await std::move(task));
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}
}  // namespace detail

// A task that the run time drops unrun (it is shutting down) answers
// "The desktop operation was interrupted.".
template <class T>
platform::Result<T> wait_for_task(platform::async::Runtime& runtime, boost::asio::awaitable<platform::Result<T>> task) {
    auto promise = std::make_shared<std::promise<platform::Result<T>>>();
    auto future = promise->get_future();
    runtime.spawn(detail::deliver<T>(std::move(task), std::move(promise)));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return platform::fail(korvi::operation_interrupted);
    } catch (const std::exception& error) {
        return platform::fail(error.what());
    }
}

}  // namespace zentrova_desktop::quickchat_wait
