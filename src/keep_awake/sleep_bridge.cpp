/*
 * Turns logind's sleep and wake signals into Gateway calls. GLib callbacks on the D-Bus thread
 * reduce each accepted signal to a SignalEvent and push it into the bounded channel of a shared
 * Sink; the coroutine run_sleep_listener is the only reader and handles events one at a time.
 * Calls that block on the bus run on the blocking pool, so the run time's workers stay free. The
 * signals are subscribed to before the first delay lock is requested, and a stop notice races the
 * listener and ends it wherever it waits.
 */
#include "keep_awake/sleep_bridge.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "connection/connect_loop.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "korvi/glib.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/race.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::sleep_bridge {

namespace detail {

// Notified once, by stop_sleep_bridge.
struct ListenerStop {
    platform::async::Notify stopped;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using gateway_sleep::GatewaySleepCallbacks;
using gateway_sleep::SleepHoldGuard;

constexpr const char* k_dbus_thread_name = "zentrova-dbus";
// Events pile up here while the task waits for the Gateway or for logind, since it reads nothing
// meanwhile.
constexpr std::size_t k_event_capacity = 64;
// Bounds the Inhibit call, which would otherwise wait as long as logind takes.
constexpr int k_inhibit_call_ms = 25000;
constexpr std::string_view k_dropping =
    "dropping gateway sleep lease: route/mode changed across sleep; lease will self-expire";

// What the subscriptions hand the task.
struct SignalEvent {
    // "prepare" carries the sleeping flag and "invalid" the reason. "invalid" and "ended" finish
    // the listener; "logind_gone" costs it the lock but leaves it running.
    enum class Kind { prepare, invalid, ended, logind_gone };
    Kind kind = Kind::ended;
    bool sleeping = false;
    std::string reason;
};
using EventChannel = platform::async::Channel<SignalEvent>;

// Shared by the callbacks on the D-Bus thread and the task: the task may be
// gone while a callback still runs.
struct Sink {
    explicit Sink(std::shared_ptr<EventChannel> channel) : events(std::move(channel)) {}
    std::shared_ptr<EventChannel> events;
    // Guards logind_owner and owner_seen only. The callbacks release it before they push.
    std::mutex mutex;
    std::string logind_owner;  // logind's unique name, empty while it has none
    bool owner_seen = false;   // set by NameOwnerChanged, which is newer than any answer
    void push(SignalEvent event) {
        // A burst beyond the buffer is dropped; a closed channel means the
        // task is gone.
        (void)events->try_send(std::move(event));
    }
};
using SinkRef = std::shared_ptr<Sink>;

// The user data of each subscription is its own heap-allocated SinkRef, so the Sink lives until
// GLib has run the matching free function, even when the task ended earlier.
Sink& sink_of(gpointer data) { return **static_cast<SinkRef*>(data); }
void free_sink(gpointer data) { delete static_cast<SinkRef*>(data); }
void free_sink_closure(gpointer data, GClosure*) { free_sink(data); }

void on_prepare_for_sleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    Sink& sink = sink_of(data);
    {
        // Only logind itself may say that the system sleeps.
        std::lock_guard lock(sink.mutex);
        // The bus stamps a signal with the sender's unique name, such as ":1.5", so it is compared
        // with the owner's unique name and not with k_logind_name. While the owner is unknown the
        // signal is dropped.
        if (!sender || sink.logind_owner.empty() || sink.logind_owner != sender) return;
    }
    auto sleeping = read_prepare_for_sleep(parameters);
    if (!sleeping) {
        sink.push({SignalEvent::Kind::invalid, false, sleeping.error().message});
        return;
    }
    sink.push({SignalEvent::Kind::prepare, *sleeping, {}});
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
    // g_variant_get needs a format that fits the value, so the type is checked first. The three
    // strings are the name, its old owner and its new owner.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // The "&" formats borrow from the parameters without a copy; logind_owner makes its own copy
    // below.
    g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
    Sink& sink = sink_of(data);
    {
        std::lock_guard lock(sink.mutex);
        sink.logind_owner = new_owner;
        sink.owner_seen = true;
    }
    // An empty string means no owner. ":1.5" to "" is a departure and is reported; "" to ":1.9",
    // or ":1.5" straight to ":1.9", only updates the name that signals are checked against.
    if (*old_owner && !*new_owner) sink.push({SignalEvent::Kind::logind_gone, false, {}});
}

// Goes through the same queue as the signals, so events already queued are handled before the
// listener ends.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    sink_of(data).push({SignalEvent::Kind::ended, false, {}});
}

