// The program quitting on the roads a user takes: the tray's "Quit Zentrova"
// (picked through a tray host on the session bus, as a panel's menu picks
// it) and SIGTERM, with a remote Gateway connected directly, which must see
// the session end with a close frame, also when it never answers that
// frame; and a quit while Gateway window work is stuck for good, which must
// still end by the program's own exit and leave no window tunnel behind.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status_notifier_watcher.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using app_test::quit_steps;
using test_support::read_file;
using test_support::temp_dir;
using test_support::wait_for;

using test_support::k_watcher_xml;

std::string take(GError* error) { return test_support::take_error_message(error); }

// A tray host on the session bus: a StatusNotifierWatcher, served on a
// thread of its own, that records the items registering with it; and the
// host's side of an item's menu, which picks an item as a panel does.
class TrayHost {
public:
    TrayHost() {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) throw std::runtime_error(take(error));
        std::promise<std::string> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ready] { serve(ready); });
        if (const std::string failure = started.get(); !failure.empty()) throw std::runtime_error(failure);
    }

    ~TrayHost() {
        g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        m_thread.join();
        if (m_bus) g_object_unref(m_bus);
    }

    // The registered item as (owner, object path), once one registered.
    std::optional<std::pair<std::string, std::string>> wait_for_item(std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, bound, [&] { return !m_items.empty(); })) return std::nullopt;
        const auto& [sender, service] = m_items.front();
        // The service is the item's object path, or a bus name whose item
        // lives at the protocol's default path.
        if (!service.empty() && service.front() == '/') return std::pair(sender, service);
        return std::pair(service, std::string("/StatusNotifierItem"));
    }

    // Picks the menu item with `label` in the item's menu, as a host does
    // when the user clicks it; the failure otherwise.
    std::string click(const std::pair<std::string, std::string>& item, const std::string& label) {
        const auto& [owner, path] = item;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!reply) return "no menu: " + take(error);
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const std::string menu = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);

        const char* names[] = {"label", nullptr};
        reply = g_dbus_connection_call_sync(m_bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii^as)", 0, -1, names), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10'000, nullptr, &error);
        if (!reply) return "no layout: " + take(error);
        GVariant* layout = g_variant_get_child_value(reply, 1);
        const std::optional<int> id = find_label(layout, label);
        g_variant_unref(layout);
        g_variant_unref(reply);
        if (!id) return "no item labelled " + label;

        reply = g_dbus_connection_call_sync(m_bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!reply) return "not picked: " + take(error);
        g_variant_unref(reply);
        return {};
    }

private:
    // A (ia{sv}av) node and its children.
    static std::optional<int> find_label(GVariant* node, const std::string& label) {
        gint32 id = 0;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
        std::optional<int> found;
        const gchar* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
        for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            found = find_label(child, label);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(properties);
        g_variant_unref(children);
        return found;
    }

    void serve(std::promise<std::string>& ready) {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        std::string failure;
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_watcher_xml, &error);
        guint object = 0;
        if (!node) {
            failure = take(error);
        } else {
            static const GDBusInterfaceVTable vtable{&TrayHost::on_call, &TrayHost::on_get_property, nullptr, {}};
            object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, &error);
            g_dbus_node_info_unref(node);
            if (object == 0) failure = take(error);
        }
        if (failure.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 answer = 0;
            if (!reply) {
                failure = take(error);
            } else {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
                if (answer != 1) failure = "the watcher's name is taken";
            }
        }
        const bool serving = failure.empty();
        ready.set_value(failure);
        if (serving) g_main_loop_run(m_loop);
        if (object != 0) g_dbus_connection_unregister_object(m_bus, object);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            std::lock_guard lock(self->m_mutex);
            self->m_items.emplace_back(sender ? sender : "", service ? service : "");
            self->m_changed.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->m_mutex);
            for (const auto& item : self->m_items) g_variant_builder_add(&items, "s", item.second.c_str());
            return g_variant_builder_end(&items);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::string>> m_items;  // (sender, service)
};

// A remote Gateway that serves its dashboard beside its socket.
fake_gateway::Options remote_gateway() {
    fake_gateway::Script script;
    fake_gateway::MethodHandler agents;
    agents.payload = {{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"},
                      {"agents", {{{"id", "main"}}}}};
    script.handlers["agents.list"] = agents;
    fake_gateway::MethodHandler config;
    config.payload = {{"config", json::object()}};
    script.handlers["config.get"] = config;
    return fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = std::move(script),
        .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                            "<!doctype html><title>Dashboard</title><p>remote</p>"};
        }};
}

