// Idle inhibition against stand-ins of the GNOME session manager and the
// desktop portal on the private session bus, with a monitor that sees every
// call the code makes and the bus's notice when its connection goes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "keep_awake/keep_awake_platform.hpp"
#include "stderr_capture.hpp"
#include "support/bus_peers.hpp"

namespace zentrova_desktop {
namespace {

namespace kp = keep_awake_platform;
using bus_test::BusMonitor;
using bus_test::DbusMock;

// Errors from acquire_idle_inhibition are expected to open with this text. The space at its end
// counts: the refusal test cuts off exactly this length and compares the rest with the inner
// sentence. Release errors, and those of request_idle_inhibition called directly, are expected
// without it.
constexpr const char* k_wrapper =
    "Could not keep the computer awake. Check that the desktop session or its idle-inhibition portal is running, "
    "then try again. ";
// Written as the monitor prints a call once "call {sender} " is cut off: destination, object path,
// interface and member, arguments. sender() finds the code's connection by this line, so a change
// in the owner check has to be made here too.
constexpr const char* k_owner_check =
    "org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner ('org.gnome.SessionManager',)";
constexpr const char* k_gnome_inhibit =
    "org.gnome.SessionManager /org/gnome/SessionManager org.gnome.SessionManager.Inhibit ('Zentrova', uint32 0, "
    "'Zentrova: Keep computer awake', uint32 8)";

// The descriptors of this process that children would inherit.
std::set<int> inheritable_descriptors() {
    // A sorted set, so that a snapshot from before an acquisition can be compared with one from
    // after it by plain equality.
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        // F_GETFD gives -1 for a descriptor that was closed after it was listed, so a negative
        // result is skipped and not read as flags.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) found.insert(fd);
    }
    return found;
}

class IdleInhibitionBus : public ::testing::Test {
protected:
    void SetUp() override {
        address = bus_test::env_or_empty("DBUS_SESSION_BUS_ADDRESS");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // bus address.
        ASSERT_FALSE(address.empty());
        timing.portal_response = std::chrono::seconds(5);
        timing.bus_call = std::chrono::seconds(5);
        timing.release_call = std::chrono::seconds(2);
    }

    void start_gnome(const std::string& parameters = "{}") {
        gnome.start(address, "org.gnome.SessionManager", "gnome_session_manager.py", parameters);
    }
    void start_portal(const std::string& parameters = "{}") {
        portal.stop();
        portal.start(address, "org.freedesktop.portal.Desktop", "portal_inhibit.py", parameters);
    }
    void watch() {
        // emplace destroys an earlier monitor first, so a test that loops over cases searches a
        // new monitor for each case.
        monitor.emplace(address);
        ASSERT_TRUE(monitor->ready());
    }

    // The unique name of the connection that asked who owns the session
    // manager: the code's own.
    std::string sender() const {
        // The first match decides. After a second acquisition under the same monitor, this still
        // names the first one's connection.
        for (const auto& line : monitor->matching(k_owner_check)) {
            const auto first = line.find(' ') + 1;
            // For "call :1.42 org.freedesktop.DBus ...", first is 5 and the next space is at 10,
            // so the five characters ":1.42" are returned.
            return line.substr(first, line.find(' ', first) - first);
        }
        // No connection has this name, so calls() comes out empty and a comparison fails with
        // readable output.
        return "(none)";
    }
    // What that connection called, without the "call {sender} " prefix and
    // without the bus's own handshake and what a subscription asks of the
    // bus (its match rule, and who owns the sender's name).
    std::vector<std::string> calls() const {
        const std::string prefix = "call " + sender() + " ";
        std::vector<std::string> out;
        for (const auto& line : monitor->lines()) {
            if (!line.starts_with(prefix)) continue;
            // NameHasOwner contains none of these four texts, so the owner check stays in the
            // result, and the tests expect it as the first call.
            if (line.find(".Hello") != std::string::npos || line.find(".AddMatch") != std::string::npos ||
                line.find(".RemoveMatch") != std::string::npos || line.find(".GetNameOwner") != std::string::npos) {
                continue;
            }
            out.push_back(line.substr(prefix.size()));
        }
        return out;
    }
    // The bus has seen the code's connection go.
    bool connection_closed() const {
        const std::string name = sender();
        // The signal carries the name, its old owner and its new owner. A unique name is owned by
        // itself, and the empty new owner means that the connection has left the bus.
        return monitor->wait_for("org.freedesktop.DBus.NameOwnerChanged ('" + name + "', '" + name + "', '')");
    }

