// The goodbyes of one execution context, kept by a service of that context.
#include <platform/async/farewell.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <vector>

namespace platform::async {
namespace {

// Keeps a set of goodbye steps for an execution context and runs them with a limit on the wait.
// The context's service owns one Farewells, which of() looks up and add() fills; the Registration
// that add() returns takes its step out again when reset. The steps sit in a map under one mutex,
// but say_all() runs copies of them without holding it. The service's own shutdown says no
// goodbyes, so say_all() has to be called before the context stops.
class FarewellService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit FarewellService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), m_farewells(std::make_shared<Farewells>()) {}

    const std::shared_ptr<Farewells>& farewells() const noexcept { return m_farewells; }

private:
    void shutdown() override {}

    std::shared_ptr<Farewells> m_farewells;
};

boost::asio::execution_context::id FarewellService::id;

}  // namespace

Farewells::Registration& Farewells::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        m_owner = std::move(other.m_owner);
        m_id = other.m_id;
        other.m_owner.reset();
    }
    return *this;
}

void Farewells::Registration::reset() noexcept {
    // The owner is held weakly, so a registration that outlives its Farewells finds nothing to
    // remove.
    if (auto owner = m_owner.lock()) owner->remove(m_id);
    m_owner.reset();
}

std::shared_ptr<Farewells> Farewells::of(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto farewells = boost::asio::use_service<FarewellService>(context).farewells();
    {
        std::lock_guard lock(farewells->m_mutex);
        // The first lookup fills in m_self. Registrations made by add() get their owner from it
        // and could not remove their steps if it were still empty.
        if (farewells->m_self.expired()) farewells->m_self = farewells;
    }
    return farewells;
}

Farewells::Registration Farewells::add(Step step) {
    std::lock_guard lock(m_mutex);
    const auto id = m_next_id++;
    m_steps.emplace(id, std::move(step));
    return Registration(m_self, id);
}

void Farewells::remove(std::uint64_t id) noexcept {
    // Declared before the lock, so the step is destroyed after the mutex is released and its
    // destructor may come back here.
    Step doomed;
    std::lock_guard lock(m_mutex);
    auto it = m_steps.find(id);
    if (it == m_steps.end()) return;
    doomed = std::move(it->second);
    m_steps.erase(it);
}

std::size_t Farewells::registered() const {
    std::lock_guard lock(m_mutex);
    return m_steps.size();
}

// True means that each step reported within the limit. With three steps and two reports, left
// stops at 1 and the result is false once the limit has passed.
bool Farewells::say_all(std::chrono::steady_clock::duration limit) {
    std::vector<Step> steps;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that a step may add or remove registrations while it runs. One removed after
        // this point is still called.
        for (const auto& [id, step] : m_steps) steps.push_back(step);
    }
    if (steps.empty()) return true;
    // Shared with the steps: a step that finishes after the wait gave up
    // still has somewhere to report to.
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t left = 0;
    };
    auto count = std::make_shared<Count>();
    count->left = steps.size();
    for (auto& step : steps) {
        // A step that reports twice lowers the count once; otherwise the wait could end while
        // another step is still busy.
        auto once = std::make_shared<std::once_flag>();
        step([count, once] {
            std::call_once(*once, [&] {
                std::lock_guard lock(count->mutex);
                --count->left;
                count->changed.notify_all();
            });
        });
    }
    std::unique_lock lock(count->mutex);
    return count->changed.wait_for(lock, limit, [&] { return count->left == 0; });
}

}  // namespace platform::async
