// The show path against notification daemons on the private session bus:
// python3-dbusmock's notification daemon, which records every call, and a
// daemon of the test's own that holds its answers until the test lets them
// go. The application is a shell app that never initialises GTK.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ended_app.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "notifications_plugin/desktop.hpp"
#include "notifications_plugin/plugin.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process.hpp"

namespace {

namespace np = korvi_plugin_notifications;
namespace desktop = korvi_plugin_notifications::desktop;
using namespace std::chrono_literals;

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

GDBusConnection* session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) ADD_FAILURE() << error->message;
    return bus;
}

bool name_owned(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", k_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// One recorded "Notify" call, or a "CloseNotification" id.
struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces = 99;
    std::string icon;
    std::string summary;
    std::string body;
    std::size_t actions = 99;
    // Each hint's value as GVariant prints it: a text is quoted.
    std::map<std::string, std::string> hints;
    std::int32_t expire = 0;
};

// python3-dbusmock's notification daemon, started for one case: with the
// template's capabilities (among them "body-markup"), or with those given.
class MockDaemon {
public:
    explicit MockDaemon(std::optional<std::string> capabilities = std::nullopt) : m_bus(session_bus()) {
        platform::process::Command command;
        command.program = "python3";
        command.args = {"-m", "dbusmock", "--template", "notification_daemon"};
        if (capabilities) {
            gchar* quoted = g_strescape(capabilities->c_str(), nullptr);
            command.args.push_back("--parameters");
            command.args.push_back(std::string("{\"capabilities\": \"") + quoted + "\"}");
            g_free(quoted);
        }
        command.stdout_mode = platform::process::Stdio::null_device;
        auto child = platform::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
        if (!eventually([&] { return name_owned(m_bus); })) throw std::runtime_error("the mock daemon did not start");
    }
    ~MockDaemon() {
        (void)m_child->kill(SIGTERM);
        (void)m_child->wait();
        eventually([&] { return !name_owned(m_bus); });
        g_object_unref(m_bus);
    }

    std::vector<GVariant*> calls(const char* method) const {
        std::vector<GVariant*> out;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, k_name, k_path, "org.freedesktop.DBus.Mock",
                                                      "GetMethodCalls", g_variant_new("(s)", method),
                                                      G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, nullptr);
        if (!reply) return out;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            out.push_back(g_variant_get_child_value(call, 1));
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return out;
    }

    std::vector<NotifyCall> notifies() const {
        std::vector<NotifyCall> out;
        for (GVariant* args : calls("Notify")) {
            auto arg = [&](gsize i) {
                GVariant* boxed = g_variant_get_child_value(args, i);
                GVariant* value = g_variant_get_variant(boxed);
                g_variant_unref(boxed);
                return value;
            };
            auto text = [&](gsize i) {
                GVariant* v = arg(i);
                std::string s = g_variant_get_string(v, nullptr);
                g_variant_unref(v);
                return s;
            };
            NotifyCall call;
            call.app_name = text(0);
            GVariant* v = arg(1);
            call.replaces = g_variant_get_uint32(v);
            g_variant_unref(v);
            call.icon = text(2);
            call.summary = text(3);
            call.body = text(4);
            v = arg(5);
            call.actions = g_variant_n_children(v);
            g_variant_unref(v);
            v = arg(6);
            GVariantIter hints;
            g_variant_iter_init(&hints, v);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(&hints, "{&sv}", &key, &value)) {
                gchar* printed = g_variant_print(value, FALSE);
                call.hints.emplace(key, printed);
                g_free(printed);
                g_variant_unref(value);
            }
            g_variant_unref(v);
            v = arg(7);
            call.expire = g_variant_get_int32(v);
            g_variant_unref(v);
            g_variant_unref(args);
            out.push_back(call);
        }
        return out;
    }

    std::vector<std::uint32_t> closed() const {
        std::vector<std::uint32_t> out;
        for (GVariant* args : calls("CloseNotification")) {
            GVariant* boxed = g_variant_get_child_value(args, 0);
            GVariant* value = g_variant_get_variant(boxed);
            out.push_back(g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)
                              ? g_variant_get_uint32(value)
                              : static_cast<std::uint32_t>(g_variant_get_int32(value)));
            g_variant_unref(value);
            g_variant_unref(boxed);
            g_variant_unref(args);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    GDBusConnection* m_bus;
    std::optional<platform::process::Child> m_child;
};