// The configuration of a remote Gateway reached directly, without a token.
std::vector<std::pair<std::string, std::string>> remote_environment(const std::string& name,
                                                                    const fake_gateway::FakeGateway& gateway,
                                                                    std::optional<std::chrono::milliseconds> deadline) {
    const auto dir = temp_dir() / name;
    fs::create_directories(dir);
    const auto config = dir / "zentrova.json";
    std::ofstream(config) << json{{"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}}}}}}.dump();
    std::vector<std::pair<std::string, std::string>> env{{"ZENTROVA_CONFIG_PATH", config.string()}};
    if (deadline) env.emplace_back("ZENTROVA_TEST_QUIT_DEADLINE_MS", std::to_string(deadline->count()));
    return env;
}

// The program's session is up: the Gateway answered its agents and its
// configuration, after which the connection is published as up.
bool session_up(const fake_gateway::FakeGateway& gateway) {
    return gateway.wait_until(
        [](const std::vector<fake_gateway::ConnectionRecord>& records) {
            return std::any_of(records.begin(), records.end(), [](const auto& record) {
                return !record.ended && std::any_of(record.frames.begin(), record.frames.end(), [](const auto& frame) {
                    return frame.find("\"config.get\"") != std::string::npos;
                });
            });
        },
        60s);
}

// The Gateway's WebSockets, without the dashboard's plain requests.
std::vector<fake_gateway::ConnectionRecord> websockets(const std::vector<fake_gateway::ConnectionRecord>& records) {
    std::vector<fake_gateway::ConnectionRecord> found;
    for (const auto& record : records) {
        const bool upgrade = std::any_of(record.headers.begin(), record.headers.end(), [](const auto& header) {
            return g_ascii_strcasecmp(header.first.c_str(), "Upgrade") == 0;
        });
        if (upgrade) found.push_back(record);
    }
    return found;
}

std::string describe(const std::vector<fake_gateway::ConnectionRecord>& records) {
    std::string out;
    for (const auto& r : websockets(records)) {
        out += "connection: ended " + std::to_string(r.ended) + ", close frame " + std::to_string(r.close_frame) +
               ", status " + std::to_string(r.close_status) + "\n";
    }
    return out;
}

// Every WebSocket the program opened ended with a close frame without a
// status code.
void expect_closed_without_status(const fake_gateway::FakeGateway& gateway) {
    const bool ended = gateway.wait_until(
        [](const std::vector<fake_gateway::ConnectionRecord>& records) {
            const auto sockets = websockets(records);
            return std::all_of(sockets.begin(), sockets.end(), [](const auto& r) { return r.ended; });
        },
        10s);
    const auto records = websockets(gateway.connections());
    EXPECT_TRUE(ended) << describe(records);
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        EXPECT_TRUE(record.close_frame) << describe(records);
        EXPECT_EQ(record.close_status, 1005) << describe(records);
    }
}

// The quit ran to the program's own exit, not the watchdog's.
void expect_own_exit(Program& program, int code) {
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(status->code(), code) << program.stderr_text();
    const std::string text = program.stderr_text();
    const auto steps = quit_steps(text);
    ASSERT_FALSE(steps.empty()) << text;
    EXPECT_EQ(steps.back(), "exit allowed") << text;
    EXPECT_EQ(text.find("could not finish quitting in time"), std::string::npos) << text;
}

TEST(QuitRoad, TheTraysQuitClosesTheGatewaySessionWithACloseFrame) {
    TrayHost host;
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-tray", {}, remote_environment("quit-tray", gateway, std::nullopt));
    auto item = host.wait_for_item(90s);
    ASSERT_TRUE(item) << "the tray icon did not register:\n" << program.stderr_text();
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();

    EXPECT_EQ(host.click(*item, "Quit Zentrova"), "") << program.stderr_text();
    expect_own_exit(program, 0);
    expect_closed_without_status(gateway);
}

TEST(QuitRoad, SigtermClosesTheGatewaySessionWithACloseFrame) {
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-sigterm", {}, remote_environment("quit-sigterm", gateway, std::nullopt));
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_own_exit(program, 128 + SIGTERM);
    expect_closed_without_status(gateway);
}

// A Gateway that reads nothing more never answers the close frame. The quit
// waits a second for it at most: a deadline of a few seconds, far shorter
// than the session's own write limit, still sees the program's own exit.
TEST(QuitRoad, AGatewayThatNeverAnswersTheCloseHoldsTheQuitUpOnlyBriefly) {
    fake_gateway::FakeGateway gateway(remote_gateway());
    Program program("quit-silent", {}, remote_environment("quit-silent", gateway, 8000ms));
    ASSERT_TRUE(session_up(gateway)) << describe(gateway.connections()) << program.stderr_text();
    gateway.pause_reading(true);

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    expect_own_exit(program, 128 + SIGTERM);
    // What the Gateway did not read was the close frame all the same.
    gateway.pause_reading(false);
    expect_closed_without_status(gateway);
}

bool alive(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gateway window work that never ends does not hold the quit up: the exit
// barrier gives up on it within the deadline, the program ends by its own
// exit, and the tunnel a window held is stopped although the blocking pool
// that would have reaped it never frees a thread. The main thread keeps
// answering while the exit thread waits.
TEST(QuitRoad, StuckGatewayWorkEndsTheQuitWithinItsDeadline) {
    Program program("quit-stuck", {}, {});
    ASSERT_TRUE(program.wait_for_app_page()) << program.stderr_text();
    const json stuck = program.request({{"op", "stick-gateway-work"}});
    ASSERT_TRUE(stuck.contains("ok")) << stuck.dump();
    const pid_t tunnel = stuck.at("ok").get<pid_t>();
    ASSERT_TRUE(alive(tunnel));

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return !quit_steps(program.stderr_text()).empty(); }, 30s)) << program.stderr_text();
    EXPECT_TRUE(program.request({{"op", "window"}, {"label", "main"}}).value("exists", false))
        << "the main thread did not answer while quitting:\n" << program.stderr_text();
    // Seconds before the barrier gives up, the pool has not reaped it.
    EXPECT_TRUE(alive(tunnel));
    expect_own_exit(program, 128 + SIGTERM);
    EXPECT_NE(program.stderr_text().find("Zentrova stopped waiting for Gateway work that did not end in time."),
              std::string::npos)
        << program.stderr_text();
    EXPECT_TRUE(wait_for([&] { return !alive(tunnel); }, 5s)) << "the window's tunnel outlived the program";
}

}  // namespace
