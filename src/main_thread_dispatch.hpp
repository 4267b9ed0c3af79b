// A plain thread's blocking hop to the main thread: post the closure, wait
// for its answer. Never from the main thread (the closure could not run
// while its caller waits) and never with a lock held that the closure takes.
#pragma once

#include <type_traits>
#include <utility>

#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop {

// The closure's answer; a closure that answers a Result has its own error
// passed through unchanged. "The desktop event loop is unavailable." when the
// loop has ended, "The desktop operation was interrupted." when the task was
// dropped before it ran.
template <class F>
auto run_on_main_thread_and_wait(const korvi::AppHandle& app, F closure) {
    using R = std::invoke_result_t<F&>;
    auto answer = app.main_thread().run_and_wait(std::move(closure));
    if constexpr (platform::is_result<R>::value) {
        if (!answer) return R(std::unexpected(answer.error()));
        return std::move(*answer);
    } else {
        return answer;
    }
}

}  // namespace zentrova_desktop