// The listener's connection and subscriptions; dropping it removes the match
// rules and closes the connection without waiting.
struct SystemBus {
    GDBusConnection* connection = nullptr;
    // Zero means not subscribed; the destructor skips such ids.
    guint prepare_subscription = 0;
    guint owner_subscription = 0;
    gulong closed_handler = 0;

    SystemBus() = default;
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;
    ~SystemBus() {
        if (!connection) return;
        if (prepare_subscription) g_dbus_connection_signal_unsubscribe(connection, prepare_subscription);
        if (owner_subscription) g_dbus_connection_signal_unsubscribe(connection, owner_subscription);
        // Disconnected before the close below, so that closing our own connection does not come
        // back as an "ended" event.
        if (closed_handler) g_signal_handler_disconnect(connection, closed_handler);
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }
};

// An empty failure means that the connection is usable. On failure the bus is still a valid
// object, but its connection is null and its destructor does nothing.
struct Opened {
    std::shared_ptr<SystemBus> bus;
    std::string failure;
};

// Blocking pool. The connection is made, and subscribed to, on the D-Bus
// thread: its notices and the signals are delivered there.
Opened open_and_subscribe(const korvi::DbusThread& dbus, const SinkRef& sink) {
    Opened out{std::make_shared<SystemBus>(), {}};
    dbus.run_and_wait([&] {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address) {
            out.failure = "could not connect to the system bus: " + korvi::take_gerror(error).message;
            return;
        }
        // A connection of our own instead of the process-wide shared one, so SystemBus may close
        // it without cutting off other users. The message-bus flag makes GLib register with the
        // bus and get a unique name.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection) {
            out.failure = "could not connect to the system bus: " + korvi::take_gerror(error).message;
            return;
        }
        // Losing the bus must end the listener and not the process, which GLib would terminate if
        // this were set.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        out.bus->connection = connection;
        out.bus->closed_handler =
            korvi::connect_signal(connection, "closed", &on_closed, new SinkRef(sink), &free_sink_closure);
        // Subscribed before GetNameOwner is asked, so no change of owner can fall between the
        // answer and the first notice. The argument filter limits the notices to logind's name.
        out.bus->owner_subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            std::string(k_logind_name).c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &on_owner_changed, new SinkRef(sink),
            &free_sink);
        out.bus->prepare_subscription = g_dbus_connection_signal_subscribe(
            connection, std::string(k_logind_name).c_str(), std::string(k_logind_manager).c_str(), "PrepareForSleep",
            std::string(k_logind_path).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_prepare_for_sleep,
            new SinkRef(sink), &free_sink);
    });
    if (!out.failure.empty()) return out;
    // Who logind is now; a change that comes meanwhile is newer and wins.
    GVariant* owner = g_dbus_connection_call_sync(
        out.bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", std::string(k_logind_name).c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        k_inhibit_call_ms, nullptr, nullptr);
    // No answer, for example because logind is not running, is not a failure: the owner stays
    // empty until NameOwnerChanged names one.
    if (owner) {
        const char* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        std::lock_guard lock(sink->mutex);
        // If a notice has already set ":1.9" and this answer still says ":1.5", ":1.9" stays.
        if (!sink->owner_seen) sink->logind_owner = name;
        g_variant_unref(owner);
    }
    return out;
}

// Blocking pool.
platform::Result<InhibitorLock> acquire_sleep_inhibitor(GDBusConnection* connection) {
    auto failed = [](const std::string& text) {
        return platform::fail("could not acquire the logind sleep inhibitor: " + text);
    };
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    // A "delay" lock only postpones sleep, up to logind's own limit, and lasts until the
    // descriptor is closed. A slow Gateway therefore cannot keep the system awake for good.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, std::string(k_logind_name).c_str(), std::string(k_logind_path).c_str(),
        std::string(k_logind_manager).c_str(), "Inhibit",
        g_variant_new("(ssss)", "sleep", "Zentrova", "Suspending local gateway", "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, k_inhibit_call_ms, nullptr, &fds, nullptr, &error);
    if (!reply) return failed(korvi::take_gerror(error).message);
    // An "h" value is an index into the descriptor list that comes with the reply, not a
    // descriptor itself; -1 can never pass the check below.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int count = fds ? g_unix_fd_list_get_length(fds) : 0;
    if (count != 1 || index != 0) {
        if (fds) g_object_unref(fds);
        return failed("the reply does not carry exactly one descriptor");
    }
    // Our own copy; the list's goes with the list.
    const int fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
    if (fd < 0) return failed(korvi::take_gerror(error).message);
    // Children must never hold the delay lock.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return InhibitorLock(fd);
}

// Reports problems by logging only, so the caller goes on to release the delay lock in each case.
// A lease is stored only when the Gateway granted one and the route is the same before and after
// the request.
asio::awaitable<void> prepare_gateway_for_sleep(GatewaySleepCallbacks callbacks) {
    const auto route = callbacks.route_snapshot();
    if (!route) co_return;
    auto prepare = callbacks.prepare(callbacks.owner_id, *route);
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
        callbacks.log("gateway sleep preparation failed: " + prepared.error().message);
        co_return;
    }
    // Three outcomes: an error, success with an empty value when the Gateway is busy, and success
    // with a lease.
    if (!*prepared) {
        callbacks.log("gateway sleep preparation skipped because the gateway is busy");
        co_return;
    }
    // The request may take a while. If the route was A when it began and is B now, a lease from A
    // must not be resumed against B, so it is not stored.
    const auto again = callbacks.route_snapshot();
    if (!again || *again != *route) {
        callbacks.log(std::string(k_dropping));
        co_return;
    }
    // The lock spans only the store; nothing is awaited while it is held.
    auto slot = callbacks.lease->lock();
    *slot = gateway_sleep::SleepLease{std::move(**prepared), *route};
}

