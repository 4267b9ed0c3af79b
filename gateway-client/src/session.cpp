// The session's I/O on its strand (one reader loop, a write queue, one
// deadline timer) and the caller's side of a session.
#include "gateway_client/session.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/detail/waiter.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/farewell.hpp"
#include "platform/async/semaphore.hpp"

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pasync = platform::async;
using Outcome = GatewayResult<nlohmann::json>;

namespace {

using ReplySignature = void(std::exception_ptr, Outcome);
using ReplyHandler = asio::any_completion_handler<ReplySignature>;

// A caller suspended on its request. Enrolled with its context's registry of
// waits, like the async primitives' waiters, so that a context destroyed
// with requests outstanding destroys their coroutines instead of leaking
// them through the session that holds them.
class ReplyWaiter final : public pasync::detail::WaiterBase {
public:
    explicit ReplyWaiter(ReplyHandler handler) : m_handler(std::move(handler)) {}

    // Hands the outcome over, at most once. Inline when the caller's
    // executor is running on this thread and `may_run_inline`; the session
    // allows that only from its own I/O completions, where the caller's next
    // request cannot complete inline in turn, so the stack stays bounded.
    void complete(std::exception_ptr failure, Outcome outcome, bool may_run_inline) {
        // Moved by construction only: Asio 1.81's move assignment of
        // any_completion_handler wraps the handler in another one.
        std::optional<ReplyHandler> handler;
        asio::any_io_executor ex;
        if (!registry->claim(*this, [&] {
                handler.emplace(std::move(m_handler));
                // The claim lets go of it right after.
                ex = std::move(executor);
            }))
            return;
        if (may_run_inline && runs_here(ex)) {
            // What dispatch would do, without wrapping the handler for the
            // type-erased executor first.
            std::move(*handler)(failure, std::move(outcome));
            return;
        }
        auto run = [handler = std::move(*handler), failure, outcome = std::move(outcome)]() mutable {
            std::move(handler)(failure, std::move(outcome));
        };
        if (may_run_inline) asio::dispatch(ex, std::move(run));
        else asio::post(ex, std::move(run));
    }

protected:
    void drop_handler() noexcept override {
        ReplyHandler doomed = std::move(m_handler);
        executor = {};
    }

private:
    // Whether dispatch to `ex` would run the handler on this thread at once:
    // the io_context's own executor on one of its threads, or a strand over
    // it that is running here. Other executors go through dispatch.
    static bool runs_here(const asio::any_io_executor& ex) noexcept {
        using Plain = asio::io_context::executor_type;
        using Tracked =
            std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
        if (const auto* plain = ex.target<Plain>()) return plain->running_in_this_thread();
        if (const auto* tracked = ex.target<Tracked>()) return tracked->running_in_this_thread();
        if (const auto* strand = ex.target<asio::strand<Plain>>()) return strand->running_in_this_thread();
        if (const auto* strand = ex.target<asio::strand<Tracked>>()) return strand->running_in_this_thread();
        return false;
    }

