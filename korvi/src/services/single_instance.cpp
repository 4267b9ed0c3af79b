// Single instance over GDBus. The object is registered while the D-Bus
// thread's context is the thread-default one, so its method calls are
// dispatched on that thread; the name is asked for only after the object
// exists, so that a later start never finds the name without the object.
// The object goes on the D-Bus thread too, so no call runs while it goes.
#include "korvi/services/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "korvi/services/deep_links.hpp"  // program_arguments
#include "platform/log.hpp"

namespace korvi {
namespace {

// Makes one process per identifier the primary and lets later starts hand it their arguments over
// the session bus. acquire() connects, exports an object with a Forward method and then asks for a
// bus name; the answer fixes the role. A secondary drops its object and calls the primary through
// forward(); the primary's on_method answers and passes the arguments to the handler. The service
// runs this before build and, when a step fails, logs it and lets the program start as usual.
std::string introspection(const std::string& interface_name) {
    return korvi::format(R"(<node>
  <interface name="{}">
    <method name="Forward">
      <arg type="as" name="args" direction="in"/>
      <arg type="s" name="cwd" direction="in"/>
    </method>
  </interface>
</node>)",
                         interface_name);
}

}  // namespace

std::string single_instance_bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

// Each dot starts a new path element, and a character other than an ASCII letter, digit or
// underscore becomes an underscore, as object paths allow no others. "org.my-app" gives
// "/org/my_app/SingleInstance". Identifiers "my-app" and "my_app" share a path but not a bus name.
std::string single_instance_object_path(const std::string& identifier) {
    std::string path = "/";
    for (char c : identifier) {
        if (c == '.') path += '/';
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') path += c;
        else path += '_';
    }
    return path + "/SingleInstance";
}

// Owns the connection and the exported object. Its address is the user data of that object's
// method calls, so it lives behind a unique_ptr and must not move or go while the object is
// registered.
struct SingleInstance::Impl {
    SingleInstanceOptions options;
    Role role = Role::Primary;
    GDBusConnection* connection = nullptr;
    // Either the thread passed in the options or one started by acquire(). Held here so that it is
    // still running when the destructor unregisters the object on it.
    std::shared_ptr<DbusThread> dbus;
    guint registration = 0;
    // Set when the name is won and cleared by release(), so a second release does nothing.
    bool owns_name = false;

