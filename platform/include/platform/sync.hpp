// Guarded<T>: a mutex together with the data it protects. The data is only
// reachable through a Guard, so it cannot be touched unlocked. A guard that is
// destroyed while an exception unwinds marks the lock poisoned: the data may be
// half-updated, and later users must not trust it. Locking a poisoned lock is
// fatal with the lock's own name (for example "tray mutex poisoned"), unless
// the caller asks for the checked form and answers its own sentence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/fatal.hpp"

namespace platform {

// What happens when a poisoned lock is taken with lock(). The default handler
// is fatal(name). A handler that returns lets lock() go on (tests use this).
using PoisonHandler = std::function<void(std::string_view name)>;

template <class T>
class Guarded;

template <class T>
class Guard {
public:
    Guard(Guard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)),
          m_lock(std::move(other.m_lock)),
          m_exceptions(other.m_exceptions) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
        if (m_owner && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
            m_owner->m_poisoned.store(true, std::memory_order_release);
        }
    }

    T& operator*() const noexcept { return m_owner->m_value; }
    T* operator->() const noexcept { return &m_owner->m_value; }

    // Waits on a condition variable with this guard's lock; the predicate sees
    // the data.
    template <class Pred>
    void wait(std::condition_variable& cv, Pred pred) {
        cv.wait(m_lock, [&] { return pred(m_owner->m_value); });
    }
    template <class Rep, class Period, class Pred>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Pred pred) {
        return cv.wait_for(m_lock, timeout, [&] { return pred(m_owner->m_value); });
    }

private:
    friend class Guarded<T>;
    Guard(Guarded<T>* owner, std::unique_lock<std::mutex> lock) noexcept
        : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

    Guarded<T>* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(std::string name, Args&&... args)
        : m_name(std::move(name)), m_value(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock; fatal (through the poison handler) when poisoned.
    Guard<T> lock() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (poisoned()) on_poisoned();
        return Guard<T>(this, std::move(lock));
    }

    // Takes the lock, or answers `sentence` when the lock is poisoned: for the
    // places where a poisoned lock is a failure the user is told about.
    Result<Guard<T>> lock_or(std::string_view sentence) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (poisoned()) return fail(std::string(sentence));
        return Guard<T>(this, std::move(lock));
    }

    // Takes the lock only if it is free at once; fatal when poisoned.
    std::optional<Guard<T>> try_lock() {
        std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        if (poisoned()) on_poisoned();
        return Guard<T>(this, std::move(lock));
    }

    bool poisoned() const noexcept { return m_poisoned.load(std::memory_order_acquire); }
    const std::string& name() const noexcept { return m_name; }

    // Replaces the fatal default; for tests of the poisoned path.
    void set_poison_handler(PoisonHandler handler) { m_handler = std::move(handler); }

private:
    friend class Guard<T>;

    void on_poisoned() {
        if (m_handler) {
            m_handler(m_name);
        } else {
            fatal(m_name);
        }
    }

    std::string m_name;
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    PoisonHandler m_handler;
    T m_value;
};

}  // namespace platform
