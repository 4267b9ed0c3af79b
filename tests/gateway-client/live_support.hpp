// Shared pieces of the tests that run the client against the fake Gateway: a
// small run time for the client's coroutines and quick option presets.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "gateway_client/connect.hpp"

namespace gateway::testing {

using namespace std::chrono_literals;

// Runs coroutines on two threads of its own, so the test's thread can block on one result while
// others make progress.
class ClientRuntime {
public:
    // The work guard is taken before the threads start; without it run() would return at once on
    // an io_context with nothing to do.
    ClientRuntime() : m_work(m_io.get_executor()) {
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    // stop() does not wait for unfinished coroutines; the threads must be joined before m_io is
    // destroyed.
    ~ClientRuntime() {
        m_work.reset();
        m_io.stop();
        for (auto& t : m_threads) t.join();
    }

    // Blocks until op ends and rethrows what it throws, so call it from the test's thread, not
    // from this runtime's own.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(m_io, std::move(op), boost::asio::use_future).get();
    }

    template <class T>
    std::future<T> start(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(m_io, std::move(op), boost::asio::use_future);
    }

    boost::asio::io_context& io() { return m_io; }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
};

inline GatewayClientOptions quick_options(const std::string& url) {
    auto options = new_gateway_client_options(url).value();
    options.connect_timeout = 5s;
    options.challenge_timeout = 5s;
    options.request_timeout = 5s;
    options.write_timeout = 5s;
    return options;
}

// Echoes the challenge's nonce, so each call's parameters belong to one challenge.
inline ConnectParamsCallback plain_params() {
    return [](const ConnectChallenge& challenge) -> platform::Result<nlohmann::json> {
        return nlohmann::json{{"minProtocol", 4}, {"nonce", challenge.nonce}};
    };
}

inline Deadline after(std::chrono::milliseconds limit) { return SessionClock::now() + limit; }

}  // namespace gateway::testing
