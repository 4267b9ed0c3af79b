// Gateway window work that leaves or reaches the main thread, without a
// display: a flow's main-thread step against the flow's reply bound, what
// follows a selection write on the blocking pool, and a ready delivery whose
// store read throws there. The application is
// built without GTK (its early hook ends it) and this test's thread, which
// built it, is its main thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app_runtime.hpp"
#include "gateway_windows/document_loading.hpp"
#include "gateway_windows/document_loads.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "ended_app.hpp"
#include "korvi/app.hpp"
#include "profiles/saved_gateways.hpp"
#include "stderr_capture.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using namespace std::chrono_literals;

korvi::App ended_app() { return test_support::ended_app("org.zentrova.main-thread-steps-test"); }

// The step runs as the flow's bound passes: the flow's context is held until
// the bound is due, then, in the same turn and just ahead of the bound's
// expiry, the main thread runs the step, which answers. A step that acted is
// the flow's: its answer must come back, not the cancelled sentence.
TEST(MainThreadSteps, AStepThatAnswersAsTheBoundPassesIsAnswered) {
    auto app = ended_app();
    const korvi::AppHandle handle = app.handle();
    handle.manage(std::make_shared<korvi::MainThreadReplyTiming>(50ms));

    std::atomic<bool> step_wanted = false;
    std::atomic<bool> step_done = false;
    std::atomic<bool> ran = false;
    std::optional<platform::Result<int>> answer;
    std::thread flow([&] {
        boost::asio::io_context io;
        boost::asio::steady_timer just_ahead(io, 40ms);
        just_ahead.async_wait([&](boost::system::error_code) {
            step_wanted = true;
            for (int i = 0; i < 10000 && !step_done; ++i) std::this_thread::sleep_for(1ms);
        });
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                answer = co_await main_thread_step(handle, [&]() -> platform::Result<int> {
                    ran = true;
                    return 7;
                });
            },
            boost::asio::detached);
        boost::asio::post(io, [] { std::this_thread::sleep_for(200ms); });
        io.run();
    });
    for (int i = 0; i < 10000 && !step_wanted; ++i) std::this_thread::sleep_for(1ms);
    while (!ran) g_main_context_iteration(nullptr, TRUE);
    step_done = true;
    flow.join();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().message;
    EXPECT_EQ(**answer, 7);
}

// A credential store that throws instead of answering.
class ThrowingBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        throw std::runtime_error("the keyring went away");
    }
    platform::Result<> save_registry_secret(std::string_view) override { throw std::runtime_error("never reached"); }
};

// The windows sync that follows a selection write reads the selection, so
// it runs after the write, and it must run even when the store throws:
// otherwise "main" waits for a sync that never comes.
TEST(SelectionWrites, WhatFollowsAWriteRunsWhenTheStoreThrows) {
    auto app = ended_app();
    const korvi::AppHandle handle = app.handle();
    auto store = std::make_shared<saved_gateways::SavedGatewayStore>("org.zentrova.selection-writes.test",
                                                                     std::make_unique<ThrowingBackend>());
    handle.manage(new_gateway_windows(store));
    auto runtime = platform::async::Runtime::start();
    ASSERT_TRUE(runtime);
    handle.manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));

    test_support::StderrCapture errors;
    std::promise<void> followed;
    select_saved_gateway_off_main(handle, "main", std::string("manual-1"), [&followed] { followed.set_value(); });
    ASSERT_EQ(followed.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_NE(errors.finish().find("Could not save the selected Gateway: the keyring went away"), std::string::npos);
    (*app_runtime::app_runtime(handle))->shutdown();
}

// A saved Gateway's page is readied only once the store confirms the
// document's revision, which it reads on the blocking pool when it has read
// nothing yet. A store that throws on that read has not confirmed it: the
// document fails as a load does, and its failure report begins the
// recovery document. Left unready, a window hidden until ready would never
// appear.
TEST(ReadyDelivery, AStoreThatThrowsOnTheReadFailsTheDocument) {
    auto app = ended_app();
    const korvi::AppHandle handle = app.handle();
    auto store = std::make_shared<saved_gateways::SavedGatewayStore>("org.zentrova.ready-delivery.test",
                                                                     std::make_unique<ThrowingBackend>());
    auto windows = new_gateway_windows(store);
    handle.manage(windows);
    auto runtime = platform::async::Runtime::start();
    ASSERT_TRUE(runtime);
    handle.manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));

    const std::string label = "gateway-s";
    LoadTicket ticket;
    std::uint64_t generation = 0;
    {
        auto state = windows->registry.lock();
        WindowEntry& entry = window_entry(*state, label);
        entry.gateway_id = "manual-1";
        entry.active.emplace();
        entry.active->document_token = "doc-s";
        entry.active->base_url = *platform::url::Url::parse("https://saved.example/");
        entry.active->phase = DocumentPhase::Attached;
        entry.active->saved_revision = "r1";
        ticket = LoadTicket{label, entry.window_token, "doc-s", entry.active->ready_sequence};
        generation = entry.generation;
    }
    ASSERT_FALSE(store->cached_registry());
    ASSERT_TRUE(deliver_gateway_ready(WindowLoadContext{handle, label, "doc-s"}, ticket));

    // The read's outcome comes back to this thread, the app's main thread.
    auto reported = [&] {
        auto state = windows->registry.lock();
        const WindowEntry& entry = state->windows.at(label);
        return entry.active && entry.active->phase == DocumentPhase::Failed && entry.generation > generation;
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!reported() && std::chrono::steady_clock::now() < give_up) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reported()) << "the document was left unready after the store threw";
    EXPECT_FALSE(windows->registry.lock()->windows.at(label).active->granted_token);
    (*app_runtime::app_runtime(handle))->shutdown();
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
