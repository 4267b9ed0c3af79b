// The session I/O task, its reader, and the caller's side of a session.
#include "gateway_client/session.hpp"

#include <random>
#include <unordered_map>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/race.hpp"
#include "platform/async/semaphore.hpp"

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pasync = platform::async;
using Outcome = GatewayResult<nlohmann::json>;

namespace {

// The sending end of a request's one-shot outcome; dropping it unsent closes
// the slot, which the caller reads as the session being gone.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::shared_ptr<pasync::Channel<Outcome>> slot) : m_slot(std::move(slot)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept {
        if (this != &other) {
            close();
            m_slot = std::move(other.m_slot);
        }
        return *this;
    }
    ~Responder() { close(); }

    void send(Outcome outcome) {
        if (!m_slot) return;
        (void)m_slot->try_send(std::move(outcome));
        close();
    }

private:
    void close() {
        if (m_slot) m_slot->close();
        m_slot.reset();
    }
    std::shared_ptr<pasync::Channel<Outcome>> m_slot;
};

using AbandonedFlag = std::shared_ptr<std::atomic<bool>>;

struct SessionRequest {
    std::string id;
    std::string method;
    Deadline deadline;
    nlohmann::json params;
    pasync::AsyncSemaphore::Permit permit;
    AbandonedFlag abandoned;
    Responder responder;
    std::optional<DispatchGuard> guard;
};

struct CancelCommand {
    std::string id;
};

using SessionCommand = std::variant<SessionRequest, CancelCommand>;

// What the reader hands to the task.
struct SocketMessage {
    enum class Kind { text, binary, close, error, end } kind = Kind::text;
    std::string text;
    std::optional<beast::websocket::close_reason> close;
};

struct PendingEntry {
    std::string label;
    Deadline deadline;
    pasync::AsyncSemaphore::Permit permit;
    AbandonedFlag abandoned;
    Responder responder;
};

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

}  // namespace

namespace detail {

struct SessionCore {
    SessionCore(std::shared_ptr<GatewaySocket> socket_, const SessionSettings& settings)
        : socket(std::move(socket_)),
          write_timeout(settings.write_timeout),
          requests(std::max<std::size_t>(settings.max_concurrent_requests, 1) + 1),
          inbox(4),
          permits(std::max<std::size_t>(settings.max_concurrent_requests, 1)),
          consumer(1),
          events(std::make_shared<SessionEventBuffer>(settings.max_buffered_event_bytes, settings.max_buffered_events)),
          activity(std::make_shared<pasync::Watch<bool>>(true)) {}

    std::shared_ptr<GatewaySocket> socket;
    const SocketDuration write_timeout;
    pasync::Notify doorbell;
    std::atomic<bool> shutdown{false};
    pasync::Channel<SessionCommand> requests;
    pasync::Channel<SocketMessage> inbox;
    pasync::AsyncSemaphore permits;
    pasync::AsyncSemaphore consumer;
    std::uint64_t cursor = 0;  // under `consumer`
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<SessionEventBuffer> events;
    std::shared_ptr<pasync::Watch<bool>> activity;
    mutable std::mutex end_mutex;
    std::optional<SessionEndReason> end;
};

}  // namespace detail

namespace {

using detail::SessionCore;

// Reads messages and hands them to the task; the one reader of the socket,
// so that the task can wait on several things without cancelling a read.
asio::awaitable<void> run_session_reader(std::shared_ptr<SessionCore> core) {
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, text] = co_await core->socket->read(buffer);
        SocketMessage message;
        if (!ec) {
            message.kind = text ? SocketMessage::Kind::text : SocketMessage::Kind::binary;
            if (text) message.text = beast::buffers_to_string(buffer.data());
        } else if (ec == beast::websocket::error::closed) {
            message.kind = SocketMessage::Kind::close;
            const auto reason = core->socket->close_reason();
            if (reason.code != beast::websocket::close_code::none) message.close = reason;
        } else if (is_end_of_stream(ec)) {
            message.kind = SocketMessage::Kind::end;
        } else {
            message.kind = SocketMessage::Kind::error;
            message.text = ec.message();
        }
        const bool last = message.kind != SocketMessage::Kind::text && message.kind != SocketMessage::Kind::binary;
        auto sent = co_await core->inbox.send(std::move(message));
        core->doorbell.notify_all();
        if (!sent || last) co_return;
    }
}

