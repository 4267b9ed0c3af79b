// g++ 12 at -O2 reports a false mismatched-new-delete inside Asio's coroutine
// frames where race() is instantiated (here through the deadline waits).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "gateway_windows/page_actions.hpp"

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "gateway_windows/gateway_windows.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::gateway_windows {

namespace {

using LaneKey = std::pair<std::string, std::string>;

}  // namespace

// A lane lives as long as somebody holds or waits for its turn.
struct PageActions::Lanes {
    platform::Guarded<std::map<LaneKey, std::weak_ptr<platform::async::TurnLane>>> lanes{"Gateway page actions"};
};

// --- the life of a document ---------------------------------------------------

DocumentLife::Ending& DocumentLife::Ending::operator=(Ending&& other) noexcept {
    if (this != &other) {
        release();
        m_life = std::move(other.m_life);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void DocumentLife::Ending::release() noexcept {
    // Expired while the life's own destructor runs this very ending: nothing
    // left to unregister.
    auto life = std::exchange(m_life, {}).lock();
    if (!life) return;
    std::function<void()> dropped;  // let go of outside the lock
    std::lock_guard lock(life->m_mutex);
    if (auto it = life->m_endings.find(m_id); it != life->m_endings.end()) {
        dropped = std::move(it->second);
        life->m_endings.erase(it);
    }
}

DocumentLife::~DocumentLife() {
    std::map<std::uint64_t, std::function<void()>> endings;
    {
        std::lock_guard lock(m_mutex);
        endings.swap(m_endings);
    }
    for (auto& [id, ended] : endings) {
        if (ended) ended();
    }
}

DocumentLife::Ending DocumentLife::on_end(const std::shared_ptr<DocumentLife>& life, std::function<void()> ended) {
    std::lock_guard lock(life->m_mutex);
    const std::uint64_t id = ++life->m_next;
    life->m_endings.emplace(id, std::move(ended));
    return Ending(life, id);
}

// --- the actions of the pages ---------------------------------------------------

namespace {

using Answer = PageActionAnswer;
using AnswerSlot = platform::async::OneShot<Answer>;
using StartSlot = platform::async::OneShot<bool>;

// The requests that take one action's answer, guarded by the actions'
// mutex. The action holds it too, so that those who joined it still hear
// its answer once its document has gone and the lane has let it go.
struct Takers {
    std::vector<AnswerSlot::Sender> senders;
};

struct Occupant {
    std::uint64_t id = 0;
    std::string document;
    std::string gateway;
    bool shares = true;
    std::shared_ptr<Takers> takers;
    // Only while it waits: true to start, dropped to give up.
    std::optional<StartSlot::Sender> start;
    DocumentLife::Ending ending;
};

struct ActionLane {
    std::optional<Occupant> running;
    std::deque<Occupant> waiting;

    std::size_t waiters() const {
        std::size_t count = waiting.size();
        if (running) count += running->takers->senders.size();
        for (const auto& occupant : waiting) count += occupant.takers->senders.size();
        return count;
    }
    bool empty() const { return !running && waiting.empty(); }

    // Only the newest occupant's answer can be this request's: were it to
    // join an older one with another action queued behind it, that other
    // action would run after it and undo what the page was told it got.
    Occupant* same_action(const PageActionRequest& request) {
        if (!request.shares_answer) return nullptr;
        Occupant* newest = !waiting.empty() ? &waiting.back() : running ? &*running : nullptr;
        if (!newest || !newest->shares || newest->document != request.document_token ||
            newest->gateway != request.gateway_id) {
            return nullptr;
        }
        return newest;
    }

    // The oldest waiting one whose coroutine is still there gets the turn.
    void start_next() {
        while (!running && !waiting.empty()) {
            Occupant next = std::move(waiting.front());
            waiting.pop_front();
            auto start = std::move(next.start);
            running = std::move(next);
            if (!start || !start->send(true)) running.reset();
        }
    }
};

platform::Error gone() { return platform::Error{std::string(k_window_changed)}; }

}  // namespace

struct PageActions::Actions {
    std::mutex mutex;
    std::map<LaneKey, ActionLane> lanes;
    std::uint64_t next = 0;

    // The document went: its turns end, and what of it still waits gives up.
    void document_gone(const std::string& label, const std::string& document) {
        std::vector<Occupant> ended;  // let go of outside the lock
        std::lock_guard lock(mutex);
        for (auto it = lanes.lower_bound(LaneKey{label, std::string()}); it != lanes.end() && it->first.first == label;) {
            ActionLane& lane = it->second;
            if (lane.running && lane.running->document == document) {
                ended.push_back(std::move(*lane.running));
                lane.running.reset();
            }
            for (auto w = lane.waiting.begin(); w != lane.waiting.end();) {
                if (w->document == document) {
                    ended.push_back(std::move(*w));
                    w = lane.waiting.erase(w);
                } else {
                    ++w;
                }
            }
            lane.start_next();
            it = lane.empty() ? lanes.erase(it) : std::next(it);
        }
    }

    // The occupant `id` leaves its lane, under way or still waiting, and
    // hands over who took its answer: nobody joins it after this.
    std::vector<AnswerSlot::Sender> leave(const LaneKey& key, std::uint64_t id, Takers* takers = nullptr) {
        std::optional<Occupant> left;  // let go of outside the lock
        std::lock_guard lock(mutex);
        std::vector<AnswerSlot::Sender> senders;
        if (takers) senders = std::exchange(takers->senders, {});
        auto it = lanes.find(key);
        if (it == lanes.end()) return senders;
        ActionLane& lane = it->second;
        if (lane.running && lane.running->id == id) {
            left = std::move(lane.running);
            lane.running.reset();
            lane.start_next();
        } else {
            for (auto w = lane.waiting.begin(); w != lane.waiting.end(); ++w) {
                if (w->id == id) {
                    left = std::move(*w);
                    lane.waiting.erase(w);
                    break;
                }
            }
        }
        if (lane.empty()) lanes.erase(it);
        return senders;
    }

    void keep_ending(const LaneKey& key, std::uint64_t id, DocumentLife::Ending ending) {
        std::lock_guard lock(mutex);
        auto it = lanes.find(key);
        if (it == lanes.end()) return;
        ActionLane& lane = it->second;
        if (lane.running && lane.running->id == id) {
            lane.running->ending = std::move(ending);
            return;
        }
        for (auto& occupant : lane.waiting) {
            if (occupant.id == id) {
                occupant.ending = std::move(ending);
                return;
            }
        }
    }
};

PageActions::PageActions() : m_lanes(std::make_shared<Lanes>()), m_actions(std::make_shared<Actions>()) {}

boost::asio::awaitable<PageActionAnswer> PageActions::carry_out(PageActionRequest request, PageActionBody body) {
    std::shared_ptr<Actions> actions = m_actions;
    const LaneKey key{request.label, request.kind};
    std::optional<AnswerSlot::Receiver> joined;
    std::optional<StartSlot::Receiver> waits;
    std::shared_ptr<Takers> takers;
    std::uint64_t id = 0;
    if (request.life.expired()) co_return std::unexpected(gone());
    {
        std::lock_guard lock(actions->mutex);
        ActionLane& lane = actions->lanes[key];
        Occupant* same = lane.same_action(request);
        if ((same || lane.running) && lane.waiters() >= k_waiting_actions) {
            co_return platform::fail(std::string(k_actions_waiting));
        }
        if (same) {
            auto [sender, receiver] = AnswerSlot::make();
            same->takers->senders.push_back(std::move(sender));
            joined.emplace(std::move(receiver));
        } else {
            id = ++actions->next;
            takers = std::make_shared<Takers>();
            Occupant occupant{id, request.document_token, request.gateway_id, request.shares_answer, takers, {}, {}};
            if (!lane.running) {
                lane.running = std::move(occupant);
            } else {
                auto [sender, receiver] = StartSlot::make();
                occupant.start.emplace(std::move(sender));
                waits.emplace(std::move(receiver));
                lane.waiting.push_back(std::move(occupant));
            }
        }
    }
    if (joined) {
        auto shared = co_await joined->receive();
        if (!shared) co_return std::unexpected(gone());
        co_return std::move(*shared);
    }

    // From here the lane holds this action until it leaves, however the
    // coroutine ends (a run time shutting down destroys it while it waits).
    struct Leave {
        std::shared_ptr<Actions> actions;
        LaneKey key;
        std::uint64_t id;
        ~Leave() {
            if (id != 0) (void)actions->leave(key, id);
        }
    } leave{actions, key, id};
    {
        std::weak_ptr<Actions> weak = actions;
        auto ended = [weak, label = request.label, document = request.document_token] {
            if (auto live = weak.lock()) live->document_gone(label, document);
        };
        DocumentLife::Ending ending;
        bool alive = false;
        if (auto life = request.life.lock()) {
            ending = DocumentLife::on_end(life, ended);
            alive = true;
        }
        if (!alive) {
            // Gone since the check above: it leaves its lane as a gone
            // document's turns do, and does not act.
            ended();
            co_return std::unexpected(gone());
        }
        actions->keep_ending(key, id, std::move(ending));
    }
    if (waits) {
        auto started = co_await waits->receive();
        if (!started || !*started) co_return std::unexpected(gone());
    }
    Answer answer = co_await body();
    auto to_answer = actions->leave(key, std::exchange(leave.id, 0), takers.get());
    for (auto& sender : to_answer) (void)sender.send(answer);
    co_return answer;
}

std::size_t PageActions::in_hand(const std::string& label, const std::string& kind) const {
    std::lock_guard lock(m_actions->mutex);
    auto it = m_actions->lanes.find(LaneKey{label, kind});
    if (it == m_actions->lanes.end()) return 0;
    return (it->second.running ? 1 : 0) + it->second.waiters();
}

boost::asio::awaitable<platform::Result<PageActions::Turn>> PageActions::take_turn(std::string label, std::string kind) {
    std::shared_ptr<platform::async::TurnLane> lane;
    {
        auto lanes = m_lanes->lanes.lock();
        std::erase_if(*lanes, [](const auto& entry) { return entry.second.expired(); });
        auto& held = (*lanes)[LaneKey{std::move(label), std::move(kind)}];
        lane = held.lock();
        if (!lane) held = lane = std::make_shared<platform::async::TurnLane>();
    }
    co_return co_await platform::async::TurnLane::take(std::move(lane), k_waiting_actions, k_actions_waiting);
}

}  // namespace zentrova_desktop::gateway_windows