// Runs until the signal stream fails or the first steps do, and returns the reason as text. When
// the race in listen_until_stopped drops it, the destructors of the locals do the cleaning up.
asio::awaitable<std::string> run_sleep_listener(SleepListenerParts parts) {
    platform::async::Runtime* runtime = parts.runtime;
    auto sink = std::make_shared<Sink>(std::make_shared<EventChannel>(k_event_capacity));
    // Declared so that they go in this order at every end: the hold, the
    // lock, then the subscriptions and the connection.
    std::shared_ptr<SystemBus> bus;
    InhibitorLock inhibitor;
    std::optional<SleepHoldGuard> held;

    auto dbus = parts.dbus;
    // The job owns its references: a blocking call cannot be interrupted and may still be running
    // after the listener has been dropped.
    auto open_job = [dbus, sink] { return open_and_subscribe(*dbus, sink); };
    Opened opened = co_await runtime->spawn_blocking(open_job);
    bus = std::move(opened.bus);
    if (!opened.failure.empty()) co_return opened.failure;
    GDBusConnection* connection = bus->connection;
    // Capturing the bus keeps the raw connection pointer valid for as long as the job runs. The
    // same job is used again after each wake.
    auto inhibit_job = [connection, bus] { return acquire_sleep_inhibitor(connection); };
    auto first = co_await runtime->spawn_blocking(inhibit_job);
    // Without a first lock the listener gives up; a failure after a later wake is only logged.
    if (!first) co_return first.error().message;
    inhibitor = std::move(*first);

    // A wake signal that arrives during a prepare waits in the channel until that prepare is done,
    // so a lease is stored before the wake branch looks for it.
    while (true) {
        auto next = sink->events->receive();
        auto event = co_await std::move(next);
        if (!event || event->kind == SignalEvent::Kind::ended) {
            held.reset();
            inhibitor = InhibitorLock();
            co_return std::string("PrepareForSleep signal stream ended");
        }
        if (event->kind == SignalEvent::Kind::logind_gone) {
            // Said once per departure; the lock went with logind, and the
            // listener waits for the next signal of whoever owns the name.
            platform::log::line("Gateway sleep: systemd-logind left the system bus; the delay lock is gone");
            // A hold already taken stays, and no new lock is requested here; the next request
            // follows a wake signal.
            inhibitor = InhibitorLock();
            continue;
        }
        if (event->kind == SignalEvent::Kind::invalid) {
            held.reset();
            inhibitor = InhibitorLock();
            co_return "invalid PrepareForSleep signal: " + event->reason;
        }
        if (event->sleeping) {
            // A second sleep signal without a wake in between finds the hold taken and does not
            // take another. If hold() refuses, the Gateway is still asked to prepare.
            if (!held && parts.hold()) held.emplace(parts.release);
            auto prepare = prepare_gateway_for_sleep(parts.callbacks);
            co_await std::move(prepare);
            // Whatever the Gateway said, the system may sleep now.
            inhibitor = InhibitorLock();
            // The hold is kept across the suspend and handed on by the next wake event.
            continue;
        }
        std::optional<SleepHoldGuard> taken = std::move(held);
        // A moved-from optional still counts as engaged. Without this reset the next sleep would
        // see a hold that is not there and take none.
        held.reset();
        auto state = gateway_sleep::take_sleep_lease(parts.callbacks);
        // Spawned and not awaited, so that the new delay lock is requested at once instead of
        // after the Gateway has resumed.
        runtime->spawn(gateway_sleep::resume_gateway_after_wake(std::move(taken), std::move(state)));
        auto again = co_await runtime->spawn_blocking(inhibit_job);
        if (again) {
            // The new lock is held before the old one closes.
            inhibitor = std::move(*again);
        } else {
            // The listener goes on without a lock: the next sleep signal still starts a prepare,
            // but the system does not wait for it. The next wake tries again.
            platform::log::line({"Gateway sleep: ", again.error().message});
            inhibitor = InhibitorLock();
        }
    }
}

