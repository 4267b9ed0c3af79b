// One Gateway action of each kind at a time per window. A dashboard can post
// actions far faster than they finish: each one loads a window, waits for
// the connection or holds a dialog open. A second action of a kind that the
// same window is still carrying out therefore waits for it, without holding
// a thread, and once a few wait the page is told to try again rather than
// piling up more work behind them. The same action posted again (same kind,
// same Gateway, same document) is not carried out twice: it takes the answer
// of the newest one under way or waiting, so a page that posts "set-primary"
// twice is asked once. Behind another action it waits for its own turn, so
// that A, B, A ends on A. A document's turns end with it: the window's next
// document does not wait behind what its last one left running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/turns.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

// The life of one committed document, for what must end with it. Its
// endings run when the document goes (replaced, taken out of service, its
// window forgotten or drained), on the thread that lets go of it, which may
// hold the registry lock: an ending takes no lock that is ever held while
// the registry lock is taken, and never blocks.
class DocumentLife {
public:
    // Unregisters its ending when dropped.
    class Ending {
    public:
        Ending() = default;
        Ending(Ending&& other) noexcept = default;
        Ending& operator=(Ending&& other) noexcept;
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending() { release(); }

    private:
        friend class DocumentLife;
        Ending(std::weak_ptr<DocumentLife> life, std::uint64_t id) : m_life(std::move(life)), m_id(id) {}
        void release() noexcept;
        std::weak_ptr<DocumentLife> m_life;
        std::uint64_t m_id = 0;
    };

    DocumentLife() = default;
    DocumentLife(const DocumentLife&) = delete;
    DocumentLife& operator=(const DocumentLife&) = delete;
    ~DocumentLife();

    // `ended` runs once when the document goes, unless the Ending was dropped
    // first.
    [[nodiscard]] static Ending on_end(const std::shared_ptr<DocumentLife>& life, std::function<void()> ended);

private:
    std::mutex m_mutex;
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, std::function<void()>> m_endings;
};

// One page action as the turns see it.
struct PageActionRequest {
    std::string label;
    std::string kind;
    std::string gateway_id;
    std::string document_token;
    // The calling document's life; expired: the document has gone.
    std::weak_ptr<DocumentLife> life;
    // Whether the same action posted again takes this one's answer (not for
    // answers that depend on more of the message than its kind and Gateway).
    bool shares_answer = true;
};
using PageActionAnswer = platform::Result<nlohmann::json>;
using PageActionBody = std::function<boost::asio::awaitable<PageActionAnswer>()>;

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
    using Turn = platform::async::TurnLane::Turn;

    struct Actions;

    PageActions();

    // Window `label`'s turn for an action of `kind`: at once when none is
    // under way, after the earlier ones otherwise, or k_actions_waiting when
    // k_waiting_actions already wait.
    boost::asio::awaitable<platform::Result<Turn>> take_turn(std::string label, std::string kind);

    // Carries out a page's action in its turn and answers what `body`
    // answers: at once when none of its kind is under way for the window,
    // after the earlier ones otherwise; the answer of the same action for the
    // same document when that is the newest one under way or waiting (the
    // last waiting one, or the one under way when none waits); k_actions_waiting
    // when k_waiting_actions already wait. A waiting action whose document
    // goes is answered with the cancelled sentence; an action under way when
    // its document goes runs on, but the window's next action of its kind no
    // longer waits for it.
    boost::asio::awaitable<PageActionAnswer> carry_out(PageActionRequest request, PageActionBody body);

    // How many of window `label`'s actions of `kind` are under way, waiting
    // or taking the answer of one of those.
    [[nodiscard]] std::size_t in_hand(const std::string& label, const std::string& kind) const;

private:
    std::shared_ptr<Lanes> m_lanes;
    std::shared_ptr<Actions> m_actions;
};

}  // namespace zentrova_desktop::gateway_windows