// A daemon that answers "Notify" only when the test says so.
class HoldingDaemon {
public:
    HoldingDaemon() {
        auto thread = korvi::DbusThread::start("held-daemon");
        if (!thread) throw std::runtime_error(thread.error().message);
        m_thread = *thread;
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!m_bus) throw std::runtime_error("no bus");
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            R"(<node><interface name="org.freedesktop.Notifications">
                 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
                   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
                   <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
                   <arg type="u" direction="out"/></method>
                 <method name="CloseNotification"><arg type="u" direction="in"/></method>
               </interface></node>)",
            nullptr);
        static const GDBusInterfaceVTable vtable{&HoldingDaemon::on_method, nullptr, nullptr, {}};
        m_thread->run_and_wait([&] {
            m_registration = g_dbus_connection_register_object(m_bus, k_path, node->interfaces[0], &vtable, this,
                                                               nullptr, nullptr);
        });
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", k_name, 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    ~HoldingDaemon() {
        release_all(0);
        m_thread->run_and_wait([&] { g_dbus_connection_unregister_object(m_bus, m_registration); });
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
        GDBusConnection* bus = session_bus();
        eventually([&] { return !name_owned(bus); });
        g_object_unref(bus);
    }

    std::size_t held() {
        std::lock_guard lock(m_mutex);
        return m_held.size();
    }
    void release_all(std::uint32_t id) {
        std::lock_guard lock(m_mutex);
        for (auto* invocation : m_held) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        m_held.clear();
    }

private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<HoldingDaemon*>(data);
        if (g_strcmp0(method, "Notify") == 0) {
            std::lock_guard lock(self->m_mutex);
            self->m_held.push_back(invocation);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::shared_ptr<korvi::DbusThread> m_thread;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0;
    std::mutex m_mutex;
    std::vector<GDBusMethodInvocation*> m_held;
};

// Standard error, read while it is still redirected: the line of a task
// comes while the case waits.
class StderrFile {
public:
    StderrFile() {
        m_path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/stderr-XXXXXX";
        const int fd = ::mkstemp(m_path.data());
        m_saved = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrFile() {
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::remove(m_path.c_str());
    }
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string m_path;
    int m_saved = -1;
};

// The app id names the application's installed icon and its desktop entry.
constexpr const char* k_app_id = "org.zentrova.notifications-bus-test";

korvi::App headless_app(std::string product_name) {
    korvi::Context context;
    context.identifier = k_app_id;
    context.product_name = std::move(product_name);
    return test_support::ended_app(std::move(context));
}

// The service as the application sets it up, on a run time of the test's.
class ShowPath : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(started);
        runtime = std::move(*started);
        named = make_app("Zentrova");
        unnamed = make_app("");
    }
    void TearDown() override { runtime->shutdown(); }

    std::optional<korvi::App> make_app(std::string product) {
        korvi::App app = headless_app(std::move(product));
        np::PluginSettings settings;
        platform::async::Runtime* raw = runtime.get();
        settings.runtime = [raw](const korvi::AppHandle&) -> platform::Result<platform::async::Runtime*> {
            return raw;
        };
        settings.dbus_thread_name = "notifications-test-dbus";
        EXPECT_TRUE(np::init_notifications_plugin(app.handle(), settings));
        return app;
    }

    std::shared_ptr<desktop::Notifications> state(const std::optional<korvi::App>& app) {
        return app->handle().state<desktop::Notifications>();
    }

    platform::Result<void> show(const std::optional<korvi::App>& app, np::NotificationData options) {
        desktop::NotificationBuilder shown = desktop::builder(state(app));
        shown.options = std::move(options);
        std::promise<platform::Result<void>> done;
        runtime->spawn([](desktop::NotificationBuilder b, std::promise<platform::Result<void>>& out)
                           -> boost::asio::awaitable<void> { out.set_value(co_await b.show()); }(shown, done));
        return done.get_future().get();
    }

    std::vector<desktop::ShownNotification> entries(const std::optional<korvi::App>& app) {
        std::vector<desktop::ShownNotification> out;
        for (const auto& [seq, entry] : *state(app)->active.lock()) out.push_back(entry);
        return out;
    }

    std::unique_ptr<platform::async::Runtime> runtime;
    std::optional<korvi::App> named;
    std::optional<korvi::App> unnamed;
};

