// Real peers on the test's private buses: python3-dbusmock with our own
// templates (or its own logind one), a monitor that records every method
// call on a bus, and a dbus-daemon of the test's own that it may kill.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace zentrova_desktop::bus_test {

// An unset variable and an empty one look the same to the caller. The check is needed because a
// std::string must not be built from a null pointer.
inline std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// ZENTROVA_SOURCE_DIR is a macro that must be defined when this header is compiled, so the
// templates are found whatever directory the test runs in.
inline std::string template_path(const std::string& name) {
    return std::string(ZENTROVA_SOURCE_DIR) + "/tests/support/dbusmock/" + name;
}

// A private connection to the bus at `address`; null with the reason in `why`.
inline GDBusConnection* open_bus(const std::string& address, std::string* why = nullptr) {
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call, without which the bus gives the
    // connection no unique name and refuses its other calls. The connection is not the
    // process-wide shared one, and the caller owns the reference.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        if (why) *why = error->message;
        g_error_free(error);
        return nullptr;
    }
    // With exit-on-close set, GLib would end the test process when the bus goes away, and some
    // tests kill their bus on purpose.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

inline bool name_has_owner(GDBusConnection* bus, const std::string& name) {
    // NameHasOwner only asks and does not start a service for the name. An error or a timeout of
    // two seconds counts as not owned, which suits callers that poll.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    // The "b" format writes a gboolean, which is an int, so the address of a C++ bool must not be
    // passed here.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Polls every 10 ms. The limit decides when to stop trying and does not interrupt done(), so a
// slow check can run past it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return done();
}

// One python3-dbusmock process on the bus at `address`, owning `name` once
// start() has returned.
class DbusMock {
public:
    DbusMock() = default;
    DbusMock(const DbusMock&) = delete;
    DbusMock& operator=(const DbusMock&) = delete;
    // Ends the process even when a test leaves early on a failed assertion.
    ~DbusMock() { stop(); }

    // `template_name` is a file of tests/support/dbusmock/ or one of
    // dbusmock's own templates ("logind").
    void start(const std::string& address, const std::string& name, const std::string& template_name,
               const std::string& parameters = "{}", bool system = false) {
        platform::process::Command command;
        command.program = "/usr/bin/python3";
        // A name containing ".py" is turned into a path in the source tree, while a name such as
        // "logind" goes to dbusmock unchanged.
        const std::string templ =
            template_name.find(".py") != std::string::npos ? template_path(template_name) : template_name;
        command.args = {"-m", "dbusmock", system ? "--system" : "--session", "--template", templ,
                        "--parameters", parameters};
        // The address is set on the child's command and not in the test's own environment. The
        // variable has to match the --system or --session argument, or the mock would look for a
        // different bus.
        command.environment.set(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address);
        command.stdout_mode = platform::process::Stdio::null_device;
        auto spawned = platform::process::spawn(command);
        // A failed ASSERT returns from start() only and not from the test that called it, so the
        // caller has to check for a fatal failure before going on.
        ASSERT_TRUE(spawned) << spawned.error().message;
        // Stored before the checks below, so a mock that never gets its name is still stopped by
        // the destructor.
        m_child.emplace(std::move(*spawned));
        GDBusConnection* bus = open_bus(address);
        ASSERT_NE(bus, nullptr);
        const bool owned = eventually([&] { return name_has_owner(bus, name); });
        // Released before the assertion, which may return from the function.
        g_object_unref(bus);
        ASSERT_TRUE(owned) << name << " did not appear on the bus";
    }

    // Can be called more than once: the reset makes a later call, such as the destructor's, do
    // nothing. The wait is limited to five seconds so that a stuck mock cannot hang the test.
    void stop() {
        if (!m_child) return;
        (void)m_child->kill(SIGTERM);
        (void)m_child->wait_for(std::chrono::seconds(5));
        m_child.reset();
    }

private:
    std::optional<platform::process::Child> m_child;
};

