/*
 * Serves a small D-Bus interface through which desktop panels read the Gateway's state and act on
 * the app. run_desktop_bridge connects, watches and finally leaves the bus; filter_messages takes
 * calls on GDBus's worker thread and spawns serve_call, which checks the caller's user and the
 * signature before a method's coroutine answers. Route ids tie a call to the Gateway generation it
 * was made for. The tasks share one Bridge, whose presenter slot, demand time and known callers
 * each have their own lock.
 */
#include "desktop_node/desktop_bridge.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "connection/connect_loop.hpp"
#include "connection/gateway_requests.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"
#include "core/connection_app.hpp"
#include "core/windows.hpp"
#include "desktop_node/desktop_node.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "korvi/glib.hpp"
#include "korvi/services/dbus_thread.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "updater/updater.hpp"

namespace zentrova_desktop::desktop_bridge {

namespace {

namespace gm = gateway_method_request;
using Json = nlohmann::json;

// Standard D-Bus error names. They let a caller tell a refusal (AccessDenied) and wrong arguments
// (InvalidArgs) from work that was tried and did not succeed (Failed).
constexpr const char* k_failed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* k_access_denied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* k_invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* k_unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* k_unknown_property = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* k_unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr std::string_view k_prompt_invalid = "Choose an agent and enter a prompt (up to 32,000 bytes).";
constexpr std::string_view k_activation_invalid = "Unknown desktop action or invalid session.";
constexpr std::string_view k_other_user = "Only programs of this desktop user may use the Zentrova desktop bridge.";

// One row drives both the signature check in serve_call and the introspection text. `inputs`
// counts the arguments, which are all strings; `reply` says whether a string comes back, and false
// means an empty reply.
struct Method {
    const char* name;
    int inputs;
    bool reply;
};
// The order must match k_argument_names, since desktop_introspection indexes both by the same
// position. A new method also needs its own branch in serve_call, whose last else hands whatever
// remains to activate.
constexpr Method k_methods[] = {
    {"GetState", 0, true},        {"Snapshot", 1, true},  {"SendPrompt", 5, true},
    {"ClaimPresenter", 1, false}, {"Activate", 4, false},
};
// Row i names the arguments of k_methods[i]. A row needs at least `inputs` names, because its
// unused slots are null pointers.
const char* const k_argument_names[][5] = {
    {},
    {"route_id"},
    {"route_id", "agent_id", "session_key", "message", "idempotency_key"},
    {"route_id"},
    {"route_id", "action", "session_key", "agent_id"},
};

// The state of one service run, shared by the service task and the task of each call, while the
// filter holds it weakly. It cannot be copied, since the destructor gives up the single connection
// reference it owns.
struct Bridge {
    explicit Bridge(korvi::AppHandle handle) : app(std::move(handle)) {}
    // Closed by the service's end; kept until no task can send on it.
    ~Bridge() {
        if (connection) g_object_unref(connection);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    korvi::AppHandle app;
    // A fresh UUID for each run and the front part of each route id, so an id kept from an earlier
    // run does not match even when the generation number happens to be the same.
    std::string instance_id;
    DesktopBridgeSettings settings;
    // Held by its own shared pointer because the closure that the watch loop posts to the main
    // thread keeps the slot alive without the Bridge.
    std::shared_ptr<PresenterSlot> presenter = std::make_shared<PresenterSlot>("desktop presenter mutex poisoned");
    // The time of the latest GetState, empty before the first one. The watch loop compares its age
    // with settings.hold to tell whether a panel still wants the connection.
    std::shared_ptr<platform::Guarded<std::optional<Clock::time_point>>> demand =
        std::make_shared<platform::Guarded<std::optional<Clock::time_point>>>("desktop demand mutex poisoned");
    GDBusConnection* connection = nullptr;
    // Zero until the filter has been added, which the end of the service reads as nothing to
    // remove.
    guint filter = 0;
    // Cleared before the end's writes, so that no late call acts after them.
    std::atomic<bool> serving{false};
    // The callers of the same-user check: whether each is of this user, or
    // nothing while that is being asked. A caller is entered as its call
    // arrives and goes when its name leaves the bus, both heard on GDBus's
    // worker thread in the bus's order, so none stays behind.
    platform::Guarded<std::map<std::string, std::optional<bool>, std::less<>>> callers{"desktop bridge callers"};
};

// A reference held for as long as a task answers a message.
struct MessageRef {
    GDBusMessage* message;
    explicit MessageRef(GDBusMessage* m) : message(static_cast<GDBusMessage*>(g_object_ref(m))) {}
    // The source is left null so that its destructor releases nothing; the count stays right as
    // the message moves from serve_call into a method's coroutine.
    MessageRef(MessageRef&& other) noexcept : message(std::exchange(other.message, nullptr)) {}
    MessageRef(const MessageRef&) = delete;
    ~MessageRef() {
        if (message) g_object_unref(message);
    }
};

// Takes over the caller's reference to `reply`. The connection holds its own while the message is
// queued, so `reply` must not be used after this call.
void send(Bridge& bridge, GDBusMessage* reply) {
    // A caller that has gone needs no answer.
    (void)g_dbus_connection_send_message(bridge.connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

void reply_error(Bridge& bridge, GDBusMessage* call, const char* name, std::string_view text) {
    // The text is copied into a std::string because GLib needs a terminating null, which a
    // string_view need not have.
    send(bridge, g_dbus_message_new_method_error_literal(call, name, std::string(text).c_str()));
}

// A null `body` sends a reply without arguments, which still tells a waiting panel that its call
// worked. The message takes ownership of a floating `body`, so callers pass the result of
// g_variant_new directly and do not release it.
void reply_value(Bridge& bridge, GDBusMessage* call, GVariant* body) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    if (body) g_dbus_message_set_body(reply, body);
    send(bridge, reply);
}

void reply_text(Bridge& bridge, GDBusMessage* call, const std::string& text) {
    reply_value(bridge, call, g_variant_new("(s)", text.c_str()));
}

// Fills the first "{}" of the pattern, which must contain one: otherwise find answers npos and
// replace throws.
std::string text(std::string_view pattern, std::string_view name) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, name);
    return out;
}

// Tries the two files in turn. One that cannot be read, or is blank after trimming, leads on to
// the next, and the answer is empty when neither gives an id.
std::string machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        gchar* contents = nullptr;
        if (g_file_get_contents(path, &contents, nullptr, nullptr)) {
            std::string id(platform::text::trim(contents));
            g_free(contents);
            if (!id.empty()) return id;
        }
    }
    return {};
}

