#include "notifications_plugin/desktop_client.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "korvi/glib.hpp"
#include "korvi/services/dbus_thread.hpp"

namespace korvi_plugin_notifications {

class BusConnection {
public:
    explicit BusConnection(GDBusConnection* connection) : m_connection(connection) {}

    // Whether the server that owns the name shows body markup, once it has
    // said so, with the unique name it answered under; held while it is
    // asked, so that each server is asked once.
    struct Markup {
        std::string owner;
        bool shown = false;
    };
    std::mutex capabilities_mutex;
    std::optional<Markup> body_markup;

    ~BusConnection() {
        // Closing flushes and stops GDBus's own worker for this connection;
        // its closed signal would go to the D-Bus thread, where nobody listens.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    GDBusConnection* get() const noexcept { return m_connection; }

private:
    GDBusConnection* m_connection;
};

namespace {

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";

std::string remote_message(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return korvi::take_gerror(error).message;
}

// The answer of an asynchronous connect, which GDBus delivers on the context
// that was the thread's default when the connect began: the D-Bus thread's.
// A waiter that gave up marks it abandoned, and a connection that arrives
// after that is closed and let go there, since nobody will take it.
struct Connecting {
    std::mutex mutex;
    bool abandoned = false;
    std::promise<platform::Result<GDBusConnection*>> done;
};

void release_connection(GDBusConnection* connection) {
    // The close runs on in GDBus's own worker, which holds the connection
    // until it is done.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Connecting>> pending(static_cast<std::shared_ptr<Connecting>*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    std::unique_lock lock((*pending)->mutex);
    if ((*pending)->abandoned) {
        lock.unlock();
        if (connection) release_connection(connection);
        else g_error_free(error);
        return;
    }
    if (connection) {
        (*pending)->done.set_value(connection);
    } else {
        (*pending)->done.set_value(platform::fail(korvi::take_gerror(error).message));
    }
}

constexpr auto k_flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

}  // namespace

std::string escape_body_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string executable_name() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !path.filename().empty()) return path.filename().string();
    return program_invocation_short_name ? program_invocation_short_name : "";
}

DesktopNotification new_desktop_notification() {
    DesktopNotification notification;
    notification.app_name = executable_name();
    return notification;
}

DesktopClient::DesktopClient(std::shared_ptr<korvi::DbusThread> dbus, ClientOptions options)
    : m_dbus(std::move(dbus)), m_options(std::move(options)) {}

DesktopClient::~DesktopClient() = default;

std::optional<std::string> DesktopClient::bus_address() const { return session_bus_address(m_options.bus_address); }

std::optional<std::string> session_bus_address(const std::string& configured) {
    if (!configured.empty()) return configured;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    // The user's bus socket, where a session manager keeps one. No bus is
    // started for a notification: one started now would have no
    // notification server on it either.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        std::error_code error;
        if (std::filesystem::is_socket(socket, error)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

platform::Result<std::shared_ptr<BusConnection>> DesktopClient::connection() {
    std::lock_guard lock(m_mutex);
    if (m_connection && !g_dbus_connection_is_closed(m_connection->get())) return m_connection;
    m_connection.reset();
    const auto address = bus_address();
    if (!address) return platform::fail("there is no session bus");

    auto connecting = std::make_shared<Connecting>();
    auto done = connecting->done.get_future();
    auto start = [&] {
        g_dbus_connection_new_for_address(address->c_str(), k_flags, nullptr, nullptr, &on_connected,
                                          new std::shared_ptr<Connecting>(connecting));
    };
    if (m_dbus) {
        m_dbus->run_and_wait(start);
    } else {
        start();
    }
    if (done.wait_for(m_options.call_timeout) != std::future_status::ready) {
        std::lock_guard given_up(connecting->mutex);
        // The answer may have come between the wait and the lock.
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            connecting->abandoned = true;
            return platform::fail("the session bus did not answer in time");
        }
    }
    auto connected = done.get();
    if (!connected) return platform::fail("could not connect to the session bus: " + connected.error().message);
    m_connection = std::make_shared<BusConnection>(*connected);
    return m_connection;
}

namespace {

// The unique name that owns the notification server's name now; none while
// nobody does (a server the bus starts on the first call) or when the bus
// does not answer.
std::optional<std::string> server_owner(GDBusConnection* bus, std::chrono::milliseconds timeout) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", k_name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(timeout.count()), nullptr, nullptr);
    if (!reply) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::optional<std::string> named(owner);
    g_variant_unref(reply);
    return named;
}

}  // namespace

// A server without the capability shows the body as it comes, entities and
// all. One that does not answer is taken to show markup: its text is then
// at worst over-escaped, never read as markup, and it is asked again with
// the next notice. The answer holds for the server that gave it: the name
// passes to another server when its owner restarts or a new one replaces
// it, and that server is asked again.
bool DesktopClient::shows_body_markup(BusConnection& bus) {
    const auto owner = server_owner(bus.get(), m_options.call_timeout);
    std::lock_guard lock(bus.capabilities_mutex);
    if (owner && bus.body_markup && bus.body_markup->owner == *owner) return bus.body_markup->shown;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), k_name, k_path, k_name, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(m_options.call_timeout.count()), nullptr, nullptr);
    if (!reply) return true;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    bool markup = false;
    for (const gchar* capability = nullptr; g_variant_iter_next(capabilities, "&s", &capability);) {
        if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    // A server the call itself started is asked again, under its own name,
    // with the next notice.
    if (owner) {
        bus.body_markup = BusConnection::Markup{*owner, markup};
    } else {
        bus.body_markup.reset();
    }
    return markup;
}

platform::Result<ShownHandle> DesktopClient::show(const DesktopNotification& notification) {
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());
    const bool markup = shows_body_markup(**bus);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto valid = [](const std::string& text) {
        gchar* made = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
        std::string out = made;
        g_free(made);
        return out;
    };
    if (!notification.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(valid(notification.desktop_entry).c_str()));
    }
    const std::string app_name = valid(notification.app_name);
    const std::string icon = valid(notification.icon);
    const std::string summary = valid(notification.summary);
    const std::string body = markup ? escape_body_markup(valid(notification.body)) : valid(notification.body);
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), summary.c_str(),
                                         body.c_str(), &actions, &hints, notification.expire_timeout);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync((*bus)->get(), k_name, k_path, k_name, "Notify", parameters,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(m_options.call_timeout.count()), nullptr, &error);
    if (!reply) return platform::fail(remote_message(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return ShownHandle{id, *bus};
}

void DesktopClient::close(const ShownHandle& handle, std::chrono::milliseconds timeout) {
    if (!handle.connection) return;
    GVariant* reply = g_dbus_connection_call_sync(handle.connection->get(), k_name, k_path, k_name,
                                                  "CloseNotification", g_variant_new("(u)", handle.id), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()),
                                                  nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace korvi_plugin_notifications
