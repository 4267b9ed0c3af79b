// The desktop bridge on a private session bus of the test's own, called by
// panels that are real bus connections (GDBus) and by gdbus(1), in an app
// whose main loop turns under Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_bridge.hpp"
#include "desktop_node/desktop_node.hpp"
#include "gui_pump.hpp"
#include "stderr_capture.hpp"
#include "platform/process.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds k_hold{1500};

// A dbus-daemon of the test's own; gone with the test.
class PrivateBus {
public:
    PrivateBus() {
        platform::process::Command command;
        command.program = "dbus-daemon";
        command.args = {"--session", "--nofork", "--print-address=1"};
        command.stdout_mode = platform::process::Stdio::pipe;
        auto child = platform::process::spawn(command);
        EXPECT_TRUE(child) << (child ? "" : child.error().message);
        if (!child) return;
        m_child.emplace(std::move(*child));
        auto out = m_child->take_stdout();
        char c = 0;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') address.push_back(c);
    }
    std::string address;

private:
    std::optional<platform::process::Child> m_child;
};

// A desktop panel: a connection of its own to the bus.
class Panel {
public:
    explicit Panel(const std::string& address) {
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_TRUE(m_connection) << (error ? error->message : "");
        if (error) g_error_free(error);
    }
    ~Panel() { close(); }
    void close() {
        if (!m_connection) return;
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        m_connection = nullptr;
    }

    // The reply's first string ("" for an empty reply), or "error: name: text".
    std::string call(const std::string& interface, const std::string& method, const std::vector<std::string>& args,
                     const char* path = "/org/zentrova/Desktop") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
        for (const auto& a : args) g_variant_builder_add(&builder, "s", a.c_str());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.zentrova.Desktop", path, interface.c_str(),
                                                      method.c_str(), g_variant_builder_end(&builder), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (!reply) {
            gchar* name = g_dbus_error_get_remote_error(error);
            g_dbus_error_strip_remote_error(error);
            std::string out = std::string("error: ") + (name ? name : "?") + ": " + error->message;
            g_free(name);
            g_error_free(error);
            return out;
        }
        std::string out;
        if (g_variant_n_children(reply) > 0) {
            GVariant* first = g_variant_get_child_value(reply, 0);
            out = g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) ? g_variant_get_string(first, nullptr)
                                                                     : g_variant_print(first, FALSE);
            g_variant_unref(first);
        }
        g_variant_unref(reply);
        return out;
    }
    std::string desktop(const std::string& method, const std::vector<std::string>& args = {}) {
        return call("org.zentrova.Desktop1", method, args);
    }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(m_connection); }
    // The connections on the bus that belong to this process, by unique name.
    std::vector<std::string> connections_of_this_process() {
        std::vector<std::string> found;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        if (!reply) return found;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name)) {
            if (name[0] != ':') continue;
            GVariant* pid = g_dbus_connection_call_sync(
                m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!pid) continue;
            guint32 value = 0;
            g_variant_get(pid, "(u)", &value);
            g_variant_unref(pid);
            if (value == static_cast<guint32>(::getpid())) found.emplace_back(name);
        }
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return found;
    }
    bool name_has_owner(const std::string& name) {
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned == TRUE;
    }
    // Asks for `name` with `flags`; the bus daemon's answer.
    std::uint32_t request_name(const std::string& name, std::uint32_t flags) {
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::uint32_t answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        return answer;
    }

private:
    GDBusConnection* m_connection = nullptr;
};

struct Recorded {
    std::vector<desktop_bridge::DesktopActivation> activations;
};