void set_tray_visible(const korvi::AppHandle& app, bool visible) {
    // Without managed hooks, or with this one unset, the tray stays as it is.
    if (auto hooks = app.try_state<DesktopBridgeHooks>(); hooks && hooks->set_tray_visible)
        hooks->set_tray_visible(app, visible);
}

std::string route_id(const Bridge& bridge, std::uint64_t generation) {
    // For instance id "u" and generation 7 the route id is "u:7". It is compared as a whole and
    // never taken apart.
    return bridge.instance_id + ":" + std::to_string(generation);
}

// Compares with the generation of this moment and returns that number, so that the caller can tie
// later steps to the route the panel named. The answer can be out of date after any wait; methods
// that wait pass the number on or check again.
platform::Result<std::uint64_t> check_route_id(const Bridge& bridge, gateway_ws::GatewayClient& client,
                                               std::string_view given) {
    const auto generation = gateway_ws::gateway_route_snapshot(client).first;
    if (given != route_id(bridge, generation)) return platform::fail(std::string(k_route_changed));
    return generation;
}

// Needs a body made of strings alone, which serve_call makes sure of by checking the signature
// first. The methods index the result without testing its size and rely on that same check. A call
// without a body gives an empty list.
std::vector<std::string> string_arguments(GDBusMessage* message) {
    std::vector<std::string> args;
    GVariant* body = g_dbus_message_get_body(message);
    if (!body) return args;
    const gsize count = g_variant_n_children(body);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(body, i);
        // The text belongs to the child, so it is copied before the child's reference is released.
        args.emplace_back(g_variant_get_string(child, nullptr));
        g_variant_unref(child);
    }
    return args;
}

// Told with the callers' lock held, so that the counts come in order.
void report_callers(const Bridge& bridge, std::size_t count) {
    if (bridge.settings.on_callers_known) bridge.settings.on_callers_known(count);
}

void expect_caller(Bridge& bridge, const std::string& sender) {
    auto callers = bridge.callers.lock();
    // try_emplace leaves an existing entry alone: a further call from the same sender keeps the
    // answer already known, and the count is reported only when it has grown.
    if (callers->try_emplace(sender).second) report_callers(bridge, callers->size());
}

void forget_caller(Bridge& bridge, std::string_view name) {
    auto callers = bridge.callers.lock();
    auto it = callers->find(name);
    // Usual for names that never called the bridge, since the match rule reports their departures
    // as well.
    if (it == callers->end()) return;
    callers->erase(it);
    report_callers(bridge, callers->size());
}

// Whether the caller's connection belongs to this user; asked once per
// caller on the blocking pool. A question the bus could not answer is asked
// again with the next call.
bool caller_is_same_user(Bridge& bridge, const std::string& sender) {
    {
        // This lock ends before the bus is asked. The question can block for up to five seconds,
        // and GDBus's worker thread needs the same lock to enter and forget callers.
        auto callers = bridge.callers.lock();
        if (auto known = callers->find(sender); known != callers->end() && known->second) return *known->second;
    }
    std::optional<bool> same;
    // A caller_uid from the settings takes the place of the question to the bus. An empty result
    // from it is treated like a failed bus call: `same` stays empty.
    if (bridge.settings.caller_uid) {
        if (auto uid = bridge.settings.caller_uid(sender)) same = *uid == ::getuid();
    } else {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(
            bridge.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixUser", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (answer) {
            guint32 uid = 0;
            g_variant_get(answer, "(u)", &uid);
            g_variant_unref(answer);
            same = uid == ::getuid();
        } else {
            g_error_free(error);
        }
    }
    // An unknown user is refused for this call, and nothing is stored.
    if (!same) return false;
    // A caller that left meanwhile has been forgotten, and stays so.
    if (auto callers = bridge.callers.lock(); callers->contains(sender)) callers->find(sender)->second = same;
    return *same;
}

// --- the five methods --------------------------------------------------------

