// The Gateway operation queue with a recording host: order and thread, the
// selection generation, stale SSH reopenings, with_current_selection, the
// reporting of failures nobody waits for, the end of the worker, and a
// continuation that waits for a GLib main loop while that loop enqueues.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operations/gateway_operation_queue.hpp"
#include "platform/async/runtime.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop {
namespace {

using namespace gateway_operation_queue;
using namespace gateway_operation;
using namespace std::chrono_literals;

// The longest any single wait may take. A passing run goes on as soon as its condition holds; a
// hang turns into a failed check instead of a test that never ends.
constexpr auto k_limit = 30s;

// A door a body waits at until the case opens it.
class Gate {
public:
    // Called from a body on the worker's thread. It announces its arrival before it sleeps, and
    // the one condition variable serves both directions. After the limit it returns even if nobody
    // opened the gate, so the worker is not held for good.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, k_limit, [&] { return m_open; });
    }
    // True means a body has reached the gate, so its operation has left the queue and whatever is
    // submitted next has to wait behind it.
    bool wait_entered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_limit, [&] { return m_entered; });
    }
    // An open gate never closes again: later bodies pass straight through, and a case that wants
    // to hold the worker a second time needs a new gate.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

GatewayOperationOutcome outcome(std::string status) {
    GatewayOperationOutcome out;
    out.status = std::move(status);
    return out;
}

// Records every call as one line: "sync", "run K G" (G "-" when absent),
// "error", "dialog TEXT". A case may replace the body.
class RecordingHost final : public GatewayOperationHost {
public:
    using Body = std::function<OperationResult(GatewayOperation&, std::optional<std::uint64_t>)>;

    // Runs on the worker's thread. The line is recorded before the body starts, so a "run" line in
    // the log shows that an operation began, not that it finished.
    OperationResult run(GatewayOperation operation, std::optional<std::uint64_t> selection) override {
        // The first number is the operation's place in the variant: 0 select, 1 refresh, 2 connect
        // remote, 3 navigate, 4 open configured, 5 install, 6 adopt runtime, 7 service action, 8
        // reopen SSH. Reordering the variant changes every expected log below.
        record("run " + std::to_string(operation.index()) + " " + (selection ? std::to_string(*selection) : "-"));
        {
            std::lock_guard lock(m_mutex);
            threads.push_back(platform::current_thread_name());
        }
        // The body is copied under the lock and called without it. A body may sleep at a gate for
        // a long time, and the case must still be able to read the log or set another body
        // meanwhile.
        Body chosen;
        {
            std::lock_guard lock(m_mutex);
            chosen = body;
        }
        if (chosen) return chosen(operation, selection);
        return outcome("done " + std::to_string(operation.index()));
    }
    void request_gateway_windows_sync() override { record("sync"); }
    void show_operation_error() override { record("error"); }
    void show_bundled_runtime_dialog(std::string text) override { record("dialog " + text); }

    // Takes effect with the next run; a body already under way continues as its own copy. An empty
    // function brings back the plain "done K" answer.
    void set_body(Body b) {
        std::lock_guard lock(m_mutex);
        body = std::move(b);
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    // Waits for at least this many lines, so more may be there when it returns. Cases use it for
    // operations they enqueued without keeping anything to wait on.
    bool wait_for_lines(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_limit, [&] { return m_log.size() >= count; });
    }

    // Filled under the lock but read by the case without it, so read it only once the last
    // operation has answered.
    std::vector<std::string> threads;

private:
    void record(std::string line) {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(line));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
    Body body;
};

struct QueueFixture : ::testing::Test {
    // Must stay above the queue: members are initialized in the order of declaration, and starting
    // the worker needs the host.
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<GatewayOperationQueue> queue = start_gateway_operation_worker(host);

    // Holds the worker in the body of a first refresh until the gate opens.
    void block_worker(Gate& gate) {
        // The gate is captured by reference, so it has to outlive each refresh that can run with
        // this body.
        host->set_body([&gate](GatewayOperation& op, std::optional<std::uint64_t>) -> OperationResult {
            if (op.index() == 1) gate.wait();
            return outcome("done " + std::to_string(op.index()));
        });
        // Returns with the refresh inside its body and the queue behind it empty. A case can then
        // queue several operations and know that none has started until it opens the gate.
        ASSERT_TRUE(enqueue_gateway_operation(*queue, RefreshOperation{}));
        ASSERT_TRUE(gate.wait_entered());
    }
};

