// Carrying out a begun document: resolved off the main thread (where its
// SSH tunnel starts), committed in its window on the main thread, and on a
// failure shown in the window and given up. Every step checks the ticket
// again, so a window that was closed, retargeted or retired meanwhile ends
// the load with the cancelled sentence. A tunnel the window did not adopt is
// stopped, whatever the outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/app_runtime.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "korvi/main_thread.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_window_unprepared_load = "Could not prepare the Gateway window.";

// A task of the run time; answers nothing or the sentence of the step that
// failed, which has already been shown in the window.
boost::asio::awaitable<platform::Result<void>> load_window_document(korvi::AppHandle app, WindowDocument document);
// Starts the load and shows a failure as a Gateway notice in its window.
void spawn_load_window_document(const korvi::AppHandle& app, WindowDocument document);
// Starts the load of "main"'s saved Gateway from the connection settings
// page at `shown`: a failure is told on that page while it is still shown.
void spawn_gateway_notice_load(const korvi::AppHandle& app, WindowDocument document, platform::url::Url shown);

// Runs a main-thread step of a Gateway window flow and awaits its answer, a
// Result; a refused post or a step dropped unanswered is the cancelled
// sentence.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> main_thread_step(korvi::AppHandle app, F step) {
    auto posted = app.main_thread().post_for_reply(std::move(step));
    if (!posted) co_return std::unexpected(platform::Error(std::string(k_window_changed)));
    auto answer = co_await app.main_thread().await_reply(std::move(*posted));
    if (!answer) co_return std::unexpected(platform::Error(std::string(k_window_changed)));
    co_return std::move(*answer);
}

// From a plain thread (a command's own, never a run-time worker or the main
// thread): runs the task on the run time to its end. Without a run time, or
// when it drops the task unrun, the answer is the cancelled sentence.
template <class T>
platform::Result<T> wait_for_window_task(const korvi::AppHandle& app, boost::asio::awaitable<platform::Result<T>> task) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return platform::fail(std::string(k_window_changed));
    return app_runtime::wait_for_task(**runtime, std::move(task), k_window_changed);
}

}  // namespace zentrova_desktop::gateway_windows