    std::string address;
    kp::InhibitionTiming timing;
    DbusMock gnome;
    DbusMock portal;
    std::optional<BusMonitor> monitor;
};

// Cookie 0 is a valid cookie, so code that took zero for "nothing held" would fail here. The
// portal runs as well: that it hears nothing must come from the choice of GNOME, not from its
// absence.
TEST_F(IdleInhibitionBus, GnomeHoldsTheCookieAndGetsItBackOnceOnRelease) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"cookie": 0})"));
    ASSERT_NO_FATAL_FAILURE(start_portal());
    ASSERT_NO_FATAL_FAILURE(watch());

    const auto inheritable = inheritable_descriptors();
    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(acquired) << acquired.error().message;
    // A child started meanwhile must not hold the inhibition's connection.
    EXPECT_EQ(inheritable_descriptors(), inheritable);
    ASSERT_TRUE(acquired->method());
    const auto* gnome_method = std::get_if<kp::GnomeSession>(&*acquired->method());
    ASSERT_NE(gnome_method, nullptr);
    EXPECT_EQ(gnome_method->cookie, 0u);
    EXPECT_EQ(calls(), (std::vector<std::string>{k_owner_check, k_gnome_inhibit}));

    ASSERT_TRUE(kp::release_idle_inhibition(*acquired));
    EXPECT_FALSE(acquired->method());
    // Released already: nothing more goes on the bus, neither now nor when
    // the record goes.
    ASSERT_TRUE(kp::release_idle_inhibition(*acquired));
    // Overwriting the result destroys the record inside it, which is the disposal path that would
    // send another Uninhibit if the record still counted as held.
    acquired = platform::fail("gone");
    // The bus announces the departure after it has handled what the connection sent, so waiting
    // for it first makes the list of calls below complete.
    ASSERT_TRUE(connection_closed());
    const std::string uninhibit =
        "org.gnome.SessionManager /org/gnome/SessionManager org.gnome.SessionManager.Uninhibit (uint32 0,)";
    EXPECT_EQ(calls(), (std::vector<std::string>{k_owner_check, k_gnome_inhibit, uninhibit}));
    EXPECT_TRUE(monitor->matching("org.freedesktop.portal").empty());
}

// An owner of the session manager's name settles the choice. Its refusal is the final answer, even
// though a working portal is on the bus.
TEST_F(IdleInhibitionBus, AFailedGnomeInhibitNeverFallsBackToThePortal) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"inhibit_error": "org.freedesktop.DBus.Error.AccessDenied"})"));
    ASSERT_NO_FATAL_FAILURE(start_portal());
    ASSERT_NO_FATAL_FAILURE(watch());

    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_FALSE(acquired);
    const auto& message = acquired.error().message;
    EXPECT_TRUE(message.starts_with(k_wrapper)) << message;
    // The cause has to survive behind the general sentence, or the user would not learn why it
    // failed.
    EXPECT_NE(message.find("inhibition refused"), std::string::npos) << message;
    EXPECT_EQ(calls(), (std::vector<std::string>{k_owner_check, k_gnome_inhibit}));
    EXPECT_TRUE(connection_closed());
    EXPECT_TRUE(monitor->matching("org.freedesktop.portal").empty());
}

