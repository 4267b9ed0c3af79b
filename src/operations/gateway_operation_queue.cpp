#include "operations/gateway_operation_queue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/fatal.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop::gateway_operation_queue {

namespace {

struct QueuedOperation {
    std::optional<CompletionSender> slot;
    GatewayOperation operation;
    std::uint64_t selection = 0;
};

bool reopens_ssh(const GatewayOperation& operation) {
    return gateway_operation::operation_kind(operation) == gateway_operation::k_reopen_ssh_kind;
}

// An unbounded first-in first-out channel with one receiver: a send fails
// once the receiver is gone, and the receiver learns when the sender is.
class OperationChannel {
public:
    // False when the receiver is gone; the message is then dropped.
    bool send(QueuedOperation&& message) {
        std::lock_guard lock(m_mutex);
        if (!m_receiver_open) return false;
        m_buffer.push_back(std::move(message));
        m_ready.notify_one();
        return true;
    }

    // The next message, or nothing once the sender is gone and the buffer
    // drained.
    std::optional<QueuedOperation> receive() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_buffer.empty() || !m_sender_open; });
        if (m_buffer.empty()) return std::nullopt;
        QueuedOperation message = std::move(m_buffer.front());
        m_buffer.pop_front();
        return message;
    }

    bool receiver_open() {
        std::lock_guard lock(m_mutex);
        return m_receiver_open;
    }

    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_open = false;
        m_ready.notify_all();
    }

    void close_receiver() {
        std::deque<QueuedOperation> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_receiver_open = false;
            dropped.swap(m_buffer);
        }
        // Their slots close here, outside the lock.
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QueuedOperation> m_buffer;
    bool m_receiver_open = true;
    bool m_sender_open = true;
};

// A change of the selection asked for while a continuation held it.
struct DeferredChange {
    std::optional<QueuedOperation> message;  // none for a bare bump
    bool bumps = true;
};

struct SelectionState {
    std::uint64_t generation = 0;
    bool held = false;
    // A continuation failed while it held the selection: what it guarded may
    // be half-committed.
    bool poisoned = false;
    std::deque<DeferredChange> deferred;
    std::uint64_t deferred_bumps = 0;

    std::uint64_t announced() const noexcept { return generation + deferred_bumps; }
};

}  // namespace

namespace detail {

struct QueueCore {
    platform::Guarded<SelectionState> selection{"selection"};
    std::condition_variable selection_released;
    OperationChannel channel;
};

}  // namespace detail

namespace {

using SelectionGuard = platform::Guard<SelectionState>;

SelectionGuard lock_selection(detail::QueueCore& core) {
    auto guard = core.selection.lock();
    if (guard->poisoned) platform::fatal("selection");
    return guard;
}

// With the selection lock held and the selection free: moves the generation
// on and sends, in one step, so that the channel's order is the
// generations' order. False when the worker is gone.
bool apply_change(detail::QueueCore& core, SelectionState& state, DeferredChange change) {
    if (change.bumps) ++state.generation;
    if (!change.message) return true;
    change.message->selection = state.generation;
    return core.channel.send(std::move(*change.message));
}

// Applies what was asked for while the selection was held, in order.
void apply_deferred(detail::QueueCore& core, SelectionState& state) {
    while (!state.deferred.empty()) {
        DeferredChange change = std::move(state.deferred.front());
        state.deferred.pop_front();
        if (change.bumps) --state.deferred_bumps;
        // A worker gone meanwhile drops the message; its slot tells the
        // waiter.
        (void)apply_change(core, state, std::move(change));
    }
}

platform::Result<void> change_selection(detail::QueueCore& core, DeferredChange change) {
    auto state = lock_selection(core);
    if (state->held) {
        // The selection still moves when the worker is gone; only the
        // message is dropped.
        const bool lost = change.message && !core.channel.receiver_open();
        if (lost) change.message.reset();
        if (change.bumps) ++state->deferred_bumps;
        if (change.bumps || change.message) state->deferred.push_back(std::move(change));
        if (lost) return platform::fail(std::string(k_queue_unavailable));
        return {};
    }
    if (!apply_change(core, *state, std::move(change))) return platform::fail(std::string(k_queue_unavailable));
    return {};
}

void deliver(GatewayOperationHost& host, std::size_t kind, std::optional<CompletionSender> slot,
             OperationResult result) {
    if (slot) {
        // A waiter that has gone no longer wants it.
        (void)slot->send(std::move(result));
        return;
    }
    if (result) return;
    if (kind == gateway_operation::k_adopt_runtime_kind) {
        host.show_bundled_runtime_dialog(std::move(result.error().message));
    } else {
        host.show_operation_error();
    }
}

}  // namespace

