// The desktop back end without a bus: what a show sends is built from the
// options, the body markup's escape, a cancel splits the active map, a poisoned map refuses, and with
// no session bus a notice is one line at once while every failed show
// leaves the service as it was. A connection that arrives after the client
// gave up on it is let go. The command table's names.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ended_app.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "notifications_plugin/commands.hpp"
#include "notifications_plugin/desktop.hpp"
#include "notifications_plugin/plugin.hpp"
#include "platform/async/runtime.hpp"
#include "scoped_env.hpp"
#include "stderr_capture.hpp"

namespace {

namespace np = korvi_plugin_notifications;
namespace desktop = korvi_plugin_notifications::desktop;

// An application that never initialises GTK: its only service ends the
// start-up early, which leaves a handle with a state registry and a context.
korvi::App headless_app(std::string product_name) {
    korvi::Context context;
    context.identifier = "org.zentrova.notifications-test";
    context.product_name = std::move(product_name);
    return test_support::ended_app(std::move(context));
}

// The state reaches the runtime through a raw pointer, so the runtime has to stay alive for as
// long as a show may run. Members are destroyed in reverse order, which releases this struct's
// hold on the state before the runtime, and the runtime before the app.
struct TestService {
    korvi::App app;
    std::unique_ptr<platform::async::Runtime> runtime;
    std::shared_ptr<desktop::Notifications> state;
};

TestService make_service(std::string product_name = "Zentrova") {
    // The app comes first because creating the state needs its handle; the other two members are
    // filled in below.
    TestService s{headless_app(std::move(product_name)), nullptr, nullptr};
    auto runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2});
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a TestService.
    EXPECT_TRUE(runtime);
    s.runtime = std::move(*runtime);
    // Moving the unique_ptr does not move the Runtime it owns, so this pointer stays good when the
    // struct is returned to the test.
    platform::async::Runtime* raw = s.runtime.get();
    s.state = desktop::create_notifications_state(
        s.app.handle(), [raw](const korvi::AppHandle&) -> platform::Result<platform::async::Runtime*> { return raw; },
        std::make_shared<np::DesktopClient>(nullptr, np::ClientOptions{}));
    s.app.handle().manage(s.state);
    return s;
}

// Runs the builder's coroutine on the runtime and blocks the test thread until its result comes
// through the promise, so a test can check a show like a plain call.
platform::Result<void> run_show(TestService& s, desktop::NotificationBuilder builder) {
    std::promise<platform::Result<void>> done;
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's frame, while captures would belong to the closure object, which may be gone
    // when the coroutine resumes. The promise can be passed by reference because run_show waits
    // below until it is set.
    auto task = [](desktop::NotificationBuilder b,
                   std::promise<platform::Result<void>>& out) -> boost::asio::awaitable<void> {
        out.set_value(co_await b.show());
    };
    s.runtime->spawn(task(std::move(builder), done));
    return done.get_future().get();
}

// Makes an active entry around a default handle, so the map tests can choose an id and a title
// without showing anything.
desktop::ShownNotification entry(std::int32_t id, std::string title) {
    return desktop::ShownNotification{np::ShownHandle{}, std::move(title), std::nullopt, id};
}