TEST_F(QueueFixture, RunsInOrderOnTheNamedThreadAndEveryKindButEightMovesTheSelection) {
    Gate gate;
    block_worker(gate);  // selection 1
    std::vector<bool> current_at_start;
    // The refresh at the gate keeps the earlier body; this one serves the operations queued behind
    // it.
    host->set_body([&](GatewayOperation& op, std::optional<std::uint64_t> selection) -> OperationResult {
        if (op.index() == 1) gate.wait();
        if (selection) current_at_start.push_back(is_selection_current(*queue, *selection));
        return outcome("done " + std::to_string(op.index()));
    });
    auto select = submit_gateway_operation(*queue, SelectOperation{});
    auto open = submit_gateway_operation(*queue, OpenConfiguredOperation{});
    auto action = submit_gateway_operation(*queue, ServiceActionOperation{cli_records::GatewayAction::stop});
    auto install = submit_gateway_operation(*queue, InstallOperation{cli_installer::InstallChannel::beta});
    // The number moves on submission, not when the worker gets there: refresh 1, select 2, open 3,
    // action 4, install 5, with the worker still held in the first.
    EXPECT_EQ(current_selection(*queue), 5u);
    gate.open();

    EXPECT_EQ(wait_for_gateway_operation(std::move(select)).value().status, "done 0");
    EXPECT_EQ(wait_for_gateway_operation(std::move(open)).value().status, "done 4");
    EXPECT_EQ(wait_for_gateway_operation(std::move(action)).value().status, "done 7");
    EXPECT_EQ(wait_for_gateway_operation(std::move(install)).value().status, "done 5");
    // The service action took number 4 but runs without a selection, hence the "-". Of these
    // operations, the select alone is preceded by a sync of the windows.
    EXPECT_EQ(host->log(), (std::vector<std::string>{"run 1 1", "sync", "run 0 2", "run 4 3", "run 7 -", "run 5 5"}));
    for (const auto& name : host->threads) EXPECT_EQ(name, "zentrova-gateway-operations");
    // Every one that takes a selection was superseded when it started but
    // the last, and ran all the same.
    EXPECT_EQ(current_at_start, (std::vector<bool>{false, false, true}));
}

TEST_F(QueueFixture, AnSshReopeningRunsOnlyWhileNothingNewerWasQueued) {
    std::vector<std::uint64_t> tunnels;
    Gate first;
    block_worker(first);  // selection 1
    host->set_body([&](GatewayOperation& op, std::optional<std::uint64_t>) -> OperationResult {
        if (op.index() == 1) first.wait();
        if (auto* reopen = std::get_if<ReopenSshOperation>(&op)) tunnels.push_back(reopen->tunnel_generation);
        return outcome("done " + std::to_string(op.index()));
    });
    // A reopening takes no number of its own. It carries the selection current when it was queued,
    // here 1, and 77 is the tunnel's separate generation, which reaches the body unchanged.
    auto kept = submit_gateway_operation(*queue, ReopenSshOperation{77});
    EXPECT_EQ(current_selection(*queue), 1u);
    first.open();
    EXPECT_EQ(wait_for_gateway_operation(std::move(kept)).value().status, "done 8");
    EXPECT_EQ(tunnels, std::vector<std::uint64_t>{77});
    EXPECT_EQ(host->log().back(), "run 8 1");

    // Superseded by a later operation, or by the quit bump, while it waited.
    for (bool by_quit : {false, true}) {
        Gate gate;
        // Sets a body bound to this round's gate, since the previous one is already open and would
        // not hold the worker.
        block_worker(gate);
        const std::uint64_t selection = current_selection(*queue);
        auto stale = submit_gateway_operation(*queue, ReopenSshOperation{78});
        ASSERT_EQ(current_selection(*queue), selection);
        if (by_quit) {
            // Raises the selection without queueing anything. The other branch raises it by one as
            // well, so both rounds end at selection + 1. In the first the reopening holds 2
            // against 3, in the second 4 against 5.
            bump_selection(*queue);
        } else {
            ASSERT_TRUE(enqueue_gateway_operation(*queue, SelectOperation{}));
        }
        gate.open();
        auto result = wait_for_gateway_operation(std::move(stale));
        // The stale reopening never reaches the host, which is why the final log has a single "run
        // 8" line. Its waiter still gets an answer, in the form of an error.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, k_worker_stopped);
        EXPECT_EQ(current_selection(*queue), selection + 1);
    }
    // The body set last refers to a gate that ended with the loop, so it has to go before another
    // refresh runs.
    host->set_body({});
    // Operations run in order, so once this one has answered, the lines of all earlier ones are in
    // the log.
    ASSERT_TRUE(wait_for_gateway_operation(submit_gateway_operation(*queue, RefreshOperation{})));
    EXPECT_EQ(host->log(),
              (std::vector<std::string>{"run 1 1", "run 8 1", "run 1 2", "sync", "run 0 3", "run 1 4", "run 1 6"}));
}

