// The WebSocket behind GatewaySocket, plain or over TLS.
#include "gateway_client/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The TCP layer sits directly under a plain WebSocket. m_tcp is taken while stream still owns the
// object, and stays valid after the move because moving a unique_ptr doesn't change the address of
// what it owns.
GatewaySocket::GatewaySocket(Executor executor, std::unique_ptr<Plain> stream)
    : m_executor(std::move(executor)), m_tcp(&stream->next_layer()) {
    m_stream = std::move(stream);
}

// Over TLS the first next_layer() is the SSL stream, so it takes a second one to reach TCP.
GatewaySocket::GatewaySocket(Executor executor, std::unique_ptr<Tls> stream)
    : m_executor(std::move(executor)), m_tcp(&stream->next_layer().next_layer()) {
    m_stream = std::move(stream);
}

namespace {

// Coroutines take their arguments as parameters (copied into the frame), never
// as lambda captures, which would dangle once the visiting lambda is gone.
template <class Ws>
asio::awaitable<std::tuple<boost::system::error_code, bool>> read_on(Ws* stream, beast::flat_buffer* buffer) {
    auto [ec, n] = co_await stream->async_read(*buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // got_text() describes the message being read, so it is sampled only after the read has
    // completed.
    co_return std::tuple<boost::system::error_code, bool>(ec, stream->got_text());
}

// The message is not copied: its bytes must stay alive and unchanged until the awaited write
// completes.
template <class Ws>
asio::awaitable<boost::system::error_code> write_on(Ws* stream, std::string_view message, bool text) {
    // The text or binary opcode is stream state that async_write picks up, so it has to be set
    // first.
    stream->text(text);
    auto [ec, n] = co_await stream->async_write(asio::buffer(message.data(), message.size()),
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

template <class Ws>
asio::awaitable<boost::system::error_code> close_on(Ws* stream) {
    // A default close_reason carries no code, so the close frame goes out with an empty payload.
    // async_close also waits for the peer's close frame before completing.
    auto [ec] = co_await stream->async_close(beast::websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace

asio::awaitable<std::tuple<boost::system::error_code, bool>> GatewaySocket::read(beast::flat_buffer& buffer) {
    // The awaitable is lazy: nothing is read until the caller awaits it, and buffer must outlive
    // that await.
    return std::visit([&buffer](auto& ws) { return read_on(ws.get(), &buffer); }, m_stream);
}

// Hands back the stream's own awaitable with the byte count instead of the text flag; callers who
// need the flag ask got_text() afterwards.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> GatewaySocket::read_message(
    beast::flat_buffer& buffer) {
    return std::visit([&buffer](auto& ws) { return ws->async_read(buffer, asio::as_tuple(asio::use_awaitable)); },
                      m_stream);
}

bool GatewaySocket::got_text() const noexcept {
    return std::visit([](const auto& ws) { return ws->got_text(); }, m_stream);
}

asio::awaitable<boost::system::error_code> GatewaySocket::write(std::string_view message, bool text) {
    return std::visit([message, text](auto& ws) { return write_on(ws.get(), message, text); }, m_stream);
}

asio::awaitable<boost::system::error_code> GatewaySocket::close_frame() {
    return std::visit([](auto& ws) { return close_on(ws.get()); }, m_stream);
}

beast::websocket::close_reason GatewaySocket::close_reason() const {
    return std::visit([](const auto& ws) { return ws->reason(); }, m_stream);
}

// Drops the connection at TCP level, with no WebSocket close frame or TLS shutdown. Operations
// still pending on the socket complete with an error.
void GatewaySocket::shutdown_transport() noexcept {
    std::visit(
        [](auto& ws) {
            boost::system::error_code ec;
            auto& socket = beast::get_lowest_layer(*ws).socket();
            // A failure here, such as on a socket that is not connected, is ignored so that
            // close() still runs.
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            socket.close(ec);
        },
        m_stream);
}

void GatewaySocket::set_control_handler(ControlHandler handler) {
    std::visit(
        [&handler](auto& ws) {
            // Moving out of the captured reference is fine because visit calls the lambda for one
            // alternative only. Beast runs the callback from within read operations, so control
            // frames are reported only while a read is in progress.
            ws->control_callback([handler = std::move(handler)](beast::websocket::frame_type kind,
                                                                beast::string_view payload) {
                // An empty handler is tolerated. The payload view is good only during the call, so
                // a handler that keeps it must copy it.
                if (handler) handler(kind, std::string_view(payload.data(), payload.size()));
            });
        },
        m_stream);
}

}  // namespace gateway
