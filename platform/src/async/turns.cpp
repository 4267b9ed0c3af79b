#include "platform/async/turns.hpp"

#include <string>
#include <utility>

namespace platform::async {

TurnLane::Turn::~Turn() {
    if (!m_lane) return;
    m_permit.release();
    m_lane->m_holders.fetch_sub(1);
}

boost::asio::awaitable<Result<TurnLane::Turn>> TurnLane::take(std::shared_ptr<TurnLane> lane,
                                                              std::size_t max_waiting, std::string_view busy) {
    std::size_t holders = lane->m_holders.load();
    do {
        if (holders > max_waiting) co_return fail(std::string(busy));
    } while (!lane->m_holders.compare_exchange_weak(holders, holders + 1));
    // Counted from here: a wait cut short (the run time shutting down
    // destroys it) still leaves the lane.
    Turn turn(lane);
    auto permit = co_await lane->m_gate.acquire();
    if (!permit) co_return std::unexpected(permit.error());
    turn.m_permit = std::move(*permit);
    co_return std::move(turn);
}

}  // namespace platform::async
