// The TCP layer under a GatewaySocket's WebSocket (and its TLS): a tcp_stream
// that can tell its owner when a read is about to wait for the peer. The
// session wakes its event consumer then, once for every frame that arrived
// together, instead of checking after every frame whether another is
// already buffered.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace gateway {

class ReadWaitStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    // For asio::ssl::stream, which reaches the socket through this.
    using lowest_layer_type = next_layer_type::socket_type;

    explicit ReadWaitStream(next_layer_type next) : m_next(std::move(next)) {}

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    next_layer_type& next_layer() noexcept { return m_next; }
    const next_layer_type& next_layer() const noexcept { return m_next; }
    lowest_layer_type& lowest_layer() noexcept { return m_next.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return m_next.socket(); }

    // `handler` runs inside the first read started after arm() that finds
    // nothing to read, before that read waits; it must not start I/O on the
    // stream itself. Reads that find data leave the signal armed, and read
    // ahead of what the layer above asked for.
    void set_wait_handler(std::function<void()> handler) { m_on_wait = std::move(handler); }
    void arm() noexcept { m_armed = true; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& bufs) {
                if (m_ahead_begin == m_ahead_end && m_armed && m_on_wait) {
                    // The read the next layer would try first anyway, made
                    // here so that its would-block is seen, and into a
                    // larger buffer than the WebSocket's own: a stream of
                    // small frames then takes one system call for many.
                    boost::system::error_code ec;
                    auto& socket = m_next.socket();
                    if (!socket.non_blocking()) socket.non_blocking(true, ec);
                    if (m_ahead.empty()) m_ahead.resize(read_ahead_bytes);
                    std::size_t n = 0;
                    if (!ec) n = socket.read_some(boost::asio::buffer(m_ahead), ec);
                    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                        m_armed = false;
                        m_on_wait();
                        m_next.async_read_some(bufs, std::move(handler));
                        return;
                    }
                    if (ec) return complete(std::move(handler), ec, 0);
                    m_ahead_begin = 0;
                    m_ahead_end = n;
                }
                if (m_ahead_begin != m_ahead_end) {
                    const std::size_t n = boost::asio::buffer_copy(
                        bufs, boost::asio::buffer(m_ahead.data() + m_ahead_begin, m_ahead_end - m_ahead_begin));
                    m_ahead_begin += n;
                    return complete(std::move(handler), {}, n);
                }
                m_next.async_read_some(bufs, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return m_next.read_some(buffers, ec);
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return m_next.write_some(buffers, ec);
    }

private:
    static constexpr std::size_t read_ahead_bytes = 64 * 1024;

    // As the next layer completes a read that finds data: never inside the
    // initiation.
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        auto ex = boost::asio::get_associated_executor(handler, m_next.get_executor());
        boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), ec, n));
    }

    next_layer_type m_next;
    // Read from the socket, not yet handed to the layer above.
    std::vector<char> m_ahead;
    std::size_t m_ahead_begin = 0;
    std::size_t m_ahead_end = 0;
    std::function<void()> m_on_wait;
    bool m_armed = false;
};

// The WebSocket's closing handshake ends with the TCP layer's.
inline void teardown(boost::beast::role_type role, ReadWaitStream& stream, boost::system::error_code& ec) {
    boost::beast::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadWaitStream& stream, TeardownHandler&& handler) {
    boost::beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace gateway