TEST_F(QueueFixture, WithCurrentSelectionRunsOnceWhenCurrentAndNeverWhenStale) {
    const std::uint64_t g = current_selection(*queue);
    int runs = 0;
    // The continuation's own result comes back inside an optional, and an empty optional means it
    // was not run. One that returns nothing gives an answer that can be tested as true or false.
    EXPECT_EQ(with_current_selection(*queue, g, [&] { return ++runs; }), std::optional<int>(1));
    EXPECT_TRUE(with_current_selection(*queue, g, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);

    // A continuation that is not run is dropped: what it holds goes with it.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // A number ahead of the current one counts as stale too. The lambda owns the last strong
    // reference, so the weak pointer tells whether anything kept the refused continuation alive.
    EXPECT_EQ(with_current_selection(*queue, g + 1, [held = std::move(held), &runs] { return ++runs; }), std::nullopt);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(with_current_selection(*queue, g + 1, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);

    // An enqueue made meanwhile counts at once for everyone who asks, but
    // reaches the worker only once the continuation has committed.
    std::vector<std::string> during;
    std::optional<bool> ran = with_current_selection(*queue, g, [&] {
        // The enqueue comes from another thread and is joined inside the continuation. If
        // enqueueing waited for the continuation to end, the two would wait for each other here.
        std::thread other([&] { ASSERT_TRUE(enqueue_gateway_operation(*queue, RefreshOperation{})); });
        other.join();
        during = host->log();
        // The new number is visible at once, although the log copied just before is still empty
        // because the worker has not been handed the refresh.
        return current_selection(*queue) == g + 1 && !is_selection_current(*queue, g);
    });
    EXPECT_EQ(ran, std::optional<bool>(true));
    EXPECT_TRUE(during.empty());
    ASSERT_TRUE(host->wait_for_lines(1));
    EXPECT_EQ(host->log(), std::vector<std::string>{"run 1 1"});
    // The refresh moved the selection on, so the number that was current at the start is now
    // refused.
    EXPECT_FALSE(with_current_selection(*queue, g, [&] { ++runs; }));

    // After the quit bump nothing commits on an earlier selection.
    const std::uint64_t before_quit = current_selection(*queue);
    bump_selection(*queue);
    EXPECT_FALSE(is_selection_current(*queue, before_quit));
    EXPECT_FALSE(with_current_selection(*queue, before_quit, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);
}

TEST_F(QueueFixture, FailuresNobodyWaitsForAreShownAndWaitedOnesAreHandedOver) {
    // Connecting succeeds and everything else fails with a text naming its kind, so the log shows
    // which failure was reported and how.
    host->set_body([](GatewayOperation& op, std::optional<std::uint64_t>) -> OperationResult {
        if (op.index() == 2) return outcome("connected");
        return platform::fail("body " + std::to_string(op.index()) + " failed");
    });
    // Enqueued operations have no waiter, so their failures go to the host: the adoption's as a
    // dialog with its text, the refresh's as a plain error call. The connection succeeds and
    // reports nothing.
    ASSERT_TRUE(enqueue_gateway_operation(*queue, AdoptRuntimeOperation{}));
    ASSERT_TRUE(enqueue_gateway_operation(*queue, RefreshOperation{}));
    ASSERT_TRUE(enqueue_gateway_operation(*queue, ConnectRemoteOperation{}));
    // The same failing adoption, but submitted: the error goes to the waiter, and no dialog line
    // follows "run 6 4".
    auto waited = wait_for_gateway_operation(submit_gateway_operation(*queue, AdoptRuntimeOperation{}));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "body 6 failed");
    // A waiter that went away: the operation still runs, and nothing is shown.
    { auto gone = submit_gateway_operation(*queue, RefreshOperation{}); }
    // Queued last and waited for, so the log is complete when it is compared.
    ASSERT_TRUE(wait_for_gateway_operation(submit_gateway_operation(*queue, ConnectRemoteOperation{})));
    EXPECT_EQ(host->log(), (std::vector<std::string>{"run 6 1", "dialog body 6 failed", "run 1 2", "error", "run 2 3",
                                                      "run 6 4", "run 1 5", "run 2 6"}));
}

TEST_F(QueueFixture, AwaitingHoldsNoThread) {
    // One worker thread is the point of the case: if an await blocked it, the second coroutine
    // could not proceed while the first was waiting.
    auto runtime = platform::async::Runtime::start({.worker_threads = 1, .blocking_threads = 1}).value();
    Gate gate;
    block_worker(gate);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> answers;
    // The captures are reached through the lambda object, so it and the locals it refers to must
    // outlive both coroutines. The submitted operation is a parameter by value and lives in the
    // coroutine itself.
    auto await_one = [&](SubmittedOperation submitted) -> boost::asio::awaitable<void> {
        auto result = co_await await_gateway_operation(std::move(submitted));
        std::lock_guard lock(mutex);
        answers.push_back(result ? result->status : "error: " + result.error().message);
        done.notify_all();
    };
    // Two waits on the run time's single worker at once: neither blocks it.
    // The reopening is stale by the time it is reached.
    runtime->spawn(await_one(submit_gateway_operation(*queue, SelectOperation{})));
    runtime->spawn(await_one(submit_gateway_operation(*queue, ReopenSshOperation{1})));
    // Makes the reopening stale: it was queued under selection 2, the select's, and this refresh
    // raises it to 3 while the gate is still closed.
    ASSERT_TRUE(enqueue_gateway_operation(*queue, RefreshOperation{}));
    gate.open();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, k_limit, [&] { return answers.size() == 2; }));
    // Sorted so that the comparison does not depend on which coroutine finished first.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"done 0", "error: " + std::string(k_worker_stopped)}));
    lock.unlock();
    runtime->shutdown();
}

