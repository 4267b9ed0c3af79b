// An open Gateway session: the I/O on the socket's strand that alone owns the
// socket once the connect handshake is done (one reader, a queue of writes,
// one deadline timer), and the caller's side of it (requests matched to their
// responses by id, the retained event buffer and its one consumer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/errors.hpp"
#include "gateway_client/frames.hpp"
#include "gateway_client/socket.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/watch.hpp"
#include "platform/error.hpp"

namespace gateway {

using SessionClock = std::chrono::steady_clock;
using Deadline = std::optional<SessionClock::time_point>;

struct SessionEndReason {
    enum class Kind { Closed, Failed, WriteTimedOut };
    Kind kind = Kind::Closed;
    std::string text;
};

// Handed to a dispatch guard: calling it queues the request frame; only the
// first call counts.
class EnqueueHandle {
public:
    void operator()() noexcept { m_used = true; }
    bool used() const noexcept { return m_used; }

private:
    bool m_used = false;
};

// Runs on the session's strand just before the frame is written, and must not
// wait.
using DispatchGuard = std::function<platform::Result<void>(EnqueueHandle&)>;

// The guard of plain requests: queue the frame, succeed.
DispatchGuard trivial_dispatch_guard();

// The heap bytes an event holds: its name and every string, array and object
// of its payload, each block as the allocator hands it out (with its header
// and rounding). A payload of small objects and arrays holds many times its
// text. What the event buffer counts against its byte cap.
std::size_t event_held_bytes(const Event& event);

// The events a session keeps for its consumer, bounded by a count cap (which
// bounds the entries' own places too) and a byte cap of the heap the kept
// events hold (event_held_bytes, or a text's own block); older ones give way
// to newer ones, and an event that would hold more than the byte cap by
// itself is not kept. An event is kept as read by the session, so the
// consumer does not read it again; a text pushed as is is read when taken.
// What the consumer has taken no longer counts.
class SessionEventBuffer {
public:
    SessionEventBuffer(std::size_t max_bytes, std::size_t max_events);

    // push_session_event: a frame's text, read when it is taken.
    void push(std::string text);
    // An event already read from a frame. Without `wake` the consumer is not
    // woken: the pusher calls wake() once for a batch.
    void push(Event event, bool wake = true);
    void wake() { m_notify.notify_all(); }
    // An event with what it holds (event_held_bytes), counted once by the
    // pusher.
    struct Held {
        Event event;
        std::size_t bytes = 0;
    };
    // The events in order under one lock, each as push(event, false) would
    // keep it; `events` is left empty.
    void push_all(std::vector<Held>& events);
    // As push_all(events), and `spent`, which the pusher has emptied, comes
    // back with the events consumers on other threads handed back since the
    // last push, for the pusher to free on its own thread.
    void push_all(std::vector<Held>& events, std::vector<Event>& spent);
    // close_event_buffer
    void close();

    // Entries kept, taken ones included until they give way.
    std::size_t retained_events() const;
    // What the kept entries hold, as the byte cap counts it.
    std::size_t retained_bytes() const;

    // The consumer's step: the entry at `cursor` or the first after it, with
    // the cursor moved; a lag; the end; or nothing yet (with a ticket to wait
    // on, taken before the buffer was inspected).
    struct Step {
        enum class Kind { event, lagged, closed, empty } kind = Kind::empty;
        GatewayResult<Event> event;
        std::uint64_t lag = 0;
        platform::async::Notify::Ticket ticket = 0;
        // An entry kept as text, while it waits to be read outside the lock.
        std::string text;
        bool unread = false;
        // An event the pusher's thread made, taken on another thread: the
        // taker keeps a copy of its own and hands this one back (with what
        // it holds) to be freed where it was made.
        bool lent = false;
        std::size_t lent_bytes = 0;
    };
    Step next(std::uint64_t& cursor);

    // Up to `max` steps at once under one lock, stopping after a lag, the end
    // or when nothing is left; the last step is `empty` (with its ticket) or
    // `closed` when the buffer had no more.
    void next_batch(std::uint64_t& cursor, std::size_t max, std::vector<Step>& out);

    platform::async::Notify& notifier() noexcept { return m_notify; }

private:
    struct Entry {
        // Absent once taken, or for a text that is read when taken.
        std::optional<Event> event;
        std::string text;
        // What it holds on the heap, counted against the byte cap; nothing
        // once taken.
        std::size_t held = 0;
        std::uint64_t seq = 0;
    };