boost::asio::awaitable<void> get_state(std::shared_ptr<Bridge> bridge, MessageRef call) {
    auto client = bridge->app.state<gateway_ws::GatewayClient>();
    *bridge->demand->lock() = Clock::now();
    // Raised at once, since the watch loop would notice the new demand time only on its next
    // round.
    client->desktop_demand.store(true);
    if (auto runtime = app_runtime::app_runtime(bridge->app))
        connect_loop::start_gateway_connection(client, connection_app::connection_app(bridge->app), **runtime);
    // Both values come from one snapshot, so that the ready flag and the route id in the answer
    // describe the same route.
    const auto [generation, ready] = gateway_ws::gateway_route_snapshot(*client);
    const Json state = {{"ready", ready}, {"routeId", route_id(*bridge, generation)}, {"version", 1}};
    reply_text(*bridge, call.message, state.dump());
    // The only coroutine keyword in this body; without it the function would not be a coroutine
    // and could not be awaited by serve_call.
    co_return;
}

boost::asio::awaitable<void> snapshot(std::shared_ptr<Bridge> bridge, MessageRef call, std::vector<std::string> args) {
    // The three requests run one after another under the generation checked here. The first
    // failure ends the call with its error, so a panel receives all three lists or none.
    auto client = bridge->app.state<gateway_ws::GatewayClient>();
    auto generation = check_route_id(*bridge, *client, args[0]);
    if (!generation) {
        reply_error(*bridge, call.message, k_failed, generation.error().message);
        co_return;
    }
    const Json base = {
        {"limit", 40}, {"includeDerivedTitles", true}, {"includeLastMessage", true}, {"includeGlobal", true}};
    // A copy, so that `base` still asks for recent sessions whether active or not.
    Json active = base;
    active["activeOnly"] = true;
    const std::pair<gm::RawGatewayMethod, Json> requests[] = {
        {gm::RawGatewayMethod::AgentsList, Json::object()},
        {gm::RawGatewayMethod::SessionsList, base},
        {gm::RawGatewayMethod::SessionsList, active},
    };
    Json answers[3];
    // Each answer keeps the index of its request: 0 for the agents, 1 for the recent sessions and
    // 2 for the active ones. The reply below picks them by these numbers.
    for (int i = 0; i < 3; ++i) {
        auto answer = co_await gateway_requests::desktop_gateway_request(client, *generation, requests[i].first,
                                                                         requests[i].second);
        if (!answer) {
            reply_error(*bridge, call.message, k_failed, answer.error().message);
            co_return;
        }
        answers[i] = std::move(*answer);
    }
    // The route may have changed during the three waits. The second check keeps lists from being
    // handed out under a route id that is no longer current.
    if (!check_route_id(*bridge, *client, args[0])) {
        reply_error(*bridge, call.message, k_failed, k_route_changed);
        co_return;
    }
    reply_text(*bridge, call.message,
               Json{{"active", answers[2]}, {"agents", answers[0]}, {"recent", answers[1]}}.dump());
}

boost::asio::awaitable<void> send_prompt(std::shared_ptr<Bridge> bridge, MessageRef call,
                                         std::vector<std::string> args) {
    auto client = bridge->app.state<gateway_ws::GatewayClient>();
    // Checked before the fields, so a panel with an outdated route id hears of the route first,
    // even if its prompt is invalid too.
    auto generation = check_route_id(*bridge, *client, args[0]);
    if (!generation) {
        reply_error(*bridge, call.message, k_failed, generation.error().message);
        co_return;
    }
    const auto& agent_id = args[1];
    const auto& session_key = args[2];
    const auto& message = args[3];
    if (auto checked = check_prompt_fields(agent_id, session_key, message, args[4]); !checked) {
        reply_error(*bridge, call.message, k_invalid_args, checked.error().message);
        co_return;
    }
    // The key is the panel's own and goes through unchanged, so a panel that repeats a prompt with
    // the same key sends the Gateway the same key again.
    Json params = {{"message", message}, {"idempotencyKey", args[4]}};
    auto method = gm::RawGatewayMethod::ChatSend;
    // An empty session key asks for a new session and needs the agent to create it for. The global
    // session is sent with an agent as well, while any other key stands alone and agent_id is left
    // out, although check_prompt_fields has required it.
    if (session_key.empty()) {
        params["agentId"] = agent_id;
        method = gm::RawGatewayMethod::SessionsCreate;
    } else if (session_key == "global") {
        params["agentId"] = agent_id;
        params["sessionKey"] = "global";
        params["deliver"] = false;
    } else {
        params["sessionKey"] = session_key;
        params["deliver"] = false;
    }
    auto answer = co_await gateway_requests::desktop_gateway_request(client, *generation, method, std::move(params));
    if (!answer) {
        reply_error(*bridge, call.message, k_failed, answer.error().message);
        co_return;
    }
    // A plain dump throws on text that is not valid UTF-8. The replace handler writes U+FFFD
    // instead, which also keeps the reply a valid D-Bus string.
    reply_text(*bridge, call.message, answer->dump(-1, ' ', false, Json::error_handler_t::replace));
}

