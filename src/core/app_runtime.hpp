// The application's async run time, reached through the window shell's
// managed state from every thread, and the answer of a command body that
// waits for its work.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// What a command body answers: its answer at once, or the task of the run
// time that finishes it. A body runs on the blocking pool and may block there
// on the CLI, the store or the main thread, none of which needs the pool.
// Work of the run time may (a store read, a tunnel start, the connection's
// identity file), so a body must never wait there for such work: a pool full
// of bodies waiting for work that needs a pool thread would wait for ever.
// It hands the wait back instead, and the dispatcher awaits the task on the
// run time, holding no thread.
template <class T>
using Deferred = boost::asio::awaitable<platform::Result<T>>;
template <class T>
using CommandAnswer = std::variant<platform::Result<T>, Deferred<T>>;

}  // namespace zentrova_desktop::app_runtime
