// Idle inhibition on the user's session bus: the GNOME session manager when it
// is present, else the desktop portal's Inhibit with its request and
// response. Every inhibition has a session-bus connection of its own, opened
// here and closed when the record goes, and a GLib context of its own, so
// that nothing of it ever waits for (or runs on) the GTK main loop.
//
// Everything here blocks the calling thread (the keep-awake worker's) and
// every wait is bounded by InhibitionTiming.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace zentrova_desktop::keep_awake_platform {

inline constexpr std::string_view k_app_id = "Zentrova";
inline constexpr std::string_view k_reason = "Zentrova: Keep computer awake";
inline constexpr std::uint32_t k_idle_flag = 8;

inline constexpr std::string_view k_session_manager_name = "org.gnome.SessionManager";
inline constexpr std::string_view k_session_manager_path = "/org/gnome/SessionManager";
inline constexpr std::string_view k_portal_name = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view k_portal_path = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view k_portal_inhibit_interface = "org.freedesktop.portal.Inhibit";
inline constexpr std::string_view k_portal_request_interface = "org.freedesktop.portal.Request";

// Waits of the bus work. The bus calls have a time limit of their own, so a
// peer that never answers cannot hold the worker (and with it the exit).
struct InhibitionTiming {
    std::chrono::milliseconds portal_response{std::chrono::seconds(30)};
    std::chrono::milliseconds bus_call{std::chrono::seconds(25)};
    std::chrono::milliseconds release_call{std::chrono::seconds(5)};
};

// A remote object: where a call goes on the inhibition's connection.
struct BusObject {
    std::string destination;
    std::string path;
    std::string interface;
};

struct GnomeSession {
    BusObject session_manager;
    std::uint32_t cookie = 0;
};

struct DesktopPortal {
    BusObject request;
};

using IdleInhibitionMethod = std::variant<GnomeSession, DesktopPortal>;

// A held idle inhibition: its connection and how it is held. Moved, never
// copied; destroying it releases what is still held (a failure is one line
// on standard error) and closes the connection.
class IdleInhibition {
public:
    // Takes over one reference to each.
    IdleInhibition(GDBusConnection* connection, GMainContext* context, IdleInhibitionMethod method,
                   InhibitionTiming timing) noexcept;
    IdleInhibition(IdleInhibition&& other) noexcept;
    IdleInhibition& operator=(IdleInhibition&& other) noexcept;
    IdleInhibition(const IdleInhibition&) = delete;
    IdleInhibition& operator=(const IdleInhibition&) = delete;
    ~IdleInhibition();

    // Empty once released.
    const std::optional<IdleInhibitionMethod>& method() const noexcept { return m_method; }
    GDBusConnection* connection() const noexcept { return m_connection; }

private:
    friend platform::Result<void> release_idle_inhibition(IdleInhibition& inhibition);
    friend platform::Result<void> close_idle_inhibition(const IdleInhibition& inhibition);
    void dispose() noexcept;

    GDBusConnection* m_connection = nullptr;
    GMainContext* m_context = nullptr;
    std::optional<IdleInhibitionMethod> m_method;
    InhibitionTiming m_timing;
};

// The portal's sender element of a unique bus name: leading ':' removed,
// every '.' made '_' (":1.42" gives "1_42").
std::string portal_sender_element(std::string_view unique_name);
// "/org/freedesktop/portal/desktop/request/{sender element}/{token}".
std::string portal_request_path(std::string_view unique_name, std::string_view handle_token);
// "zentrova_" and 32 lower-case hexadecimal digits of a fresh UUID v4.
std::string new_handle_token();

// The response code of a portal Response body (ua{sv}), or the reason the
// body has another form: "Invalid desktop portal response: {}".
platform::Result<std::uint32_t> read_portal_response(GVariant* body);

// Obtains an inhibition over `connection`, which stays open and the
// caller's. The calling thread's default context must be the one the
// connection was made under: the portal's Response is delivered there, and
// it is iterated here, at most `timing.portal_response` long.
platform::Result<IdleInhibitionMethod> request_idle_inhibition(GDBusConnection* connection,
                                                               const InhibitionTiming& timing);

// Opens a session-bus connection of its own and obtains an inhibition on it:
// "Could not connect to the desktop session: {}", or "Could not keep the
// computer awake. Check that ... then try again. {}" around the request's
// text, the connection closed first.
platform::Result<IdleInhibition> acquire_idle_inhibition(const InhibitionTiming& timing);

// Sends Uninhibit or Close over the inhibition's connection; leaves the
// record as it is. Not for an empty method.
platform::Result<void> close_idle_inhibition(const IdleInhibition& inhibition);

// Succeeds at once when nothing is held; otherwise closes and, on success
// only, marks the record released. A failed release leaves it held.
platform::Result<void> release_idle_inhibition(IdleInhibition& inhibition);

}  // namespace zentrova_desktop::keep_awake_platform