boost::asio::awaitable<void> claim_presenter(std::shared_ptr<Bridge> bridge, MessageRef call,
                                             std::vector<std::string> args) {
    auto client = bridge->app.state<gateway_ws::GatewayClient>();
    auto generation = check_route_id(*bridge, *client, args[0]);
    if (!generation) {
        reply_error(*bridge, call.message, k_failed, generation.error().message);
        co_return;
    }
    // The sender's bus name stands for the panel: the watch loop later asks the bus whether that
    // name still has an owner.
    const char* sender = g_dbus_message_get_sender(call.message);
    if (!sender) {
        reply_error(*bridge, call.message, k_access_denied, "A session-bus sender is required.");
        co_return;
    }
    {
        // The test and the write share one lock, so two panels that claim at the same moment
        // cannot both succeed. The block contains no co_await, so the lock is never held across a
        // suspension.
        auto presenter = bridge->presenter->lock();
        const auto now = Clock::now();
        // A claim blocks only another sender, only for the same generation and only while younger
        // than hold. With a hold of 30 seconds, a claim 29 seconds old still blocks and one of
        // exactly 30 does not. The present holder passes and renews its time, and a claim made for
        // an earlier route is simply overwritten.
        if (*presenter && (*presenter)->sender != sender && (*presenter)->route_generation == *generation &&
            now - (*presenter)->claimed_at < bridge->settings.hold) {
            reply_error(*bridge, call.message, k_failed, "Another panel is presenting Zentrova.");
            co_return;
        }
        *presenter = DesktopPresenter{sender, now, *generation};
    }
    reply_value(*bridge, call.message, nullptr);
}

boost::asio::awaitable<void> activate(std::shared_ptr<Bridge> bridge, MessageRef call, std::vector<std::string> args) {
    auto client = bridge->app.state<gateway_ws::GatewayClient>();
    auto generation = check_route_id(*bridge, *client, args[0]);
    if (!generation) {
        reply_error(*bridge, call.message, k_failed, generation.error().message);
        co_return;
    }
    if (auto checked = check_activation(args[1], args[2], args[3]); !checked) {
        reply_error(*bridge, call.message, k_invalid_args, checked.error().message);
        co_return;
    }
    auto hooks = bridge->app.try_state<DesktopBridgeHooks>();
    // Carries the result from the main thread back to this coroutine, which waits for it without
    // blocking its thread. The sender moves into the closure, so the channel also closes when the
    // closure is dropped before it runs.
    auto [sender, receiver] = platform::async::OneShot<platform::Result<void>>::make();
    // The checked generation travels with the action, so that the step on the main thread can tell
    // which route the panel meant.
    DesktopActivation activation{*generation, args[1], args[2], args[3]};
    const bool posted = bridge->app.main_thread().post(
        [app = bridge->app, hooks, activation = std::move(activation), sender = std::move(sender)]() mutable {
            // Without the application's step the answer channel closes.
            if (hooks && hooks->activate) hooks->activate(app, std::move(activation), std::move(sender));
        });
    if (!posted) {
        reply_error(*bridge, call.message, k_failed, korvi::event_loop_unavailable);
        co_return;
    }
    auto answer = co_await receiver.receive();
    // Two layers are told apart: an empty answer means that no result ever came, and an error
    // inside it means that the action ran and reported a failure.
    if (!answer) {
        reply_error(*bridge, call.message, k_failed, "Desktop action interrupted.");
    } else if (!*answer) {
        reply_error(*bridge, call.message, k_failed, answer->error().message);
    } else {
        reply_value(*bridge, call.message, nullptr);
    }
}

// --- dispatch ----------------------------------------------------------------