np::NotificationData options(std::optional<std::string> title, std::optional<std::string> body,
                             std::optional<std::string> icon, std::int32_t id = 1) {
    np::NotificationData data = np::new_notification_data();
    data.id = id;
    data.title = std::move(title);
    data.body = std::move(body);
    data.icon = std::move(icon);
    data.summary = "not the summary";
    return data;
}

// The notice names the application as the desktop knows it: its name, its
// installed icon and its desktop entry, all from the application's own
// identity, not from the executable's file name.
TEST_F(ShowPath, OneNotifyWithTheArgumentsOfTheShow) {
    MockDaemon daemon;
    np::show_desktop_notification(named->handle(), "Zentrova", "Pairing request from Kitchen <Pi>");
    ASSERT_TRUE(eventually([&] { return entries(named).size() == 1; }));
    auto calls = daemon.notifies();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Zentrova");
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[0].icon, k_app_id);
    EXPECT_EQ(calls[0].summary, "Zentrova");
    EXPECT_EQ(calls[0].body, "Pairing request from Kitchen &lt;Pi&gt;");
    EXPECT_EQ(calls[0].actions, 0u);
    EXPECT_EQ(calls[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "'" + std::string(k_app_id) + "'"}}));
    EXPECT_EQ(calls[0].expire, -1);
    const auto entry = entries(named).front();
    EXPECT_EQ(entry.handle.id, 1u) << "the daemon's id";
    EXPECT_EQ(state(named)->next_show_seq.load(), 1u);
}

// A page's own icon is sent as it asks; without one the notice carries the
// application's icon. Every notice names the desktop entry, and an
// application without a product name goes by its app id.
TEST_F(ShowPath, TitleFallsBackToTheProductNameAndTheIconToTheApplications) {
    MockDaemon daemon;
    struct Case {
        const char* name;
        bool product;
        np::NotificationData data;
        std::string summary, body, icon, app_name;
        std::optional<std::string> title;  // as the entry keeps it
    };
    const Case cases[] = {
        {"no title, product name", true, options(std::nullopt, "b", std::nullopt), "Zentrova", "b", k_app_id,
         "Zentrova", "Zentrova"},
        {"no title, no product name", false, options(std::nullopt, std::nullopt, std::nullopt), "", "", k_app_id,
         k_app_id, std::nullopt},
        {"empty texts are present", true, options("", "", std::nullopt), "", "", k_app_id, "Zentrova", ""},
        {"icon sent unchanged", false, options("T", "B", "/usr/share/icons/x.png"), "T", "B",
         "/usr/share/icons/x.png", k_app_id, "T"},
        {"an icon name sent unchanged", true, options("T", "B", "dialog-information"), "T", "B",
         "dialog-information", "Zentrova", "T"},
        {"an empty icon asks for none of its own", true, options("T", "B", ""), "T", "B", k_app_id, "Zentrova",
         "T"},
    };
    std::size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& app = c.product ? named : unnamed;
        ASSERT_TRUE(show(app, c.data));
        auto calls = daemon.notifies();
        ASSERT_EQ(calls.size(), ++count);
        EXPECT_EQ(calls.back().summary, c.summary);
        EXPECT_EQ(calls.back().body, c.body);
        EXPECT_EQ(calls.back().icon, c.icon);
        EXPECT_EQ(calls.back().app_name, c.app_name);
        EXPECT_EQ(calls.back().hints,
                  (std::map<std::string, std::string>{{"desktop-entry", "'" + std::string(k_app_id) + "'"}}));
        auto kept = entries(app);
        ASSERT_FALSE(kept.empty());
        auto latest = std::max_element(kept.begin(), kept.end(),
                                       [](const auto& a, const auto& b) { return a.handle.id < b.handle.id; });
        EXPECT_EQ(latest->title, c.title);
        EXPECT_EQ(latest->body, c.data.body);
    }
}