TEST(DesktopNotifications, TheNotificationSentFollowsTitleBodyAndIcon) {
    korvi::Context application;
    application.identifier = "org.zentrova.notifications-test";
    application.product_name = "Zentrova";
    // With no options, the title and body become empty strings and the icon falls back to the
    // application's identifier.
    auto plain = desktop::build_desktop_notification(application, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(plain.app_name, "Zentrova");
    EXPECT_EQ(plain.summary, "");
    EXPECT_EQ(plain.body, "");
    EXPECT_EQ(plain.icon, "org.zentrova.notifications-test");
    EXPECT_EQ(plain.desktop_entry, "org.zentrova.notifications-test");
    EXPECT_EQ(plain.expire_timeout, -1);
    auto full = desktop::build_desktop_notification(application, "Title", "Body", "dialog-information");
    EXPECT_EQ(full.summary, "Title");
    EXPECT_EQ(full.body, "Body");
    EXPECT_EQ(full.icon, "dialog-information");
    // An icon of the caller's own replaces only the icon; the desktop entry still names the
    // application.
    EXPECT_EQ(full.desktop_entry, "org.zentrova.notifications-test");
    // An empty product name counts as none, so the identifier stands in as the application name.
    application.product_name.clear();
    auto unnamed = desktop::build_desktop_notification(application, "Title", "Body", std::nullopt);
    EXPECT_EQ(unnamed.app_name, "org.zentrova.notifications-test");
}

TEST(DesktopNotifications, TheBodyMarkupEscapeWritesTheFiveEntities) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // The ampersand needs care: if it were replaced after the angle brackets, "<" would first
    // become "&lt;" and then "&amp;lt;". The last row checks that the bytes of UTF-8 characters
    // pass through unchanged.
    const Case cases[] = {
        {"Kitchen Pi", "Kitchen Pi"},
        {"", ""},
        {"a & b", "a &amp; b"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
        // An entity already in the text is text, not markup.
        {"&amp;", "&amp;amp;"},
        {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(np::escape_body_markup(c.text), c.escaped);
    }
}

// The map's keys are show numbers, while a cancel names notification ids, and several entries may
// share one id. A split therefore has to look at every entry and not stop at the first match.
TEST(DesktopNotifications, TakingSplitsByIdWhateverTheShowNumber) {
    desktop::ActiveMap map;
    map.emplace(0, entry(5, "a"));
    map.emplace(1, entry(-2, "b"));
    map.emplace(2, entry(5, "c"));
    map.emplace(3, entry(9, "d"));
    // Id 5 takes the entries under keys 0 and 2, id -2 takes the one under key 1, and 77 matches
    // nothing and is ignored. That makes three removed, with "d" left under its old key 3.
    auto [removed, kept] = desktop::take_active_notifications(std::move(map), {5, -2, 77});
    EXPECT_EQ(removed.size(), 3u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at(3).title, "d");

    // An empty list of ids takes nothing out; it does not mean "all".
    auto [none, all] = desktop::take_active_notifications(std::move(kept), {});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(all.size(), 1u);
}

TEST(DesktopNotifications, WithoutASessionBusANoticeIsOneLineAtOnce) {
    // The environment of a unit test has no session bus.
    test_support::ScopedEnv no_bus;
    no_bus.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Makes sure the client finds no bus address by another route either. Otherwise the notice
    // could appear on the desktop of whoever runs the test, and nothing would be written to
    // stderr.
    ASSERT_FALSE(np::session_bus_address({}));
    korvi::App app = headless_app("Zentrova");
    // No service is needed for that: nothing could show the notice.
    const std::string written = test_support::capture_stderr(
        [&] { np::show_desktop_notification(app.handle(), "Zentrova", "Pairing request from Tom's phone"); });
    // The line joins the reason, a dash, the title and the body, and ends with one newline.
    EXPECT_EQ(written,
              "Could not show notification: Failed to show notification: there is no session bus \xE2\x80\x94 "
              "Zentrova: Pairing request from Tom's phone\n");
}

TEST(DesktopNotifications, AFailedShowChangesNothing) {
    test_support::ScopedEnv no_bus;
    no_bus.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    TestService s = make_service();
    // The guard from lock() is a temporary that ends with this statement, so the map is free again
    // before the show runs.
    s.state->active.lock()->emplace(41, entry(1, "kept"));
    // The counter starts just past the entry's key 41, so a show that used up a number or touched
    // the map would be seen in the checks below.
    s.state->next_show_seq = 42;
    auto shown = desktop::builder(s.state);
    shown.options.title = "T";
    auto done = run_show(s, shown);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, np::k_io);
    // The builder has a title and no body, so the notice ends after the title, without a colon.
    EXPECT_EQ(done.error().message, "Failed to show notification: there is no session bus \xE2\x80\x94 T");
    // A failed show does not use up a number: the next one still gets 42.
    EXPECT_EQ(s.state->next_show_seq.load(), 42u);
    EXPECT_EQ(s.state->active.lock()->size(), 1u);
    s.runtime->shutdown();
}

TEST(DesktopNotifications, APoisonedMapRefusesCancelsButNotShows) {
    TestService s = make_service();
    s.state->active.lock()->emplace(0, entry(3, "first"));
    try {
        // The guard is still held when the exception leaves the block, so it is destroyed during
        // unwinding, and that is what marks the map as poisoned. A guard released before the throw
        // would leave the map usable.
        auto guard = s.state->active.lock();
        throw std::runtime_error("a thread fails while it holds the map");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(s.state->active.poisoned());
    const std::string sentence = "active notifications mutex poisoned: " + std::string(desktop::k_poisoned_lock);
    // Id 3 is in the map, so the refusal comes from the poisoning and not from a missing entry.
    auto cancelled = desktop::cancel_notifications(*s.state, {3});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, sentence);
    auto closed = desktop::close_all_notifications(*s.state);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, sentence);
    // Nothing was taken out; a show (which the bus tests make succeed)
    // takes the map as it was left.
    EXPECT_EQ(s.state->active.lock()->size(), 1u);
    s.runtime->shutdown();
}