// Every method call and signal that crosses the bus, as one line each:
// "call {sender} {destination} {path} {interface}.{member} {body}" or
// "signal {sender} {path} {interface}.{member} {body}".
class BusMonitor {
public:
    explicit BusMonitor(const std::string& address) {
        m_connection = open_bus(address);
        if (!m_connection) return;
        GVariantBuilder rules;
        // An empty list of match rules asks the bus for all its traffic.
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(asu)", &rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (reply) g_variant_unref(reply);
        m_filter = g_dbus_connection_add_filter(m_connection, &BusMonitor::filter, this, nullptr);
        // A second connection is needed because a monitor is not allowed to send, and lines() has
        // to send its marker call.
        m_marker_bus = open_bus(address);
    }
    ~BusMonitor() {
        if (m_marker_bus) g_object_unref(m_marker_bus);
        if (!m_connection) return;
        // The filter was registered with a bare this pointer, so it is removed before the members
        // it writes to are destroyed.
        g_dbus_connection_remove_filter(m_connection, m_filter);
        (void)g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // The constructor cannot report a failure, so a test asks here before it uses the monitor.
    bool ready() const { return m_connection != nullptr && m_marker_bus != nullptr; }

    // Everything the bus passed on until now: a marker call goes through the
    // bus after whatever came before it, so once the monitor has it, it has
    // all that came earlier.
    std::vector<std::string> lines() const {
        // The number makes each marker new, so one recorded by an earlier call cannot end the wait
        // too soon. Nobody needs to own the name: the call itself carries the marker in its body,
        // and the reply is ignored.
        const std::string marker = "zentrova.test.Marker" + std::to_string(++m_markers);
        (void)name_has_owner(m_marker_bus, marker);
        const bool seen = eventually([&] { return !recorded_matching(marker).empty(); });
        EXPECT_TRUE(seen) << "the monitor fell behind";
        return recorded();
    }
    // The lines that hold `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> found;
        // Goes through lines() and so waits for the marker. An empty result therefore means that
        // nothing sent earlier matched, which makes this the method for checking that a call did
        // not happen.
        for (auto& line : lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // Sends no marker, as it waits for something that may still be to come. A false answer takes
    // the whole limit.
    bool wait_for(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return eventually([&] { return !recorded_matching(part).empty(); }, limit);
    }

private:
    std::vector<std::string> recorded() const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines) {
            // Leaves out the monitor's own marker calls, so tests see only the other traffic.
            if (line.find("zentrova.test.Marker") == std::string::npos) out.push_back(line);
        }
        return out;
    }
    // Keeps the marker lines, unlike recorded(), because lines() searches for them here.
    std::vector<std::string> recorded_matching(const std::string& part) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& line : m_lines) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // GDBus calls this on its worker thread, hence the lock around m_lines. The filter owns the
    // message it is given: it either returns it to pass it on or unrefs it and returns null.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<BusMonitor*>(data);
        // Outgoing messages are passed on unchanged, since returning null would stop them from
        // being sent.
        if (!incoming) return message;
        const auto type = g_dbus_message_get_message_type(message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL || type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
            // Header fields may be absent, for example the sender, and a dash keeps the columns of
            // the line in place.
            auto text = [](const char* value) { return std::string(value ? value : "-"); };
            std::string line = type == G_DBUS_MESSAGE_TYPE_METHOD_CALL ? "call " : "signal ";
            line += text(g_dbus_message_get_sender(message)) + " ";
            if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) line += text(g_dbus_message_get_destination(message)) + " ";
            line += text(g_dbus_message_get_path(message)) + " " + text(g_dbus_message_get_interface(message)) + "." +
                    text(g_dbus_message_get_member(message));
            if (GVariant* body = g_dbus_message_get_body(message)) {
                // TRUE prints type annotations, so a body with one unsigned zero reads "(uint32
                // 0,)" and searches must include the type. A marker call ends in
                // "org.freedesktop.DBus.NameHasOwner ('zentrova.test.Marker1',)". The printed text
                // belongs to this function.
                gchar* printed = g_variant_print(body, TRUE);
                line += " ";
                line += printed;
                g_free(printed);
            }
            std::lock_guard lock(self->m_mutex);
            self->m_lines.push_back(std::move(line));
        }
        // A monitor must never answer: the bus would drop it.
        g_object_unref(message);
        // Null tells GDBus that the message is used up. If a method call went further, GDBus would
        // itself reply with an error for an unknown object.
        return nullptr;
    }

    GDBusConnection* m_connection = nullptr;
    GDBusConnection* m_marker_bus = nullptr;
    mutable std::size_t m_markers = 0;
    guint m_filter = 0;
    // Guards m_lines, which the GDBus thread fills while the test thread reads. It is mutable so
    // that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A dbus-daemon of the test's own (a session-type bus), for a bus that must
// go away in the middle of a test.
class OwnBus {
public:
    // The directory must exist and be short, because a Unix socket path is limited to about a
    // hundred bytes.
    void start(const std::string& dir) {
        const std::string config = dir + "/own-bus.conf";
        const std::string socket = dir + "/own-bus";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the daemon reads it. The policy lets any client own any name and receive
        // any message.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket
                              << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        platform::process::Command command;
        command.program = "/usr/bin/dbus-daemon";
        // With --nofork the child is the daemon itself. A daemon that forked away would survive
        // kill().
        command.args = {"--config-file=" + config, "--nofork"};
        command.stdout_mode = platform::process::Stdio::null_device;
        auto spawned = platform::process::spawn(command);
        ASSERT_TRUE(spawned) << spawned.error().message;
        m_child.emplace(std::move(*spawned));
        m_address = "unix:path=" + socket;
        // spawn() returns before the daemon listens, so connecting is repeated until a full
        // handshake succeeds.
        ASSERT_TRUE(eventually([&] {
            GDBusConnection* bus = open_bus(m_address);
            if (!bus) return false;
            g_object_unref(bus);
            return true;
        })) << "the test's own bus did not start";
    }
    const std::string& address() const { return m_address; }
    // SIGKILL gives the daemon no chance to shut down in order, so its clients simply lose the
    // connection. address() still returns the old address afterwards.
    void kill() {
        if (!m_child) return;
        (void)m_child->kill(SIGKILL);
        (void)m_child->wait_for(std::chrono::seconds(5));
        m_child.reset();
    }
    ~OwnBus() { kill(); }

private:
    std::optional<platform::process::Child> m_child;
    std::string m_address;
};

}  // namespace zentrova_desktop::bus_test
