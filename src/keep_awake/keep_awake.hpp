// "Keep computer awake": one thread of its own, "keep-awake", owns the idle
// inhibition and does every bus and credential-store step, so the tray never
// waits for it. The tray sends toggles; after each step the worker hands the
// tray a status; the quit sequence stops it and the exit waits for it, within
// a bound, so that a hung bus never holds the quit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keep_awake/keep_awake_platform.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::keep_awake {

// What the keep-awake worker reports after each step, for the tray's item.
struct KeepAwakeStatus {
    enum class Message { store_failed = 0, inhibit_failed = 1, none = 2 };
    Message message_kind = Message::none;
    std::string message;
    bool preference_on = false;
    bool inhibition_held = false;
};

// Takes a status over; must return at once (the tray posts it to the main
// thread). Called on the worker's thread.
using StatusReporter = std::function<void(KeepAwakeStatus)>;

// The waits of keep-awake, read once at start from the app's managed state
// (defaults when there is none): the bus work's, and how long the exit waits
// for the worker before it goes on without it.
struct KeepAwakeTiming {
    keep_awake_platform::InhibitionTiming inhibition;
    std::chrono::milliseconds shutdown{std::chrono::seconds(5)};
};

namespace detail {

// The toggle requests: unbounded, in order, one receiver. Dropping the one
// sender disconnects it; a gone receiver refuses sends.
struct RequestChannel {
    std::mutex mutex;
    std::condition_variable wake;
    std::size_t pending = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
};

class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<RequestChannel> channel) : m_channel(std::move(channel)) {}
    RequestSender(RequestSender&&) noexcept = default;
    RequestSender& operator=(RequestSender&&) = delete;
    ~RequestSender();
    // False once the receiver is gone. Never blocks for long.
    bool send();

private:
    std::shared_ptr<RequestChannel> m_channel;
};

class RequestReceiver {
public:
    explicit RequestReceiver(std::shared_ptr<RequestChannel> channel) : m_channel(std::move(channel)) {}
    RequestReceiver(RequestReceiver&&) noexcept = default;
    RequestReceiver& operator=(RequestReceiver&&) = delete;
    ~RequestReceiver();
    // The next request; false once the sender is gone and nothing is left.
    bool receive();

private:
    std::shared_ptr<RequestChannel> m_channel;
};

// Set when the worker's body has ended, however it ended.
struct WorkerEnd {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
};

struct Worker {
    platform::NamedThread<void> thread;
    std::shared_ptr<WorkerEnd> end;
};

}  // namespace detail

class KeepAwake {
public:
    // Never started: toggles answer "Idle-sleep control has stopped.".
    KeepAwake();
    // Runs shutdown_keep_awake.
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

private:
    friend platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(
        std::shared_ptr<saved_gateways::SavedGatewayStore> store, const KeepAwakeTiming& timing,
        StatusReporter reporter);
    friend platform::Result<void> toggle_keep_awake(KeepAwake& keep_awake);
    friend void stop_keep_awake(KeepAwake& keep_awake);
    friend void shutdown_keep_awake(KeepAwake& keep_awake);

    std::shared_ptr<std::atomic<bool>> m_quitting;
    platform::Guarded<std::optional<detail::RequestSender>> m_sender{"keep-awake sender poisoned"};
    platform::Guarded<std::optional<detail::Worker>> m_worker{"keep-awake worker poisoned"};
    std::chrono::milliseconds m_shutdown_wait{std::chrono::seconds(5)};
};

// Starts the "keep-awake" thread, which reads the preference once, acquires
// an inhibition when it is on, and then handles toggles until it is stopped.
// Fails only when the thread cannot start, with the system's text (the
// setup routine puts "Could not start idle-sleep control: " before it).
platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                              const korvi::AppHandle& app, StatusReporter reporter);
// As above, with the waits given.
platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                              const KeepAwakeTiming& timing, StatusReporter reporter);

// Queues one toggle; its outcome comes with the next status. Never blocks.
// "Idle-sleep control is unavailable.", "Zentrova is quitting.",
// "Idle-sleep control has stopped." or "Idle-sleep control has stopped.
// Restart Zentrova and try again.".
platform::Result<void> toggle_keep_awake(KeepAwake& keep_awake);

// Tells the worker to end: it hands over no status any more and releases
// what it holds at its next wait. Returns at once; idempotent.
void stop_keep_awake(KeepAwake& keep_awake);

// Stops the worker and waits for it to end, at most the shutdown bound; a
// worker that is still busy then is left to finish alone, and a line says
// so. A second call returns at once.
void shutdown_keep_awake(KeepAwake& keep_awake);

}  // namespace zentrova_desktop::keep_awake
