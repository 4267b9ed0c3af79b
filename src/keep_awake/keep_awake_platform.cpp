/*
 * Obtains and gives back an idle inhibition through blocking D-Bus calls on the session bus.
 * acquire_idle_inhibition opens a private connection under a private GLib context, and
 * request_idle_inhibition asks the bus which service to use, then sends Inhibit there. GNOME
 * answers with a cookie in the reply; the portal answers with a request handle and confirms later
 * by signal, so that path subscribes, calls and waits in that order. The resulting IdleInhibition
 * owns connection and context, and both must stay alive until Uninhibit or Close has gone out.
 */
#include "keep_awake/keep_awake_platform.hpp"

#include <memory>
#include <utility>

#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace zentrova_desktop::keep_awake_platform {

namespace {

// Serves as destination and as interface name in the NameHasOwner call.
constexpr std::string_view k_bus_name = "org.freedesktop.DBus";
constexpr std::string_view k_bus_path = "/org/freedesktop/DBus";
// How often the Response wait looks whether the connection has closed: the
// close is not signalled to a context other than the connection's own.
constexpr guint k_closed_check_ms = 100;

// Drops one full reference, so a Variant must hold an owned value, not a floating one.
struct VariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Converts a wait to the int GDBus takes: 25 s gives 25000. Zero and negative waits become 1,
// because GDBus reads -1 as a request for its own default timeout. Counts over G_MAXINT are
// clamped so that the cast cannot overflow.
int timeout_ms(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    if (count <= 0) return 1;
    return count > G_MAXINT ? G_MAXINT : static_cast<int>(count);
}

// Sends one method call and blocks for the reply. A floating `params` is consumed by the call, so
// callers build it inline and never unref it. GDBus checks the reply against `reply_type` and
// turns a mismatch into an error, which is why callers unpack the reply with g_variant_get without
// checking again.
platform::Result<Variant> call(GDBusConnection* connection, const BusObject& object, const char* member,
                               GVariant* params, const char* reply_type, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, object.destination.c_str(), object.path.c_str(),
                                                  object.interface.c_str(), member, params,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms(limit), nullptr, &error);
    if (!reply) return std::unexpected(korvi::take_gerror(error));
    return Variant(reply);
}