    void push_entry(Entry entry, bool wake);
    // With the mutex held: the events handed back since the last push, into
    // the pusher's emptied `spent`, which takes the next hand-backs.
    void take_spent_locked(std::vector<Event>& spent);
    // Outside the lock: copies lent events for the taker and hands their
    // originals back.
    void return_lent(Step* first, Step* last);
    // With the mutex held: gives the entry its number and keeps it, older
    // ones giving way, unless it is larger than the byte cap by itself.
    void push_locked(Entry& entry);
    // With the mutex held; the ticket is the caller's, and so is reading a
    // text entry (read_unread, without the mutex).
    Step next_locked(std::uint64_t& cursor);
    static void read_unread(Step& step);

    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::uint64_t m_next_seq = 0;
    std::size_t m_retained_bytes = 0;
    bool m_closed = false;
    // The thread of the last push. A consumer on another thread does not
    // free the events it takes, so that the pusher's allocations go back to
    // the pusher's own per-thread cache instead of draining it for good.
    std::thread::id m_pusher;
    // Taken events handed back, freed by the next push; held to an eighth
    // of the byte cap and to the count cap, beyond which the consumer frees
    // them itself.
    std::vector<Event> m_spent;
    std::size_t m_spent_bytes = 0;
    const std::size_t m_max_bytes;
    const std::size_t m_max_events;
    platform::async::Notify m_notify;
};

struct SessionSettings {
    SocketDuration write_timeout = std::chrono::seconds(10);
    std::size_t max_buffered_event_bytes = 64u * 1024 * 1024;
    std::size_t max_buffered_events = 256;
    std::size_t max_concurrent_requests = 64;
};

namespace detail {
struct SessionCore;
}

// The handle of one running session; dropping it shuts the session down.
class GatewaySession {
public:
    GatewaySession() = default;
    explicit GatewaySession(std::shared_ptr<detail::SessionCore> core) : m_core(std::move(core)) {}
    GatewaySession(GatewaySession&&) noexcept = default;
    GatewaySession& operator=(GatewaySession&& other) noexcept;
    GatewaySession(const GatewaySession&) = delete;
    GatewaySession& operator=(const GatewaySession&) = delete;
    ~GatewaySession();

    // The activity signal: its version moves with every message received;
    // its value turns false once the task has ended.
    std::shared_ptr<platform::async::Watch<bool>> activity() const;
    // Absent while the task runs.
    std::optional<SessionEndReason> end_reason() const;
    // Permits not held by a request right now.
    std::size_t free_request_permits() const;

    const std::shared_ptr<detail::SessionCore>& core() const noexcept { return m_core; }

private:
    std::shared_ptr<detail::SessionCore> m_core;
};

// Creates the session's structures over the handshaken socket and starts its
// reader on the socket's strand.
GatewaySession start_gateway_session(std::shared_ptr<GatewaySocket> socket, const SessionSettings& settings);

// The error for the session's end reason; "session task ended" while none is
// published.
GatewayClientError end_reason_error(const detail::SessionCore& core);

// "Gateway closed the WebSocket ({code}): {reason}", or without a code
// "Gateway closed the WebSocket".
std::string close_message(const std::optional<boost::beast::websocket::close_reason>& frame);

// ok: the payload; otherwise Rejected with the defaults filled in.
GatewayResult<nlohmann::json> response_to_result(std::string_view method, bool ok, nlohmann::json payload,
                                                 const std::optional<GatewayErrorShape>& error);

// Writes one message within `limit`, running `guard` (when given) just before
// the frame is queued.
boost::asio::awaitable<GatewayResult<>> write_session_frame(const std::shared_ptr<GatewaySocket>& socket,
                                                             std::string message, SocketDuration limit,
                                                             std::string label, DispatchGuard* guard);

boost::asio::awaitable<GatewayResult<>> write_request_frame(const std::shared_ptr<GatewaySocket>& socket,
                                                             SocketDuration limit, const nlohmann::json& params,
                                                             const std::string& id, const std::string& method,
                                                             DispatchGuard* guard);

// The handshake's reader: the next text frame, read before any task exists.
// Pings are answered by the WebSocket layer with the same payload.
boost::asio::awaitable<GatewayResult<IncomingFrame>> read_session_frame(const std::shared_ptr<GatewaySocket>& socket,
                                                                        SocketDuration write_limit);

// Sends one request and waits for its outcome, never past `deadline`.
boost::asio::awaitable<GatewayResult<nlohmann::json>> send_gateway_request(
    const GatewaySession& session, std::string method, nlohmann::json params, Deadline deadline = std::nullopt,
    std::optional<DispatchGuard> guard = trivial_dispatch_guard());

// The next retained event, a lag, or once the buffer is drained and the
// session has ended, the end reason's error.
boost::asio::awaitable<GatewayResult<Event>> next_session_event(const GatewaySession& session);

// What next_session_event would answer for as many calls in a row as the
// buffer can answer at once (at most `max`, at least one: it waits while the
// buffer is empty); one wake-up for however many frames arrived meanwhile. A
// lag or the end is the last item.
boost::asio::awaitable<std::vector<GatewayResult<Event>>> next_session_events(const GatewaySession& session,
                                                                             std::size_t max);

// parse_session_event
GatewayResult<Event> parse_session_event(std::string_view text);

}  // namespace gateway
