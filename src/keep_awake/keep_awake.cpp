/*
 * Keeps the computer from idle sleep through one worker thread, which alone acquires and releases
 * the inhibition and saves the preference. A toggle only adds to a count in the shared channel;
 * the worker takes requests one at a time, flips its current state and reports the result through
 * the reporter. Stopping sets the quitting flag and then drops the sender, which wakes a waiting
 * worker. Shutdown also waits for the worker's end mark, but only for a limited time.
 */
#include "keep_awake/keep_awake.hpp"

#include <utility>

#include "korvi/format.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::keep_awake {

namespace detail {

RequestSender::~RequestSender() {
    // A sender that was moved from has no channel and must not mark the channel closed.
    if (!m_channel) return;
    std::lock_guard lock(m_channel->mutex);
    m_channel->sender_alive = false;
    m_channel->wake.notify_all();
}

bool RequestSender::send() {
    std::lock_guard lock(m_channel->mutex);
    if (!m_channel->receiver_alive) return false;
    // Requests are counted, not merged: two quick toggles give two flips and end where they began.
    ++m_channel->pending;
    m_channel->wake.notify_all();
    return true;
}

RequestReceiver::~RequestReceiver() {
    if (!m_channel) return;
    std::lock_guard lock(m_channel->mutex);
    // Nobody waits for this flag; send reads it under the same mutex, so no notification is
    // needed.
    m_channel->receiver_alive = false;
}

bool RequestReceiver::receive() {
    std::unique_lock lock(m_channel->mutex);
    m_channel->wake.wait(lock, [&] { return m_channel->pending > 0 || !m_channel->sender_alive; });
    // Requests sent before the sender went are still delivered. With two pending and no sender,
    // the calls return true, true, then false.
    if (m_channel->pending == 0) return false;
    --m_channel->pending;
    return true;
}

}  // namespace detail

namespace {

using keep_awake_platform::IdleInhibition;
using Message = KeepAwakeStatus::Message;

constexpr std::string_view k_not_saved =
    "Idle sleep is allowed now, but the preference could not be saved. It may turn on again after restarting "
    "Zentrova. ";

struct Pending {
    Message kind = Message::none;
    std::string text;
};

// Everything the worker uses is owned or shared here, so a detached worker can finish after the
// KeepAwake object is gone.
struct WorkerArgs {
    detail::RequestReceiver receiver;
    std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    std::shared_ptr<std::atomic<bool>> quitting;
    std::shared_ptr<detail::WorkerEnd> end;
    StatusReporter reporter;
    keep_awake_platform::InhibitionTiming timing;
};

// Marks the end when it goes, also when the body unwinds.
struct EndMark {
    std::shared_ptr<detail::WorkerEnd> end;
    ~EndMark() {
        std::lock_guard lock(end->mutex);
        end->ended = true;
        end->ended_signal.notify_all();
    }
};

void run_keep_awake_worker(WorkerArgs args) {
    const EndMark mark{args.end};
    // Destroyed before the mark: later toggles learn that the worker is gone.
    detail::RequestReceiver receiver = std::move(args.receiver);
    auto& quitting = *args.quitting;
    // The preference as last known, which may differ from held: it stays true when the inhibition
    // could not be acquired at start, or when it was released but the change could not be saved.
    bool enabled = false;
    Pending pending;
    // Declared after the receiver, so it is disposed of first.
    std::optional<IdleInhibition> held;

    if (auto setting = args.store->keep_computer_awake_setting(); setting) {
        enabled = *setting;
    } else {
        // Taken as off for this run, but not silently.
        platform::log::line({"Could not read the Keep computer awake preference: ", setting.error().message});
    }
    if (enabled && !quitting.load()) {
        if (auto acquired = keep_awake_platform::acquire_idle_inhibition(args.timing); acquired) {
            held.emplace(std::move(*acquired));
        } else {
            pending = {Message::inhibit_failed, acquired.error().message};
        }
    }

    while (true) {
        // Every pass starts here, so the state at start-up is reported before any toggle and each
        // handled request is reported once. The reporter runs on this worker thread.
        if (!quitting.load()) {
            if (args.reporter) {
                args.reporter(KeepAwakeStatus{pending.kind, std::move(pending.text), enabled, held.has_value()});
            }
        }
        pending = {};
        if (!receiver.receive()) break;
        // Drops toggles still queued when quitting began, since receive would go on delivering
        // them.
        if (quitting.load()) break;

        if (enabled) {
            if (held) {
                if (auto released = keep_awake_platform::release_idle_inhibition(*held); !released) {
                    pending = {Message::inhibit_failed, released.error().message};
                    // Both held and enabled stay as they were, so the next toggle tries the
                    // release again.
                    continue;
                }
                held.reset();
            }
            if (auto stored = args.store->set_keep_computer_awake(false); stored) {
                enabled = false;
            } else {
                // The inhibition is already gone but enabled stays true. The next toggle comes
                // back to this branch, skips the release and only retries the save.
                pending = {Message::store_failed, std::string(k_not_saved) + stored.error().message};
            }
            continue;
        }

        auto acquired = keep_awake_platform::acquire_idle_inhibition(args.timing);
        if (!acquired) {
            pending = {Message::inhibit_failed, acquired.error().message};
            continue;
        }
        // Quitting began meanwhile: the new inhibition goes at once (its
        // disposal releases it) and nothing is stored.
        if (quitting.load()) continue;
        if (auto stored = args.store->set_keep_computer_awake(true); stored) {
            held.emplace(std::move(*acquired));
            enabled = true;
        } else {
            // The new inhibition was never moved into held, so it goes with acquired at the end of
            // this pass and the state stays off.
            pending = {Message::store_failed, stored.error().message};
        }
    }
    held.reset();
}

}  // namespace