class DesktopBridgeBus : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address.empty()); }
    void TearDown() override {
        if (!app) return;
        if (auto runtime = app_runtime::app_runtime(*handle)) {
            std::atomic<bool> done{false};
            std::thread stopper([&] {
                (*runtime)->shutdown();
                done = true;
            });
            test_support::pump_until([&] { return done.load(); }, 60);
            stopper.join();
        }
        if (loop_ended) return;
        handle->exit(0);
        app->run_loop();
    }

    // Ends the app's event loop, after which the service can no longer post
    // its main-thread step and ends.
    void end_event_loop() {
        handle->exit(0);
        app->run_loop();
        loop_ended = true;
    }

    // The bridge's own connections: this process's on the bus, less the
    // panels' given.
    std::vector<std::string> bridge_connections(const std::vector<std::string>& panels) {
        auto found = panel.connections_of_this_process();
        std::erase_if(found, [&](const std::string& name) {
            return name == panel.unique_name() || std::find(panels.begin(), panels.end(), name) != panels.end();
        });
        return found;
    }

    void start(std::function<platform::Result<std::uint32_t>(std::string_view)> caller_uid = {}, bool wait = true) {
        auto context = app_context::build_app_context(app_context::compiled_asset_table());
        for (auto& window : context.shell.windows) window.create = false;
        korvi::Builder builder;
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        handle->manage(std::make_shared<DesktopState>(*platform::url::Url::parse("korvi://localhost/")));
        client = gateway_ws::new_gateway_client();
        handle->manage(client);
        auto settings = std::make_shared<desktop_bridge::DesktopBridgeSettings>();
        settings->watch_pause = 100ms;
        settings->hold = k_hold;
        settings->bus_address = bus.address;
        settings->caller_uid = std::move(caller_uid);
        settings->on_callers_known = callers_known;
        handle->manage(settings);
        auto hooks = std::make_shared<desktop_bridge::DesktopBridgeHooks>();
        hooks->activate = [recorded = recorded](const korvi::AppHandle&, desktop_bridge::DesktopActivation activation,
                                                platform::async::OneShotSender<platform::Result<void>> reply) {
            const bool refuse = activation.action == "session";
            recorded->lock()->activations.push_back(std::move(activation));
            if (refuse) {
                reply.send(platform::fail("Choose the global session's agent."));
            } else {
                reply.send({});
            }
        };
        handle->manage(hooks);
        ASSERT_TRUE(app->start());
        desktop_node::start_desktop_bridge(*handle);
        if (!wait) return;
        // Served once a call reaches the bridge rather than the bus daemon.
        ASSERT_TRUE(test_support::pump_until(
            [&] {
                const auto answer = panel.desktop("GetState");
                return answer.find("ServiceUnknown") == std::string::npos &&
                       answer.find("NameHasNoOwner") == std::string::npos;
            },
            20));
    }

    // The route id GetState hands out.
    std::string route() {
        auto state = Json::parse(panel.desktop("GetState"), nullptr, false);
        return state.is_object() ? state.value("routeId", "") : "";
    }

    // Runs `work` off the main thread while the main loop turns.
    std::string off_main(const std::function<std::string()>& work) {
        std::string answer;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            answer = work();
            done = true;
        });
        EXPECT_TRUE(test_support::pump_until([&] { return done.load(); }, 30));
        worker.join();
        return answer;
    }

    PrivateBus bus;
    Panel panel{bus.address};
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<platform::Guarded<Recorded>> recorded = std::make_shared<platform::Guarded<Recorded>>("recorded");
    bool loop_ended = false;
    std::function<void(std::size_t)> callers_known;
};