    ReplyHandler m_handler;
};

using WaiterPtr = std::shared_ptr<ReplyWaiter>;

// Request ids are "velt-gateway-" and the session's counter in decimal. The
// session keys its requests by the number and writes the text only into the
// frame.
constexpr std::string_view k_request_id_prefix = "velt-gateway-";

class RequestIdText {
public:
    explicit RequestIdText(std::uint64_t number) {
        std::copy(k_request_id_prefix.begin(), k_request_id_prefix.end(), m_chars);
        m_size = static_cast<std::size_t>(
            std::to_chars(m_chars + k_request_id_prefix.size(), m_chars + sizeof m_chars, number).ptr - m_chars);
    }
    std::string_view view() const noexcept { return {m_chars, m_size}; }

private:
    char m_chars[k_request_id_prefix.size() + 20];
    std::size_t m_size = 0;
};

// The number of an id as RequestIdText writes it; nothing for any other text
// (another prefix, a sign, leading zeros, digits past 64 bits), which then
// names no request of the session.
std::optional<std::uint64_t> request_id_number(std::string_view id) {
    if (!id.starts_with(k_request_id_prefix)) return std::nullopt;
    const std::string_view digits = id.substr(k_request_id_prefix.size());
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

struct SessionRequest {
    std::uint64_t id = 0;
    std::string method;
    Deadline deadline;
    nlohmann::json params;
    pasync::AsyncSemaphore::Permit permit;
    std::optional<DispatchGuard> guard;
    WaiterPtr waiter;
};

struct PendingEntry {
    std::string label;
    Deadline deadline;
    pasync::AsyncSemaphore::Permit permit;
    WaiterPtr waiter;
};

// The requests written and not yet answered, by number, in ascending order:
// numbers are drawn in order and mostly written in order, so an entry usually
// goes at the end, and a response finds its entry by bisection. A request
// holds a permit while it is here, so there are never more entries than
// permits, and no node is allocated per request.
class PendingTable {
public:
    struct Slot {
        std::uint64_t id = 0;
        PendingEntry entry;
    };

    // An older entry under the same number is dropped.
    void insert_or_assign(std::uint64_t id, PendingEntry entry) {
        auto it = position(id);
        if (it != m_slots.end() && it->id == id) it->entry = std::move(entry);
        else m_slots.insert(it, Slot{id, std::move(entry)});
    }

    std::optional<PendingEntry> take(std::uint64_t id) {
        auto it = position(id);
        if (it == m_slots.end() || it->id != id) return std::nullopt;
        std::optional<PendingEntry> entry(std::move(it->entry));
        m_slots.erase(it);
        return entry;
    }

    // Moves out and removes the entries for which `expired(entry)` holds,
    // handing each to `take(entry)`, in order.
    template <class Expired, class Take>
    void take_if(Expired&& expired, Take&& take) {
        auto kept = m_slots.begin();
        for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
            if (expired(it->entry)) {
                take(it->entry);
                continue;
            }
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        m_slots.erase(kept, m_slots.end());
    }

    std::vector<Slot>& slots() noexcept { return m_slots; }

private:
    std::vector<Slot>::iterator position(std::uint64_t id) {
        if (m_slots.empty() || m_slots.back().id < id) return m_slots.end();
        return std::lower_bound(m_slots.begin(), m_slots.end(), id,
                                [](const Slot& slot, std::uint64_t wanted) { return slot.id < wanted; });
    }

    std::vector<Slot> m_slots;
};

// The frame being written; its text is the session's write buffer, left
// alone until the write completes.
struct InFlightWrite {
    std::uint64_t id = 0;
    std::string method;
    SessionClock::time_point limit;
    bool deadline_bounds = false;
};

// A write buffer grown past this by a large request is let go once written.
constexpr std::size_t k_kept_write_buffer_bytes = 64 * 1024;

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

GatewayClientError error_for_reason(const SessionEndReason& reason, const std::string& suffix) {
    switch (reason.kind) {
        case SessionEndReason::Kind::Closed: return GatewayClientError::session_closed(reason.text + suffix);
        case SessionEndReason::Kind::Failed: return GatewayClientError::connection_failed(reason.text + suffix);
        case SessionEndReason::Kind::WriteTimedOut: return GatewayClientError::write_timed_out(reason.text + suffix);
    }
    return GatewayClientError::session_closed(reason.text + suffix);
}

SessionEndReason end_reason_from_error(const GatewayClientError& error) {
    if (error.kind() == GatewayClientError::Kind::WriteTimedOut)
        return {SessionEndReason::Kind::WriteTimedOut, error.text()};
    if (error.kind() == GatewayClientError::Kind::SessionClosed) return {SessionEndReason::Kind::Closed, error.text()};
    return {SessionEndReason::Kind::Failed, error.display()};
}

// The guard's verdict: nullopt lets the frame be written.
std::optional<GatewayClientError> dispatch_verdict(DispatchGuard* guard) {
    if (!guard || !*guard) return std::nullopt;
    EnqueueHandle handle;
    auto verdict = (*guard)(handle);
    if (!verdict) {
        if (!handle.used()) return GatewayClientError::dispatch_rejected(verdict.error().message);
        // The frame was let through and then refused: nothing is written,
        // and the session cannot tell what the Gateway should see next.
        return GatewayClientError::session_closed("dispatch guard rejected after enqueue: " + verdict.error().message);
    }
    if (!handle.used()) return GatewayClientError::dispatch_rejected("dispatch guard did not enqueue the request");
    return std::nullopt;
}

}  // namespace

namespace detail {

// Everything below the mutexes and atomics is the strand's alone.
struct SessionCore : std::enable_shared_from_this<SessionCore> {
    SessionCore(std::shared_ptr<GatewaySocket> socket_, const SessionSettings& settings)
        : socket(std::move(socket_)),
          write_timeout(settings.write_timeout),
          permits(std::max<std::size_t>(settings.max_concurrent_requests, 1)),
          consumer(1),
          events(std::make_shared<SessionEventBuffer>(settings.max_buffered_event_bytes, settings.max_buffered_events)),
          activity(std::make_shared<pasync::Watch<bool>>(true)),
          registry(pasync::detail::WaitRegistry::of(socket->executor())),
          io(pasync::io_context_of(socket->executor())),
          timer(socket->executor()),
          push_bytes(std::max<std::size_t>(settings.max_buffered_event_bytes / 8, 1)) {}

    std::shared_ptr<GatewaySocket> socket;
    const SocketDuration write_timeout;
    pasync::AsyncSemaphore permits;
    pasync::AsyncSemaphore consumer;
    // Touched only inside the event buffer's steps, under its lock, so that
    // a consumer may take an event without holding `consumer`.
    std::uint64_t cursor = 0;
    // Consumers holding or waiting for `consumer`: while there are none, a
    // consumer takes what the buffer has at once.
    std::atomic<int> queued_consumers{0};
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<SessionEventBuffer> events;
    std::shared_ptr<pasync::Watch<bool>> activity;
    mutable std::mutex end_mutex;
    std::optional<SessionEndReason> end;
    // Of the strand's context: tells whether the strand can still be posted to.
    std::shared_ptr<pasync::detail::WaitRegistry> registry;
    // That context, when it is an io_context.
    const asio::io_context* const io;

    // Lets a run time that stops tell the Gateway goodbye first. The
    // callbacks of farewells under way run once the session has ended.
    pasync::Farewells::Registration farewell;
    std::vector<std::function<void()>> farewell_done;

    // The strand's state.
    bool ended = false;
    bool shutdown_requested = false;
    bool closing = false;
    // Set while a caller's own submission runs, when its completions (and
    // those it causes) must be posted, never run inline.
    int submitting = 0;
    std::deque<SessionRequest> write_queue;
    std::optional<InFlightWrite> writing;
    // The text of the frame being written, its capacity kept for the next.
    std::string write_buffer;
    PendingTable pending;
    // One timer for every deadline of the session: armed for the earliest,
    // and re-armed only when an earlier one comes or it fires.
    asio::steady_timer timer;
    SessionClock::time_point armed = SessionClock::time_point::max();

    bool may_run_inline() const noexcept { return submitting == 0; }

    void complete(const WaiterPtr& waiter, Outcome outcome) {
        waiter->complete(nullptr, std::move(outcome), may_run_inline());
    }

    void wake_at(SessionClock::time_point when) {
        if (ended || when >= armed) return;
        armed = when;
        timer.expires_at(when);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->on_timer();
        });
    }