// No session manager is started, so the owner check finds none and the code turns to the portal.
TEST_F(IdleInhibitionBus, PortalRequestCarriesTheOptionsOnTheExpectedPathAndIsClosedOnRelease) {
    ASSERT_NO_FATAL_FAILURE(start_portal());
    ASSERT_NO_FATAL_FAILURE(watch());

    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(acquired) << acquired.error().message;
    const auto our_calls = calls();
    ASSERT_EQ(our_calls.size(), 2u) << testing::PrintToString(our_calls);
    EXPECT_EQ(our_calls[0], k_owner_check);
    const std::string& inhibit = our_calls[1];
    EXPECT_TRUE(inhibit.starts_with("org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop "
                                    "org.freedesktop.portal.Inhibit.Inhibit ('', uint32 8, {"))
        << inhibit;
    EXPECT_NE(inhibit.find("'reason': <'Zentrova: Keep computer awake'>"), std::string::npos) << inhibit;
    std::smatch token;
    // The token is "zentrova_" and 32 lowercase hexadecimal digits. Group 1 leaves out the quotes,
    // so it can go straight into the request path.
    ASSERT_TRUE(std::regex_search(inhibit, token, std::regex("'handle_token': <'(zentrova_[0-9a-f]{32})'>")))
        << inhibit;
    // Exactly the two options.
    const std::string options = inhibit.substr(inhibit.find('{'));
    std::size_t entries = 0;
    // The text "': <" stands between a key and its value in the printed dictionary, so
    // {'handle_token': <'a'>, 'reason': <'b'>} counts as 2. An added option would make it 3.
    for (auto at = options.find("': <"); at != std::string::npos; at = options.find("': <", at + 1)) ++entries;
    EXPECT_EQ(entries, 2u) << inhibit;

    // The portal's request object is named after the caller's unique name and the token, so its
    // path is known before Inhibit is sent. That is what makes it possible to subscribe early.
    const std::string expected = kp::portal_request_path(sender(), token[1].str());
    const auto* portal_method = std::get_if<kp::DesktopPortal>(&*acquired->method());
    ASSERT_NE(portal_method, nullptr);
    EXPECT_EQ(portal_method->request.path, expected);

    // The Response subscription was in place before Inhibit went out.
    const auto lines = monitor->lines();
    // The size of the list stands for "not found". match_at keeps the first subscription that
    // names the expected path and is checked against the size below; that Inhibit is among the
    // lines was shown by our_calls.
    std::size_t match_at = lines.size(), inhibit_at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (match_at == lines.size() && lines[i].find(".AddMatch") != std::string::npos &&
            lines[i].find(expected) != std::string::npos) {
            match_at = i;
        }
        if (lines[i].find("org.freedesktop.portal.Inhibit.Inhibit") != std::string::npos) inhibit_at = i;
    }
    ASSERT_LT(match_at, lines.size());
    EXPECT_LT(match_at, inhibit_at);

    ASSERT_TRUE(kp::release_idle_inhibition(*acquired));
    EXPECT_EQ(calls().back(), "org.freedesktop.portal.Desktop " + expected + " org.freedesktop.portal.Request.Close");

    // A second acquisition takes a token of its own.
    auto second = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(second) << second.error().message;
    const auto* second_method = std::get_if<kp::DesktopPortal>(&*second->method());
    ASSERT_NE(second_method, nullptr);
    EXPECT_EQ(second_method->request.path.find(token[1].str()), std::string::npos);
}

// The portal may send its Response signal before the method reply. Code that began to listen after
// the reply would miss it and run into the five-second bound.
TEST_F(IdleInhibitionBus, AResponseSentBeforeTheReplyToInhibitIsTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(start_portal(R"({"respond": "before"})"));
    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(acquired) << acquired.error().message;
    EXPECT_TRUE(std::holds_alternative<kp::DesktopPortal>(*acquired->method()));
}

// prefix_only marks the messages whose end is not fixed here: they must start with the text and
// have something after it. The others are compared whole.
TEST_F(IdleInhibitionBus, PortalAnswersThatRefuseCloseTheConnectionAndSendNoClose) {
    const struct {
        const char* parameters;
        std::string text;
        bool prefix_only;
    } cases[] = {
        {R"({"response": 1})", "The desktop portal declined idle inhibition (response 1).", false},
        {R"({"response": 2})", "The desktop portal declined idle inhibition (response 2).", false},
        {R"({"body": "code-only"})", "Invalid desktop portal response: ", true},
        {R"({"body": "string-code"})", "Invalid desktop portal response: ", true},
        {R"({"handle": "other"})", "The desktop portal returned an unexpected request handle.", false},
        {R"({"handle": "longer"})", "The desktop portal returned an unexpected request handle.", false},
        {R"({"respond": "never"})", "The desktop portal did not confirm idle inhibition.", false},
    };
    timing.portal_response = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start_portal(c.parameters));
        ASSERT_NO_FATAL_FAILURE(watch());
        auto acquired = kp::acquire_idle_inhibition(timing);
        ASSERT_FALSE(acquired) << c.parameters;
        const auto& message = acquired.error().message;
        ASSERT_TRUE(message.starts_with(k_wrapper)) << message;
        const std::string inner = message.substr(std::string(k_wrapper).size());
        if (c.prefix_only) {
            EXPECT_TRUE(inner.starts_with(c.text) && inner.size() > c.text.size()) << c.parameters << ": " << inner;
        } else {
            EXPECT_EQ(inner, c.text) << c.parameters;
        }
        EXPECT_TRUE(connection_closed()) << c.parameters;
        // Closing the connection is the whole clean-up after a refusal. Request.Close belongs to
        // the release of an inhibition that was granted.
        EXPECT_TRUE(monitor->matching(".Close").empty()) << c.parameters;
    }
}

