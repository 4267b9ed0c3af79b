// The main-thread queue: any thread appends, one idle source drains it on the
// GTK thread in order. When the loop ends the queue stops accepting and the
// tasks still in it are destroyed unrun. Page events are the one kind of task
// with a bound, by count and by the bytes they hold (see
// max_queued_page_events): they come at the Gateway's rate and size, and
// nothing waits for them.
#include <utility>

#include "korvi/format.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "runtime.hpp"

namespace korvi::detail {
namespace {

gboolean drain_source(gpointer data) {
    auto* runtime = static_cast<Runtime*>(data);
    drain_queue(*runtime);
    return G_SOURCE_REMOVE;
}

void release_runtime(gpointer data) {
    // Balances the reference taken when the source was added.
    delete static_cast<std::shared_ptr<Runtime>*>(data);
}

gboolean drain_source_owned(gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Runtime>*>(data);
    return drain_source(holder->get());
}

}  // namespace

bool on_main_thread(const Runtime& runtime) noexcept { return std::this_thread::get_id() == runtime.main_thread; }

void require_main_thread([[maybe_unused]] const Runtime& runtime, [[maybe_unused]] std::string_view what) noexcept {
#ifndef NDEBUG
    if (!on_main_thread(runtime)) {
        platform::fatal(korvi::format("korvi: {} is main thread only and was called from another thread", what));
    }
#endif
}

namespace {

// Called once the caller set wake_scheduled under the queue's lock.
void schedule_drain(Runtime& runtime) {
    auto* holder = new std::shared_ptr<Runtime>(runtime.shared());
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_source_owned, holder, release_runtime);
}

}  // namespace

bool post_task(Runtime& runtime, MainTask task) {
    bool schedule = false;
    {
        std::lock_guard lock(runtime.queue_mutex);
        if (!runtime.accepting) return false;
        runtime.queue.push_back(std::move(task));
        if (!runtime.wake_scheduled) {
            runtime.wake_scheduled = true;
            schedule = true;
        }
    }
    if (schedule) schedule_drain(runtime);
    return true;
}

namespace {

// Held by a queued page event: it leaves the count, and its bytes the sum,
// when the task is run or dropped unrun.
class PageEventSlot {
public:
    PageEventSlot(Runtime& runtime, std::size_t bytes) : m_runtime(&runtime), m_bytes(bytes) {}
    PageEventSlot(PageEventSlot&& other) noexcept
        : m_runtime(std::exchange(other.m_runtime, nullptr)), m_bytes(other.m_bytes) {}
    PageEventSlot& operator=(PageEventSlot&&) = delete;
    ~PageEventSlot() {
        if (!m_runtime) return;
        std::lock_guard lock(m_runtime->queue_mutex);
        --m_runtime->queued_page_events;
        m_runtime->queued_page_event_bytes -= m_bytes;
    }

private:
    Runtime* m_runtime;
    std::size_t m_bytes;
};

}  // namespace

bool post_page_event(Runtime& runtime, MainTask task, std::size_t held_bytes) {
    bool fits = false;
    bool schedule = false;
    {
        std::lock_guard lock(runtime.queue_mutex);
        if (!runtime.accepting) return false;
        fits = runtime.queued_page_events < max_queued_page_events &&
               held_bytes <= max_queued_page_event_bytes - runtime.queued_page_event_bytes;
        if (fits) {
            ++runtime.queued_page_events;
            runtime.queued_page_event_bytes += held_bytes;
        } else {
            if (held_bytes > max_queued_page_event_bytes) ++runtime.oversized_page_events;
            else ++runtime.dropped_page_events;
            // The drain reports the drop; an event too large alone may find
            // nothing queued that would bring one.
            schedule = !std::exchange(runtime.wake_scheduled, true);
        }
    }
    if (schedule) schedule_drain(runtime);
    if (!fits) return false;
    // The slot is made after the count went up, so that the count cannot go
    // below zero; a refused post gives it back through the slot.
    return post_task(runtime,
                     [task = std::move(task), slot = PageEventSlot(runtime, held_bytes)]() mutable { task(); });
}

void drain_queue(Runtime& runtime) {
    std::deque<MainTask> batch;
    std::uint64_t dropped = 0;
    std::uint64_t oversized = 0;
    {
        std::lock_guard lock(runtime.queue_mutex);
        batch.swap(runtime.queue);
        runtime.wake_scheduled = false;
        dropped = std::exchange(runtime.dropped_page_events, 0);
        oversized = std::exchange(runtime.oversized_page_events, 0);
    }
    if (dropped > 0)
        platform::log::line({"korvi: the main thread fell behind; dropped ", std::to_string(dropped), " page events"});
    if (oversized > 0)
        platform::log::line(
            {"korvi: too large for the main thread's queue; dropped ", std::to_string(oversized), " page events"});
    // Tasks posted while these run go to the next round, so one busy poster
    // cannot starve the rest of the loop. Each task goes as soon as it ran,
    // so that what a page event holds is given back before the next runs.
    for (auto& task : batch) std::exchange(task, nullptr)();
}

void shutdown_queue(Runtime& runtime) {
    std::deque<MainTask> dropped;
    {
        std::lock_guard lock(runtime.queue_mutex);
        runtime.accepting = false;
        dropped.swap(runtime.queue);
    }
    dropped.clear();
}

}  // namespace korvi::detail

namespace korvi {
namespace {

thread_local bool t_async_worker = false;

gboolean run_idle(gpointer data) {
    (*static_cast<MainTask*>(data))();
    return G_SOURCE_REMOVE;
}

void free_idle(gpointer data) { delete static_cast<MainTask*>(data); }

}  // namespace

void mark_async_worker_thread() noexcept { t_async_worker = true; }
bool is_async_worker_thread() noexcept { return t_async_worker; }

void detail::blocked_on_async_worker() noexcept {
    platform::fatal("run_and_wait called on an async run-time worker; use post_with_reply");
}

std::chrono::milliseconds MainThread::reply_limit() const {
    if (auto timing = m_runtime->registry.try_state<MainThreadReplyTiming>()) return timing->limit;
    return MainThreadReplyTiming{}.limit;
}

void MainThread::idle_once(MainTask task) const {
    auto* holder = new MainTask(std::move(task));
    g_idle_add_full(200, run_idle, holder, free_idle);
}

}  // namespace korvi