void answer_standard(Bridge& bridge, GDBusMessage* call, std::string_view interface, std::string_view member) {
    // The filter takes calls before GDBus could answer the standard interfaces for a registered
    // object, so they are answered by hand here.
    if (interface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        // The fixed text covers the standard interfaces, and desktop_introspection adds the
        // bridge's own, indented by two spaces to sit inside the node element.
        std::string document =
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node>\n"
            "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
            "    <method name=\"Ping\">\n    </method>\n"
            "    <method name=\"GetMachineId\">\n      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
            "    </method>\n"
            "  </interface>\n"
            "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
            "    <method name=\"Introspect\">\n      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
            "    </method>\n"
            "  </interface>\n"
            "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
            "    <method name=\"Get\">\n      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"v\" direction=\"out\"/>\n    </method>\n"
            "    <method name=\"Set\">\n      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n    </method>\n"
            "    <method name=\"GetAll\">\n      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
            "      <arg type=\"a{sv}\" direction=\"out\"/>\n    </method>\n"
            "    <signal name=\"PropertiesChanged\">\n      <arg name=\"interface_name\" type=\"s\"/>\n"
            "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
            "      <arg name=\"invalidated_properties\" type=\"as\"/>\n    </signal>\n"
            "  </interface>\n" +
            desktop_introspection(2) + "</node>\n";
        reply_text(bridge, call, document);
        return;
    }
    if (interface == "org.freedesktop.DBus.Peer" && member == "Ping") {
        reply_value(bridge, call, nullptr);
        return;
    }
    if (interface == "org.freedesktop.DBus.Peer" && member == "GetMachineId") {
        reply_text(bridge, call, machine_id());
        return;
    }
    if (interface == "org.freedesktop.DBus.Properties") {
        // g_variant_get requires that its format fits the body's type, so the signature is
        // compared before the body is read. An absent signature counts as empty.
        auto args = std::string(g_dbus_message_get_signature(call) ? g_dbus_message_get_signature(call) : "");
        GVariant* body = g_dbus_message_get_body(call);
        const char* target = nullptr;
        const char* property = nullptr;
        if (member == "GetAll" && args == "s") {
            // "&s" borrows the string from the body: nothing has to be freed, and the pointer
            // holds as long as the call message does.
            g_variant_get(body, "(&s)", &target);
            if (std::string_view(target) == k_interface) {
                // The interface has no properties. GetAll therefore gives an empty dictionary,
                // while Get and Set answer UnknownProperty for whatever name they are given.
                reply_value(bridge, call,
                            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
            } else {
                reply_error(bridge, call, k_unknown_interface, text("Unknown interface '{}'", target));
            }
            return;
        }
        if ((member == "Get" && args == "ss") || (member == "Set" && args == "ssv")) {
            if (member == "Get") {
                g_variant_get(body, "(&s&s)", &target, &property);
            } else {
                // The null skips the value, so no reference to it is taken that would have to be
                // released.
                g_variant_get(body, "(&s&sv)", &target, &property, nullptr);
            }
            if (std::string_view(target) == k_interface) {
                reply_error(bridge, call, k_unknown_property, text("Unknown property '{}'", property));
            } else {
                reply_error(bridge, call, k_unknown_interface, text("Unknown interface '{}'", target));
            }
            return;
        }
        // Reached by a known member with the wrong signature; other member names go on to the
        // UnknownMethod reply.
        if (member == "Get" || member == "Set" || member == "GetAll") {
            reply_error(bridge, call, k_invalid_args, text("Invalid arguments for '{}'", member));
            return;
        }
    }
    reply_error(bridge, call, k_unknown_method, text("Unknown method '{}'", member));
}

boost::asio::awaitable<void> serve_call(std::shared_ptr<Bridge> bridge, MessageRef call) {
    // The gates come in a fixed order: the caller's user, whether the service still runs, the
    // interface, the method and its signature. A method's coroutine then takes over the message
    // reference and can rely on the number and type of its arguments.
    const char* sender = g_dbus_message_get_sender(call.message);
    const std::string interface =
        g_dbus_message_get_interface(call.message) ? g_dbus_message_get_interface(call.message) : "";
    const std::string member = g_dbus_message_get_member(call.message) ? g_dbus_message_get_member(call.message) : "";
    auto runtime = app_runtime::app_runtime(bridge->app);
    if (!runtime) co_return;
    if (sender) {
        const std::string caller(sender);
        auto same_job = [bridge, caller] { return caller_is_same_user(*bridge, caller); };
        // The check may make a synchronous bus call, so it runs on the blocking pool and leaves
        // this coroutine's thread free.
        const bool same = co_await (*runtime)->spawn_blocking(same_job);
        if (!same) {
            reply_error(*bridge, call.message, k_access_denied, k_other_user);
            co_return;
        }
    }
    // Read again because the service may have ended during the wait above. The call is then left
    // to the closing of the connection.
    if (!bridge->serving.load()) co_return;
    // D-Bus allows a call to name no interface. Such a call is looked up among the bridge's own
    // methods by its member name.
    if (!interface.empty() && interface != k_interface) {
        answer_standard(*bridge, call.message, interface, member);
        co_return;
    }
    const Method* method = nullptr;
    for (const auto& m : k_methods) {
        if (member == m.name) method = &m;
    }
    if (!method) {
        reply_error(*bridge, call.message, k_unknown_method, text("Unknown method '{}'", member));
        co_return;
    }
    const char* signature = g_dbus_message_get_signature(call.message);
    // The expected signature is "s" repeated `inputs` times: "sssss" for SendPrompt, and the empty
    // text for GetState, which also fits a message without a signature.
    if (std::string(signature ? signature : "") != std::string(static_cast<std::size_t>(method->inputs), 's')) {
        reply_error(*bridge, call.message, k_invalid_args, text("Invalid arguments for '{}'", member));
        co_return;
    }
    auto args = string_arguments(call.message);
    if (member == "GetState") {
        co_await get_state(bridge, std::move(call));
    } else if (member == "Snapshot") {
        co_await snapshot(bridge, std::move(call), std::move(args));
    } else if (member == "SendPrompt") {
        co_await send_prompt(bridge, std::move(call), std::move(args));
    } else if (member == "ClaimPresenter") {
        co_await claim_presenter(bridge, std::move(call), std::move(args));
    } else {
        co_await activate(bridge, std::move(call), std::move(args));
    }
}

// Held weakly because this data is never freed: a strong pointer would keep a finished Bridge and
// its connection for good. Once the Bridge is gone, the filter passes messages on untouched.
struct FilterData {
    std::weak_ptr<Bridge> bridge;
};

// The connection may call the filter until the process ends, from GDBus's
// worker thread, so its data is never freed; the list keeps it reachable,
// and is itself never destroyed, so that no exit handler frees it first.
FilterData* filter_data_for_process(const std::shared_ptr<Bridge>& bridge) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<FilterData>>();
    std::lock_guard lock(mutex);
    // The raw pointer stays valid as the vector grows, since growth moves the unique_ptrs and not
    // the FilterData they own.
    return kept->emplace_back(std::make_unique<FilterData>(FilterData{bridge})).get();
}