// Every body is plain text on its way in: an application's notice, and a
// page's options. A server that reports "body-markup" gets it escaped; one
// without that capability shows it as it comes, so it goes unchanged. Each
// connection asks once; what is kept is the text as given.
TEST_F(ShowPath, TheBodyIsEscapedOnlyForAServerThatShowsMarkup) {
    const std::string text = "Tom's <b>\"phone\"</b> & more";
    const std::string escaped = "Tom&apos;s &lt;b&gt;&quot;phone&quot;&lt;/b&gt; &amp; more";
    struct Case {
        const char* name;
        std::optional<std::string> capabilities;
        std::string body;
    };
    const Case cases[] = {
        {"a server that shows markup", std::nullopt, escaped},
        {"a server that shows plain text", std::string("body actions icon-static"), text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockDaemon daemon(c.capabilities);
        // An application of its own, whose client makes a connection of its own.
        auto app = make_app("Zentrova");
        np::show_desktop_notification(app->handle(), "Zentrova", text);
        ASSERT_TRUE(eventually([&] { return entries(app).size() == 1; }));
        ASSERT_TRUE(show(app, options("Page", text, std::nullopt)));
        auto calls = daemon.notifies();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].body, c.body);
        EXPECT_EQ(calls[1].body, c.body);
        EXPECT_EQ(daemon.calls("GetCapabilities").size(), 1u);
        for (const auto& entry : entries(app)) EXPECT_EQ(entry.body, text);
    }
}

// The server that owns the name may restart, or another one replace it, on
// the same bus: the body follows the server it goes to, one without markup
// followed by one with it, and the other way round.
TEST_F(ShowPath, AServerThatTakesTheNameOverIsAskedAgain) {
    const std::string text = "<a href=\"https://example.com/\">Tom's</a>";
    const std::string escaped = "&lt;a href=&quot;https://example.com/&quot;&gt;Tom&apos;s&lt;/a&gt;";
    const std::optional<std::string> plain = std::string("body actions");
    const std::optional<std::string> markup = std::nullopt;
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::string first_body;
        std::string second_body;
    };
    const Case cases[] = {
        {"plain text, then markup", plain, markup, text, escaped},
        {"markup, then plain text", markup, plain, escaped, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One client, and so one connection, for both servers.
        auto app = make_app("Zentrova");
        {
            MockDaemon first(c.first);
            ASSERT_TRUE(show(app, options("Page", text, std::nullopt)));
            ASSERT_TRUE(show(app, options("Page", text, std::nullopt)));
            auto calls = first.notifies();
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].body, c.first_body);
            EXPECT_EQ(calls[1].body, c.first_body);
            EXPECT_EQ(first.calls("GetCapabilities").size(), 1u) << "a server is asked once";
        }
        MockDaemon second(c.second);
        ASSERT_TRUE(show(app, options("Page", text, std::nullopt)));
        auto calls = second.notifies();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].body, c.second_body);
        EXPECT_EQ(second.calls("GetCapabilities").size(), 1u);
    }
}