    void on_timer() {
        if (ended) return;
        armed = SessionClock::time_point::max();
        const auto now = SessionClock::now();
        std::optional<SessionClock::time_point> next;
        auto consider = [&next](SessionClock::time_point when) {
            if (!next || when < *next) next = when;
        };
        if (writing) {
            if (writing->limit <= now) {
                // Ended here, before the closed transport fails the read and
                // the write with errors of their own.
                write_timed_out();
                return;
            }
            consider(writing->limit);
        }
        std::vector<WaiterPtr> expired;
        std::vector<std::string> labels;
        pending.take_if(
            [&](const PendingEntry& entry) {
                if (entry.deadline && *entry.deadline <= now) return true;
                if (entry.deadline) consider(*entry.deadline);
                return false;
            },
            [&](PendingEntry& entry) {
                expired.push_back(std::move(entry.waiter));
                labels.push_back(std::move(entry.label));
            });
        for (auto it = write_queue.begin(); it != write_queue.end();) {
            if (it->deadline && *it->deadline <= now) {
                expired.push_back(std::move(it->waiter));
                labels.push_back(std::move(it->method));
                it = write_queue.erase(it);
            } else {
                if (it->deadline) consider(*it->deadline);
                ++it;
            }
        }
        if (next) wake_at(*next);
        for (std::size_t i = 0; i < expired.size(); ++i)
            complete(expired[i], gateway_fail(GatewayClientError::request_timed_out(labels[i])));
    }

    // A caller's request, on the strand; what it holds is moved on from
    // `request` where it is kept.
    void submit(SessionRequest& request) {
        ++submitting;
        if (ended || shutdown_requested) {
            // As if the request had stayed queued until the end.
            if (ended) complete(request.waiter, gateway_fail(end_reason_error(*this)));
            else write_queue.push_back(std::move(request));
        } else {
            if (request.deadline) wake_at(*request.deadline);
            // With nothing queued before it and nothing being written, the
            // request is written at once, as pump would take it.
            if (!writing && write_queue.empty()) {
                start_write(request);
            } else {
                write_queue.push_back(std::move(request));
                pump();
            }
        }
        --submitting;
    }

    // Starts the next write when none is in flight.
    void pump() {
        while (!ended && !writing) {
            if (shutdown_requested) {
                if (!closing) start_close();
                return;
            }
            if (write_queue.empty()) return;
            SessionRequest req = std::move(write_queue.front());
            write_queue.pop_front();
            start_write(req);
        }
    }

    // Writes the request's frame, or answers it when it may not be written;
    // on the strand, with no write in flight.
    void start_write(SessionRequest& req) {
        const auto now = SessionClock::now();
        if (req.deadline && *req.deadline <= now) {
            complete(req.waiter, gateway_fail(GatewayClientError::request_timed_out(req.method)));
            return;
        }
        SocketDuration limit = write_timeout;
        bool deadline_bounds = false;
        if (req.deadline) {
            const auto remaining = *req.deadline - now;
            if (remaining < limit) limit = remaining;
            deadline_bounds = remaining <= write_timeout;
        }
        if (auto refused = dispatch_verdict(req.guard ? &*req.guard : nullptr)) {
            if (refused->kind() != GatewayClientError::Kind::DispatchRejected)
                finish(end_reason_from_error(*refused));
            complete(req.waiter, gateway_fail(*refused));
            return;
        }
        write_buffer.clear();
        append_request_frame_text(write_buffer, RequestIdText(req.id).view(), req.method, req.params);
        // The frame goes out first and the bookkeeping follows, still on the
        // strand, so the response cannot be read before the entry is there,
        // and the write's completion, which never runs inside this call,
        // finds the write in flight.
        socket->async_write_text(write_buffer, [self = shared_from_this()](boost::system::error_code ec) {
            self->on_written(ec);
        });
        InFlightWrite& write = writing.emplace();
        write.id = req.id;
        write.method = req.method;
        write.deadline_bounds = deadline_bounds;
        // A limit too far away to be represented leaves the write unbounded.
        const bool bounded = limit < SessionClock::time_point::max() - now;
        write.limit = bounded ? now + limit : SessionClock::time_point::max();
        pending.insert_or_assign(req.id, PendingEntry{std::move(req.method), req.deadline, std::move(req.permit),
                                                      std::move(req.waiter)});
        if (bounded) wake_at(write.limit);
    }

    void write_timed_out() {
        const InFlightWrite& write = *writing;
        std::optional<PendingEntry> entry = pending.take(write.id);
        // The text stays with the write until its completion. The end is
        // published before the caller hears of it.
        finish({SessionEndReason::Kind::WriteTimedOut, write.method});
        if (entry)
            complete(entry->waiter, gateway_fail(write.deadline_bounds ? GatewayClientError::request_timed_out(write.method)
                                                                       : GatewayClientError::write_timed_out(write.method)));
    }

    void on_written(boost::system::error_code ec) {
        if (!writing) return;
        InFlightWrite write = std::move(*writing);
        writing.reset();
        if (write_buffer.capacity() > k_kept_write_buffer_bytes) std::string().swap(write_buffer);
        if (ended) return;
        if (ec) {
            const auto error = GatewayClientError::connection_failed(ec.message());
            std::optional<PendingEntry> entry = pending.take(write.id);
            finish(end_reason_from_error(error));
            if (entry) complete(entry->waiter, gateway_fail(error));
            return;
        }
        pump();
    }

    void start_close() {
        closing = true;
        asio::co_spawn(
            socket->executor(),
            [self = shared_from_this()]() -> asio::awaitable<void> {
                co_await run_with_socket_limit(self->socket, self->write_timeout, self->socket->close_frame());
                self->finish({SessionEndReason::Kind::Closed, "closed by client"});
            },
            asio::detached);
    }

    void request_shutdown() {
        if (ended || shutdown_requested) return;
        shutdown_requested = true;
        pump();
    }

