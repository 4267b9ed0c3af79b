// What a tray host serves on the session bus for status-notifier items, for
// tests that stand in for a panel: the watcher's interface, and a host that
// serves it, records the items registering with it, reads their properties
// and picks their menu items as a panel does.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// Plays the panel's side of the status-notifier protocol on the session bus. The constructor
// starts a thread that exports the watcher object, takes its bus name and then runs a private main
// loop, on which registrations arrive and are appended to a list under a mutex. The test's thread
// waits for the first registration and passes it back in to read properties or click a menu entry;
// those are blocking D-Bus calls made from the test's own thread. The destructor stops the loop
// and joins the thread before it lets go of the connection.
inline constexpr const char* k_watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A GLib error's message, the error freed.
inline std::string take_error_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A tray host on the session bus: the StatusNotifierWatcher, owning its
// well-known name and served on a thread of its own.
class TrayHost {
public:
    // One registration as it arrived: the caller's bus name and the string it passed. Both are
    // kept because the string alone may be only an object path; address_of combines them.
    struct Registration {
        std::string sender;
        std::string service;
    };

    // Returns only once the watcher can be found on the bus, and throws std::runtime_error if the
    // bus, the object or the name cannot be had.
    TrayHost() {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) throw std::runtime_error(take_error_message(error));
        std::promise<std::string> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, &ready] { serve(ready); });
        // Blocks until serve reports: an empty text means it is serving. On failure the thread
        // must be joined and the connection released here, since a constructor that throws gets no
        // destructor call and destroying a joinable std::thread ends the program.
        if (const std::string failure = started.get(); !failure.empty()) {
            m_thread.join();
            g_object_unref(m_bus);
            throw std::runtime_error(failure);
        }
    }

    ~TrayHost() {
        // The quit is queued as a source on the serving thread's context instead of called
        // directly. If that thread has reported ready but not yet entered g_main_loop_run, a
        // direct quit would be lost and the join would wait for ever.
        g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        // Joined before the connection is released, because serve still unregisters its object on
        // m_bus after the loop ends.
        m_thread.join();
        if (m_bus) g_object_unref(m_bus);
    }

    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The first item that registered, once one did within `bound`.
    std::optional<Registration> wait_for_item(std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        // The predicate also covers an item that registered before this call, which is then
        // returned without waiting. Entries are not removed from the list, so repeated calls give
        // the same first item.
        if (!m_changed.wait_for(lock, bound, [&] { return !m_items.empty(); })) return std::nullopt;
        return m_items.front();
    }

    // A string property of the registered item, read from its owner.
    std::string item_property(const Registration& item, const char* name) {
        std::string failure;
        GVariant* value = get_property(item, name, failure);
        if (!value) return "(error: " + failure + ")";
        // Failures come back as text in parentheses, so a test's comparison shows them. A property
        // of another type, such as an object path, gives "(not a string)".
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                                : "(not a string)";
        g_variant_unref(value);
        return text;
    }

    // Picks the menu item with `label` in the item's menu, as a host does
    // when the user clicks it; the failure otherwise.
    std::string click(const Registration& item, const std::string& label) {
        // Reads the menu's object path from the item, fetches the layout, finds the label's id and
        // sends that id a "clicked" event; an empty text means the event was answered. The calls
        // block this thread for up to 10 seconds each without running its main loop, so the item
        // has to be served from another thread or process.
        const std::string owner = address_of(item).first;
        std::string failure;
        GVariant* value = get_property(item, "Menu", failure);
        if (!value) return "no menu: " + failure;
        const std::string menu = g_variant_get_string(value, nullptr);
        g_variant_unref(value);

        GError* error = nullptr;
        const char* names[] = {"label", nullptr};
        // Parent 0 is the menu's root and depth -1 asks for all levels. Only the "label" property
        // is requested, as find_label reads nothing else.
        GVariant* reply = g_dbus_connection_call_sync(m_bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                                      "GetLayout", g_variant_new("(ii^as)", 0, -1, names), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!reply) return "no layout: " + take_error_message(error);
        // The reply is (revision, layout), so the root node is child 1.
        GVariant* layout = g_variant_get_child_value(reply, 1);
        const std::optional<int> id = find_label(layout, label);
        g_variant_unref(layout);
        g_variant_unref(reply);
        if (!id) return "no item labelled " + label;

        // The arguments are the entry's id, the event's name, its data (a placeholder integer
        // here) and a timestamp of 0.
        reply = g_dbus_connection_call_sync(m_bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (!reply) return "not picked: " + take_error_message(error);
        g_variant_unref(reply);
        return {};
    }

private:
    // The item's property `name` (the caller's reference), or null with the
    // failure in `failure`.
    GVariant* get_property(const Registration& item, const char* name, std::string& failure) {
        const auto [owner, path] = address_of(item);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            10'000, nullptr, &error);
        if (!reply) {
            failure = take_error_message(error);
            return nullptr;
        }
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference to the inner value, so the reply can be released
        // while the caller keeps the value.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    // The service is the item's object path, or a bus name whose item lives
    // at the protocol's default path: (owner, object path).
    static std::pair<std::string, std::string> address_of(const Registration& item) {
        // Sender ":1.42" with service "/tray/item" gives (":1.42", "/tray/item"); service
        // "org.example.Item" gives ("org.example.Item", "/StatusNotifierItem"), whoever sent it.
        // The empty check comes first because front() needs a character.
        if (!item.service.empty() && item.service.front() == '/') return {item.sender, item.service};
        return {item.service, "/StatusNotifierItem"};
    }

    // A (ia{sv}av) node and its children.
    static std::optional<int> find_label(GVariant* node, const std::string& label) {
        // Searches depth first and returns the first node whose label matches exactly, so with
        // duplicate labels the earlier one in menu order wins. An underscore that marks a mnemonic
        // is part of the label and must be in the search text too.
        gint32 id = 0;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
        std::optional<int> found;
        const gchar* text = nullptr;
        // "&s" borrows the text from `properties`, which therefore stays referenced until the
        // comparison is done.
        if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
        for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
            // Each element of the children array is a variant that wraps the node, so it is
            // unboxed before the recursion, and both references are released.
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

    // Runs on m_thread. It sets `ready` exactly once, with an empty text or the failure, and then
    // either runs the loop or falls through to the cleanup.
    void serve(std::promise<std::string>& ready) {
        m_context = g_main_context_new();
        // GDBus delivers an object's calls on the context that was the thread's default when the
        // object was registered. This has to come before the registration, or on_call would be
        // dispatched on a loop that this thread does not run.
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        std::string failure;
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_watcher_xml, &error);
        guint object = 0;
        if (!node) {
            failure = take_error_message(error);
        } else {
            static const GDBusInterfaceVTable vtable{&TrayHost::on_call, &TrayHost::on_get_property, nullptr, {}};
            // The object is exported before the name is requested, so an item that reacts to the
            // name's appearance already finds the watcher behind it.
            object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, &error);
            g_dbus_node_info_unref(node);
            if (object == 0) failure = take_error_message(error);
        }
        if (failure.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 answer = 0;
            if (!reply) {
                failure = take_error_message(error);
            } else {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
                // Answer 1 means this connection became the name's primary owner. Anything else,
                // such as a desktop's own watcher holding the name, counts as a failure.
                if (answer != 1) failure = "the watcher's name is taken";
            }
        }
        const bool serving = failure.empty();
        // Publishes m_context and m_loop to the constructor's thread, so both must be set by now.
        // `ready` lives on the constructor's stack and must not be touched after this line.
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
        // Both methods of the interface take one string, so this unpacking fits either. A host's
        // registration is acknowledged but not recorded.
        g_variant_get(parameters, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            std::lock_guard lock(self->m_mutex);
            self->m_items.push_back({sender ? sender : "", service ? service : ""});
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
            // The list is read on the serving thread while a test may be waiting on it, so it is
            // guarded here as well.
            std::lock_guard lock(self->m_mutex);
            for (const auto& item : self->m_items) g_variant_builder_add(&items, "s", item.service.c_str());
            return g_variant_builder_end(&items);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    GDBusConnection* m_bus = nullptr;
    // Created and released by serve on its own thread; the pointers are valid from the moment it
    // reports ready until its loop has ended.
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex, with m_changed notified on each addition; kept in order of registration.
    std::vector<Registration> m_items;
};

}  // namespace test_support