TEST_F(ShowPath, CancelClosesEveryEntryOfTheIdWithTheDaemonsIds) {
    MockDaemon daemon;
    ASSERT_TRUE(show(named, options("a", "", std::nullopt, 5)));    // daemon id 1
    ASSERT_TRUE(show(named, options("b", "", std::nullopt, -9)));   // 2
    ASSERT_TRUE(show(named, options("c", "", std::nullopt, 5)));    // 3
    ASSERT_TRUE(show(named, options("d", "", std::nullopt, 6)));    // 4
    ASSERT_EQ(entries(named).size(), 4u);

    ASSERT_TRUE(desktop::cancel_notifications(*state(named), {5, 404}));
    EXPECT_EQ(entries(named).size(), 2u) << "removed before the closes are sent";
    ASSERT_TRUE(eventually([&] { return daemon.closed().size() == 2; }));
    EXPECT_EQ(daemon.closed(), (std::vector<std::uint32_t>{1, 3}));

    ASSERT_TRUE(desktop::cancel_notifications(*state(named), {-9}));
    ASSERT_TRUE(eventually([&] { return daemon.closed().size() == 3; }));
    ASSERT_TRUE(desktop::close_all_notifications(*state(named)));
    ASSERT_TRUE(eventually([&] { return daemon.closed().size() == 4; }));
    EXPECT_EQ(daemon.closed(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(entries(named).empty());
    // Nothing left: neither sends a close.
    ASSERT_TRUE(desktop::close_all_notifications(*state(named)));
    ASSERT_TRUE(desktop::cancel_notifications(*state(named), {5}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(daemon.closed().size(), 4u);
}

TEST_F(ShowPath, ShowReturnsBeforeTheDaemonAnswers) {
    HoldingDaemon daemon;
    np::show_desktop_notification(named->handle(), "Zentrova", "first");
    // It returned with the call still unanswered.
    ASSERT_TRUE(eventually([&] { return daemon.held() == 1; }));
    EXPECT_TRUE(entries(named).empty());
    EXPECT_EQ(state(named)->next_show_seq.load(), 0u);
    // A cancel now does not see the notification that is still on its way.
    std::promise<platform::Result<void>> second;
    desktop::NotificationBuilder waiting = desktop::builder(state(named));
    waiting.options.id = 12;
    runtime->spawn([](desktop::NotificationBuilder b, std::promise<platform::Result<void>>& out)
                       -> boost::asio::awaitable<void> { out.set_value(co_await b.show()); }(waiting, second));
    ASSERT_TRUE(eventually([&] { return daemon.held() == 2; }));
    ASSERT_TRUE(desktop::cancel_notifications(*state(named), {12}));
    daemon.release_all(77);
    ASSERT_TRUE(second.get_future().get());
    ASSERT_TRUE(eventually([&] { return entries(named).size() == 2; }));
    for (const auto& entry : entries(named)) EXPECT_EQ(entry.handle.id, 77u);
}

TEST_F(ShowPath, WithoutADaemonTheFailureIsOneLineAndNothingIsKept) {
    {
        StderrFile log;
        np::show_desktop_notification(named->handle(), "Zentrova", "The previous page is no longer available.");
        ASSERT_TRUE(eventually([&] { return log.text().find('\n') != std::string::npos; })) << log.text();
        const std::string text = log.text();
        EXPECT_EQ(text.rfind("Could not show notification: Failed to show notification: ", 0), 0u) << text;
        EXPECT_NE(text.find(" \xE2\x80\x94 Zentrova: The previous page is no longer available.\n"), std::string::npos)
            << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
    auto done = show(named, options("T", "B", std::nullopt));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, np::k_io);
    EXPECT_TRUE(entries(named).empty());
    EXPECT_EQ(state(named)->next_show_seq.load(), 0u);
}

TEST_F(ShowPath, APoisonedMapStillTakesAShow) {
    MockDaemon daemon;
    ASSERT_TRUE(show(named, options("a", "", std::nullopt, 1)));
    try {
        auto guard = state(named)->active.lock();
        throw std::runtime_error("a thread fails while it holds the map");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(show(named, options("b", "", std::nullopt, 2)));
    EXPECT_EQ(entries(named).size(), 2u);
    EXPECT_FALSE(desktop::cancel_notifications(*state(named), {1, 2}));
    EXPECT_EQ(entries(named).size(), 2u);
}

}  // namespace
