// The command surface as a page reaches it: one application under Xvfb whose
// page is granted the service's commands (and a few names that are no
// command, so that the shell's own answer shows), with python3-dbusmock's
// notification daemon on the private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "service_page.hpp"
#include "notifications_plugin/commands.hpp"
#include "notifications_plugin/plugin.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process.hpp"

namespace {

namespace np = korvi_plugin_notifications;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;

// The state the tests share, filled by SetUp step by step. Members are destroyed in reverse order,
// so storage, declared first, goes last and outlives the app whose context was made with it. A
// deque also keeps its elements in place while it grows at the end, so references into it stay
// good.
struct Shared {
    std::deque<std::vector<std::uint8_t>> storage;
    std::unique_ptr<platform::async::Runtime> runtime;
    std::optional<korvi::App> app;
    std::optional<platform::process::Child> daemon;
};
// Null until SetUp has run. make_context and view read it without a check, so they work only
// between SetUp and TearDown.
Shared* g = nullptr;

// A name that a test expects to be "not found" has to be listed here, or the page has no grant for
// it and the answer may be about the grant instead.
const std::vector<std::string> k_not_commands = {"Notify", "NOTIFY", "cancelAll", "get_Active"};

// Needs g to be set. The real names come from np::k_command_names, so a command added there is
// granted here without an edit.
korvi::Context make_context() {
    test_support::ServicePage page{"org.zentrova.notifications-commands-test", "notifications", {}, "commands"};
    for (auto name : np::k_command_names) page.allowed_commands.emplace_back(name);
    for (const auto& name : k_not_commands) page.allowed_commands.push_back(name);
    return test_support::service_page_context(page, g->storage);
}

// Asks the bus itself who owns the name, which does not start a service as a call to the name
// could. No bus, a failed call and a name without an owner all give false, so SetUp can simply ask
// again.
bool daemon_running() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // The floating variant made for the arguments is taken over by the call, so nothing is freed
    // for it here. The call gives up after 2000 ms and then returns null.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    // g_variant_get writes a gboolean, which is an int; a C++ bool here would be too small for
    // what it stores.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    // The session connection is shared within the process: this gives back the reference that
    // g_bus_get_sync added, on the path with a reply and on the one without.
    g_object_unref(bus);
    return owned;
}

// Brings up the runtime, the daemon and the app once for all tests, and takes them down
// afterwards. The tests therefore see each other's notifications and listeners unless they clear
// them.
class CommandsEnvironment : public ::testing::Environment {
public:
    // The order matters: the settings capture the runtime's address, so the runtime comes first,
    // and the daemon must own its name before the app starts. A failed ASSERT returns at once, so
    // later steps can rely on the earlier ones.
    void SetUp() override {
        g = new Shared;
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        g->runtime = std::move(*runtime);

        platform::process::Command command;
        command.program = "python3";
        command.args = {"-m", "dbusmock", "--template", "notification_daemon"};
        // Keeps what the daemon prints on its standard output from mixing with the test report.
        command.stdout_mode = platform::process::Stdio::null_device;
        auto daemon = platform::process::spawn(command);
        ASSERT_TRUE(daemon) << daemon.error().message;
        g->daemon.emplace(std::move(*daemon));
        // Starting the process says nothing about its name being on the bus, so this polls: up to
        // 750 sleeps of 20 ms, 15 s in all, plus the time of the calls. The loop ends the same way
        // on success and on running out, hence the check after it.
        for (int i = 0; i < 750 && !daemon_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(daemon_running());

        np::PluginSettings settings;
        // A plain pointer is enough for the lambda: g->runtime stays the owner and is not
        // replaced, and the object lives until g is deleted, after the app is gone.
        platform::async::Runtime* raw = g->runtime.get();
        settings.runtime = [raw](const korvi::AppHandle&) -> platform::Result<platform::async::Runtime*> {
            return raw;
        };
        settings.dbus_thread_name = "commands-test-dbus";
        korvi::Builder builder;
        builder.service(np::notifications_service(std::move(settings)));
        auto app = builder.build(make_context());
        ASSERT_TRUE(app) << app.error().message;
        // The app is moved to its lasting place before start is called, so nothing that start sets
        // up can refer to the local variable.
        g->app.emplace(std::move(*app));
        auto started = g->app->start();
        ASSERT_TRUE(started) << started.error().message;
    }

    void TearDown() override {
        // The exit is asked for before the loop is entered; the loop then has a reason to end, and
        // its result must be the code given here.
        g->app->handle().exit(0);
        EXPECT_EQ(g->app->run_loop(), 0);
        // The runtime stops while the app object still exists, and the app goes before the daemon
        // is killed, so the app does not see its daemon disappear.
        g->runtime->shutdown();
        g->app.reset();
        (void)g->daemon->kill(SIGTERM);
        (void)g->daemon->wait();
        // The child has been waited for by now, so no zombie is left. What remains is freed in
        // reverse order, the runtime before the storage.
        delete g;
    }
};

// Registered during static initialisation, before the tests run; the variable exists so that the
// call can stand at namespace scope. GoogleTest owns the environment and deletes it.
const auto* environment = ::testing::AddGlobalTestEnvironment(new CommandsEnvironment);

// EXPECT is used because the ASSERT macros need a function that returns void.
korvi::WebView view() {
    auto found = g->app->handle().get_webview("main");
    EXPECT_TRUE(found);
    return *found;
}

// {"ok": answer} or {"err": text}, as the page sees the call.
json call(const std::string& command, const std::string& args = "{}") {
    korvi::WebView page = view();
    // invoke is reached through this object, so the call has to wait until the page has it.
    EXPECT_TRUE(wait_for_page(page, "window.__KORVI_INTERNALS__"));
    // The old answer is cleared first, or the wait below could take the previous call's answer for
    // this one. args is pasted in as JavaScript, not JSON, so bare keys, single quotes and whole
    // expressions work. undefined becomes null because JSON would drop the key, and the closing
    // true gives the script a plain result instead of a promise.
    eval(page, "window.__answer = null; window.__KORVI_INTERNALS__.invoke('plugin:notifications|" + command + "', " +
                   args + ").then(v => { window.__answer = {ok: v === undefined ? null : v}; },"
                          " e => { window.__answer = {err: String(e)}; }); true");
    json answer;
    // The answer arrives through the GUI loop, so the wait has to pump it rather than sleep. If it
    // never comes, answer stays null and matches no expected value.
    EXPECT_TRUE(pump_until([&] {
        answer = eval(page, "window.__answer");
        return !answer.is_null();
    }));
    return answer;
}

// A braced pair whose first element is a string becomes a JSON object, so ok(nullptr) is {"ok":
// null} and ok(json::array()) is {"ok": []}.
json ok(json value) { return json{{"ok", std::move(value)}}; }
json err(std::string text) { return json{{"err", std::move(text)}}; }

// For example, key "id" and command "delete_channel" give "invalid args `id` for command
// `plugin:notifications|delete_channel`: " followed by the reason.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `plugin:notifications|" + command + "`: " + reason;
}

