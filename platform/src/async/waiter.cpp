// The per-context registry of suspended waits and the service that ties it to
// the context's lifetime.
#include <platform/async/detail/waiter.hpp>
#include <platform/async/executor.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <utility>

namespace platform::async::detail {
namespace {

class WaitService final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit WaitService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), m_registry(std::make_shared<WaitRegistry>()) {}

    const std::shared_ptr<WaitRegistry>& registry() const noexcept { return m_registry; }

private:
    // Runs while the context is destroyed (or shut down), before its
    // scheduler drops the handlers queued on it.
    void shutdown() override { m_registry->shutdown(); }

    std::shared_ptr<WaitRegistry> m_registry;
};

boost::asio::execution_context::id WaitService::id;

}  // namespace

bool runs_on_this_thread(const boost::asio::any_io_executor& executor) noexcept {
    auto* io = io_context_of(executor);
    return io != nullptr && io->get_executor().running_in_this_thread();
}

std::shared_ptr<WaitRegistry> WaitRegistry::of(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<WaitService>(context).registry();
}

bool WaitRegistry::enroll(const std::shared_ptr<WaiterBase>& waiter) {
    std::lock_guard lock(m_mutex);
    if (m_shut_down) return false;
    waiter->m_self = waiter;
    waiter->m_prev = m_last;
    waiter->m_next = nullptr;
    (m_last ? m_last->m_next : m_first) = waiter.get();
    m_last = waiter.get();
    waiter->m_live = true;
    return true;
}

void WaitRegistry::shutdown() noexcept {
    WaiterBase* doomed = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        // No longer live, nobody else touches their links or references.
        for (auto* waiter = m_first; waiter; waiter = waiter->m_next) waiter->m_live = false;
        doomed = m_first;
        m_first = nullptr;
        m_last = nullptr;
    }
    // Outside the lock: dropping a handler may destroy coroutine frames whose
    // destructors touch other primitives and so this registry. Each waiter
    // stays alive through its own reference until its turn.
    while (doomed) {
        const std::shared_ptr<WaiterBase> keep = std::move(doomed->m_self);
        doomed = std::exchange(doomed->m_next, nullptr);
        keep->m_prev = nullptr;
        keep->drop_handler();
    }
}

}  // namespace platform::async::detail
