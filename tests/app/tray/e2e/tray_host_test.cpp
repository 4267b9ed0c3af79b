// The program's tray icon against the session bus as a desktop offers it.
// Without a tray host the AppIndicator library falls back to a GTK status
// icon after a short wait, and the program must run on through that. With a
// host (a fake org.kde.StatusNotifierWatcher on the private bus, served from
// this process) the icon registers itself and answers as "zentrova-main".
#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status_notifier_watcher.hpp"
#include "platform/process.hpp"
#include "test_files.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::read_file;
using test_support::temp_dir;

// The program itself, its standard error in a file for the failure message
// (a sanitizer's report lands there).
class Program {
public:
    explicit Program(const std::string& name) : m_stderr(temp_dir() / (name + ".stderr")) {
        platform::process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec \"$0\" 2>\"$PROGRAM_STDERR\"", PROGRAM_PATH};
        command.environment.set("PROGRAM_STDERR", m_stderr.string());
        command.new_process_group = true;
        auto child = platform::process::spawn(command);
        if (!child) throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
    }

    // True while the program has not ended.
    bool running() {
        auto status = m_child->try_wait();
        return status && !*status;
    }
    std::string stderr_text() const { return read_file(m_stderr); }

private:
    std::filesystem::path m_stderr;
    // Dropped last: the whole group is killed and reaped.
    std::optional<platform::process::Child> m_child;
};

using test_support::k_watcher_xml;

// A tray host's watcher: owns the well-known name on the session bus and
// records every item that registers. Served from the default main context,
// which the test turns while it waits.
class FakeWatcher {
public:
    struct Registration {
        std::string sender;
        std::string service;
    };

    FakeWatcher() {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) throw std::runtime_error(take(error));
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_watcher_xml, &error);
        if (!node) throw std::runtime_error(take(error));
        static const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_get_property, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                     this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (m_object == 0) throw std::runtime_error(take(error));
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) throw std::runtime_error(take(error));
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer != 1) throw std::runtime_error("the watcher's name is taken");
    }

    ~FakeWatcher() {
        if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
        if (m_bus) g_object_unref(m_bus);
    }

    // Turns the main context until an item has registered or the bound ends.
    std::optional<Registration> wait_for_item(std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (m_items.empty() && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
        }
        if (m_items.empty()) return std::nullopt;
        return m_items.front();
    }

    // A string property of the registered item, read from its owner.
    std::string item_property(const Registration& item, const char* name) {
        // The service is the item's object path, or a bus name whose item
        // lives at the protocol's default path.
        const bool is_path = !item.service.empty() && item.service.front() == '/';
        const std::string owner = is_path ? item.sender : item.service;
        const std::string path = is_path ? item.service : "/StatusNotifierItem";
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            10'000, nullptr, &error);
        if (!reply) return "(error: " + take(error) + ")";
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                                : "(not a string)";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

private:
    static std::string take(GError* error) { return test_support::take_error_message(error); }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            self->m_items.push_back({sender ? sender : "", service ? service : ""});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            for (const auto& item : self->m_items) g_variant_builder_add(&items, "s", item.service.c_str());
            return g_variant_builder_end(&items);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    GDBusConnection* m_bus = nullptr;
    guint m_object = 0;
    std::vector<Registration> m_items;
};

TEST(TrayHost, WithoutATrayHostTheProgramRunsOnThroughTheFallbackIcon) {
    Program program("no-tray-host");
    // The library gives up on the watcher within a fraction of a second; ten
    // seconds leave room for the fallback and the main page's start.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(program.running()) << "the program ended after " << i * 100 << " ms:\n" << program.stderr_text();
    }
}

TEST(TrayHost, WithATrayHostTheIconRegistersAsTheAppsItem) {
    FakeWatcher watcher;
    Program program("tray-host");
    auto item = watcher.wait_for_item(90s);
    ASSERT_TRUE(item) << "no item registered:\n" << program.stderr_text();
    EXPECT_FALSE(item->sender.empty());
    EXPECT_EQ(watcher.item_property(*item, "Id"), "zentrova-main");
    EXPECT_EQ(watcher.item_property(*item, "Status"), "Active");
    EXPECT_TRUE(program.running()) << program.stderr_text();
}

}  // namespace