struct CommandCase {
    const char* command;
    const char* args;
    json expected;
};

// The get_active row expects an empty list, so any other test that shows notifications must close
// them before it ends.
TEST(NotificationCommands, AnswersRefusalsAndArgumentErrors) {
    const std::string pending = "Pending notifications are not supported by the desktop notification back end.";
    const std::string types = "Action types are not supported by the desktop notification back end.";
    const std::string channels = "Notification channels are not supported by the desktop notification back end.";
    const std::string clicks = "Click listeners are not supported by the desktop notification back end.";
    const std::string remove_all =
        "Removing active notifications is not supported by the desktop notification back end.";
    const std::string push = "Push notifications are not supported on desktop platforms";
    // Paired rows show that arguments are read before a command refuses: create_channel with an id
    // and a name gets the refusal, while the same call without the name gets the argument error.
    // Cancelling an empty list and removing an unknown listener both succeed.
    const CommandCase cases[] = {
        {"is_permission_granted", "{}", ok(true)},
        {"request_permission", "{}", ok("granted")},
        {"register_for_push_notifications", "{}", err(push)},
        {"unregister_for_push_notifications", "{}", err(push)},
        {"get_pending", "{}", err(pending)},
        {"register_action_types", R"({types: [{id: 'a', actions: []}]})", err(types)},
        {"register_action_types", R"({types: [{id: 1}]})",
         err(invalid("types", "register_action_types", "invalid type: integer `1`, expected a string"))},
        {"create_channel", R"({channel: {id: 'c', name: 'Chats'}})", err(channels)},
        {"create_channel", R"({channel: {id: 'c'}})",
         err(invalid("channel", "create_channel", "missing field `name`"))},
        {"delete_channel", R"({id: 'c'})", err(channels)},
        {"delete_channel", R"({id: 5})",
         err(invalid("id", "delete_channel", "invalid type: integer `5`, expected a string"))},
        {"list_channels", "{}", err(channels)},
        {"set_click_listener_active", R"({active: true})", err(clicks)},
        {"set_click_listener_active", "{}",
         err(invalid("active", "set_click_listener_active",
                     "command plugin:notifications|set_click_listener_active missing required key active"))},
        {"remove_all", "{}", err(remove_all)},
        {"cancel", R"({notifications: []})", ok(nullptr)},
        {"cancel", R"({notifications: [1.5]})",
         err(invalid("notifications", "cancel", "invalid type: floating point `1.5`, expected i32"))},
        {"remove_active", R"({notifications: [{tag: 'x'}]})",
         err(invalid("notifications", "remove_active", "missing field `id`"))},
        {"notify", R"({options: {id: 'one'}})",
         err(invalid("options", "notify", "invalid type: string \"one\", expected i32"))},
        {"remove_listener", R"({event: 'never-registered', channelId: 3})", ok(nullptr)},
        {"remove_listener", R"({event: 'x', channelId: -1})",
         err(invalid("channelId", "remove_listener", "invalid value: integer `-1`, expected u32"))},
        {"get_active", "{}", ok(json::array())},
        // Names that differ from a command only in letter case are no command.
        {"Notify", "{}", err("Command plugin:notifications|Notify not found")},
        {"NOTIFY", "{}", err("Command plugin:notifications|NOTIFY not found")},
        {"get_Active", "{}", err("Command plugin:notifications|get_Active not found")},
    };
    for (const CommandCase& c : cases) {
        // Names the row in failures raised inside call as well, not just in the comparison below.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(call(c.command, c.args), c.expected);
    }
}