// Uses request_idle_inhibition with a connection of the test's own, because
// acquire_idle_inhibition gives no access to its connection while it waits.
TEST_F(IdleInhibitionBus, ASubscriptionThatEndsDuringTheWaitIsADisconnect) {
    ASSERT_NO_FATAL_FAILURE(start_portal(R"({"respond": "never"})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    GDBusConnection* connection = bus_test::open_bus(address);
    ASSERT_NE(connection, nullptr);
    // The connection's own reader sees the reply to Inhibit before it hands
    // it on, and it closes only after that: closed once the reply is in, the
    // connection ends the wait, not the call.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<guint32> inhibit_serial;
        bool answered = false;
    } seen;
    // GDBus runs filters on its worker thread, for messages in both directions. Hence the mutex
    // around what the filter, the closer thread and the wait share.
    const guint filter = g_dbus_connection_add_filter(
        connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            auto& seen = *static_cast<Seen*>(data);
            std::lock_guard lock(seen.mutex);
            const auto type = g_dbus_message_get_message_type(message);
            if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                g_strcmp0(g_dbus_message_get_member(message), "Inhibit") == 0) {
                seen.inhibit_serial = g_dbus_message_get_serial(message);
            } else if (incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && seen.inhibit_serial &&
                       g_dbus_message_get_reply_serial(message) == *seen.inhibit_serial) {
                seen.answered = true;
                seen.changed.notify_all();
            }
            // Returning the message passes it on; returning null would drop it, and the code would
            // never get its reply.
            return message;
        },
        &seen, nullptr);
    // The request blocks this thread, so the close must come from another. The ten-second limit
    // lets the thread close the connection and end even when no reply arrives.
    std::thread closer([&] {
        {
            std::unique_lock lock(seen.mutex);
            EXPECT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.answered; }))
                << "Inhibit was never answered";
        }
        (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
    });
    auto requested = kp::request_idle_inhibition(connection, timing);
    // The closer uses seen and connection by reference, so it has to finish before either goes
    // away.
    closer.join();
    g_dbus_connection_remove_filter(connection, filter);
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().message, "The desktop portal disconnected before confirming idle inhibition.");
    g_object_unref(connection);
}

TEST_F(IdleInhibitionBus, AFailedReleaseStaysHeldAndDisposalTriesOnceMore) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"cookie": 31, "uninhibit_failures": -1})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(acquired) << acquired.error().message;

    auto released = kp::release_idle_inhibition(*acquired);
    ASSERT_FALSE(released);
    EXPECT_TRUE(released.error().message.starts_with("Could not release the GNOME idle-sleep request: "))
        << released.error().message;
    // The record must still name its method, since that is what gives disposal something to
    // release again.
    EXPECT_TRUE(acquired->method());

    // Disposal has no caller to hand an error to, so the failure is expected on stderr. The
    // capture has to begin before the assignment that destroys the record.
    test_support::StderrCapture capture;
    acquired = platform::fail("gone");
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not release the GNOME idle-sleep request: "), std::string::npos) << written;
    // One call from the explicit release and one from disposal: a lasting failure is not retried
    // beyond that.
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Uninhibit (uint32 31,)").size(), 2u);
    EXPECT_TRUE(connection_closed());
}

TEST_F(IdleInhibitionBus, AFailedPortalCloseHasItsOwnSentence) {
    ASSERT_NO_FATAL_FAILURE(start_portal(R"({"close_error": "org.freedesktop.DBus.Error.Failed"})"));
    auto acquired = kp::acquire_idle_inhibition(timing);
    ASSERT_TRUE(acquired) << acquired.error().message;
    auto released = kp::release_idle_inhibition(*acquired);
    ASSERT_FALSE(released);
    EXPECT_TRUE(released.error().message.starts_with("Could not release the desktop idle-sleep request: "))
        << released.error().message;
    // The record is still held after the failed release, so disposal may complain on stderr; the
    // capture keeps that out of the test output.
    test_support::StderrCapture capture;
    acquired = platform::fail("gone");
    (void)capture.finish();
}

}  // namespace
}  // namespace zentrova_desktop
