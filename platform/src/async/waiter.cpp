// The per-context registry of suspended waits and the service that ties it to
// the context's lifetime.
#include <platform/async/detail/waiter.hpp>
#include <platform/async/executor.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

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
    waiter->m_position = m_live.insert(m_live.end(), waiter);
    waiter->m_live = true;
    return true;
}

void WaitRegistry::shutdown() noexcept {
    std::list<std::shared_ptr<WaiterBase>> doomed;
    {
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        doomed.swap(m_live);
        for (auto& waiter : doomed) waiter->m_live = false;
    }
    // Outside the lock: dropping a handler may destroy coroutine frames whose
    // destructors touch other primitives and so this registry.
    for (auto& waiter : doomed) waiter->drop_handler();
}

}  // namespace platform::async::detail