TEST(NotificationCommands, NotifyGetActiveAndRemoveActive) {
    // No title: the product name is the summary and the listed title.
    EXPECT_EQ(call("notify", R"({options: {id: 7, body: 'b1'}})"), ok(nullptr));
    // The second use of id 7 adds an entry and does not replace the first.
    EXPECT_EQ(call("notify", R"({options: {id: 7, title: 'T', body: 'b2'}})"), ok(nullptr));
    EXPECT_EQ(call("notify", R"({options: {id: -4, title: 'Other'}})"), ok(nullptr));
    json listed = call("get_active");
    // Indexing a json object with a missing key would insert a null, so an error answer has to be
    // caught here.
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // Two entries of id 7 and one of id -4.
    ASSERT_EQ(listed["ok"].size(), 3u) << listed.dump();
    // The entry is found by its body because the order of the list is not promised; the flag stays
    // false if "b1" is missing.
    bool product_title = false;
    for (const auto& entry : listed["ok"]) {
        // Fields that were not set are listed too, so the count does not depend on the options
        // given.
        EXPECT_EQ(entry.size(), 12u) << entry.dump();
        if (entry["body"] == "b1") product_title = entry["title"] == "Zentrova";
    }
    EXPECT_TRUE(product_title) << listed.dump();

    // Two identifiers of one id with different tags close every entry of it.
    EXPECT_EQ(call("remove_active", R"({notifications: [{id: 7, tag: 'a'}, {id: 7, tag: 'b'}, {id: 404}]})"),
              ok(nullptr));
    listed = call("get_active");
    // Three less the two of id 7; the unknown id 404 is passed over without an error. ASSERT,
    // because the next lines read element 0.
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["id"], -4);
    EXPECT_EQ(listed["ok"][0]["title"], "Other");
    // Closes what is left, so that the tests can run in either order.
    EXPECT_EQ(call("cancel_all"), ok(nullptr));
    EXPECT_EQ(call("get_active"), ok(json::array()));
}

TEST(NotificationCommands, ListenersAreKeptByEventAndChannel) {
    // An expression that makes the channel on first use and then reuses it from window, so the
    // calls below all pass the same channel.
    const std::string channel = "window.__listenerChannel = window.__listenerChannel ||"
                                " window.__KORVI_INTERNALS__.channel(() => {})";
    EXPECT_EQ(call("register_listener", "{event: 'clicked', handler: " + channel + "}"), ok(nullptr));
    EXPECT_EQ(call("register_listener", "{event: 'clicked', handler: " + channel + "}"), ok(nullptr));
    // The same event and channel registered twice count once. The service runs in this process, so
    // its count can be read directly.
    EXPECT_EQ(np::registered_listeners("clicked"), 1u);
    EXPECT_EQ(call("register_listener", "{event: 'dismissed', handler: " + channel + "}"), ok(nullptr));
    EXPECT_EQ(np::registered_listeners("dismissed"), 1u);
    // Not a channel: the shell's argument error, and nothing is registered.
    const json refused = call("register_listener", "{event: 'refused', handler: 'text'}");
    EXPECT_EQ(refused, err(invalid("handler", "register_listener", "expected a channel")));
    EXPECT_EQ(np::registered_listeners("refused"), 0u);
    // The channel is a string with its number after the first colon: "x:12" would give 12. That
    // number is what remove_listener takes as channelId.
    const json id = eval(view(), "Number(window.__listenerChannel.split(':')[1])");
    ASSERT_TRUE(id.is_number()) << id.dump();
    EXPECT_EQ(call("remove_listener", "{event: 'clicked', channelId: " + id.dump() + "}"), ok(nullptr));
    EXPECT_EQ(np::registered_listeners("clicked"), 0u);
    // The same channel stays registered under the other event, so removal goes by the pair. This
    // listener is still there when the test ends.
    EXPECT_EQ(np::registered_listeners("dismissed"), 1u);
}

}  // namespace