// Runs on GDBus's own worker thread: it only hands calls on.
GDBusMessage* filter_messages(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // GDBus shows its filters outgoing messages too. Returning the message lets GDBus carry on
    // with it; returning null, as at the end, says that it was consumed here.
    if (!incoming) return message;
    auto bridge = static_cast<FilterData*>(data)->bridge.lock();
    if (!bridge) return message;
    const auto type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        const char* member = g_dbus_message_get_member(message);
        const char* sender = g_dbus_message_get_sender(message);
        GVariant* body = g_dbus_message_get_body(message);
        const char* name = nullptr;
        // The body's type is tested before it is unpacked. Losing the name is only logged, and the
        // signal still travels on to GDBus.
        if (member && std::string_view(member) == "NameLost" && body &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            g_variant_get(body, "(&s)", &name);
            if (std::string_view(name) == k_bus_name)
                platform::log::line({"Desktop panel bridge lost the name ", k_bus_name, " on the bus."});
        }
        // Only the bus daemon's word counts that a name has gone.
        if (member && std::string_view(member) == "NameOwnerChanged" && sender &&
            std::string_view(sender) == "org.freedesktop.DBus" && body &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
            const char* old_owner = nullptr;
            const char* new_owner = nullptr;
            g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
            // An empty new owner means that nobody holds the name any more. A name that passes
            // from one owner to another is no departure.
            if (*new_owner == '\0') forget_caller(*bridge, name);
        }
        return message;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    // Calls for other paths, and calls that arrive while the service is not running, are left to
    // GDBus.
    if (!path || std::string_view(path) != k_object_path || !bridge->serving.load()) return message;
    auto runtime = app_runtime::app_runtime(bridge->app);
    if (!runtime) return message;
    // Entered here and not in the spawned task, which could run after the caller's departure was
    // heard and would then add an entry that nothing removes.
    if (const char* sender = g_dbus_message_get_sender(message)) expect_caller(*bridge, sender);
    (*runtime)->spawn(serve_call(bridge, MessageRef(message)));
    // A filter that consumes a message must release the reference it was given. The task's
    // MessageRef took its own on the line before, so the message lives on.
    g_object_unref(message);
    return nullptr;
}

// --- the service task --------------------------------------------------------

// The departures of names from the bus, which the same-user check forgets.
constexpr const char* k_departures_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg2=''";

// Blocks until the bus daemon answers, so it belongs on a thread that may wait. `answer` can be
// given only with the reply type "(u)", since it is read in that format; a null reply type accepts
// any body. A floating `arguments` is consumed by the call.
platform::Result<void> call_bus_daemon(GDBusConnection* connection, const char* member, GVariant* arguments,
                                       const GVariantType* reply_type, guint32* answer = nullptr) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    member, arguments, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return std::unexpected(korvi::take_gerror(error));
    if (answer) g_variant_get(reply, "(u)", answer);
    g_variant_unref(reply);
    return {};
}

// The connection stays the bridge's whatever fails here: the service's end
// takes it off the bus.
platform::Result<void> connect_and_serve(const std::shared_ptr<Bridge>& bridge, FilterData* filter_data) {
    auto thread = korvi::shared_dbus_thread(bridge->app, "zentrova-dbus");
    if (!thread) return std::unexpected(thread.error());
    // Preset to a failure, which stands if run_and_wait comes back without having run the closure.
    platform::Result<GDBusConnection*> connected = platform::fail("the D-Bus thread did not run");
    (*thread)->run_and_wait([&] {
        GError* error = nullptr;
        // An address in the settings is used as it stands. Only when it is empty does GLib look up
        // the session bus.
        std::string address = bridge->settings.bus_address;
        if (address.empty()) {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!found) {
                connected = std::unexpected(korvi::take_gerror(error));
                return;
            }
            address = found;
            g_free(found);
        }
        // A private connection, unlike the shared one that g_bus_get_sync hands out, so that
        // leave_bus can close it without cutting off other users of the bus in this process.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            connected = std::unexpected(korvi::take_gerror(error));
            return;
        }
        // Losing the bus should end this service and not the whole process.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        connected = connection;
    });
    if (!connected) return std::unexpected(connected.error());
    bridge->connection = *connected;
    // Departures are heard before any call is taken, so that no caller can
    // leave unheard.
    bridge->filter = g_dbus_connection_add_filter(bridge->connection, filter_messages, filter_data, nullptr);
    if (auto watched = call_bus_daemon(bridge->connection, "AddMatch", g_variant_new("(s)", k_departures_rule), nullptr);
        !watched)
        return watched;
    // Served before the name is asked for, so that a panel that sees the
    // name appear can call at once.
    bridge->serving.store(true);
    // Not 7: a name that allowed replacement could be taken by any program
    // of the session, which would then receive the panels' prompts.
    guint32 answer = 0;
    if (auto requested = call_bus_daemon(bridge->connection, "RequestName",
                                         g_variant_new("(su)", std::string(k_bus_name).c_str(), 6u),
                                         G_VARIANT_TYPE("(u)"), &answer);
        !requested)
        return requested;
    // In the D-Bus specification 1 means that the name has just become ours and 4 that it already
    // was. The flags ask not to be queued behind another owner, so a name held by one that will
    // not yield is reported as a failure at once.
    if (answer != 1 && answer != 4) return platform::fail("name already taken on the bus");
    return {};
}