TEST_F(DesktopBridgeBus, GetStateHandsOutTheRouteAndKeepsTheConnectionWanted) {
    start();
    const std::string answer = panel.desktop("GetState");
    const auto state = Json::parse(answer);
    const std::string route_id = state.at("routeId");
    ASSERT_EQ(route_id.size(), 36u + 2u) << answer;
    EXPECT_TRUE(route_id.ends_with(":0"));
    EXPECT_EQ(answer, R"({"ready":false,"routeId":")" + route_id + R"(","version":1})");
    EXPECT_TRUE(client->desktop_demand.load());
    // Released by the first pass once the window has passed.
    EXPECT_TRUE(test_support::pump_until([&] { return !client->desktop_demand.load(); }, 10));

    // A new target: the old id is refused, byte for byte.
    client->generation.fetch_add(1);
    EXPECT_EQ(panel.desktop("Snapshot", {route_id}),
              "error: org.freedesktop.DBus.Error.Failed: Desktop Gateway changed; refresh before trying again.");
    const std::string current = route();
    EXPECT_TRUE(current.ends_with(":1"));
    std::string upper = current;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& near : {current + " ", upper}) {
        EXPECT_EQ(panel.desktop("ClaimPresenter", {near}),
                  "error: org.freedesktop.DBus.Error.Failed: Desktop Gateway changed; refresh before trying again.");
    }
}

TEST_F(DesktopBridgeBus, TheObjectAnswersItsOwnIntrospectionAndErrors) {
    start();
    const std::string xml = panel.call("org.freedesktop.DBus.Introspectable", "Introspect", {});
    const std::string ours =
        "  <interface name=\"org.zentrova.Desktop1\">\n"
        "    <method name=\"GetState\">\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Snapshot\">\n"
        "      <arg name=\"route_id\" type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"SendPrompt\">\n"
        "      <arg name=\"route_id\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"agent_id\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"session_key\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"message\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"idempotency_key\" type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"ClaimPresenter\">\n"
        "      <arg name=\"route_id\" type=\"s\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"Activate\">\n"
        "      <arg name=\"route_id\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"action\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"session_key\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"agent_id\" type=\"s\" direction=\"in\"/>\n"
        "    </method>\n"
        "  </interface>\n";
    EXPECT_NE(xml.find(ours), std::string::npos) << xml;
    EXPECT_NE(xml.find("<interface name=\"org.freedesktop.DBus.Properties\">"), std::string::npos);

    EXPECT_EQ(panel.desktop("getstate"), "error: org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'getstate'");
    EXPECT_EQ(panel.call("org.freedesktop.DBus.Properties", "Get", {"org.zentrova.Desktop1", "ready"}),
              "error: org.freedesktop.DBus.Error.UnknownProperty: Unknown property 'ready'");
    EXPECT_EQ(panel.call("org.freedesktop.DBus.Properties", "GetAll", {"org.zentrova.Desktop1"}), "{}");
    EXPECT_EQ(panel.call("org.freedesktop.DBus.Peer", "Ping", {}), "");
    // A body that does not fit the member.
    EXPECT_EQ(panel.desktop("Snapshot", {}).rfind("error: org.freedesktop.DBus.Error.InvalidArgs: ", 0), 0u);
}

TEST_F(DesktopBridgeBus, PromptsAreCheckedBeforeTheyReachTheGateway) {
    start();
    const std::string route_id = route();
    const std::string invalid =
        "error: org.freedesktop.DBus.Error.InvalidArgs: Choose an agent and enter a prompt (up to 32,000 bytes).";
    const std::string no_gateway =
        "error: org.freedesktop.DBus.Error.Failed: Select a Gateway in the desktop app first.";
    struct Case {
        std::string agent, session, message, key, answer;
    };
    const std::string e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"main", "", std::string(32000, 'a'), "k1", no_gateway},
        {"main", "", std::string(32001, 'a'), "k1", invalid},
        {"main", "", std::string(31999, 'a') + e_acute, "k1", invalid},
        {"main", "", "   \t ", "k1", invalid},
        {"", "", "hi", "k1", invalid},
        {std::string(257, 'a'), "agent:main:x", "hi", "k1", invalid},
        {"main", std::string(2049, 's'), "hi", "k1", invalid},
        {"main", "", "hi", "", invalid},
        {"main", "", "hi", std::string(257, 'k'), invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panel.desktop("SendPrompt", {route_id, c.agent, c.session, c.message, c.key}), c.answer)
            << c.message.size() << " bytes";
    }
    EXPECT_EQ(panel.desktop("Snapshot", {route_id}), no_gateway);
}

