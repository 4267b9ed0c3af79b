// The application's async run time, reached through the window shell's
// managed state from every thread, and the wait of a plain thread for one of
// its tasks.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvi/app.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::app_runtime {

// Deletes the run time where that is possible: a task of its own can hold
// the app's last reference, and a run time cannot join the thread it is
// destroyed on, so from one of its threads it is handed to another.
struct ReleaseRuntime {
    ReleaseRuntime() = default;
    ReleaseRuntime(std::default_delete<platform::async::Runtime>) {}  // takes Runtime::start's pointer
    void operator()(platform::async::Runtime* runtime) const noexcept;
};

struct AppRuntime {
    std::unique_ptr<platform::async::Runtime, ReleaseRuntime> runtime;
};

// The run time, or "The desktop run time is unavailable." before start-up
// made it or after it was shut down.
platform::Result<platform::async::Runtime*> app_runtime(const korvi::AppHandle& app);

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

// From a plain thread (a command's own on the blocking pool, never a run-time
// worker or the main thread): runs the task on the run time to its end and
// answers its result. A task the run time drops unrun (it is shutting down),
// or one that ends by throwing, answers `dropped`, the caller's sentence for
// work that was cut short.
template <class T>
platform::Result<T> wait_for_task(platform::async::Runtime& runtime, boost::asio::awaitable<platform::Result<T>> task,
                                  std::string_view dropped) {
    auto promise = std::make_shared<std::promise<platform::Result<T>>>();
    auto future = promise->get_future();
    runtime.spawn(detail::deliver<T>(std::move(task), std::move(promise)));
    try {
        return future.get();
    } catch (...) {
        return platform::fail(std::string(dropped));
    }
}

}  // namespace zentrova_desktop::app_runtime
