#include "gateway_windows/page_actions.hpp"

#include <map>
#include <utility>

#include "platform/sync.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

struct Lane {
    std::shared_ptr<platform::async::AsyncSemaphore> gate = std::make_shared<platform::async::AsyncSemaphore>(1);
    // The action under way and those waiting behind it.
    std::size_t count = 0;
};

using LaneKey = std::pair<std::string, std::string>;

}  // namespace

struct PageActions::Lanes {
    platform::Guarded<std::map<LaneKey, Lane>> lanes{"Gateway page actions"};
};

PageActions::PageActions() : m_lanes(std::make_shared<Lanes>()) {}

PageActions::Turn::Turn(std::shared_ptr<Lanes> lanes, std::string label, std::string kind)
    : m_lanes(std::move(lanes)), m_label(std::move(label)), m_kind(std::move(kind)) {}

PageActions::Turn::~Turn() {
    if (!m_lanes) return;
    // The next one waiting resumes with the permit; the lane goes once
    // nobody holds or waits for it.
    m_permit.release();
    auto lanes = m_lanes->lanes.lock();
    auto it = lanes->find(LaneKey{m_label, m_kind});
    if (it == lanes->end()) return;
    if (--it->second.count == 0) lanes->erase(it);
}

boost::asio::awaitable<platform::Result<PageActions::Turn>> PageActions::take_turn(std::string label, std::string kind) {
    std::shared_ptr<platform::async::AsyncSemaphore> gate;
    std::optional<Turn> turn;
    {
        auto lanes = m_lanes->lanes.lock();
        Lane& lane = (*lanes)[LaneKey{label, kind}];
        if (lane.count > k_waiting_actions) co_return platform::fail(std::string(k_actions_waiting));
        ++lane.count;
        gate = lane.gate;
        // Counted from here: a wait cut short (the run time shutting down
        // destroys it) still leaves the lane.
        turn.emplace(m_lanes, std::move(label), std::move(kind));
    }
    auto permit = co_await gate->acquire();
    if (!permit) co_return std::unexpected(permit.error());
    turn->m_permit = std::move(*permit);
    co_return std::move(*turn);
}

}  // namespace zentrova_desktop::gateway_windows
