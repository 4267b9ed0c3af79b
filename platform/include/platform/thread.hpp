// Named threads with a chosen stack size, on pthreads.
//
// Linux keeps only 15 bytes of a thread's name, so the OS sees the name cut to
// 15 bytes (never in the middle of a UTF-8 sequence) while our own record, a
// thread-local that current_thread_name() answers, keeps it whole. A failed
// rename never fails the thread; a failed start is an Error value. The thread's
// body may answer a value, which join() hands back; a body that throws makes
// join() answer an Error of kind "panicked".
#pragma once

#include <platform/error.hpp>

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// Bytes of a thread name that Linux keeps (16 with the terminating NUL).
inline constexpr std::size_t os_thread_name_limit = 15;

// The name as the OS will hold it: cut at the first NUL and to at most 15
// bytes, backing off so that no UTF-8 sequence is split.
std::string os_thread_name(std::string_view full_name);

// The calling thread's full name as given to spawn_thread; for a thread we did
// not start, the name the OS holds for it.
const std::string& current_thread_name();

// Sets the calling thread's OS name; answers 0 or an errno value.
using ThreadRenameFn = int (*)(const char* os_name);

struct ThreadOptions {
    std::string name;
    // Bytes; 0 keeps the system default.
    std::size_t stack_size = 0;
    // Replaces the real rename (pthread_setname_np on the new thread); lets
    // tests show that a failed rename leaves the thread running.
    ThreadRenameFn rename = nullptr;
};

namespace detail {

class ThreadBody {
public:
    virtual ~ThreadBody() = default;
    virtual void run() noexcept = 0;
};

// Starts a thread that names itself and runs the body.
Result<pthread_t> start_thread(const ThreadOptions& options, std::unique_ptr<ThreadBody> body);

void join_thread(pthread_t thread);
void detach_thread(pthread_t thread);

// One line on standard error for a detached thread whose body failed: nobody
// is left to read the failure from join().
void report_detached_failure(const std::string& name, const std::string& what);

std::string describe_exception(const std::exception_ptr& error);

// What the thread leaves for whoever joins it.
template <class T>
struct ThreadOutcome {
    std::mutex mutex;
    std::string name;
    bool finished = false;
    bool detached = false;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::string failure;  // non-empty when the body threw
    bool failed = false;
};

template <class T, class F>
class CallableBody final : public ThreadBody {
public:
    CallableBody(std::shared_ptr<ThreadOutcome<T>> outcome, F fn)
        : m_outcome(std::move(outcome)), m_fn(std::move(fn)) {}

    void run() noexcept override {
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::string failure;
        bool failed = false;
        try {
            if constexpr (std::is_void_v<T>) {
                std::move(m_fn)();
                value.emplace();
            } else {
                value.emplace(std::move(m_fn)());
            }
        } catch (...) {
            failed = true;
            failure = describe_exception(std::current_exception());
        }
        std::lock_guard lock(m_outcome->mutex);
        m_outcome->finished = true;
        m_outcome->failed = failed;
        m_outcome->failure = std::move(failure);
        m_outcome->value = std::move(value);
        if (failed && m_outcome->detached) {
            report_detached_failure(m_outcome->name, m_outcome->failure);
        }
    }

private:
    std::shared_ptr<ThreadOutcome<T>> m_outcome;
    F m_fn;
};

}  // namespace detail

// A started thread. Move-only; destroying one that was neither joined nor
// detached joins it, so a body never outlives what it borrowed by accident.
template <class T = void>
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept
        : m_thread(other.m_thread), m_outcome(std::move(other.m_outcome)) {
        other.m_outcome.reset();
    }
    NamedThread& operator=(NamedThread&& other) noexcept {
        if (this != &other) {
            release();
            m_thread = other.m_thread;
            m_outcome = std::move(other.m_outcome);
            other.m_outcome.reset();
        }
        return *this;
    }
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread() { release(); }

    bool joinable() const noexcept { return m_outcome != nullptr; }

    const std::string& name() const noexcept {
        static const std::string none;
        return m_outcome ? m_outcome->name : none;
    }

    // Waits for the thread to end; answers what the body returned, or an
    // Error of kind "panicked" carrying the exception's text.
    Result<T> join() {
        if (!m_outcome) {
            return fail("the thread was already joined or detached", "not_joinable");
        }
        detail::join_thread(m_thread);
        auto outcome = std::move(m_outcome);
        m_outcome.reset();
        // The join is the happens-before edge; the lock only satisfies the
        // body's own locking discipline.
        std::lock_guard lock(outcome->mutex);
        if (outcome->failed) {
            return fail("thread \"" + outcome->name + "\" failed: " + outcome->failure, "panicked");
        }
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*outcome->value);
        }
    }

    void detach() {
        if (!m_outcome) return;
        {
            std::lock_guard lock(m_outcome->mutex);
            m_outcome->detached = true;
            if (m_outcome->finished && m_outcome->failed) {
                detail::report_detached_failure(m_outcome->name, m_outcome->failure);
            }
        }
        detail::detach_thread(m_thread);
        m_outcome.reset();
    }

private:
    template <class F>
    friend auto spawn_thread(ThreadOptions options, F&& fn)
        -> Result<NamedThread<std::invoke_result_t<std::decay_t<F>>>>;

    NamedThread(pthread_t thread, std::shared_ptr<detail::ThreadOutcome<T>> outcome)
        : m_thread(thread), m_outcome(std::move(outcome)) {}

    void release() noexcept {
        if (m_outcome) {
            detail::join_thread(m_thread);
            m_outcome.reset();
        }
    }

    pthread_t m_thread{};
    std::shared_ptr<detail::ThreadOutcome<T>> m_outcome;
};

// Starts `fn` on a new thread named options.name with options.stack_size.
// Fails (kind "spawn") when the thread cannot be created.
template <class F>
auto spawn_thread(ThreadOptions options, F&& fn)
    -> Result<NamedThread<std::invoke_result_t<std::decay_t<F>>>> {
    using T = std::invoke_result_t<std::decay_t<F>>;
    auto outcome = std::make_shared<detail::ThreadOutcome<T>>();
    outcome->name = options.name;
    auto body = std::make_unique<detail::CallableBody<T, std::decay_t<F>>>(outcome, std::forward<F>(fn));
    auto started = detail::start_thread(options, std::move(body));
    if (!started) return std::unexpected(std::move(started.error()));
    return NamedThread<T>(*started, std::move(outcome));
}

}  // namespace platform
