// The ways onto the main thread that need no display: an application whose
// early hook ended it is built without GTK, and this test's thread, which
// built it, is its main thread; pumping GLib's default context here drains
// the queue.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ended_app.hpp"
#include "korvi/app.hpp"
#include "korvi/main_thread_reply.hpp"
#include "platform/async/errors.hpp"
#include "platform/thread.hpp"
#include "stderr_capture.hpp"

namespace {

korvi::App ended_app() { return test_support::ended_app("org.korvi.main-thread-test"); }

// Runs `body` on a named thread while this (the main) thread drains the queue.
template <class F>
void off_main_while_pumping(F body) {
    std::atomic<bool> done = false;
    auto thread = platform::spawn_thread(platform::ThreadOptions{"korvi-test-off"}, [&] {
        body();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    ASSERT_TRUE(thread);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    (void)thread->join();
}

// Awaits the reply on an io_context of its own thread, as a run-time worker would.
template <class R>
platform::Result<R> await_on_io(const korvi::MainThread& main, platform::async::OneShotReceiver<R> receiver) {
    boost::asio::io_context io;
    std::optional<platform::Result<R>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out = co_await main.await_reply(std::move(receiver)); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

TEST(MainThreadReply, AnswersFromTheMainThreadInlineOrPosted) {
    auto app = ended_app();
    const auto main = app.handle().main_thread();

    auto inline_reply = main.post_for_reply([] { return 7; });
    ASSERT_TRUE(inline_reply);
    EXPECT_EQ(main.wait_reply(*inline_reply), 7) << "on the main thread the closure runs at once";

    std::optional<platform::Result<bool>> ran_on_main;
    std::optional<platform::Result<int>> awaited;
    off_main_while_pumping([&] {
        auto posted = main.post_for_reply([&main] { return main.is_main_thread(); });
        ASSERT_TRUE(posted);
        ran_on_main = main.wait_reply(*posted);
        auto second = main.post_for_reply([] { return 11; });
        ASSERT_TRUE(second);
        awaited = await_on_io(main, std::move(*second));
    });
    ASSERT_TRUE(ran_on_main && *ran_on_main);
    EXPECT_TRUE(**ran_on_main);
    ASSERT_TRUE(awaited && *awaited) << (awaited && !*awaited ? awaited->error().message : "");
    EXPECT_EQ(**awaited, 11);
}

TEST(MainThreadReply, TheManagedTimingBoundsTheWait) {
    auto app = ended_app();
    const auto handle = app.handle();
    const auto main = handle.main_thread();
    EXPECT_EQ(main.reply_limit(), std::chrono::seconds(30)) << "without a managed record";
    handle.manage(std::make_shared<korvi::MainThreadReplyTiming>(std::chrono::milliseconds(50)));
    EXPECT_EQ(main.reply_limit(), std::chrono::milliseconds(50));

    // Nobody drains the queue: both waits run out after the managed bound.
    std::optional<platform::Result<int>> awaited, waited;
    std::chrono::steady_clock::duration took{};
    auto thread = platform::spawn_thread(platform::ThreadOptions{"korvi-test-off"}, [&] {
        const auto start = std::chrono::steady_clock::now();
        auto first = main.post_for_reply([] { return 1; });
        auto second = main.post_for_reply([] { return 2; });
        awaited = await_on_io(main, std::move(*first));
        waited = main.wait_reply(*second);
        took = std::chrono::steady_clock::now() - start;
    });
    ASSERT_TRUE(thread);
    (void)thread->join();
    for (const auto* answer : {&awaited, &waited}) {
        ASSERT_TRUE(answer->has_value());
        ASSERT_FALSE(answer->value());
        EXPECT_EQ(answer->value().error().message, korvi::main_thread_no_reply);
        EXPECT_TRUE(answer->value().error().is(platform::async::timeout_kind));
    }
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A reply that reaches the waiting flow in the same turn as its bound
// passes: the reply's timer is due first and hands the value over, and the
// bound's expiry comes right after it, before the flow has resumed. The flow
// gets the reply, not "no reply".
TEST(MainThreadReply, AReplySentAsTheBoundPassesIsAnswered) {
    auto [tx, rx] = platform::async::OneShot<int>::make();
    boost::asio::io_context io;
    boost::asio::steady_timer replies(io, std::chrono::milliseconds(40));
    replies.async_wait([&tx](boost::system::error_code) { EXPECT_TRUE(tx.send(5)); });
    std::optional<platform::Result<int>> awaited;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            awaited = co_await korvi::detail::await_reply_within(std::move(rx), std::chrono::milliseconds(50));
        },
        boost::asio::detached);
    // Holds the context until both are due, so that they meet in one turn.
    boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    io.run();
    ASSERT_TRUE(awaited && *awaited) << (awaited && !*awaited ? awaited->error().message : "");
    EXPECT_EQ(**awaited, 5);
}

TEST(MainThreadReply, WorkForAViewThatIsGoneIsDroppedUnanswered) {
    auto app = ended_app();
    const auto handle = app.handle();
    const korvi::WebView missing(handle.runtime(), "no-such-view");
    std::optional<platform::Result<int>> awaited;
    bool worked = false;
    off_main_while_pumping([&] {
        auto posted = missing.post_for_reply([&](WebKitWebView*) {
            worked = true;
            return 1;
        });
        ASSERT_TRUE(posted);
        awaited = await_on_io(handle.main_thread(), std::move(*posted));
    });
    EXPECT_FALSE(worked);
    ASSERT_TRUE(awaited && !*awaited);
    EXPECT_EQ(awaited->error().message, korvi::operation_interrupted);
    EXPECT_TRUE(awaited->error().is(platform::async::sender_gone_kind));
}

// A main thread held up while another thread emits far more page events than
// the bound: the queue keeps at most the bound of them, the rest are counted
// in one line, and work that is not a page event is never dropped.
TEST(MainThreadQueue, PageEventsAreBoundedWhileOtherWorkIsKept) {
    auto app = ended_app();
    const auto main = app.handle().main_thread();
    constexpr std::size_t sent = 5 * korvi::max_queued_page_events;
    std::size_t events_run = 0;
    std::size_t tasks_run = 0;
    std::size_t refused = 0;
    // Nothing is pumped while the other thread posts.
    auto thread = platform::spawn_thread(platform::ThreadOptions{"korvi-test-off"}, [&] {
        for (std::size_t i = 0; i < sent; ++i) {
            if (!main.post_page_event([&] { ++events_run; })) ++refused;
            ASSERT_TRUE(main.post([&] { ++tasks_run; }));
        }
    });
    ASSERT_TRUE(thread);
    (void)thread->join();
    test_support::StderrCapture capture;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const std::string log = capture.finish();
    EXPECT_EQ(events_run, korvi::max_queued_page_events);
    EXPECT_EQ(refused, sent - korvi::max_queued_page_events);
    EXPECT_EQ(tasks_run, sent);
    EXPECT_EQ(log, "korvi: the main thread fell behind; dropped " + std::to_string(refused) + " page events\n");

    // Once drained, the bound is free again.
    off_main_while_pumping([&] { EXPECT_TRUE(main.post_page_event([&] { ++events_run; })); });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(events_run, korvi::max_queued_page_events + 1);
}

// The bytes that waiting page events hold are bounded too: the newest that
// would pass the bound is refused, a smaller one may still fit after it, an
// event larger than the whole bound is never queued (and reported even when
// nothing else waits), and what ran gives its bytes back.
TEST(MainThreadQueue, PageEventsAreBoundedByTheBytesTheyHold) {
    auto app = ended_app();
    const auto main = app.handle().main_thread();
    constexpr std::size_t bound = korvi::max_queued_page_event_bytes;
    const auto behind = [](std::size_t n) {
        return "korvi: the main thread fell behind; dropped " + std::to_string(n) + " page events\n";
    };
    const auto too_large = [](std::size_t n) {
        return "korvi: too large for the main thread's queue; dropped " + std::to_string(n) + " page events\n";
    };
    struct Case {
        const char* what;
        std::vector<std::size_t> bytes;
        std::vector<std::size_t> kept;
        std::string log;
    };
    const Case cases[] = {
        {"the newest past the bound", {bound / 3 + 1, bound / 3 + 1, bound / 3 + 1, bound / 3 + 1}, {0, 1}, behind(2)},
        {"a smaller one after a refused one", {bound / 2, bound / 2 - 1, 2, 1}, {0, 1, 3}, behind(1)},
        {"the whole bound alone", {bound, 1}, {0}, behind(1)},
        {"too large alone, nothing else waiting", {bound + 1}, {}, too_large(1)},
        {"too large alone among others", {1, bound + 1, bound - 1, 1}, {0, 2}, behind(1) + too_large(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> ran;
        std::vector<std::size_t> queued;
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            if (main.post_page_event([&ran, n] { ran.push_back(n); }, c.bytes[n])) queued.push_back(n);
        }
        EXPECT_EQ(queued, c.kept);
        EXPECT_TRUE(ran.empty()) << "nothing runs before the loop does";
        test_support::StderrCapture capture;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(capture.finish(), c.log);
        EXPECT_EQ(ran, c.kept);
    }
    // Each case above began with the bytes of the one before given back; so
    // does this one.
    bool ran = false;
    EXPECT_TRUE(main.post_page_event([&] { ran = true; }, bound));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
}

TEST(WeakAppHandle, ReachesTheAppOnlyWhileItLives) {
    korvi::WeakAppHandle weak;
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.post([] {}));
    {
        auto app = ended_app();
        weak = app.handle().weak();
        ASSERT_TRUE(weak.lock());
        EXPECT_EQ(weak.lock()->context().identifier, "org.korvi.main-thread-test");
        bool ran = false;
        EXPECT_TRUE(weak.post([&] { ran = true; }));
        while (!ran && g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_TRUE(ran);
    }
    // The queued idle source holds the runtime until it runs.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.lock());
    EXPECT_FALSE(weak.post([] {}));
}

// Debug builds guard the GTK objects: each accessor, called from another
// thread, ends the program with a line that names it.
TEST(MainThreadAccessorDeathTest, AnotherThreadIsStoppedWithTheAccessorsName) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled into debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = ended_app();
    const auto runtime = app.handle().runtime();
    struct Case {
        const char* pattern;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Window::gtk_window\\(\\) is main thread only", [&] { (void)korvi::Window(runtime, "main").gtk_window(); }},
        {"Window::content_box\\(\\) is main thread only", [&] { (void)korvi::Window(runtime, "main").content_box(); }},
        {"WebView::webkit_view\\(\\) is main thread only",
         [&] { (void)korvi::WebView(runtime, "main").webkit_view(); }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                auto thread = platform::spawn_thread(platform::ThreadOptions{"korvi-test-off"}, c.call);
                if (thread) (void)thread->join();
            },
            c.pattern);
    }
    // The main thread itself passes.
    EXPECT_EQ(korvi::Window(runtime, "main").gtk_window(), nullptr);
    EXPECT_EQ(korvi::WebView(runtime, "main").webkit_view(), nullptr);
#endif
}

}  // namespace