asio::awaitable<void> listen_until_stopped(SleepListenerParts parts, std::shared_ptr<detail::ListenerStop> stop,
                                           platform::async::Notify::Ticket ticket) {
    auto listener = run_sleep_listener(std::move(parts));
    auto stopped = stop->stopped.wait(ticket);
    auto outcome = co_await platform::async::race(std::move(listener), std::move(stopped));
    // Index 0 means that the listener ended by itself and left a reason; a requested stop is index
    // 1 and logs nothing.
    if (outcome.index() == 0) platform::log::line({"Gateway sleep listener unavailable: ", std::get<0>(outcome)});
}

// Gives the caller an idle bridge instead of null, so stop_sleep_bridge works on it as on a
// running one.
std::shared_ptr<SleepBridge> unavailable(const std::string& why) {
    platform::log::line({"Gateway sleep listener unavailable: ", why});
    return std::make_shared<SleepBridge>();
}

}  // namespace

platform::Result<bool> read_prepare_for_sleep(GVariant* body) {
    if (!body) return platform::fail("the signal has no body");
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
        return platform::fail(std::string("the body has type '") + g_variant_get_type_string(body) +
                              "', expected '(b)'");
    }
    gboolean sleeping = FALSE;
    g_variant_get(body, "(b)", &sleeping);
    return sleeping != FALSE;
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
    if (this != &other) {
        // The inner exchange empties the source, the outer one installs its descriptor and yields
        // ours. With 7 here and 9 there, this ends with 9, the source with -1, and 7 is closed
        // last. Assigning an empty lock just closes 7.
        const int old = std::exchange(m_fd, std::exchange(other.m_fd, -1));
        if (old >= 0) ::close(old);
    }
    return *this;
}

InhibitorLock::~InhibitorLock() {
    if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<SleepBridge> start_sleep_listener(SleepListenerParts parts) {
    auto bridge = std::make_shared<SleepBridge>();
    platform::async::Runtime* runtime = parts.runtime;
    if (!runtime || !parts.dbus) return bridge;
    auto stop = std::make_shared<detail::ListenerStop>();
    // Taken before the task can run, so an early stop is not missed.
    const auto ticket = stop->stopped.ticket();
    // The bridge keeps one reference and the task gets the other; it is stored before the spawn,
    // so the bridge can be stopped as soon as the task exists.
    bridge->m_task.lock()->emplace(stop);
    runtime->spawn(listen_until_stopped(std::move(parts), std::move(stop), ticket));
    return bridge;
}

std::shared_ptr<SleepBridge> start_sleep_bridge(const korvi::AppHandle& app) {
    auto client = app.state<gateway_ws::GatewayClient>();
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) return unavailable(runtime.error().message);
    // Comes before the D-Bus thread is requested, so the Gateway connection is started even when
    // no sleep listener can be.
    connect_loop::start_gateway_connection(client, connection_app::connection_app(app), **runtime);
    auto dbus = korvi::shared_dbus_thread(app, k_dbus_thread_name);
    if (!dbus) return unavailable(dbus.error().message);

    auto timing = app.try_state<gateway_sleep::GatewaySleepTiming>();
    SleepListenerParts parts;
    parts.runtime = *runtime;
    parts.dbus = *dbus;
    // The fresh UUID gives each start its own owner id.
    parts.callbacks = gateway_sleep::build_sleep_callbacks("linux-sleep-" + platform::crypto::uuid_v4(), client,
                                                           timing ? *timing : gateway_sleep::GatewaySleepTiming{});
    parts.hold = [client] { return gateway_sleep::hold_gateway_for_sleep(*client); };
    parts.release = [client] { gateway_sleep::release_gateway_sleep_hold(*client); };
    return start_sleep_listener(std::move(parts));
}

void stop_sleep_bridge(SleepBridge& bridge) {
    std::optional<std::shared_ptr<detail::ListenerStop>> stop;
    {
        auto task = bridge.m_task.lock();
        // Taking the value out makes a second call find nothing, and the notice is sent after the
        // lock is released.
        stop = std::exchange(*task, std::nullopt);
    }
    if (stop && *stop) (*stop)->stopped.notify_all();
}

}  // namespace zentrova_desktop::sleep_bridge