TEST_F(DesktopBridgeBus, OnePanelPresentsAtATime) {
    start();
    const std::string route_id = route();
    Panel first(bus.address);
    Panel second(bus.address);
    EXPECT_EQ(first.desktop("ClaimPresenter", {route_id}), "");
    EXPECT_EQ(first.desktop("ClaimPresenter", {route_id}), "");
    EXPECT_EQ(second.desktop("ClaimPresenter", {route_id}),
              "error: org.freedesktop.DBus.Error.Failed: Another panel is presenting Zentrova.");
    // Once the claim is as old as the hold, the other panel may take over.
    std::this_thread::sleep_for(k_hold);
    EXPECT_EQ(second.desktop("ClaimPresenter", {route_id}), "");
    EXPECT_EQ(first.desktop("ClaimPresenter", {route_id}),
              "error: org.freedesktop.DBus.Error.Failed: Another panel is presenting Zentrova.");

    // The presenting panel leaves the bus: within a pass the record is
    // cleared and the first may claim at once.
    second.close();
    EXPECT_TRUE(test_support::pump_until([&] { return first.desktop("ClaimPresenter", {route_id}).empty(); }, 10));

    // A new Gateway target: a claim of the old generation blocks nobody.
    client->generation.fetch_add(1);
    Panel third(bus.address);
    EXPECT_EQ(third.desktop("ClaimPresenter", {route()}), "");
}

TEST_F(DesktopBridgeBus, ActivateChecksTheActionThenRunsOnTheMainThread) {
    start();
    const std::string route_id = route();
    const std::string invalid =
        "error: org.freedesktop.DBus.Error.InvalidArgs: Unknown desktop action or invalid session.";
    struct Case {
        std::string action, session, agent, answer;
    };
    const Case cases[] = {
        {"Dashboard", "", "", invalid},
        {"session", "", "main", invalid},
        {"session", "global", "  ", invalid},
        {"quickchat", std::string(2049, 's'), "", invalid},
        {"dashboard", "", "", ""},
        {"updates", "", "", ""},
        {"session", "global", "main", "error: org.freedesktop.DBus.Error.Failed: Choose the global session's agent."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(off_main([&] {
                      return panel.desktop("Activate", {route_id, c.action, c.session, c.agent});
                  }),
                  c.answer)
            << c.action;
    }
    auto activations = recorded->lock()->activations;
    ASSERT_EQ(activations.size(), 3u);
    EXPECT_EQ(activations[0].action, "dashboard");
    EXPECT_EQ(activations[1].action, "updates");
    EXPECT_EQ(activations[2].session_key, "global");
    EXPECT_EQ(activations[2].agent_id, "main");
    EXPECT_EQ(activations[2].generation, 0u);
}

TEST_F(DesktopBridgeBus, CallersOfAnotherUserAreRefused) {
    start([](std::string_view) -> platform::Result<std::uint32_t> { return ::getuid() + 1; });
    for (const std::string& method : {std::string("GetState"), std::string("Snapshot")}) {
        std::vector<std::string> args;
        if (method == "Snapshot") args.push_back("x:0");
        EXPECT_EQ(panel.desktop(method, args),
                  "error: org.freedesktop.DBus.Error.AccessDenied: Only programs of this desktop user may use the "
                  "Zentrova desktop bridge.");
    }
    EXPECT_FALSE(client->desktop_demand.load());
}

// The same-user check remembers a caller while its connection lasts, asking
// the bus once, and forgets it when its name leaves the bus.
TEST_F(DesktopBridgeBus, TheSameUserCheckForgetsCallersThatLeaveTheBus) {
    auto known = std::make_shared<platform::Guarded<std::vector<std::size_t>>>("known");
    auto asked = std::make_shared<platform::Guarded<std::vector<std::string>>>("asked");
    callers_known = [known](std::size_t count) { known->lock()->push_back(count); };
    start([asked](std::string_view sender) -> platform::Result<std::uint32_t> {
        asked->lock()->emplace_back(sender);
        return ::getuid();
    });
    const auto last_known = [&] {
        auto counts = known->lock();
        return counts->empty() ? std::size_t{0} : counts->back();
    };
    ASSERT_EQ(last_known(), 1u);  // the fixture's panel

    std::optional<Panel> first(std::in_place, bus.address);
    std::optional<Panel> second(std::in_place, bus.address);
    const std::string first_name = first->unique_name();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(first->desktop("GetState").rfind("{\"ready\"", 0), 0u);
        EXPECT_EQ(second->desktop("GetState").rfind("{\"ready\"", 0), 0u);
    }
    EXPECT_EQ(last_known(), 3u);
    {
        auto names = asked->lock();
        EXPECT_EQ(std::count(names->begin(), names->end(), first_name), 1);
    }

    first.reset();
    EXPECT_TRUE(test_support::pump_until([&] { return last_known() == 2u; }, 10));
    second.reset();
    EXPECT_TRUE(test_support::pump_until([&] { return last_known() == 1u; }, 10));
    // One that is still there is still known.
    EXPECT_EQ(panel.desktop("GetState").rfind("{\"ready\"", 0), 0u);
    EXPECT_EQ(last_known(), 1u);
}