    ~Impl() {
        // Zero means that nothing is exported: acquire() stopped early, or the role is secondary.
        // A nonzero id implies that dbus is set, because the registration ran on that thread.
        if (registration) {
            dbus->run_and_wait([this] { g_dbus_connection_unregister_object(connection, registration); });
        }
        if (connection) {
            // The bus frees the names of a connection that closes, so a name still owned goes here
            // too.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    // Runs on the D-Bus thread, with the Impl as its user data.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "Forward") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
            return;
        }
        GVariantIter* iter = nullptr;
        const gchar* cwd = nullptr;
        // The "&s" strings point into the parameters, which belong to the invocation. They are
        // copied into args and directory before the reply, because replying gives up the
        // invocation.
        g_variant_get(parameters, "(as&s)", &iter, &cwd);
        std::vector<std::string> args;
        const gchar* arg = nullptr;
        while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
        g_variant_iter_free(iter);
        std::string directory = cwd ? cwd : "";
        // Answered at once: the second start never waits for our main thread.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Copied so that a posted task does not reach back into the Impl, which may be gone by the
        // time the task runs.
        auto handler = self->options.on_second_instance;
        if (!handler) return;
        if (self->options.dispatch) {
            self->options.dispatch([handler, args = std::move(args), directory = std::move(directory)]() mutable {
                handler(std::move(args), std::move(directory));
            });
        } else {
            // Without a dispatch function the handler runs right here, on the D-Bus thread, and
            // holds up further calls until it returns.
            handler(std::move(args), std::move(directory));
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

platform::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(SingleInstanceOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const std::string name = single_instance_bus_name(impl->options.identifier);
    const std::string path = single_instance_object_path(impl->options.identifier);
    // Both names are built from the identifier, so they are checked before anything connects.
    // "my..app" is refused, since a bus name cannot have an empty element.
    if (!g_dbus_is_name(name.c_str()) || !g_variant_is_object_path(path.c_str())) {
        return platform::fail(korvi::format("\"{}\" cannot name a bus name", impl->options.identifier));
    }
    const std::string& interface_name = impl->options.interface_name;
    if (!g_dbus_is_interface_name(interface_name.c_str())) {
        return platform::fail(korvi::format("\"{}\" cannot name a D-Bus interface", interface_name));
    }

    GError* error = nullptr;
    std::string address = impl->options.bus_address;
    // A given address is used as it stands; otherwise GLib looks up the session bus.
    if (address.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!found) return platform::fail(korvi::format("no session bus: {}", take_gerror(error).message));
        address = found;
        g_free(found);
    }
    // A private connection rather than GLib's shared one, so the destructor can close it without
    // cutting off other users. The message bus flag makes GLib say Hello to the bus, which must
    // come before any other call.
    impl->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!impl->connection) {
        return platform::fail(korvi::format("could not connect to the session bus: {}", take_gerror(error).message));
    }
    // With this set, GLib would raise SIGTERM when the bus goes away, and the program would end
    // with it.
    g_dbus_connection_set_exit_on_close(impl->connection, FALSE);

    impl->dbus = impl->options.dbus_thread;
    if (!impl->dbus) {
        auto started = DbusThread::start(impl->options.thread_name);
        if (!started) return std::unexpected(started.error());
        impl->dbus = std::move(*started);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection(interface_name).c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&Impl::on_method, nullptr, nullptr, {}};
    // run_and_wait returns after the task has run, so the task may use these locals by reference
    // and the id can be read right below.
    impl->dbus->run_and_wait([&] {
        impl->registration = g_dbus_connection_register_object(
            impl->connection, path.c_str(), g_dbus_node_info_lookup_interface(node, interface_name.c_str()), &vtable,
            impl.get(), nullptr, &error);
    });
    // The registration holds its own reference to the interface, so the parsed node can go whether
    // it worked or not.
    g_dbus_node_info_unref(node);
    if (!impl->registration) {
        return platform::fail(korvi::format("could not export {}: {}", path, take_gerror(error).message));
    }

    // Without queueing, a taken name is answered at once instead of leaving this process in line
    // to become the owner later.
    GVariant* reply = g_dbus_connection_call_sync(
        impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(impl->options.call_timeout.count()), nullptr, &error);
    if (!reply) return platform::fail(korvi::format("could not ask for {}: {}", name, take_gerror(error).message));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == 1 || answer == 4) {  // primary owner, or already the owner
        impl->role = Role::Primary;
        impl->owns_name = true;
    } else {
        // Typically answer 3, the name exists: another connection owns it.
        impl->role = Role::Secondary;
        Impl* raw = impl.get();
        impl->dbus->run_and_wait([raw] { g_dbus_connection_unregister_object(raw->connection, raw->registration); });
        // Zero keeps the destructor from unregistering the object a second time.
        impl->registration = 0;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

SingleInstance::Role SingleInstance::role() const noexcept { return m_impl->role; }

// Blocks until the primary has answered or call_timeout has run out. The answer says that the
// arguments arrived, not that the handler has run.
platform::Result<void> SingleInstance::forward(const std::vector<std::string>& args, const std::string& cwd) const {
    if (m_impl->role != Role::Secondary) return platform::fail("only a second instance forwards its arguments");
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& arg : args) {
        // D-Bus strings must be UTF-8; bytes that are not become U+FFFD.
        gchar* valid = g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size()));
        g_variant_builder_add(&builder, "s", valid);
        g_free(valid);
    }
    gchar* valid_cwd = g_utf8_make_valid(cwd.c_str(), static_cast<gssize>(cwd.size()));
    // "(ass)" is an array of strings followed by one string. g_variant_new empties the builder and
    // copies valid_cwd, which can therefore be freed; the call below takes over the floating
    // parameters.
    GVariant* parameters = g_variant_new("(ass)", &builder, valid_cwd);
    g_free(valid_cwd);
    const std::string& id = m_impl->options.identifier;
    GError* error = nullptr;
    // If the primary has ended in the meantime, the call fails; without the no-auto-start flag the
    // bus might try to launch a service for the name.
    GVariant* reply = g_dbus_connection_call_sync(
        m_impl->connection, single_instance_bus_name(id).c_str(), single_instance_object_path(id).c_str(),
        m_impl->options.interface_name.c_str(), "Forward", parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(m_impl->options.call_timeout.count()), nullptr, &error);
    if (!reply) {
        return platform::fail(korvi::format("could not reach the running instance: {}", take_gerror(error).message));
    }
    g_variant_unref(reply);
    return {};
}