// Off the bus for good: the name goes (a panel sees the service gone, not a
// name that nobody answers under), and closing the connection has the bus
// daemon answer every call still waiting for us.
void leave_bus(GDBusConnection* connection) {
    // A connection that is gone already owns nothing.
    (void)call_bus_daemon(connection, "ReleaseName", g_variant_new("(s)", std::string(k_bus_name).c_str()),
                          G_VARIANT_TYPE("(u)"));
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

// False says that the name has no owner, which means that the panel has gone. An error says that
// the question itself failed, and the watch loop ends the service on it.
platform::Result<bool> name_has_owner(GDBusConnection* connection, const std::string& name) {
    if (!g_dbus_is_name(name.c_str())) return platform::fail("invalid bus name: " + name);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return std::unexpected(korvi::take_gerror(error));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
}

// The whole life of the service: connect, then one round per pause until something fails, then the
// cleanup, which also runs when connecting failed. It does not try to connect again.
boost::asio::awaitable<void> run_desktop_bridge(korvi::AppHandle app) {
    auto bridge = std::make_shared<Bridge>(app);
    bridge->instance_id = platform::crypto::uuid_v4();
    // Copied once at the start, so a running service keeps the values it began with; without
    // managed settings the defaults stay.
    if (auto settings = app.try_state<DesktopBridgeSettings>()) bridge->settings = *settings;
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return;
    auto* filter_data = filter_data_for_process(bridge);
    auto connect_job = [bridge, filter_data] { return connect_and_serve(bridge, filter_data); };
    auto connected = co_await (*runtime)->spawn_blocking(connect_job);

    // Holds the reason for the end. A failed connect and both ways out of the loop set it before
    // the log line reads it.
    platform::Error ended("");
    if (!connected) {
        ended = connected.error();
    } else {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        for (;;) {
            pause.expires_after(bridge->settings.watch_pause);
            co_await pause.async_wait(boost::asio::use_awaitable);
            std::optional<std::string> observed;
            // Only the sender is copied, and the lock is released before the waits below. The slot
            // can change meanwhile, so refresh_desktop_presenter compares this copy with it again.
            if (auto presenter = bridge->presenter->lock(); *presenter) observed = (*presenter)->sender;
            // With no presenter recorded the bus is not asked and this stays true. That does not
            // hide the tray, since refresh_desktop_presenter also requires a recorded claim.
            bool alive = true;
            if (observed) {
                // The raw connection pointer is good for the whole job, because this coroutine
                // holds the Bridge while it waits.
                auto job = [connection = bridge->connection, name = *observed] {
                    return name_has_owner(connection, name);
                };
                auto owned = co_await (*runtime)->spawn_blocking(job);
                if (!owned) {
                    ended = owned.error();
                    break;
                }
                alive = *owned;
            }
            bool demanded = false;
            if (auto demand = bridge->demand->lock(); *demand) {
                // The age is rounded down to whole seconds before the comparison. With a hold of
                // 1.5 seconds, a demand 1.9 seconds old counts as 1 and still stands, while one of
                // 2.0 seconds has ended.
                demanded = std::chrono::floor<std::chrono::seconds>(Clock::now() - **demand) < bridge->settings.hold;
            }
            app.state<gateway_ws::GatewayClient>()->desktop_demand.store(demanded);
            // The presenter and the tray are settled on the main thread with what this round has
            // seen, and the loop does not wait for it. A refused post means that the event loop
            // has gone, which ends the service.
            const bool posted = app.main_thread().post(
                [app, observed, presenter = bridge->presenter, alive, hold = bridge->settings.hold] {
                    refresh_desktop_presenter(app, observed, *presenter, alive, hold);
                });
            if (!posted) {
                ended = platform::Error(korvi::event_loop_unavailable);
                break;
            }
        }
    }
    // Taken off the bus before the writes below, so that a late GetState
    // cannot set the demand flag again.
    bridge->serving.store(false);
    // Null when no connection was ever made. It is set when a later step failed, such as the
    // request for the name, and then it still has to be closed.
    if (bridge->connection) {
        if (bridge->filter) g_dbus_connection_remove_filter(bridge->connection, bridge->filter);
        // The bridge, which holds the connection, outlives the job.
        auto leave_job = [connection = bridge->connection] { leave_bus(connection); };
        co_await (*runtime)->spawn_blocking(std::move(leave_job));
    }
    platform::log::line({"Desktop panel bridge unavailable: ", ended.message});
    app.state<gateway_ws::GatewayClient>()->desktop_demand.store(false);
    // Without the service no panel can present, so a tray icon that a panel's claim had hidden has
    // to come back.
    set_tray_visible(app, true);
}

}  // namespace

// Built from the same table as the signature check in serve_call, so the description and the check
// change together. `level` is the number of leading spaces and must not be negative, since the
// cast would turn it into a huge length.
std::string desktop_introspection(int level) {
    const std::string pad(static_cast<std::size_t>(level), ' ');
    std::string out = pad + "<interface name=\"" + std::string(k_interface) + "\">\n";
    for (std::size_t i = 0; i < std::size(k_methods); ++i) {
        out += pad + "  <method name=\"" + k_methods[i].name + "\">\n";
        for (int a = 0; a < k_methods[i].inputs; ++a)
            out += pad + "    <arg name=\"" + k_argument_names[i][a] + "\" type=\"s\" direction=\"in\"/>\n";
        if (k_methods[i].reply) out += pad + "    <arg type=\"s\" direction=\"out\"/>\n";
        out += pad + "  </method>\n";
    }
    return out + pad + "</interface>\n";
}