namespace detail {

SelectionHold::SelectionHold(std::shared_ptr<QueueCore> core) noexcept
    : m_core(std::move(core)), m_exceptions(std::uncaught_exceptions()) {}

SelectionHold::SelectionHold(SelectionHold&& other) noexcept
    : m_core(std::move(other.m_core)), m_exceptions(other.m_exceptions) {}

SelectionHold::~SelectionHold() {
    if (!m_core) return;
    auto state = m_core->selection.lock();
    if (std::uncaught_exceptions() > m_exceptions) state->poisoned = true;
    apply_deferred(*m_core, *state);
    state->held = false;
    m_core->selection_released.notify_all();
}

}  // namespace detail

GatewayOperationQueue::GatewayOperationQueue(std::shared_ptr<detail::QueueCore> core) noexcept
    : m_core(std::move(core)) {}

GatewayOperationQueue::~GatewayOperationQueue() { m_core->channel.close_sender(); }

std::optional<detail::SelectionHold> GatewayOperationQueue::hold_selection(std::uint64_t generation) {
    auto state = lock_selection(*m_core);
    state.wait(m_core->selection_released, [](const SelectionState& s) { return !s.held; });
    if (state->poisoned) platform::fatal("selection");
    if (state->generation != generation) return std::nullopt;
    state->held = true;
    return detail::SelectionHold(m_core);
}

OperationReceiver::OperationReceiver(std::shared_ptr<detail::QueueCore> core) noexcept : m_core(std::move(core)) {}

OperationReceiver::~OperationReceiver() {
    if (m_core) m_core->channel.close_receiver();
}

std::shared_ptr<GatewayOperationQueue> start_gateway_operation_worker(std::shared_ptr<GatewayOperationHost> host) {
    auto core = std::make_shared<detail::QueueCore>();
    auto queue = std::make_shared<GatewayOperationQueue>(core);
    platform::ThreadOptions options;
    options.name = std::string(k_worker_thread_name);
    auto thread = platform::spawn_thread(
        std::move(options), [receiver = OperationReceiver(core), host = std::move(host)]() mutable {
            run_gateway_operation_worker(std::move(receiver), std::move(host));
        });
    if (!thread) platform::fatal("gateway operation worker should start");
    thread->detach();
    return queue;
}

void run_gateway_operation_worker(OperationReceiver receiver, std::shared_ptr<GatewayOperationHost> host) {
    detail::QueueCore& core = *receiver.core();
    while (auto message = core.channel.receive()) {
        const std::size_t kind = gateway_operation::operation_kind(message->operation);
        if (kind == gateway_operation::k_reopen_ssh_kind) {
            // Superseded while it waited: dropped unrun, its slot closed.
            if (lock_selection(core)->announced() != message->selection) continue;
        }
        if (kind == 0) host->request_gateway_windows_sync();
        std::optional<std::uint64_t> selection;
        if (kind != 7) selection = message->selection;
        OperationResult result = host->run(std::move(message->operation), selection);
        deliver(*host, kind, std::move(message->slot), std::move(result));
    }
}

platform::Result<void> enqueue_gateway_operation(GatewayOperationQueue& queue, GatewayOperation operation,
                                                 std::optional<CompletionSender> slot) {
    const bool bumps = !reopens_ssh(operation);
    DeferredChange change{QueuedOperation{std::move(slot), std::move(operation), 0}, bumps};
    return change_selection(*queue.core(), std::move(change));
}

SubmittedOperation submit_gateway_operation(GatewayOperationQueue& queue, GatewayOperation operation) {
    auto [sender, receiver] = CompletionSlot::make();
    auto enqueued = enqueue_gateway_operation(queue, std::move(operation), std::move(sender));
    return SubmittedOperation{std::move(enqueued), std::move(receiver)};
}

boost::asio::awaitable<OperationResult> await_gateway_operation(SubmittedOperation submitted) {
    if (!submitted.enqueued) co_return std::unexpected(std::move(submitted.enqueued.error()));
    auto received = co_await submitted.slot.receive();
    if (!received) co_return platform::fail(std::string(k_worker_stopped));
    co_return std::move(*received);
}

OperationResult wait_for_gateway_operation(SubmittedOperation submitted) {
    if (!submitted.enqueued) return std::unexpected(std::move(submitted.enqueued.error()));
    auto received = submitted.slot.wait();
    if (!received) return platform::fail(std::string(k_worker_stopped));
    return std::move(*received);
}

std::uint64_t current_selection(GatewayOperationQueue& queue) { return lock_selection(*queue.core())->announced(); }

void bump_selection(GatewayOperationQueue& queue) {
    // Fails only once the worker is gone, when no queued operation is left
    // to make stale.
    (void)change_selection(*queue.core(), DeferredChange{std::nullopt, true});
}

bool is_selection_current(GatewayOperationQueue& queue, std::uint64_t generation) {
    return current_selection(queue) == generation;
}

}  // namespace zentrova_desktop::gateway_operation_queue