    // A caller that stopped waiting withdraws its request.
    void cancel(std::uint64_t id) {
        WaiterPtr waiter;
        if (auto entry = pending.take(id)) {
            waiter = std::move(entry->waiter);
        } else {
            auto queued = std::find_if(write_queue.begin(), write_queue.end(),
                                       [id](const SessionRequest& r) { return r.id == id; });
            if (queued == write_queue.end()) return;
            waiter = std::move(queued->waiter);
            write_queue.erase(queued);
        }
        waiter->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                         gateway_fail(GatewayClientError::session_closed("request cancelled")), may_run_inline());
    }

    void on_response(incoming::Response& response) {
        const auto number = request_id_number(response.id);
        if (!number) return;
        const auto entry = pending.take(*number);
        if (!entry) return;
        // Events read before the response are in the buffer by the time
        // the caller hears of it.
        push_unpushed();
        // The caller is answered before its permit goes back to the pool.
        complete(entry->waiter, response_to_result(entry->label, response.ok, std::move(response.payload), response.error));
    }

    // The events of frames that arrive together go into the buffer together,
    // under one lock, and the consumer is woken once for them: when the
    // reader is about to wait for the socket (the socket tells), or after
    // `wake_every` events of a steady stream (well below the buffer's count
    // cap, so that the stream still reaches it), or once those read hold an
    // eighth of the byte cap. The wake-up runs in a handler of its own and
    // holds no lock, so a consumer waiting on a context this thread runs
    // takes the events at once, without a hop through the executor's queue.
    static constexpr int wake_every = 64;
    int unwoken = 0;
    bool wake_posted = false;
    std::vector<SessionEventBuffer::Held> unpushed;
    // What a consumer on another thread handed back, freed here.
    std::vector<Event> spent;
    std::size_t unpushed_bytes = 0;
    const std::size_t push_bytes;

    void push_event(Event event) {
        // A handed-back event is freed for each one read, so that this
        // thread's allocator cache holds what the next one needs, as when
        // each is freed once read.
        if (!spent.empty()) spent.pop_back();
        const std::size_t held = event_held_bytes(event);
        unpushed.push_back({std::move(event), held});
        unpushed_bytes += held;
        if (unwoken++ == 0) socket->arm_read_wait();
        if (unwoken >= wake_every || unpushed_bytes >= push_bytes) wake_consumer();
    }

    void push_unpushed() {
        if (unpushed.empty()) return;
        spent.clear();
        events->push_all(unpushed, spent);
        unpushed_bytes = 0;
    }

    void wake_consumer() {
        unwoken = 0;
        push_unpushed();
        if (wake_posted || ended) return;
        wake_posted = true;
        asio::post(socket->executor(), [self = shared_from_this()] {
            self->wake_posted = false;
            self->events->notifier().notify_all_inline();
        });
    }

    // The reader is about to wait for the socket.
    void on_read_wait() {
        if (unwoken > 0) wake_consumer();
        // Nothing is read meanwhile to free them one by one.
        spent.clear();
    }

    void on_text(std::string_view text) {
        activity->set(true);
        if (auto frame = read_frame_once(text)) {
            if (frame->index() == 0) push_event(std::move(std::get<0>(*frame)));
            else on_response(std::get<1>(*frame));
            return;
        }
        // Unreadable as a whole: read as before, so that an event frame the
        // consumer cannot read still takes its place (after those read
        // before it) and reports its fault.
        auto frame = read_incoming_frame(text);
        if (!frame) return;
        if (frame->index() == 0) {
            push_unpushed();
            events->push(std::string(text));
        } else {
            on_response(std::get<1>(*frame));
        }
    }

    void finish(const SessionEndReason& reason) {
        if (ended) return;
        ended = true;
        {
            std::lock_guard lock(end_mutex);
            end = reason;
        }
        std::vector<std::pair<WaiterPtr, GatewayClientError>> answers;
        for (auto& [id, entry] : pending.slots())
            answers.emplace_back(std::move(entry.waiter),
                                 error_for_reason(reason, "; request " + entry.label + " did not complete"));
        for (auto& queued : write_queue) answers.emplace_back(std::move(queued.waiter), error_for_reason(reason, ""));
        // Permits go back once their callers are answered, below.
        auto held_pending = std::move(pending.slots());
        auto held_queue = std::move(write_queue);
        pending.slots().clear();
        write_queue.clear();
        timer.cancel();
        push_unpushed();
        events->close();
        permits.close();
        socket->shutdown_transport();
        activity->set(false);
        for (auto& [waiter, error] : answers) complete(waiter, gateway_fail(std::move(error)));
        farewell.reset();
        for (auto& done : std::exchange(farewell_done, {})) done();
    }

    // On the strand: the close frame, as when the handle is dropped.
    void say_farewell(std::function<void()> done) {
        if (ended) return done();
        farewell_done.push_back(std::move(done));
        request_shutdown();
    }
};

}  // namespace detail

namespace {

using detail::SessionCore;

// The one reader of the socket: each message is handled where it is read,
// and several frames that arrive together are read one after another
// without waiting in between.
asio::awaitable<void> run_session_reader(std::shared_ptr<SessionCore> core) {
    beast::flat_buffer buffer;
    while (!core->ended) {
        buffer.clear();
        auto [ec, size] = co_await core->socket->read_message(buffer);
        (void)size;
        if (core->ended) co_return;
        if (!ec) {
            if (core->socket->got_text()) {
                const auto data = buffer.cdata();
                core->on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
            } else {
                core->activity->set(true);
            }
            continue;
        }
        if (ec == beast::websocket::error::closed) {
            core->activity->set(true);
            const auto reason = core->socket->close_reason();
            core->finish({SessionEndReason::Kind::Closed,
                          close_message(reason.code == beast::websocket::close_code::none ? std::nullopt
                                                                                         : std::optional(reason))});
        } else if (is_end_of_stream(ec)) {
            core->finish({SessionEndReason::Kind::Closed, "Gateway ended the WebSocket stream"});
        } else {
            core->finish({SessionEndReason::Kind::Failed, ec.message()});
        }
        co_return;
    }
}

// Queues the request on the session's strand and suspends the caller until
// the session answers it: by the response, its deadline, a failure, the
// session's end, or the caller's own cancellation.
// Both are the caller's, in its coroutine frame: the operation starts while
// the caller suspends on it, and the request moves from there to the strand
// once, instead of through every layer of the operation.
auto request_reply(const std::shared_ptr<SessionCore>& core, SessionRequest& request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, ReplySignature>(
        [&core, &request](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            auto waiter = std::make_shared<ReplyWaiter>(ReplyHandler(std::move(handler)));
            waiter->executor = std::move(ex);
            // A caller on the session's own context shares its registry,
            // which the session holds already.
            const auto* io = pasync::io_context_of(waiter->executor);
            waiter->registry = io != nullptr && io == core->io ? core->registry
                                                               : pasync::detail::WaitRegistry::of(waiter->executor);
            // A context that is shutting down: dropping the waiter unwinds
            // the caller.
            if (!waiter->registry->enroll(waiter)) return;
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<SessionCore>(core), id = request.id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    auto c = weak.lock();
                    if (!c) return;
                    asio::post(c->socket->executor(), [c, id] { c->cancel(id); });
                });
            }
            request.waiter = std::move(waiter);
            asio::dispatch(core->socket->executor(),
                           [core, request = std::move(request)]() mutable { core->submit(request); });
        },
        asio::use_awaitable);
}

}  // namespace