// Returns once the service task is spawned. Failures, here or later in the task, go to the log and
// not to the caller.
void start_desktop_bridge(const korvi::AppHandle& app) {
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) {
        platform::log::line({"Desktop panel bridge unavailable: ", runtime.error().message});
        return;
    }
    (*runtime)->spawn(run_desktop_bridge(app));
}

void refresh_desktop_presenter(const korvi::AppHandle& app, const std::optional<std::string>& observed,
                               PresenterSlot& presenter_slot, bool alive, std::chrono::milliseconds hold) {
    auto client = app.state<gateway_ws::GatewayClient>();
    const auto generation = gateway_ws::gateway_route_snapshot(*client).first;
    auto presenter = presenter_slot.lock();
    const std::optional<std::string> recorded =
        *presenter ? std::optional<std::string>((*presenter)->sender) : std::nullopt;
    // The slot has changed since the watch loop looked, and `alive` says nothing about the new
    // sender. The next round judges the new claim.
    if (recorded != observed) return;
    // The locks are taken in the order presenter, route_publication, config, and
    // activate_desktop_route takes the last two in the same order. The publication lock stays held
    // until the tray is set, while config is released after the comparison.
    auto publication = client->route_publication.lock_or(k_route_unavailable);
    if (!publication) return;
    {
        auto config = client->config.lock_or(k_route_unavailable);
        // The generation was read before the locks were taken. If it has moved since, this round
        // changes nothing.
        if (!config || client->generation.load() != generation) return;
    }
    // A claim must exist, its sender must be on the bus, and it must belong to the current
    // generation and be younger than hold. If one of these fails, the claim is cleared and the
    // tray shown, so a panel has to claim again within hold to keep the tray hidden.
    const bool presenting = *presenter && alive && (*presenter)->route_generation == generation &&
                            Clock::now() - (*presenter)->claimed_at < hold;
    if (!presenting) presenter->reset();
    set_tray_visible(app, !presenting);
}

platform::Result<void> check_prompt_fields(std::string_view agent_id, std::string_view session_key,
                                           std::string_view message, std::string_view idempotency_key) {
    // The limits count bytes, not characters: 16,000 two-byte letters already fill the 32,000. The
    // message is trimmed only to see whether it is blank. The session key may be empty, which
    // send_prompt takes as a new session.
    const bool valid = !platform::text::trim(message).empty() && message.size() <= 32000 && !agent_id.empty() &&
                       agent_id.size() <= 256 && session_key.size() <= 2048 && !idempotency_key.empty() &&
                       idempotency_key.size() <= 256;
    if (!valid) return platform::fail(std::string(k_prompt_invalid));
    return {};
}

platform::Result<void> check_activation(std::string_view action, std::string_view session_key,
                                        std::string_view agent_id) {
    const bool known = action == "dashboard" || action == "quickchat" || action == "session" || action == "updates" ||
                       action == "quit";
    // The length limits apply to every action, but the contents matter only for "session". That
    // one needs a key, and for the global session also an agent that is not blank, so "global"
    // with the agent "  " is refused.
    bool valid = known && session_key.size() <= 2048 && agent_id.size() <= 256;
    if (valid && action == "session")
        valid = !session_key.empty() && (session_key != "global" || !platform::text::trim(agent_id).empty());
    if (!valid) return platform::fail(std::string(k_activation_invalid));
    return {};
}

}  // namespace zentrova_desktop::desktop_bridge

namespace zentrova_desktop::desktop_node {

void start_desktop_bridge(const korvi::AppHandle& app) {
    desktop_bridge::start_desktop_bridge(app);
}

app_runtime::CommandAnswer<nlohmann::ordered_json> native_device_settings_request(const korvi::AppHandle& app,
                                                                                  const korvi::WebView& caller,
                                                                                  const nlohmann::json& message,
                                                                                  std::string_view token) {
    return native_device_settings::native_device_settings_request(app, caller, message, token);
}

platform::Result<void> activate_desktop_route(gateway_ws::GatewayClient& client, std::uint64_t route_id,
                                              std::string_view action, const korvi::AppHandle& app) {
    // Held until the action below has been started, whereas the config lock covers only the
    // comparison of generations.
    auto publication = client.route_publication.lock_or(desktop_bridge::k_route_unavailable);
    if (!publication) return std::unexpected(publication.error());
    {
        auto config = client.config.lock_or(desktop_bridge::k_route_unavailable);
        if (!config) return std::unexpected(config.error());
        // The id here is the bare generation number, as check_route_id returns it, and not the
        // text with the instance id that panels send.
        if (client.generation.load() != route_id) return platform::fail(std::string(desktop_bridge::k_route_changed));
    }
    if (action == "dashboard") {
        windows::show_main_window(app);
    } else if (action == "quickchat") {
        if (auto hooks = app.try_state<desktop_bridge::DesktopBridgeHooks>(); hooks && hooks->show_quickchat)
            hooks->show_quickchat(app);
    } else if (action == "updates") {
        windows::show_main_window(app);
        // The update flow is only spawned, so the answer does not wait for its outcome.
        if (auto runtime = app_runtime::app_runtime(app)) (*runtime)->spawn(updater::run_update_flow(app));
    } else {
        // "session" and "quit" pass check_activation but have no branch here, so they fail like an
        // unknown action.
        return platform::fail("Unknown desktop action or invalid session.");
    }
    return {};
}

}  // namespace zentrova_desktop::desktop_node