class SessionTask {
public:
    explicit SessionTask(std::shared_ptr<SessionCore> core) : m_core(std::move(core)), m_random(std::random_device{}()) {}

    asio::awaitable<void> run() {
        std::optional<SessionEndReason> reason;
        while (!reason) {
            std::erase_if(m_pending, [](const auto& item) { return item.second.abandoned->load(); });
            const Deadline earliest = earliest_deadline();
            const auto ticket = m_core->doorbell.ticket();
            // Four sources, checked from a random one onwards so that none
            // has priority. (No probe sender exists, so no probe source.)
            const int start = static_cast<int>(m_random() % 4);
            bool handled = false;
            for (int i = 0; i < 4 && !handled && !reason; ++i) {
                switch ((start + i) % 4) {
                    case 0:
                        if (m_core->shutdown.load()) {
                            handled = true;
                            reason = co_await shut_down();
                        }
                        break;
                    case 1:
                        if (earliest && *earliest <= SessionClock::now()) {
                            handled = true;
                            expire();
                        }
                        break;
                    case 2: {
                        auto command = m_core->requests.try_receive();
                        if (command) {
                            handled = true;
                            reason = co_await handle(std::move(*command));
                        } else if (command.error().is(pasync::closed_kind)) {
                            handled = true;
                            reason = co_await shut_down();
                        }
                        break;
                    }
                    case 3: {
                        auto message = m_core->inbox.try_receive();
                        if (message) {
                            handled = true;
                            reason = co_await handle(std::move(*message));
                        }
                        break;
                    }
                }
            }
            if (handled || reason) continue;
            if (earliest) {
                asio::steady_timer timer(co_await asio::this_coro::executor, *earliest);
                co_await pasync::race(m_core->doorbell.wait(ticket), timer.async_wait(asio::use_awaitable));
            } else {
                co_await m_core->doorbell.wait(ticket);
            }
        }
        finish(*reason);
    }

private:
    Deadline earliest_deadline() const {
        Deadline earliest;
        for (const auto& [key, entry] : m_pending)
            if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
        return earliest;
    }

    asio::awaitable<std::optional<SessionEndReason>> shut_down() {
        co_await run_with_socket_limit(m_core->socket, m_core->write_timeout, m_core->socket->close_frame());
        co_return SessionEndReason{SessionEndReason::Kind::Closed, "closed by client"};
    }

