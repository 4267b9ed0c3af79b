// The desktop's long Gateway operations (choosing the Gateway, refreshing,
// connecting a remote Gateway, navigating, installing, service actions,
// reopening over SSH) run one at a time, in the order they were asked for,
// on one thread of their own: "zentrova-gateway-operations". Beside the
// queue lives the selection generation, a counter that moves with every
// queued operation but the SSH reopening (kind 8), so that an operation, or
// a step of one, can tell that it has been superseded and must not commit.
//
// The selection lock and the main thread. with_current_selection runs its
// continuation while it holds the selection, so that nothing newer can be
// selected before the continuation has committed. Some continuations wait
// for the main thread, and the main thread enqueues (tray items, dialogs,
// window events). So that the two can never wait for each other, nothing
// but with_current_selection ever waits for a held selection:
// - enqueue_gateway_operation and bump_selection made while a continuation
//   holds the selection are recorded and take effect, in the order they were
//   made, when the continuation ends, before anyone else can take the
//   selection; the caller returns at once;
// - current_selection and is_selection_current answer at once and count
//   those recorded changes already, so a step never commits on a selection
//   that a later request has superseded.
// Generation order and channel order therefore still agree, and a
// continuation sees no change of the selection while it runs. A continuation
// must not call with_current_selection itself, nor wait for a thread that
// may be calling it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "operations/gateway_operation.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_operation_queue {

using gateway_operation::GatewayOperation;
using gateway_operation::GatewayOperationOutcome;

// What an operation body answers: its outcome or its error sentence.
using OperationResult = platform::Result<GatewayOperationOutcome>;
using CompletionSlot = platform::async::OneShot<OperationResult>;
using CompletionSender = CompletionSlot::Sender;
using CompletionReceiver = CompletionSlot::Receiver;

inline constexpr std::string_view k_worker_thread_name = "zentrova-gateway-operations";
inline constexpr std::string_view k_queue_unavailable = "Gateway operation queue is unavailable.";
inline constexpr std::string_view k_worker_stopped = "Gateway operation worker stopped unexpectedly.";

// What the application core gives the worker: the operation bodies and the
// ways a failure nobody waits for is shown. Every call comes from the worker
// thread, which a body may block as long as its work takes.
class GatewayOperationHost {
public:
    virtual ~GatewayOperationHost() = default;
    // The body of the operation's kind. `selection` is the generation the
    // operation was queued under; absent for the service action (kind 7),
    // whose body takes none.
    virtual OperationResult run(GatewayOperation operation, std::optional<std::uint64_t> selection) = 0;
    // Runs before every select operation (kind 0): marks a Gateway windows
    // sync pending and returns at once.
    virtual void request_gateway_windows_sync() = 0;
    // A failed operation that nobody waits for, except kind 6: the main
    // window's failure state and the tray. The sentence itself is dropped.
    virtual void show_operation_error() = 0;
    // A failed adopt-runtime operation (kind 6) that nobody waits for: the
    // "Use bundled runtime" dialog with the sentence.
    virtual void show_bundled_runtime_dialog(std::string text) = 0;
};

namespace detail {
struct QueueCore;

// Holds the selection for one continuation; releasing it applies what was
// requested meanwhile.
class SelectionHold {
public:
    explicit SelectionHold(std::shared_ptr<QueueCore> core) noexcept;
    SelectionHold(SelectionHold&& other) noexcept;
    SelectionHold& operator=(SelectionHold&&) = delete;
    SelectionHold(const SelectionHold&) = delete;
    SelectionHold& operator=(const SelectionHold&) = delete;
    ~SelectionHold();

private:
    std::shared_ptr<QueueCore> m_core;
    int m_exceptions;
};
}  // namespace detail