KeepAwake::KeepAwake() : m_quitting(std::make_shared<std::atomic<bool>>(false)) {}

// Can block for the shutdown wait, unless an earlier shutdown has already taken the worker.
KeepAwake::~KeepAwake() { shutdown_keep_awake(*this); }

platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                              const korvi::AppHandle& app, StatusReporter reporter) {
    auto timing = app.try_state<KeepAwakeTiming>();
    return start_keep_awake(std::move(store), timing ? *timing : KeepAwakeTiming{}, std::move(reporter));
}

platform::Result<std::shared_ptr<KeepAwake>> start_keep_awake(std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                                                              const KeepAwakeTiming& waits, StatusReporter reporter) {
    auto channel = std::make_shared<detail::RequestChannel>();
    auto keep_awake = std::make_shared<KeepAwake>();
    keep_awake->m_shutdown_wait = waits.shutdown;
    auto end = std::make_shared<detail::WorkerEnd>();
    WorkerArgs args{detail::RequestReceiver(channel), std::move(store), keep_awake->m_quitting, end,
                    std::move(reporter), waits.inhibition};
    auto body = [args = std::move(args)]() mutable { run_keep_awake_worker(std::move(args)); };
    auto thread = platform::spawn_thread({.name = "keep-awake"}, std::move(body));
    // Both slots are still empty here, so destroying the KeepAwake on this path has no worker to
    // wait for.
    if (!thread) return std::unexpected(thread.error());
    keep_awake->m_sender.lock()->emplace(std::move(channel));
    keep_awake->m_worker.lock()->emplace(detail::Worker{std::move(*thread), std::move(end)});
    return keep_awake;
}

platform::Result<void> toggle_keep_awake(KeepAwake& keep_awake) {
    // The lock is kept through send, so stop_keep_awake can't remove the sender between the check
    // and its use. Success means only that the request was queued.
    auto sender = keep_awake.m_sender.lock_or("Idle-sleep control is unavailable.");
    if (!sender) return std::unexpected(sender.error());
    if (keep_awake.m_quitting->load()) return platform::fail("Zentrova is quitting.");
    auto& slot = **sender;
    if (!slot) return platform::fail("Idle-sleep control has stopped.");
    if (!slot->send()) return platform::fail("Idle-sleep control has stopped. Restart Zentrova and try again.");
    return {};
}

void stop_keep_awake(KeepAwake& keep_awake) {
    // Set before the sender goes, so a toggle after this always hears that
    // Zentrova is quitting.
    keep_awake.m_quitting->exchange(true);
    auto sender = keep_awake.m_sender.lock();
    sender->reset();
}

void shutdown_keep_awake(KeepAwake& keep_awake) {
    stop_keep_awake(keep_awake);
    // Held for the whole wait: a second caller returns only once the worker
    // has ended or been given up.
    auto worker = keep_awake.m_worker.lock();
    if (!*worker) return;
    detail::Worker taken = std::move(**worker);
    // Moving the value out leaves the optional engaged; without this reset a later call would try
    // to wait for the same worker again.
    worker->reset();
    bool ended = false;
    {
        std::unique_lock lock(taken.end->mutex);
        // The predicate also covers a worker that ended before the wait began, whose signal would
        // otherwise be missed.
        ended = taken.end->ended_signal.wait_for(lock, keep_awake.m_shutdown_wait, [&] { return taken.end->ended; });
    }
    if (!ended) {
        // A bus that does not answer must not hold the quit; the worker
        // finishes its step alone.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(keep_awake.m_shutdown_wait).count();
        platform::log::line(korvi::format(
            "Idle-sleep control did not stop within {} seconds; Zentrova goes on without waiting for it.", seconds));
        taken.thread.detach();
        return;
    }
    // The end mark is set shortly before the thread itself finishes, so this join has little left
    // to wait for.
    if (auto joined = taken.thread.join(); !joined && joined.error().is("panicked")) {
        platform::log::line("Idle-sleep control stopped unexpectedly.");
    }
}

}  // namespace zentrova_desktop::keep_awake
