// Requests of one kind that take turns: one is carried out at a time, a few
// wait behind it in the order they came, holding no thread, and those beyond
// them are refused at once with the caller's sentence rather than piling up.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"

namespace platform::async {

class TurnLane {
public:
    // The right to carry out one request; the next one waiting gets it when
    // this goes.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class TurnLane;
        explicit Turn(std::shared_ptr<TurnLane> lane) : m_lane(std::move(lane)) {}
        std::shared_ptr<TurnLane> m_lane;
        AsyncSemaphore::Permit m_permit;
    };

    // At once when none is under way, after the earlier ones otherwise, or
    // `busy` when `max_waiting` already wait.
    static boost::asio::awaitable<Result<Turn>> take(std::shared_ptr<TurnLane> lane, std::size_t max_waiting,
                                                     std::string_view busy);

private:
    AsyncSemaphore m_gate{1};
    // The one under way and those waiting behind it.
    std::atomic<std::size_t> m_holders{0};
};

}  // namespace platform::async