// Ids that match nothing are not an error, and neither is closing all when the map is empty, so a
// caller need not check first what is still shown.
TEST(DesktopNotifications, CancelsOfNothingSucceed) {
    TestService s = make_service();
    EXPECT_TRUE(desktop::cancel_notifications(*s.state, {}));
    EXPECT_TRUE(desktop::cancel_notifications(*s.state, {1, 2}));
    EXPECT_TRUE(desktop::close_all_notifications(*s.state));
    s.runtime->shutdown();
}

// A bus of the test's own: a GDBus server on a socket in the case's
// directory whose answer to the client's "Hello" waits until the test lets
// it go, so that a connect outlasts the client's wait and then succeeds.
class LateBus {
public:
    // Creates, connects and starts the server on the thread it owns, because GDBus emits
    // "new-connection" in the main context of the thread that created the server. The lambda may
    // capture locals by reference since run_and_wait returns only after it has run.
    LateBus() {
        auto thread = korvi::DbusThread::start("late-bus");
        if (!thread) throw std::runtime_error(thread.error().message);
        m_thread = *thread;
        const char* tmp = std::getenv("TMPDIR");
        // With "tmpdir" GDBus picks a fresh socket name in that directory, so runs side by side do
        // not collide. The real address is known only once the server exists.
        const std::string address = "unix:tmpdir=" + std::string(tmp ? tmp : "/tmp");
        gchar* guid = g_dbus_generate_guid();
        m_thread->run_and_wait([&] {
            GError* error = nullptr;
            m_server = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr,
                                              &error);
            // A failure is not thrown from inside the lambda, which runs on the other thread. It
            // leaves m_server null, and the constructor throws on its own thread after the wait.
            if (!m_server) {
                g_error_free(error);
                return;
            }
            // The handler is connected before the server starts, so no client can arrive
            // unnoticed.
            g_signal_connect(m_server, "new-connection", G_CALLBACK(&LateBus::on_new_connection), this);
            g_dbus_server_start(m_server);
        });
        g_free(guid);
        if (!m_server) throw std::runtime_error("the test's bus did not start");
    }
    // Answers the calls still held before their connections are closed. release() must come before
    // the lambda, which takes the same non-recursive mutex.
    ~LateBus() {
        release();
        m_thread->run_and_wait([&] {
            std::lock_guard lock(m_mutex);
            for (auto [connection, registration] : m_peers) {
                // The object is unregistered first, so no further call can reach on_method with a
                // pointer to this bus while it is torn down.
                g_dbus_connection_unregister_object(connection, registration);
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                // Gives back the reference taken in on_new_connection.
                g_object_unref(connection);
            }
            g_dbus_server_stop(m_server);
            g_object_unref(m_server);
        });
    }

    std::string address() const { return g_dbus_server_get_client_address(m_server); }

    // Counts the Hello calls that have arrived and wait for an answer. The test thread polls this
    // while the bus thread adds to the list, hence the lock.
    std::size_t held() {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    void release() {
        std::lock_guard lock(m_mutex);
        // Hello answers with the client's unique name, here ":1.1", as a tuple of one string.
        // Returning a value also consumes the invocation, so the list must be cleared afterwards;
        // a second release, as from the destructor, then finds nothing to answer.
        for (auto* invocation : m_held) g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", ":1.1"));
        m_held.clear();
    }
    // Whether every client that connected has closed its end again.
    bool all_closed() {
        std::lock_guard lock(m_mutex);
        for (const auto& peer : m_peers)
            if (!g_dbus_connection_is_closed(peer.first)) return false;
        // With no client so far the answer is false, so a wait on this cannot succeed before
        // anyone has connected.
        return !m_peers.empty();
    }

private:
    // Puts an object on the new connection that plays the bus itself, with Hello as its one
    // method. It is registered inside this handler so that it is in place when the client's first
    // call is dispatched.
    static gboolean on_new_connection(GDBusServer*, GDBusConnection* connection, gpointer data) {
        auto* self = static_cast<LateBus*>(data);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            R"(<node><interface name="org.freedesktop.DBus">
                 <method name="Hello"><arg type="s" direction="out"/></method>
               </interface></node>)",
            nullptr);
        static const GDBusInterfaceVTable vtable{&LateBus::on_method, nullptr, nullptr, {}};
        const guint registration = g_dbus_connection_register_object(connection, "/org/freedesktop/DBus",
                                                                     node->interfaces[0], &vtable, self, nullptr,
                                                                     nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be dropped here.
        g_dbus_node_info_unref(node);
        std::lock_guard lock(self->m_mutex);
        // The extra reference keeps the connection object alive after the client has gone, so
        // all_closed can still ask about it. The registration number is kept for the destructor.
        self->m_peers.emplace_back(G_DBUS_CONNECTION(g_object_ref(connection)), registration);
        return TRUE;
    }
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<LateBus*>(data);
        std::lock_guard lock(self->m_mutex);
        // Storing the invocation without answering it is what keeps the client's connect pending.
        self->m_held.push_back(invocation);
    }

    std::shared_ptr<korvi::DbusThread> m_thread;
    GDBusServer* m_server = nullptr;
    // Guards m_peers and m_held, which the bus thread fills and the test thread reads and empties.
    std::mutex m_mutex;
    std::vector<std::pair<GDBusConnection*, guint>> m_peers;
    std::vector<GDBusMethodInvocation*> m_held;
};