TEST_F(QueueFixture, AWorkerThatEndedClosesTheQueue) {
    Gate gate;
    block_worker(gate);
    host->set_body([&](GatewayOperation& op, std::optional<std::uint64_t>) -> OperationResult {
        if (op.index() == 1) gate.wait();
        // An exception, unlike a returned failure, ends the worker. The select queued behind the
        // install is never run, and both waiters get the same error.
        if (op.index() == 5) throw std::runtime_error("the install body broke");
        return outcome("done");
    });
    auto broken = submit_gateway_operation(*queue, InstallOperation{});
    auto behind = submit_gateway_operation(*queue, SelectOperation{});
    gate.open();
    for (auto* submitted : {&broken, &behind}) {
        auto result = wait_for_gateway_operation(std::move(*submitted));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, k_worker_stopped);
    }
    // A refused enqueue still raises the selection, so work under the earlier number turns stale
    // even though nothing new will run. The error differs from the one above: the queue is closed
    // now, whereas those two had been accepted before the worker ended.
    const std::uint64_t before = current_selection(*queue);
    auto refused = enqueue_gateway_operation(*queue, RefreshOperation{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_queue_unavailable);
    EXPECT_EQ(current_selection(*queue), before + 1);
    // Submitting to a closed queue still returns something to wait on; the refusal arrives through
    // the wait.
    auto late = wait_for_gateway_operation(submit_gateway_operation(*queue, RefreshOperation{}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, k_queue_unavailable);
}

TEST_F(QueueFixture, DroppingTheQueueLetsTheWorkerFinishWhatIsQueued) {
    Gate gate;
    block_worker(gate);
    ASSERT_TRUE(enqueue_gateway_operation(*queue, SelectOperation{}));
    ASSERT_TRUE(enqueue_gateway_operation(*queue, OpenConfiguredOperation{}));
    // The fixture gives up its handle while the worker is held and two operations are pending.
    // Both must still run, which the four log lines show: the refresh, the sync, the select and
    // the open.
    queue.reset();
    gate.open();
    ASSERT_TRUE(host->wait_for_lines(4));
    EXPECT_EQ(host->log(), (std::vector<std::string>{"run 1 1", "sync", "run 0 2", "run 4 3"}));
    // The worker lets go of the host when it ends.
    const auto until = std::chrono::steady_clock::now() + k_limit;
    while (host.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // One reference is left, the fixture's own.
    EXPECT_EQ(host.use_count(), 1);
}

// A GLib main loop on a thread of its own, standing in for the desktop's
// main thread.
class MainLoopThread {
public:
    // The context and the loop exist before the thread starts, because the thread uses both at
    // once.
    MainLoopThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        m_thread = std::thread([this] {
            // The default context belongs to the thread that pushes it, so the push and the
            // matching pop both happen on the loop's thread.
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }
    ~MainLoopThread() {
        // Quitting is posted as a task instead of being called directly: a quit that came before
        // the loop had started running would be lost, while a posted one waits in the context
        // until the loop gets to it.
        post([loop = m_loop] { g_main_loop_quit(loop); });
        // The thread uses the loop and the context until it ends, so both are released after the
        // join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    // Runs `task` on the loop's thread; returns at once.
    void post(std::function<void()> task) {
        GSource* source = g_idle_source_new();
        // The task is moved to the heap and belongs to the source. GLib calls the last function
        // when the source is destroyed, and that frees the task.
        g_source_set_callback(
            source,
            [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                // Takes the source out after one call; otherwise the idle task would run again and
                // again.
                return gboolean(G_SOURCE_REMOVE);
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, m_context);
        // Gives up the creator's reference; the context holds its own from the attach on.
        g_source_unref(source);
    }

private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
};

TEST_F(QueueFixture, AContinuationWaitingForTheMainThreadWhileItEnqueuesCompletes) {
    MainLoopThread main_loop;
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        bool main_done = false;
        std::optional<bool> enqueued;
        std::uint64_t main_selection = 0;
    };
    // Shared with the posted task, so the task still has its lock and its fields even if the
    // continuation gave up waiting first.
    auto seen = std::make_shared<Seen>();
    std::optional<bool> committed;
    host->set_body([&, seen](GatewayOperation& op, std::optional<std::uint64_t> selection) -> OperationResult {
        if (op.index() != 3) return outcome("done " + std::to_string(op.index()));
        // The navigation commits under the selection, and its commit needs
        // the main thread, which meanwhile enqueues from a window event.
        committed = with_current_selection(*queue, *selection, [&] {
            main_loop.post([this, seen] {
                // Both queue calls run on the loop's thread while the commit is still open. They
                // must return without waiting for it, since the commit is itself waiting for this
                // task.
                const bool enqueued = enqueue_gateway_operation(*queue, RefreshOperation{}).has_value();
                bump_selection(*queue);
                const std::uint64_t now = current_selection(*queue);
                std::lock_guard lock(seen->mutex);
                seen->enqueued = enqueued;
                seen->main_selection = now;
                seen->main_done = true;
                seen->changed.notify_all();
            });
            // Holds the worker inside the commit until the loop's thread has reported. If that
            // thread were stuck, the wait would end at the limit with false, and the check on
            // committed would fail.
            std::unique_lock lock(seen->mutex);
            return seen->changed.wait_for(lock, k_limit, [&] { return seen->main_done; });
        });
        return outcome("navigated");
    });
    auto navigation = submit_gateway_operation(*queue, NavigateOperation{});
    auto result = wait_for_gateway_operation(std::move(navigation));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "navigated");
    EXPECT_EQ(committed, std::optional<bool>(true));
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->enqueued, std::optional<bool>(true));
        // The navigation took 1, the refresh 2 and the bump 3, all before the commit returned.
        EXPECT_EQ(seen->main_selection, 3u);
    }
    // The refresh asked for during the commit ran after it, under the
    // selection it was given, and the bump after it took effect too.
    ASSERT_TRUE(host->wait_for_lines(2));
    // The refresh runs under 2 although 3 is current by then: being superseded does not stop a
    // refresh, as it would an SSH reopening.
    EXPECT_EQ(host->log(), (std::vector<std::string>{"run 3 1", "run 1 2"}));
    EXPECT_EQ(current_selection(*queue), 3u);
    EXPECT_FALSE(with_current_selection(*queue, 1, [] {}));
}

}  // namespace
}  // namespace zentrova_desktop