// Gives up just the name: the object stays exported, the connection stays open and role() still
// says primary. A failed call is ignored and owns_name is cleared all the same.
void SingleInstance::release() {
    if (!m_impl->owns_name) return;
    GVariant* reply = g_dbus_connection_call_sync(
        m_impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", single_instance_bus_name(m_impl->options.identifier).c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_impl->options.call_timeout.count()), nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    m_impl->owns_name = false;
}

Service single_instance_service(AppSecondInstanceHandler handler, SingleInstanceSettings settings) {
    Service service;
    service.name = "single-instance";
    // Before build, so that a second start hands over and ends before GTK has
    // a display or any window exists.
    service.before_build = [handler = std::move(handler),
                            settings = std::move(settings)](AppHandle app) -> platform::Result<std::optional<int>> {
        const WeakAppHandle weak = app.weak();
        SingleInstanceOptions options;
        options.identifier = app.context().identifier;
        options.interface_name = settings.interface_name;
        // Captures a weak handle, so a call that arrives while the application is going away is
        // dropped and the instance does not keep the application alive.
        options.on_second_instance = [weak, handler](std::vector<std::string> args, std::string cwd) {
            if (auto live = weak.lock(); live && handler) handler(*live, std::move(args), std::move(cwd));
        };
        // Moves the handler from the D-Bus thread to the main one.
        options.dispatch = [weak](MainTask task) { weak.post(std::move(task)); };
        auto dbus = shared_dbus_thread(app, settings.dbus_thread_name);
        if (!dbus) {
            platform::log::line({"Single instance unavailable: ", dbus.error().message});
            // No value lets the start go on, here without single-instance behaviour; a number ends
            // it with that exit code.
            return std::nullopt;
        }
        options.dbus_thread = *dbus;
        auto acquired = SingleInstance::acquire(std::move(options));
        if (!acquired) {
            platform::log::line({"Single instance unavailable: ", acquired.error().message});
            return std::nullopt;
        }
        if ((*acquired)->role() == SingleInstance::Role::Secondary) {
            char buffer[PATH_MAX];
            // getcwd fails when, for example, the directory has been removed. The arguments are
            // still forwarded, with an empty directory.
            const std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "";
            auto forwarded = (*acquired)->forward(program_arguments(), cwd);
            if (forwarded) return 0;
            platform::log::line({"Single instance unavailable: ", forwarded.error().message});
            // The primary could not be reached, so this process starts as usual. Its instance is
            // not managed and closes its connection on return.
            return std::nullopt;
        }
        // Managed so that the name is held while the application keeps its state, and so that the
        // restart hook can find the instance and release it.
        app.manage(std::shared_ptr<SingleInstance>(std::move(*acquired)));
        return std::nullopt;
    };
    return service;
}

}  // namespace korvi