// Makes a private context the calling thread's default for one scope, unless
// one is already: signal deliveries must never go to the global default
// context, which the GTK thread iterates.
class ThreadContext {
public:
    // With `wanted` given, pushes it unless it is already current. With null, keeps whatever
    // private context the thread has and makes a new one only when there is none. So under
    // acquire_idle_inhibition the portal request reuses the inhibition's context, while a direct
    // call on a bare thread gets a temporary one.
    explicit ThreadContext(GMainContext* wanted) {
        GMainContext* current = g_main_context_get_thread_default();
        if (wanted && wanted != current) {
            m_pushed = g_main_context_ref(wanted);
        } else if (!wanted && !current) {
            m_pushed = g_main_context_new();
        }
        // Pushing must come before any subscription or connection is made, since GDBus notes the
        // thread-default context at that moment and delivers there.
        if (m_pushed) g_main_context_push_thread_default(m_pushed);
        m_context = m_pushed ? m_pushed : current;
    }
    // Pops only what this object pushed. GLib requires pops in reverse order on the same thread,
    // which scoped use on the stack provides.
    ~ThreadContext() {
        if (!m_pushed) return;
        g_main_context_pop_thread_default(m_pushed);
        g_main_context_unref(m_pushed);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    GMainContext* context() const noexcept { return m_context; }

private:
    GMainContext* m_pushed = nullptr;
    GMainContext* m_context = nullptr;
};

// Runs what is already queued on a private context: deliveries of signals
// whose subscription has gone, a closed connection's notice.
void drain(GMainContext* context) {
    // GLib takes a null context to mean the global default one, which must not be iterated from
    // this thread.
    if (!context) return;
    // FALSE makes each pass non-blocking, so the loop ends as soon as nothing is ready.
    while (g_main_context_iteration(context, FALSE)) {
    }
}

// The first Response of the request object; later ones are not looked at.
struct ResponseSlot {
    // Kept apart from `body`, so that a Response without a body still ends the wait and is then
    // reported by read_portal_response.
    bool arrived = false;
    Variant body;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* slot = static_cast<ResponseSlot*>(data);
    if (slot->arrived) return;
    slot->arrived = true;
    // The parameters are only lent for the duration of the callback; the added reference keeps
    // them readable after the wait.
    if (parameters) slot->body.reset(g_variant_ref(parameters));
}

// One-shot timer callback: sets the bool behind `data` and removes its source.
gboolean set_flag(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

gboolean keep_going(gpointer) { return G_SOURCE_CONTINUE; }

// Destroying comes before the unref because an attached source is also referenced by its context.
// With the unref alone the timer would stay attached and could later write to a flag that has left
// the stack. Destroying a source that already removed itself does nothing.
struct SourceDestroy {
    void operator()(GSource* source) const noexcept {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using Source = std::unique_ptr<GSource, SourceDestroy>;

// Attaches to the given context explicitly; the g_timeout_add shorthand would use the global
// default context. The timer fires only while that context is iterated, and lives no longer than
// the returned Source.
Source attach_timeout(GMainContext* context, guint ms, GSourceFunc callback, gpointer data) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
    return Source(source);
}

enum class ResponseWait { arrived, timed_out, disconnected };

// Iterates `context` until the slot fills, the limit passes or the connection closes. With a 30 s
// limit and the 100 ms check, a closed connection is noticed after about 100 ms instead of at the
// end of the 30 s.
ResponseWait wait_for_response(GDBusConnection* connection, GMainContext* context, const ResponseSlot& slot,
                               std::chrono::milliseconds limit) {
    bool timed_out = false;
    // `timed_out` is declared before the timer that points to it, so the timer is destroyed first
    // on return.
    auto deadline = attach_timeout(context, static_cast<guint>(timeout_ms(limit)), &set_flag, &timed_out);
    // Wakes the iteration now and then, so a close is seen.
    auto check = attach_timeout(context, k_closed_check_ms, &keep_going, nullptr);
    while (true) {
        // A Response that came before the reply to Inhibit is already queued
        // and is delivered by the first pass.
        if (slot.arrived) return ResponseWait::arrived;
        // Tested after `arrived`, so a Response dispatched in the same pass as the deadline wins.
        if (timed_out) return ResponseWait::timed_out;
        if (g_dbus_connection_is_closed(connection)) {
            // What the connection read before it closed still counts.
            drain(context);
            return slot.arrived ? ResponseWait::arrived : ResponseWait::disconnected;
        }
        // TRUE blocks until some source is ready: the Response, the deadline or the periodic
        // check.
        g_main_context_iteration(context, TRUE);
    }
}

platform::Result<IdleInhibitionMethod> request_gnome_inhibition(GDBusConnection* connection,
                                                                const InhibitionTiming& timing) {
    BusObject manager{std::string(k_session_manager_name), std::string(k_session_manager_path),
                      std::string(k_session_manager_name)};
    // The string_view constants go through std::string to get a terminated C string. The
    // temporaries last until the end of the statement, and g_variant_new copies the text.
    GVariant* params = g_variant_new("(susu)", std::string(k_app_id).c_str(), 0u, std::string(k_reason).c_str(),
                                     k_idle_flag);
    auto reply = call(connection, manager, "Inhibit", params, "(u)", timing.bus_call);
    if (!reply) return std::unexpected(reply.error());
    guint32 cookie = 0;
    g_variant_get(reply->get(), "(u)", &cookie);
    // The cookie is what close_idle_inhibition later hands to Uninhibit, so it has to be kept with
    // the inhibition.
    return GnomeSession{std::move(manager), cookie};
}

// Predicts the request object's path from the bus name and a fresh token, listens there, then
// sends Inhibit with the same token. Success needs both a reply naming that path and a Response
// with code 0.
platform::Result<IdleInhibitionMethod> request_portal_inhibition(GDBusConnection* connection,
                                                                 const InhibitionTiming& timing) {
    const std::string token = new_handle_token();
    // Owned by the connection, so it is not freed here.
    const char* unique_name = g_dbus_connection_get_unique_name(connection);
    if (!unique_name) return platform::fail("The desktop session has no bus identity.");
    const std::string expected = portal_request_path(unique_name, token);
    // GDBus refuses to subscribe on a malformed path, and the wait would then run to its limit;
    // checking first gives a clear error at once.
    if (!g_variant_is_object_path(expected.c_str())) {
        return platform::fail(korvi::format("'{}' is not a valid D-Bus object path", expected));
    }

    // Subscribed before Inhibit is sent: a portal may answer before it
    // replies, and the subscription keeps what arrives until it is read.
    ThreadContext context(nullptr);
    ResponseSlot slot;
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, std::string(k_portal_name).c_str(), std::string(k_portal_request_interface).c_str(), "Response",
        expected.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_response, &slot, nullptr);
    // Declared after `slot`, so on every return it is destroyed first: the subscription ends and
    // queued deliveries are run while the slot they point to still exists.
    struct Unsubscribe {
        GDBusConnection* connection;
        guint id;
        GMainContext* context;
        ~Unsubscribe() {
            g_dbus_connection_signal_unsubscribe(connection, id);
            drain(context);
        }
    } unsubscribe{connection, subscription, context.context()};

    // Needs no clearing of its own, since g_variant_new consumes the builder when it fills a{sv}.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(std::string(k_reason).c_str()));
    // Must be the token used for `expected`; the portal builds the request path from it.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GVariant* params = g_variant_new("(sua{sv})", "", k_idle_flag, &options);
    BusObject inhibit{std::string(k_portal_name), std::string(k_portal_path), std::string(k_portal_inhibit_interface)};
    auto reply = call(connection, inhibit, "Inhibit", params, "(o)", timing.bus_call);
    if (!reply) return std::unexpected(reply.error());
    const char* handle = nullptr;
    // "&o" borrows the string from `reply`, so `handle` is valid only while `reply` lives. It is
    // copied into the DesktopPortal below.
    g_variant_get(reply->get(), "(&o)", &handle);
    // The subscription covers `expected` only, so a Response from another path would never be
    // seen.
    if (std::string_view(handle) != expected) {
        return platform::fail("The desktop portal returned an unexpected request handle.");
    }

    switch (wait_for_response(connection, context.context(), slot, timing.portal_response)) {
    case ResponseWait::timed_out:
        return platform::fail("The desktop portal did not confirm idle inhibition.");
    case ResponseWait::disconnected:
        return platform::fail("The desktop portal disconnected before confirming idle inhibition.");
    case ResponseWait::arrived:
        break;
    }
    auto code = read_portal_response(slot.body.get());
    if (!code) return std::unexpected(code.error());
    // Code 0 means granted; any other code is a refusal and goes into the message.
    if (*code != 0) {
        return platform::fail(korvi::format("The desktop portal declined idle inhibition (response {}).", *code));
    }
    return DesktopPortal{BusObject{std::string(k_portal_name), std::string(handle),
                                   std::string(k_portal_request_interface)}};
}

}  // namespace

// Strips every leading colon, not just one, and leaves an empty name empty. Dots are replaced
// because an object path element may hold only letters, digits and underscores.
std::string portal_sender_element(std::string_view unique_name) {
    while (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
    std::string element(unique_name);
    for (auto& c : element) {
        if (c == '.') c = '_';
    }
    return element;
}

// For ":1.305" and the token "zentrova_ab" this gives
// "/org/freedesktop/portal/desktop/request/1_305/zentrova_ab".
std::string portal_request_path(std::string_view unique_name, std::string_view handle_token) {
    std::string path = "/org/freedesktop/portal/desktop/request/";
    path += portal_sender_element(unique_name);
    path += '/';
    path += handle_token;
    return path;
}

// Hyphens are dropped because the token becomes an object path element, where they are not
// allowed. A 36-character UUID loses 4 of them, so the token has 9 + 32 = 41 characters.
std::string new_handle_token() {
    std::string token = "zentrova_";
    for (char c : platform::crypto::uuid_v4()) {
        if (c != '-') token += c;
    }
    return token;
}

platform::Result<std::uint32_t> read_portal_response(GVariant* body) {
    if (!body) return platform::fail("Invalid desktop portal response: the signal has no body");
    // The type is checked before unpacking because g_variant_get treats a mismatched format as a
    // programming error, not as a failure it can return.
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
        return platform::fail(korvi::format("Invalid desktop portal response: the body has type '{}', expected '{}'",
                                            g_variant_get_type_string(body), "(ua{sv})"));
    }
    guint32 code = 0;
    GVariant* results = nullptr;
    // "@a{sv}" hands out a new reference to the results, which are not used and are released at
    // once.
    g_variant_get(body, "(u@a{sv})", &code, &results);
    g_variant_unref(results);
    return code;
}

// Asks the bus whether the session manager's name has an owner right now; a service that could be
// started but is not running counts as absent. A failure of this question is returned without
// trying either service.
platform::Result<IdleInhibitionMethod> request_idle_inhibition(GDBusConnection* connection,
                                                               const InhibitionTiming& timing) {
    BusObject bus{std::string(k_bus_name), std::string(k_bus_path), std::string(k_bus_name)};
    auto owned = call(connection, bus, "NameHasOwner",
                      g_variant_new("(s)", std::string(k_session_manager_name).c_str()), "(b)", timing.bus_call);
    if (!owned) return std::unexpected(owned.error());
    // Has to be a gboolean: "b" stores an int-sized value, which would overrun a C++ bool.
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    // The answer alone chooses: no fallback from one service to the other.
    if (has_owner) return request_gnome_inhibition(connection, timing);
    return request_portal_inhibition(connection, timing);
}

platform::Result<IdleInhibition> acquire_idle_inhibition(const InhibitionTiming& timing) {
    // The inhibition's own context: its connection's notices and the
    // portal's Response are delivered there and nowhere else.
    GMainContext* home = g_main_context_new();
    // Holds a reference of its own, so the failure paths below can drop theirs on `home` while it
    // is still pushed; it is popped on return.
    ThreadContext scope(home);
    auto connect_failed = [home](std::string text) {
        g_main_context_unref(home);
        return platform::fail("Could not connect to the desktop session: " + text);
    };
    GError* error = nullptr;
    // Looks up only the address and connects separately, because g_bus_get_sync would return the
    // connection shared by the whole process, and closing that would cut off its other users.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return connect_failed(korvi::take_gerror(error).message);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) return connect_failed(korvi::take_gerror(error).message);
    // With exit-on-close set, GDBus ends the process when the bus goes away; here that should cost
    // no more than the inhibition.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    auto method = request_idle_inhibition(connection, timing);
    if (!method) {
        // Closed before the text goes back; how the close ends is of no use.
        (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
        // Runs what the close queued, and the second drain what dropping the last reference may
        // queue, before the context itself is given up.
        drain(home);
        g_object_unref(connection);
        drain(home);
        g_main_context_unref(home);
        return platform::fail(
            "Could not keep the computer awake. Check that the desktop session or its idle-inhibition portal is "
            "running, then try again. " +
            method.error().message);
    }
    // Hands over the references to connection and context; from here the IdleInhibition's dispose
    // gives them back.
    return IdleInhibition(connection, home, std::move(*method), timing);
}

IdleInhibition::IdleInhibition(GDBusConnection* connection, GMainContext* context, IdleInhibitionMethod method,
                               InhibitionTiming timing) noexcept
    : m_connection(connection), m_context(context), m_method(std::move(method)), m_timing(timing) {}

// The source is emptied by hand: a moved-from optional would still count as engaged. Its null
// connection makes the later dispose do nothing.
IdleInhibition::IdleInhibition(IdleInhibition&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)),
      m_context(std::exchange(other.m_context, nullptr)),
      m_method(std::exchange(other.m_method, std::nullopt)),
      m_timing(other.m_timing) {}

// Releases the inhibition held so far before taking the new one, so it can block for the release
// limit. The self-check keeps a self-assignment from disposing of the inhibition it is about to
// keep.
IdleInhibition& IdleInhibition::operator=(IdleInhibition&& other) noexcept {
    if (this != &other) {
        dispose();
        m_connection = std::exchange(other.m_connection, nullptr);
        m_context = std::exchange(other.m_context, nullptr);
        m_method = std::exchange(other.m_method, std::nullopt);
        m_timing = other.m_timing;
    }
    return *this;
}

IdleInhibition::~IdleInhibition() { dispose(); }

// Release first, then close, then drop the context: the release call needs an open connection, and
// the close notice needs a live context to run on. A null connection marks a moved-from or already
// disposed record.
void IdleInhibition::dispose() noexcept {
    if (!m_connection) return;
    if (m_method) {
        // The last try: nobody is left to tell but standard error.
        if (auto closed = close_idle_inhibition(*this); closed) {
            m_method.reset();
        } else {
            platform::log::line(closed.error().message);
        }
    }
    {
        // The inner block ends before the context's last unref below, so it is popped from the
        // thread first.
        ThreadContext scope(m_context);
        // Whatever the close answers, the connection is done with.
        (void)g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(std::exchange(m_connection, nullptr));
        drain(m_context);
    }
    m_method.reset();
    if (m_context) g_main_context_unref(std::exchange(m_context, nullptr));
}

platform::Result<void> close_idle_inhibition(const IdleInhibition& inhibition) {
    // A released or moved-from record counts as success and sends nothing.
    if (!inhibition.m_method || !inhibition.m_connection) return {};
    // The caller may run under another context or none, so the inhibition's own is made current
    // for the call.
    ThreadContext scope(inhibition.m_context);
    if (const auto* gnome = std::get_if<GnomeSession>(&*inhibition.m_method)) {
        auto reply = call(inhibition.m_connection, gnome->session_manager, "Uninhibit",
                          g_variant_new("(u)", gnome->cookie), "()", inhibition.m_timing.release_call);
        if (!reply) return platform::fail("Could not release the GNOME idle-sleep request: " + reply.error().message);
        return {};
    }
    const auto& portal = std::get<DesktopPortal>(*inhibition.m_method);
    // Close takes no arguments, hence the null parameters; the request object's path alone tells
    // the portal which inhibition ends.
    auto reply = call(inhibition.m_connection, portal.request, "Close", nullptr, "()",
                      inhibition.m_timing.release_call);
    if (!reply) return platform::fail("Could not release the desktop idle-sleep request: " + reply.error().message);
    return {};
}

platform::Result<void> release_idle_inhibition(IdleInhibition& inhibition) {
    if (!inhibition.m_method) return {};
    // On failure the method stays set, so a later release, or else dispose, tries again. After a
    // success a second call returns at the check above without touching the bus.
    if (auto closed = close_idle_inhibition(inhibition); !closed) return closed;
    inhibition.m_method.reset();
    return {};
}

}  // namespace zentrova_desktop::keep_awake_platform
