// Executors are tried by the types this program makes: an io_context's own
// (with or without work tracking) and strands over it or over a type-erased
// executor.
#include <platform/async/executor.hpp>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace platform::async {
namespace {

namespace asio = boost::asio;
using Plain = asio::io_context::executor_type;
using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;

template <class E>
asio::io_context* of_io(const E* executor) noexcept {
    return executor ? &executor->context() : nullptr;
}

asio::io_context* look(const asio::any_io_executor& executor, int depth) noexcept {
    if (!executor || depth > 4) return nullptr;
    if (auto* io = of_io(executor.target<Plain>())) return io;
    if (auto* io = of_io(executor.target<Tracked>())) return io;
    if (auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
    if (auto* strand = executor.target<asio::strand<Tracked>>()) return &strand->get_inner_executor().context();
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return look(strand->get_inner_executor(), depth + 1);
    return nullptr;
}

}  // namespace

asio::io_context* io_context_of(const asio::any_io_executor& executor) noexcept { return look(executor, 0); }

}  // namespace platform::async
