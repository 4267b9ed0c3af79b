// One open WebSocket to a Gateway, over TCP or over TLS, behind one type. All
// of its operations run on the socket's strand; the session's reader and the
// session task share that strand, so Beast never sees two threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "gateway_client/read_wait_stream.hpp"

namespace gateway {

class GatewaySocket {
public:
    // Always a strand: the opener creates one for each connection.
    using Executor = boost::asio::any_io_executor;
    using Plain = boost::beast::websocket::stream<ReadWaitStream>;
    using Tls = boost::beast::websocket::stream<boost::asio::ssl::stream<ReadWaitStream>>;
    using ControlHandler = std::function<void(boost::beast::websocket::frame_type, std::string_view)>;

    GatewaySocket(Executor executor, std::unique_ptr<Plain> stream);
    GatewaySocket(Executor executor, std::unique_ptr<Tls> stream);
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;

    const Executor& executor() const noexcept { return m_executor; }
    bool is_tls() const noexcept { return m_stream.index() == 1; }

    // One whole message; the flag says whether it was text.
    boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> read(boost::beast::flat_buffer& buffer);
    // As read(), straight from the WebSocket (no coroutine of its own, for a
    // reader that reads every message); got_text() then tells its kind.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_message(
        boost::beast::flat_buffer& buffer);
    bool got_text() const noexcept;
    boost::asio::awaitable<boost::system::error_code> write(std::string_view message, bool text = true);
    // A text message for a caller that is no coroutine; `done(error_code)`
    // runs on the strand. `message` must stay alive until then. The handler
    // is kept by the write as it is, not behind a type-erased one.
    template <class Done>
    void async_write_text(std::string_view message, Done done);
    // A close frame without a status code.
    boost::asio::awaitable<boost::system::error_code> close_frame();
    // The close frame received, once a read has ended with `closed`.
    boost::beast::websocket::close_reason close_reason() const;
    // Closes the TCP connection at once; pending operations fail.
    void shutdown_transport() noexcept;
    // Called for pings, pongs and close frames as the reads meet them.
    void set_control_handler(ControlHandler handler);
    // `handler` runs on the strand once, inside the first read after
    // arm_read_wait() that has to wait for the peer (see ReadWaitStream).
    void set_read_wait_handler(std::function<void()> handler) { m_tcp->set_wait_handler(std::move(handler)); }
    void arm_read_wait() noexcept { m_tcp->arm(); }

private:
    Executor m_executor;
    std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> m_stream;
    ReadWaitStream* m_tcp;
};

template <class Done>
void GatewaySocket::async_write_text(std::string_view message, Done done) {
    std::visit(
        [message, &done](auto& ws) {
            ws->text(true);
            // Without an executor of its own the handler runs on the stream's,
            // the strand.
            ws->async_write(boost::asio::buffer(message.data(), message.size()),
                            [done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
                                std::move(done)(ec);
                            });
        },
        m_stream);
}

using SocketDuration = std::chrono::steady_clock::duration;

// Runs `op` on the socket with a time limit that, when it passes, closes the
// transport so the operation ends. The flag says whether the limit passed.
template <class T>
boost::asio::awaitable<std::pair<T, bool>> run_with_socket_limit(const std::shared_ptr<GatewaySocket>& socket,
                                                                 std::optional<SocketDuration> limit,
                                                                 boost::asio::awaitable<T> op);

}  // namespace gateway

#include "gateway_client/socket_limit.ipp"