DispatchGuard trivial_dispatch_guard() {
    return [](EnqueueHandle& enqueue) -> platform::Result<void> {
        enqueue();
        return {};
    };
}

SessionEventBuffer::SessionEventBuffer(std::size_t max_bytes, std::size_t max_events)
    : m_max_bytes(std::max<std::size_t>(max_bytes, 1)), m_max_events(std::max<std::size_t>(max_events, 1)) {}

namespace {

// One heap block of `n` bytes as the C library's allocator takes it: a
// header word, rounded up to 16 bytes, at least 32; large blocks are mapped
// whole pages at a time.
std::size_t block_bytes(std::size_t n) {
    if (n == 0) return 0;
    if (n >= 128 * 1024) return (n + 16 + 4095) / 4096 * 4096;
    return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

// The heap block of a string's characters; a short one keeps them inside
// itself and has none.
std::size_t text_block_bytes(const std::string& text) {
    const auto* self = reinterpret_cast<const char*>(&text);
    const char* chars = text.data();
    if (chars >= self && chars < self + sizeof text) return 0;
    return block_bytes(text.capacity() + 1);
}

// A map node: the tree's links and colour, then the member.
constexpr std::size_t k_member_node_bytes = 4 * sizeof(void*) + sizeof(nlohmann::json::object_t::value_type);

// What a container or string holds itself, children aside.
std::size_t own_block_bytes(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: return block_bytes(sizeof(nlohmann::json::object_t));
        case nlohmann::json::value_t::array: {
            const auto& items = value.get_ref<const nlohmann::json::array_t&>();
            return block_bytes(sizeof items) + block_bytes(items.capacity() * sizeof(nlohmann::json));
        }
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const nlohmann::json::string_t&>();
            return block_bytes(sizeof text) + text_block_bytes(text);
        }
        case nlohmann::json::value_t::binary: {
            const auto& bytes = value.get_ref<const nlohmann::json::binary_t&>();
            return block_bytes(sizeof bytes) + block_bytes(bytes.capacity());
        }
        default: return 0;
    }
}

// Nesting walked by recursion; deeper values (only a payload built in code
// gets there: a frame is read to 127 levels) are walked with a stack of
// their own, so that no nesting reaches the thread stack's end.
constexpr unsigned k_recursive_depth = 128;

std::size_t json_held_bytes(const nlohmann::json& value, unsigned depth);

std::size_t deep_held_bytes(const nlohmann::json& root) {
    std::size_t total = 0;
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json& value = *pending.back();
        pending.pop_back();
        total += own_block_bytes(value);
        if (value.is_object()) {
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                total += block_bytes(k_member_node_bytes) + text_block_bytes(key);
                pending.push_back(&member);
            }
        } else if (value.is_array()) {
            for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) pending.push_back(&item);
        }
    }
    return total;
}

// What a value holds beyond its own place.
std::size_t json_held_bytes(const nlohmann::json& value, unsigned depth) {
    if (depth >= k_recursive_depth) return deep_held_bytes(value);
    std::size_t total = own_block_bytes(value);
    if (value.is_object()) {
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            total += block_bytes(k_member_node_bytes) + text_block_bytes(key);
            if (member.is_structured() || member.is_string() || member.is_binary())
                total += json_held_bytes(member, depth + 1);
        }
    } else if (value.is_array()) {
        for (const auto& item : value.get_ref<const nlohmann::json::array_t&>())
            if (item.is_structured() || item.is_string() || item.is_binary()) total += json_held_bytes(item, depth + 1);
    }
    return total;
}

}  // namespace

std::size_t event_held_bytes(const Event& event) {
    return text_block_bytes(event.event) + json_held_bytes(event.payload, 0);
}

void SessionEventBuffer::push(std::string text) {
    Entry entry;
    entry.held = text_block_bytes(text);
    entry.text = std::move(text);
    push_entry(std::move(entry), true);
}

void SessionEventBuffer::push(Event event, bool wake) {
    Entry entry;
    entry.held = event_held_bytes(event);
    entry.event = std::move(event);
    push_entry(std::move(entry), wake);
}

void SessionEventBuffer::push_locked(Entry& entry) {
    entry.seq = m_next_seq++;
    if (entry.event) m_pusher = std::this_thread::get_id();
    if (entry.held > m_max_bytes) return;
    while (!m_entries.empty() && (m_entries.size() >= m_max_events || m_retained_bytes + entry.held > m_max_bytes)) {
        m_retained_bytes -= std::min(m_retained_bytes, m_entries.front().held);
        m_entries.pop_front();
    }
    m_retained_bytes += entry.held;
    m_entries.push_back(std::move(entry));
}

void SessionEventBuffer::take_spent_locked(std::vector<Event>& spent) {
    // The caller's emptied vector takes the next hand-backs, so that the
    // two vectors' blocks go back and forth instead of being made anew.
    if (spent.empty()) {
        spent.swap(m_spent);
    } else {
        std::move(m_spent.begin(), m_spent.end(), std::back_inserter(spent));
        m_spent.clear();
    }
    m_spent_bytes = 0;
}

void SessionEventBuffer::push_entry(Entry entry, bool wake) {
    std::vector<Event> spent;
    {
        std::lock_guard lock(m_mutex);
        push_locked(entry);
        take_spent_locked(spent);
    }
    spent.clear();
    if (wake) m_notify.notify_all();
}