// The managed queue in front of the worker. It is the worker's only sender:
// once it is destroyed the worker runs what is already queued and ends.
class GatewayOperationQueue {
public:
    explicit GatewayOperationQueue(std::shared_ptr<detail::QueueCore> core) noexcept;
    GatewayOperationQueue(const GatewayOperationQueue&) = delete;
    GatewayOperationQueue& operator=(const GatewayOperationQueue&) = delete;
    ~GatewayOperationQueue();

    // The selection for a continuation, when `generation` is the current
    // one; waits while another continuation holds it.
    std::optional<detail::SelectionHold> hold_selection(std::uint64_t generation);

    const std::shared_ptr<detail::QueueCore>& core() const noexcept { return m_core; }

private:
    std::shared_ptr<detail::QueueCore> m_core;
};

// The worker's receiving end, for run_gateway_operation_worker. Dropping it
// (the worker ended) closes the queue: later enqueues fail, and the slots of
// operations still queued close without a value.
class OperationReceiver {
public:
    explicit OperationReceiver(std::shared_ptr<detail::QueueCore> core) noexcept;
    OperationReceiver(OperationReceiver&&) noexcept = default;
    OperationReceiver& operator=(OperationReceiver&&) noexcept = delete;
    OperationReceiver(const OperationReceiver&) = delete;
    OperationReceiver& operator=(const OperationReceiver&) = delete;
    ~OperationReceiver();

    const std::shared_ptr<detail::QueueCore>& core() const noexcept { return m_core; }

private:
    std::shared_ptr<detail::QueueCore> m_core;
};

// Creates the queue (selection 0) and starts its detached worker thread
// "zentrova-gateway-operations" running the host's bodies. A thread that
// cannot start is fatal: "gateway operation worker should start".
std::shared_ptr<GatewayOperationQueue> start_gateway_operation_worker(std::shared_ptr<GatewayOperationHost> host);

// The worker's loop on the calling thread, until the queue is gone.
void run_gateway_operation_worker(OperationReceiver receiver, std::shared_ptr<GatewayOperationHost> host);

// Queues without waiting: moves the selection on (except for kind 8) and
// hands the operation, the slot and its generation to the worker. "Gateway
// operation queue is unavailable." when the worker is gone; the slot then
// closes.
platform::Result<void> enqueue_gateway_operation(GatewayOperationQueue& queue, GatewayOperation operation,
                                                 std::optional<CompletionSender> slot = std::nullopt);

struct SubmittedOperation {
    platform::Result<void> enqueued;
    CompletionReceiver slot;
};

// Enqueues with a fresh completion slot.
SubmittedOperation submit_gateway_operation(GatewayOperationQueue& queue, GatewayOperation operation);

// The operation's result, without a time limit and without holding a
// thread: the enqueue's own failure, the body's outcome or sentence, or
// "Gateway operation worker stopped unexpectedly." when the slot closed
// without a value (a stale SSH reopening, or the worker ended).
boost::asio::awaitable<OperationResult> await_gateway_operation(SubmittedOperation submitted);
// The same for plain threads, which may block; never on a run-time worker.
OperationResult wait_for_gateway_operation(SubmittedOperation submitted);

std::uint64_t current_selection(GatewayOperationQueue& queue);
void bump_selection(GatewayOperationQueue& queue);
bool is_selection_current(GatewayOperationQueue& queue, std::uint64_t generation);

// Runs the continuation on the calling thread, holding the selection, when
// `generation` is the current one; otherwise drops it unrun. Answers the
// continuation's result in an optional (empty when stale), or for a
// continuation without a result whether it ran.
template <class F>
auto with_current_selection(GatewayOperationQueue& queue, std::uint64_t generation, F continuation) {
    using R = std::invoke_result_t<F&>;
    auto hold = queue.hold_selection(generation);
    if constexpr (std::is_void_v<R>) {
        if (!hold) return false;
        continuation();
        return true;
    } else {
        if (!hold) return std::optional<R>();
        return std::optional<R>(continuation());
    }
}

}  // namespace zentrova_desktop::gateway_operation_queue