TEST_F(DesktopBridgeBus, ANameOwnedByAnotherProgramEndsTheService) {
    // Another program owns the name and allows no replacement.
    Panel owner(bus.address);
    ASSERT_EQ(owner.request_name("org.zentrova.Desktop", 4), 1u);
    const std::string line = test_support::capture_stderr([&] {
        start({}, false);
        // The end is written once the set-up has failed.
        (void)test_support::pump_until([&] { return false; }, 2);
    });
    EXPECT_NE(line.find("Desktop panel bridge unavailable: name already taken on the bus\n"), std::string::npos)
        << line;
    EXPECT_FALSE(client->desktop_demand.load());
    // The name stays the other program's; our object is not served under it.
    EXPECT_EQ(panel.desktop("GetState").rfind("error: ", 0), 0u);
    // And the connection that asked for it has left the bus.
    EXPECT_TRUE(test_support::pump_until([&] { return bridge_connections({owner.unique_name()}).empty(); }, 10))
        << bridge_connections({owner.unique_name()}).size() << " connection(s) of the bridge left on the bus";
}

// The service ends (its event loop is gone) while a panel's call waits in
// the same-user check: the name is released, the connection leaves the bus,
// and the waiting panel is answered, without the check ever finishing.
TEST_F(DesktopBridgeBus, AnEndedServiceLeavesTheBusAndLeavesNoCallWaiting) {
    Panel slow(bus.address);
    const std::string slow_name = slow.unique_name();
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    start([&](std::string_view sender) -> platform::Result<std::uint32_t> {
        if (sender == slow_name) {
            std::unique_lock lock(mutex);
            asked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return ::getuid();
    });
    ASSERT_TRUE(panel.name_has_owner("org.zentrova.Desktop"));
    ASSERT_EQ(bridge_connections({slow_name}).size(), 1u);

    auto answer = std::async(std::launch::async, [&] { return slow.desktop("GetState"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return asked; }));
    }
    const auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    end_event_loop();
    const bool answered = answer.wait_for(15s) == std::future_status::ready;
    release();
    ASSERT_TRUE(answered) << "the panel's call still waits for a service that has ended";
    EXPECT_EQ(answer.get().rfind("error: org.freedesktop.DBus.Error.NoReply: ", 0), 0u);
    EXPECT_FALSE(panel.name_has_owner("org.zentrova.Desktop"));
    EXPECT_TRUE(test_support::pump_until([&] { return bridge_connections({slow_name}).empty(); }, 10));
}

}  // namespace
}  // namespace zentrova_desktop