void SessionEventBuffer::push_all(std::vector<Held>& events) {
    std::vector<Event> spent;
    push_all(events, spent);
}

void SessionEventBuffer::push_all(std::vector<Held>& events, std::vector<Event>& spent) {
    {
        std::lock_guard lock(m_mutex);
        for (auto& held : events) {
            Entry entry;
            entry.event = std::move(held.event);
            entry.held = held.bytes;
            push_locked(entry);
        }
        take_spent_locked(spent);
    }
    // The events' remains are freed outside the lock.
    events.clear();
}

void SessionEventBuffer::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_notify.notify_all();
}

std::size_t SessionEventBuffer::retained_events() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::size_t SessionEventBuffer::retained_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_retained_bytes;
}

namespace {

// The largest event a consumer on another thread copies and hands back.
constexpr std::size_t k_lent_max_bytes = 64 * 1024;

}  // namespace

SessionEventBuffer::Step SessionEventBuffer::next_locked(std::uint64_t& cursor) {
    Step step;
    // Sequence numbers grow along the queue (with gaps where an event was
    // too large to keep), so the entry is where its number says when no gap
    // comes before it, and found by bisection otherwise, never by a scan.
    auto it = m_entries.end();
    if (!m_entries.empty() && cursor >= m_entries.front().seq && cursor - m_entries.front().seq < m_entries.size() &&
        m_entries[cursor - m_entries.front().seq].seq == cursor)
        it = m_entries.begin() + static_cast<std::ptrdiff_t>(cursor - m_entries.front().seq);
    else
        it = std::lower_bound(m_entries.begin(), m_entries.end(), cursor,
                              [](const Entry& entry, std::uint64_t seq) { return entry.seq < seq; });
    if (it != m_entries.end()) {
        if (it->seq == cursor) {
            cursor = it->seq + 1;
            step.kind = Step::Kind::event;
            // The cursor never comes back to a taken entry, so its event is
            // moved out and it holds nothing more; its place still counts
            // towards the count cap until it gives way.
            if (it->event) {
                step.event = std::move(*it->event);
                it->event.reset();
                // A large event is handed over as it is: copying it would
                // cost as much as the allocations it spares, and hold it twice.
                if (std::this_thread::get_id() != m_pusher && it->held <= k_lent_max_bytes &&
                    it->held <= m_max_bytes / 8) {
                    step.lent = true;
                    step.lent_bytes = it->held;
                }
            } else {
                // Read once the lock is released.
                step.text = std::move(it->text);
                std::string().swap(it->text);
                step.unread = true;
            }
            m_retained_bytes -= std::min(m_retained_bytes, it->held);
            it->held = 0;
        } else {
            step.kind = Step::Kind::lagged;
            step.lag = it->seq - cursor;
            cursor = it->seq;
        }
        return step;
    }
    if (cursor < m_next_seq) {
        step.kind = Step::Kind::lagged;
        step.lag = m_next_seq - cursor;
        cursor = m_next_seq;
        return step;
    }
    step.kind = m_closed ? Step::Kind::closed : Step::Kind::empty;
    return step;
}

void SessionEventBuffer::read_unread(Step& step) {
    if (!step.unread) return;
    step.unread = false;
    step.event = parse_session_event(step.text);
    std::string().swap(step.text);
}

void SessionEventBuffer::return_lent(Step* first, Step* last) {
    // The copies are made before the lock is taken, the originals kept in
    // the steps' places meanwhile: one for a single step, a vector for more.
    std::optional<Event> one;
    std::vector<Event> more;
    std::size_t bytes = 0;
    for (Step* step = first; step != last; ++step) {
        if (!step->lent) continue;
        step->lent = false;
        Event original = std::move(*step->event);
        step->event = original;
        bytes += step->lent_bytes;
        if (!one) {
            one.emplace(std::move(original));
        } else {
            if (more.empty()) more.reserve(static_cast<std::size_t>(last - step));
            more.push_back(std::move(original));
        }
    }
    if (!one) return;
    std::vector<Event> doomed;
    {
        std::lock_guard lock(m_mutex);
        m_spent.push_back(std::move(*one));
        for (auto& original : more) m_spent.push_back(std::move(original));
        m_spent_bytes += bytes;
        // A pusher that has stopped pushing frees nothing: beyond their
        // bound the hand-backs are freed here instead.
        if (m_spent_bytes > m_max_bytes / 8 || m_spent.size() > m_max_events) {
            doomed.swap(m_spent);
            m_spent_bytes = 0;
        }
    }
}

SessionEventBuffer::Step SessionEventBuffer::next(std::uint64_t& cursor) {
    const auto ticket = m_notify.ticket();
    Step step;
    {
        std::lock_guard lock(m_mutex);
        step = next_locked(cursor);
    }
    step.ticket = ticket;
    read_unread(step);
    return_lent(&step, &step + 1);
    return step;
}

void SessionEventBuffer::next_batch(std::uint64_t& cursor, std::size_t max, std::vector<Step>& out) {
    const auto ticket = m_notify.ticket();
    const std::size_t first = out.size();
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < std::max<std::size_t>(max, 1); ++i) {
            Step step = next_locked(cursor);
            step.ticket = ticket;
            const bool last = step.kind != Step::Kind::event;
            // An empty step after events only says "no more now".
            if (step.kind == Step::Kind::empty && out.size() > first) break;
            out.push_back(std::move(step));
            if (last) break;
        }
    }
    for (std::size_t i = first; i < out.size(); ++i) read_unread(out[i]);
    return_lent(out.data() + first, out.data() + out.size());
}

GatewaySession& GatewaySession::operator=(GatewaySession&& other) noexcept {
    if (this != &other) {
        GatewaySession dropped(std::move(*this));
        m_core = std::move(other.m_core);
    }
    return *this;
}

GatewaySession::~GatewaySession() {
    if (!m_core) return;
    // Not through the strand once its context is gone: the context's end has
    // ended the session's I/O already.
    m_core->registry->while_live([core = m_core] {
        asio::post(core->socket->executor(), [core] { core->request_shutdown(); });
    });
}

