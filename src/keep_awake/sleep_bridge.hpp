// The logind sleep listener: one task on the app's run time that holds a
// "delay" inhibitor lock from systemd-logind on a private system-bus
// connection, and on PrepareForSleep takes a sleep hold and asks the local
// Gateway to prepare (before sleep, then lets the lock go) or hands the hold
// and the lease to a wake task and takes a new lock (after wake). Its
// subscriptions live on the app's D-Bus thread, never on the GTK one; only
// signals from logind's current unique name count.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keep_awake/gateway_sleep.hpp"
#include "korvi/app.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::sleep_bridge {

inline constexpr std::string_view k_logind_name = "org.freedesktop.login1";
inline constexpr std::string_view k_logind_path = "/org/freedesktop/login1";
inline constexpr std::string_view k_logind_manager = "org.freedesktop.login1.Manager";

// The logind delay lock: one descriptor, close-on-exec, closed when the
// value goes.
class InhibitorLock {
public:
    InhibitorLock() = default;
    explicit InhibitorLock(int fd) noexcept : m_fd(fd) {}
    InhibitorLock(InhibitorLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    InhibitorLock& operator=(InhibitorLock&& other) noexcept;
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;
    ~InhibitorLock();

    int fd() const noexcept { return m_fd; }

private:
    int m_fd = -1;
};

namespace detail {
struct ListenerStop;
}

// What the listener works with; start_sleep_bridge takes them from the app.
struct SleepListenerParts {
    platform::async::Runtime* runtime = nullptr;
    std::shared_ptr<korvi::DbusThread> dbus;
    gateway_sleep::GatewaySleepCallbacks callbacks;
    std::function<bool()> hold;
    std::function<void()> release;
};

class SleepBridge {
public:
    // Nothing listening.
    SleepBridge() = default;
    SleepBridge(const SleepBridge&) = delete;
    SleepBridge& operator=(const SleepBridge&) = delete;

private:
    friend std::shared_ptr<SleepBridge> start_sleep_listener(SleepListenerParts parts);
    friend void stop_sleep_bridge(SleepBridge& bridge);
    platform::Guarded<std::optional<std::shared_ptr<detail::ListenerStop>>> m_task{"sleep bridge mutex poisoned"};
};

// The sleeping flag of a PrepareForSleep body, or why the body is not one
// boolean.
platform::Result<bool> read_prepare_for_sleep(GVariant* body);

// Starts the Gateway connect loop when it is not running yet and the
// listener task; touches no bus itself. Every end of the listener is one
// line "Gateway sleep listener unavailable: {}". The app's managed
// GatewaySleepTiming, when there is one, shortens the Gateway requests.
std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle& app);
std::shared_ptr<SleepBridge> start_sleep_listener(SleepListenerParts parts);

// Aborts the listener where it waits: its hold is given back, its lock
// closed, an outstanding prepare abandoned. Does not wait; idempotent. Wake
// tasks already running go on.
void stop_sleep_bridge(SleepBridge& bridge);

}  // namespace zentrova_desktop::sleep_bridge
