// The time limit of socket operations (included by socket.hpp).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gateway {

template <class T>
boost::asio::awaitable<std::pair<T, bool>> run_with_socket_limit(const std::shared_ptr<GatewaySocket>& socket,
                                                                 std::optional<SocketDuration> limit,
                                                                 boost::asio::awaitable<T> op) {
    if (!limit) co_return std::pair<T, bool>(co_await std::move(op), false);
    struct Watchdog {
        bool finished = false;
        bool fired = false;
    };
    auto watchdog = std::make_shared<Watchdog>();
    boost::asio::steady_timer timer(socket->executor());
    const auto now = std::chrono::steady_clock::now();
    // A limit too far away to be represented leaves the operation unbounded.
    const bool bounded = *limit < std::chrono::steady_clock::time_point::max() - now;
    if (bounded) {
        timer.expires_at(now + *limit);
        timer.async_wait([watchdog, socket](const boost::system::error_code& ec) {
            if (ec || watchdog->finished) return;
            watchdog->fired = true;
            socket->shutdown_transport();
        });
    }
    T value = co_await std::move(op);
    watchdog->finished = true;
    timer.cancel();
    co_return std::pair<T, bool>(std::move(value), watchdog->fired);
}

}  // namespace gateway