std::shared_ptr<platform::async::Watch<bool>> GatewaySession::activity() const { return m_core->activity; }

std::optional<SessionEndReason> GatewaySession::end_reason() const {
    std::lock_guard lock(m_core->end_mutex);
    return m_core->end;
}

std::size_t GatewaySession::free_request_permits() const { return m_core->permits.available(); }

GatewaySession start_gateway_session(std::shared_ptr<GatewaySocket> socket, const SessionSettings& settings) {
    auto core = std::make_shared<SessionCore>(socket, settings);
    std::weak_ptr<pasync::Watch<bool>> activity = core->activity;
    socket->set_control_handler([activity](beast::websocket::frame_type kind, std::string_view) {
        // Pings and pongs count as activity; the close frame is reported by
        // the read it ends.
        if (kind == beast::websocket::frame_type::close) return;
        if (auto watch = activity.lock()) watch->set(true);
    });
    core->farewell = pasync::Farewells::of(socket->executor())->add(
        [weak = std::weak_ptr<SessionCore>(core)](std::function<void()> done) {
            auto live = weak.lock();
            if (!live) return done();
            asio::post(live->socket->executor(),
                       [live, done = std::move(done)]() mutable { live->say_farewell(std::move(done)); });
        });
    socket->set_read_wait_handler([weak = std::weak_ptr<SessionCore>(core)] {
        if (auto live = weak.lock()) live->on_read_wait();
    });
    asio::co_spawn(socket->executor(), run_session_reader(core), asio::detached);
    return GatewaySession(std::move(core));
}

GatewayClientError end_reason_error(const detail::SessionCore& core) {
    std::lock_guard lock(core.end_mutex);
    if (!core.end) return GatewayClientError::session_closed("session task ended");
    return error_for_reason(*core.end, "");
}

std::string close_message(const std::optional<beast::websocket::close_reason>& frame) {
    if (!frame || frame->code == beast::websocket::close_code::none) return "Gateway closed the WebSocket";
    return "Gateway closed the WebSocket (" + std::to_string(frame->code) + "): " + std::string(frame->reason.data(), frame->reason.size());
}

GatewayResult<nlohmann::json> response_to_result(std::string_view method, bool ok, nlohmann::json payload,
                                                 const std::optional<GatewayErrorShape>& error) {
    if (ok) return payload;
    GatewayRejection rejection;
    rejection.method = std::string(method);
    if (error) {
        rejection.code = error->code;
        rejection.message = error->message;
        rejection.details = error->details;
        rejection.retryable = error->retryable;
        rejection.retry_after_ms = error->retryAfterMs;
    }
    if (rejection.code.empty()) rejection.code = "UNKNOWN";
    if (rejection.message.empty()) rejection.message = "Gateway rejected the request";
    return gateway_fail(GatewayClientError::rejected(std::move(rejection)));
}

asio::awaitable<GatewayResult<>> write_session_frame(const std::shared_ptr<GatewaySocket>& socket, std::string message,
                                                     SocketDuration limit, std::string label, DispatchGuard* guard) {
    if (guard && *guard) {
        EnqueueHandle handle;
        auto verdict = (*guard)(handle);
        if (!verdict) {
            if (!handle.used()) co_return gateway_fail(GatewayClientError::dispatch_rejected(verdict.error().message));
            // The frame was let through and then refused: nothing is written,
            // and the session cannot tell what the Gateway should see next.
            co_return gateway_fail(
                GatewayClientError::session_closed("dispatch guard rejected after enqueue: " + verdict.error().message));
        }
        if (!handle.used())
            co_return gateway_fail(GatewayClientError::dispatch_rejected("dispatch guard did not enqueue the request"));
    }
    auto [ec, timed_out] = co_await run_with_socket_limit(socket, limit, socket->write(message));
    if (timed_out) co_return gateway_fail(GatewayClientError::write_timed_out(std::move(label)));
    if (ec) co_return gateway_fail(GatewayClientError::connection_failed(ec.message()));
    co_return GatewayResult<>();
}

asio::awaitable<GatewayResult<>> write_request_frame(const std::shared_ptr<GatewaySocket>& socket, SocketDuration limit,
                                                     const nlohmann::json& params, const std::string& id,
                                                     const std::string& method, DispatchGuard* guard) {
    co_return co_await write_session_frame(socket, request_frame_text(id, method, params), limit, method, guard);
}

asio::awaitable<GatewayResult<IncomingFrame>> read_session_frame(const std::shared_ptr<GatewaySocket>& socket,
                                                                 SocketDuration write_limit) {
    (void)write_limit;  // Beast answers pings itself, under its own write lock.
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, text] = co_await socket->read(buffer);
        if (ec == beast::websocket::error::closed) {
            const auto reason = socket->close_reason();
            co_return gateway_fail(GatewayClientError::session_closed(close_message(
                reason.code == beast::websocket::close_code::none ? std::nullopt : std::optional(reason))));
        }
        if (is_end_of_stream(ec))
            co_return gateway_fail(GatewayClientError::session_closed("Gateway ended the WebSocket stream"));
        if (ec) co_return gateway_fail(GatewayClientError::connection_failed(ec.message()));
        if (!text) continue;
        auto frame = read_incoming_frame(beast::buffers_to_string(buffer.data()));
        if (!frame) co_return gateway_fail(GatewayClientError::invalid_frame(frame.error().message));
        co_return std::move(*frame);
    }
}

