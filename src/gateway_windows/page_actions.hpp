// One Gateway action of each kind at a time per window. A dashboard can post
// actions far faster than they finish: each one loads a window, waits for
// the connection or holds a dialog open. A second action of a kind that the
// same window is still carrying out therefore waits for it, without holding
// a thread, and once a few wait the page is told to try again rather than
// piling up more work behind them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_actions_waiting =
    "This window is still busy with its earlier Gateway actions of this kind. Try again when they have finished.";
// How many actions of one kind of one window may wait behind the one under
// way.
inline constexpr std::size_t k_waiting_actions = 4;

class PageActions {
public:
    struct Lanes;

    // The right to carry out one action; the next one waiting gets it when
    // this is dropped.
    class Turn {
    public:
        Turn(std::shared_ptr<Lanes> lanes, std::string label, std::string kind);
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        friend class PageActions;
        std::shared_ptr<Lanes> m_lanes;
        std::string m_label;
        std::string m_kind;
        platform::async::AsyncSemaphore::Permit m_permit;
    };

    PageActions();

    // Window `label`'s turn for an action of `kind`: at once when none is
    // under way, after the earlier ones otherwise, or k_actions_waiting when
    // k_waiting_actions already wait.
    boost::asio::awaitable<platform::Result<Turn>> take_turn(std::string label, std::string kind);

private:
    std::shared_ptr<Lanes> m_lanes;
};

}  // namespace zentrova_desktop::gateway_windows