TEST(DesktopNotifications, AConnectionThatArrivesAfterTheWaitIsLetGo) {
    // Declared before the client and its thread, so it is destroyed after both and the client
    // never outlives its bus.
    LateBus bus;
    auto dbus = korvi::DbusThread::start("late-client");
    ASSERT_TRUE(dbus) << dbus.error().message;
    // The explicit address leads the client to the test's bus whatever the environment says, and
    // the wait of 300 ms keeps the time-out short.
    np::DesktopClient client(*dbus, np::ClientOptions{bus.address(), std::chrono::milliseconds(300)});
    auto shown = client.show(np::new_desktop_notification());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message, "the session bus did not answer in time");
    // Polls every 20 ms and returns as soon as the condition holds; the 20 seconds are only the
    // limit for a slow machine. The condition is asked once more at the end, so a success during
    // the last sleep still counts.
    auto eventually = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // The Hello must be in the bus's hands before the release. Released too early, the list would
    // still be empty, and a Hello that came later would stay unanswered.
    ASSERT_TRUE(eventually([&] { return bus.held() == 1; })) << "the connect waits for its Hello";

    // The connect completes now that nobody waits for it any more: the
    // client must close it rather than keep it open for ever.
    bus.release();
    EXPECT_TRUE(eventually([&] { return bus.all_closed(); }));
}

// Comparing whole sets makes the test fail for a missing name as well as for an extra one, and the
// order of the table does not matter.
TEST(NotificationCommands, TheServiceOffersExactlyTheEighteenNames) {
    korvi::Service service = np::notifications_service({});
    EXPECT_EQ(service.name, "notifications");
    std::set<std::string> names;
    for (const auto& [name, handler] : service.commands) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{
                         "notify", "cancel", "get_active", "remove_all", "cancel_all", "get_pending",
                         "remove_active", "list_channels", "create_channel", "delete_channel", "remove_listener",
                         "register_listener", "request_permission", "is_permission_granted",
                         "register_action_types", "set_click_listener_active", "register_for_push_notifications",
                         "unregister_for_push_notifications"}));
    // Other names, also those that differ only in letter case, are left to
    // the shell, which answers that the command does not exist.
    for (const char* other : {"Notify", "NOTIFY", "cancelAll", "get_activ", "notify ", "", "x",
                              "unregister_for_push_notificationsX", "plugin:notifications|Cancel"}) {
        SCOPED_TRACE(other);
        korvi::Invoke call;
        call.command = other;
        // The arguments are a valid empty object, so false can only be about the name. The list
        // tries other letter case, a cut name, a trailing space or letter, the empty name and one
        // with the plugin prefix.
        call.args = nlohmann::json::object();
        EXPECT_FALSE(np::dispatch_notifications_command(call));
    }
}

}  // namespace