asio::awaitable<GatewayResult<nlohmann::json>> send_gateway_request(const GatewaySession& session, std::string method,
                                                                    nlohmann::json params, Deadline deadline,
                                                                    std::optional<DispatchGuard> guard) {
    if (method.empty()) co_return gateway_fail(GatewayClientError::invalid_frame("request method must not be empty"));
    const auto core = session.core();
    // A free permit is taken without a hop through the executor; only a
    // caller that has to wait for one waits (with its deadline's timer).
    std::optional<pasync::AsyncSemaphore::Permit> permit;
    auto taken = core->permits.try_acquire();
    if (!taken) co_return gateway_fail(end_reason_error(*core));
    permit = std::move(*taken);
    if (!permit) {
        // (No co_await inside a conditional expression: g++ 12 mishandles
        // the temporaries there.)
        platform::Result<pasync::AsyncSemaphore::Permit> waited = std::unexpected(pasync::closed_error());
        if (deadline) waited = co_await core->permits.acquire_until(*deadline);
        else waited = co_await core->permits.acquire();
        if (!waited) {
            if (waited.error().is(pasync::timeout_kind))
                co_return gateway_fail(GatewayClientError::request_timed_out(std::move(method)));
            co_return gateway_fail(end_reason_error(*core));
        }
        permit = std::move(*waited);
    }
    SessionRequest request{core->next_id.fetch_add(1),
                           std::move(method),
                           deadline,
                           std::move(params),
                           std::move(*permit),
                           std::move(guard),
                           nullptr};
    // The session's own timer keeps the deadline, so the caller arms none.
    co_return co_await request_reply(core, request);
}

GatewayResult<Event> parse_session_event(std::string_view text) {
    auto event = read_event(text);
    if (!event) return gateway_fail(GatewayClientError::invalid_frame(event.error().message));
    return std::move(*event);
}

namespace {

// A consumer holding or waiting for the consumer's lock, for as long as it
// does.
class QueuedConsumer {
public:
    explicit QueuedConsumer(SessionCore& core) : m_core(core) { m_core.queued_consumers.fetch_add(1); }
    ~QueuedConsumer() { m_core.queued_consumers.fetch_sub(1); }
    QueuedConsumer(const QueuedConsumer&) = delete;
    QueuedConsumer& operator=(const QueuedConsumer&) = delete;

private:
    SessionCore& m_core;
};

// The consumer's lock, without a hop when nobody else holds it.
asio::awaitable<platform::Result<pasync::AsyncSemaphore::Permit>> consumer_lock(SessionCore& core) {
    auto taken = core.consumer.try_acquire();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    if (*taken) co_return std::move(**taken);
    co_return co_await core.consumer.acquire();
}

GatewayResult<Event> step_answer(SessionEventBuffer::Step& step, const SessionCore& core) {
    switch (step.kind) {
        case SessionEventBuffer::Step::Kind::event: return std::move(step.event);
        case SessionEventBuffer::Step::Kind::lagged: return gateway_fail(GatewayClientError::events_lagged(step.lag));
        case SessionEventBuffer::Step::Kind::closed:
        case SessionEventBuffer::Step::Kind::empty: break;
    }
    return gateway_fail(end_reason_error(core));
}

// What the buffer has now, taken without the consumer's lock when no other
// consumer holds it or waits for it; nothing when the consumer has to wait.
// Outside the coroutines, so that their frames stay small enough for the
// executor's recycled blocks: the steps are large.
std::optional<GatewayResult<Event>> take_waiting_event(SessionCore& core) {
    if (core.queued_consumers.load(std::memory_order_acquire) != 0) return std::nullopt;
    auto step = core.events->next(core.cursor);
    if (step.kind == SessionEventBuffer::Step::Kind::empty) return std::nullopt;
    return step_answer(step, core);
}

bool take_waiting_events(SessionCore& core, std::size_t max, std::vector<GatewayResult<Event>>& out) {
    if (core.queued_consumers.load(std::memory_order_acquire) != 0) return false;
    std::vector<SessionEventBuffer::Step> steps;
    core.events->next_batch(core.cursor, max, steps);
    if (steps.size() == 1 && steps.front().kind == SessionEventBuffer::Step::Kind::empty) return false;
    out.reserve(steps.size());
    for (auto& step : steps) out.push_back(step_answer(step, core));
    return true;
}

asio::awaitable<GatewayResult<Event>> wait_for_event(std::shared_ptr<SessionCore> core) {
    QueuedConsumer queued(*core);
    // The consumer's lock without a hop when nobody else holds it.
    std::optional<pasync::AsyncSemaphore::Permit> lock;
    if (auto taken = core->consumer.try_acquire(); taken && *taken) lock = std::move(**taken);
    if (!lock) {
        auto waited = co_await consumer_lock(*core);
        if (!waited) co_return gateway_fail(end_reason_error(*core));
        lock = std::move(*waited);
    }
    while (true) {
        auto step = core->events->next(core->cursor);
        if (step.kind != SessionEventBuffer::Step::Kind::empty) co_return step_answer(step, *core);
        co_await core->events->notifier().wait(step.ticket);
    }
}

asio::awaitable<std::vector<GatewayResult<Event>>> wait_for_events(std::shared_ptr<SessionCore> core,
                                                                   std::size_t max) {
    std::vector<GatewayResult<Event>> out;
    std::vector<SessionEventBuffer::Step> steps;
    QueuedConsumer queued(*core);
    auto lock = co_await consumer_lock(*core);
    if (!lock) {
        out.push_back(gateway_fail(end_reason_error(*core)));
        co_return out;
    }
    while (true) {
        steps.clear();
        core->events->next_batch(core->cursor, max, steps);
        if (steps.size() == 1 && steps.front().kind == SessionEventBuffer::Step::Kind::empty) {
            co_await core->events->notifier().wait(steps.front().ticket);
            continue;
        }
        out.reserve(steps.size());
        for (auto& step : steps) out.push_back(step_answer(step, *core));
        co_return out;
    }
}

}  // namespace

asio::awaitable<GatewayResult<Event>> next_session_event(const GatewaySession& session) {
    if (auto ready = take_waiting_event(*session.core())) co_return std::move(*ready);
    co_return co_await wait_for_event(session.core());
}

asio::awaitable<std::vector<GatewayResult<Event>>> next_session_events(const GatewaySession& session,
                                                                      std::size_t max) {
    std::vector<GatewayResult<Event>> out;
    if (take_waiting_events(*session.core(), max, out)) co_return out;
    co_return co_await wait_for_events(session.core(), max);
}

}  // namespace gateway