    void expire() {
        const auto now = SessionClock::now();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.deadline && *it->second.deadline <= now) {
                it->second.responder.send(gateway_fail(GatewayClientError::request_timed_out(it->second.label)));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    asio::awaitable<std::optional<SessionEndReason>> handle(SessionCommand command) {
        if (auto* cancel = std::get_if<CancelCommand>(&command)) {
            m_pending.erase(cancel->id);
            co_return std::nullopt;
        }
        // A pointer, not a reference: g++ 12 loses reference locals across
        // suspension points.
        SessionRequest* const req = &std::get<SessionRequest>(command);
        if (req->abandoned->load()) co_return std::nullopt;
        const auto now = SessionClock::now();
        if (req->deadline && *req->deadline <= now) {
            req->responder.send(gateway_fail(GatewayClientError::request_timed_out(req->method)));
            co_return std::nullopt;
        }
        SocketDuration limit = m_core->write_timeout;
        bool deadline_bounds = false;
        if (req->deadline) {
            const auto remaining = *req->deadline - now;
            if (remaining < limit) limit = remaining;
            deadline_bounds = remaining <= m_core->write_timeout;
        }
        auto written = co_await write_request_frame(m_core->socket, limit, req->params, req->id, req->method,
                                                    req->guard ? &*req->guard : nullptr);
        if (written) {
            m_pending.insert_or_assign(req->id, PendingEntry{req->method, req->deadline, std::move(req->permit),
                                                                std::move(req->abandoned),
                                                                std::move(req->responder)});
            co_return std::nullopt;
        }
        const GatewayClientError error = written.error();
        switch (error.kind()) {
            case GatewayClientError::Kind::DispatchRejected:
                req->responder.send(gateway_fail(error));
                co_return std::nullopt;
            case GatewayClientError::Kind::WriteTimedOut:
                req->responder.send(gateway_fail(deadline_bounds ? GatewayClientError::request_timed_out(req->method)
                                                                    : GatewayClientError::write_timed_out(req->method)));
                co_return SessionEndReason{SessionEndReason::Kind::WriteTimedOut, req->method};
            default:
                req->responder.send(gateway_fail(error));
                co_return end_reason_from_error(error);
        }
    }

    asio::awaitable<std::optional<SessionEndReason>> handle(SocketMessage message) {
        switch (message.kind) {
            case SocketMessage::Kind::text: {
                m_core->activity->set(true);
                auto frame = read_incoming_frame(message.text);
                if (!frame) co_return std::nullopt;
                if (frame->index() == 0) {
                    m_core->events->push(std::move(message.text));
                    co_return std::nullopt;
                }
                auto& response = std::get<1>(*frame);
                auto it = m_pending.find(response.id);
                if (it == m_pending.end()) co_return std::nullopt;
                PendingEntry entry = std::move(it->second);
                m_pending.erase(it);
                entry.responder.send(
                    response_to_result(entry.label, response.ok, std::move(response.payload), response.error));
                co_return std::nullopt;
            }
            case SocketMessage::Kind::binary: m_core->activity->set(true); co_return std::nullopt;
            case SocketMessage::Kind::close:
                m_core->activity->set(true);
                co_return SessionEndReason{SessionEndReason::Kind::Closed, close_message(message.close)};
            case SocketMessage::Kind::end:
                co_return SessionEndReason{SessionEndReason::Kind::Closed, "Gateway ended the WebSocket stream"};
            case SocketMessage::Kind::error:
                co_return SessionEndReason{SessionEndReason::Kind::Failed, std::move(message.text)};
        }
        co_return std::nullopt;
    }

    void finish(const SessionEndReason& reason) {
        for (auto& [key, entry] : m_pending)
            entry.responder.send(gateway_fail(error_for_reason(reason, "; request " + entry.label + " did not complete")));
        m_pending.clear();
        {
            std::lock_guard lock(m_core->end_mutex);
            m_core->end = reason;
        }
        m_core->events->close();
        m_core->requests.close();
        while (m_core->requests.try_receive()) {
        }
        m_core->permits.close();
        m_core->inbox.close();
        m_core->socket->shutdown_transport();
        m_core->activity->set(false);
    }

    std::shared_ptr<SessionCore> m_core;
    std::unordered_map<std::string, PendingEntry> m_pending;
    std::minstd_rand m_random;
};

asio::awaitable<void> run_gateway_session(std::shared_ptr<SessionCore> core) {
    SessionTask task(core);
    co_await task.run();
}

// Withdraws a request whose caller stopped waiting.
class RequestCancelGuard {
public:
    RequestCancelGuard(std::string id, std::shared_ptr<SessionCore> core, AbandonedFlag abandoned)
        : m_id(std::move(id)), m_core(std::move(core)), m_abandoned(std::move(abandoned)) {}
    RequestCancelGuard(const RequestCancelGuard&) = delete;
    RequestCancelGuard& operator=(const RequestCancelGuard&) = delete;
    ~RequestCancelGuard() {
        if (!m_id) return;
        m_abandoned->store(true);
        if (m_core->requests.try_send(CancelCommand{std::move(*m_id)})) m_core->doorbell.notify_all();
    }
    void disarm() noexcept { m_id.reset(); }

private:
    std::optional<std::string> m_id;
    std::shared_ptr<SessionCore> m_core;
    AbandonedFlag m_abandoned;
};

}  // namespace

DispatchGuard trivial_dispatch_guard() {
    return [](EnqueueHandle& enqueue) -> platform::Result<void> {
        enqueue();
        return {};
    };
}

SessionEventBuffer::SessionEventBuffer(std::size_t max_bytes, std::size_t max_events)
    : m_max_bytes(std::max<std::size_t>(max_bytes, 1)), m_max_events(std::max<std::size_t>(max_events, 1)) {}

void SessionEventBuffer::push(std::string text) {
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t seq = m_next_seq++;
        const std::size_t length = text.size();
        if (length <= m_max_bytes) {
            while (!m_entries.empty() &&
                   (m_entries.size() >= m_max_events || m_retained_bytes + length > m_max_bytes)) {
                m_retained_bytes -= std::min(m_retained_bytes, m_entries.front().length);
                m_entries.pop_front();
            }
            m_entries.push_back(Entry{std::make_shared<const std::string>(std::move(text)), length, seq});
            m_retained_bytes += length;
        }
    }
    m_notify.notify_all();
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

