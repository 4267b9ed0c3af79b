// The desktop notification client: "Notify" and "CloseNotification" of
// org.freedesktop.Notifications on the session bus. Its calls block, so they
// run on the blocking pool; its connection is made on the shell's D-Bus
// thread, so that nothing the connection dispatches ever lands on the GTK
// loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace korvi {
class DbusThread;
}

namespace korvi_plugin_notifications {

// What one "Notify" call carries. The body is plain text: the client
// escapes it on its way out to a server that shows body markup.
struct DesktopNotification {
    std::string app_name;  // the application's name as the desktop shows it
    std::string summary;
    std::string body;
    std::string icon;
    // The application's desktop entry (its file name without ".desktop"),
    // sent as the "desktop-entry" hint when not empty: a server files the
    // notice under that launcher entry and its notification settings.
    std::string desktop_entry;
    std::int32_t expire_timeout = -1;  // the server's default
};

// The text with & < > " ' written as the body markup's entities.
std::string escape_body_markup(std::string_view text);

// Empty summary, body, icon and desktop entry; the executable's file name as
// the application's name, for a caller that names no application.
DesktopNotification new_desktop_notification();
// The file name of the running executable.
std::string executable_name();

// The session bus's address from the environment (DBUS_SESSION_BUS_ADDRESS,
// else the user's bus socket under XDG_RUNTIME_DIR), or `configured` when it
// is not empty; none when there is no session bus at all. Asks nothing of
// any bus.
std::optional<std::string> session_bus_address(const std::string& configured);

class BusConnection;

// A notification the server accepted: its id and the connection to close it on.
struct ShownHandle {
    std::uint32_t id = 0;
    std::shared_ptr<BusConnection> connection;
};

struct ClientOptions {
    std::string bus_address;  // empty: the session bus of the environment
    std::chrono::milliseconds call_timeout{std::chrono::seconds(25)};
};

class DesktopClient {
public:
    DesktopClient(std::shared_ptr<korvi::DbusThread> dbus, ClientOptions options);
    ~DesktopClient();
    DesktopClient(const DesktopClient&) = delete;
    DesktopClient& operator=(const DesktopClient&) = delete;

    // The bus the client would use, known without asking anything of it:
    // the address in the environment or the user's bus socket. None when
    // there is no session bus at all.
    std::optional<std::string> bus_address() const;

    // Blocking. The body goes out escaped when the server reports the
    // "body-markup" capability (asked once of each server that owns the
    // name), as it is
    // otherwise. The failure says why in the client's own words.
    platform::Result<ShownHandle> show(const DesktopNotification& notification);
    // Blocking; failures are ignored.
    static void close(const ShownHandle& handle, std::chrono::milliseconds timeout);

    std::chrono::milliseconds call_timeout() const noexcept { return m_options.call_timeout; }

private:
    platform::Result<std::shared_ptr<BusConnection>> connection();
    bool shows_body_markup(BusConnection& bus);

    std::shared_ptr<korvi::DbusThread> m_dbus;
    ClientOptions m_options;
    std::mutex m_mutex;
    std::shared_ptr<BusConnection> m_connection;
};

}  // namespace korvi_plugin_notifications