SessionEventBuffer::Step SessionEventBuffer::next(std::uint64_t& cursor) {
    Step step;
    step.ticket = m_notify.ticket();
    std::lock_guard lock(m_mutex);
    // Sequence numbers grow along the queue, so the first entry at or past
    // the cursor is found from the front.
    for (const auto& entry : m_entries) {
        if (entry.seq < cursor) continue;
        if (entry.seq == cursor) {
            cursor = entry.seq + 1;
            step.kind = Step::Kind::event;
            step.text = entry.text;
        } else {
            step.kind = Step::Kind::lagged;
            step.lag = entry.seq - cursor;
            cursor = entry.seq;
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

GatewaySession& GatewaySession::operator=(GatewaySession&& other) noexcept {
    if (this != &other) {
        GatewaySession dropped(std::move(*this));
        m_core = std::move(other.m_core);
    }
    return *this;
}

GatewaySession::~GatewaySession() {
    if (!m_core) return;
    m_core->shutdown.store(true);
    m_core->doorbell.notify_all();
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
    asio::co_spawn(socket->executor(), run_session_reader(core), asio::detached);
    asio::co_spawn(socket->executor(), run_gateway_session(core), asio::detached);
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
    // (No co_await inside a conditional expression: g++ 12 mishandles the
    // temporaries there.)
    platform::Result<pasync::AsyncSemaphore::Permit> permit = std::unexpected(pasync::closed_error());
    if (deadline) permit = co_await core->permits.acquire_until(*deadline);
    else permit = co_await core->permits.acquire();
    if (!permit) {
        if (permit.error().is(pasync::timeout_kind))
            co_return gateway_fail(GatewayClientError::request_timed_out(std::move(method)));
        co_return gateway_fail(end_reason_error(*core));
    }
    std::string id = "velt-gateway-" + std::to_string(core->next_id.fetch_add(1));
    auto slot = std::make_shared<pasync::Channel<Outcome>>(1);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    SessionRequest request{id,     method,    deadline, std::move(params), std::move(*permit),
                           abandoned, Responder(slot), std::move(guard)};
    platform::Result<void> queued;
    if (deadline) queued = co_await core->requests.send_until(SessionCommand(std::move(request)), *deadline);
    else queued = co_await core->requests.send(SessionCommand(std::move(request)));
    if (!queued) {
        if (queued.error().is(pasync::timeout_kind))
            co_return gateway_fail(GatewayClientError::request_timed_out(std::move(method)));
        co_return gateway_fail(end_reason_error(*core));
    }
    core->doorbell.notify_all();
    RequestCancelGuard cancel_guard(id, core, abandoned);
    platform::Result<Outcome> outcome = std::unexpected(pasync::closed_error());
    if (deadline) outcome = co_await slot->receive_until(*deadline);
    else outcome = co_await slot->receive();
    if (outcome) {
        cancel_guard.disarm();
        co_return std::move(*outcome);
    }
    if (outcome.error().is(pasync::timeout_kind))
        co_return gateway_fail(GatewayClientError::request_timed_out(std::move(method)));
    cancel_guard.disarm();
    co_return gateway_fail(end_reason_error(*core));
}

GatewayResult<Event> parse_session_event(std::string_view text) {
    auto event = read_event(text);
    if (!event) return gateway_fail(GatewayClientError::invalid_frame(event.error().message));
    return std::move(*event);
}

asio::awaitable<GatewayResult<Event>> next_session_event(const GatewaySession& session) {
    const auto core = session.core();
    auto lock = co_await core->consumer.acquire();
    if (!lock) co_return gateway_fail(end_reason_error(*core));
    while (true) {
        auto step = core->events->next(core->cursor);
        switch (step.kind) {
            case SessionEventBuffer::Step::Kind::event: co_return parse_session_event(*step.text);
            case SessionEventBuffer::Step::Kind::lagged:
                co_return gateway_fail(GatewayClientError::events_lagged(step.lag));
            case SessionEventBuffer::Step::Kind::closed: co_return gateway_fail(end_reason_error(*core));
            case SessionEventBuffer::Step::Kind::empty: co_await core->events->notifier().wait(step.ticket); break;
        }
    }
}

}  // namespace gateway
