// The bridged dashboard's device-settings requests, made for window "main"
// while it shows a page of the fake Gateway: the application's own step for
// "open", the others' steps recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/app_runtime.hpp"
#include "core/desktop_state.hpp"
#include "desktop_node/desktop_node.hpp"
#include "desktop_node/native_device_settings.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "gui_pump.hpp"
#include "main_window/main_window_routes.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "task_future.hpp"

namespace zentrova_desktop {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using Answer = platform::Result<Ordered>;
using native_device_settings::ChromeSetupAction;

// Wraps an answer that is already known in a coroutine, so that start() can spawn immediate and
// deferred answers the same way.
boost::asio::awaitable<Answer> settled(Answer answer) { co_return answer; }

// Polls with a zero timeout, so the main thread never blocks here and can go on pumping. The
// future must still be valid: after get() it has no state to wait on.
bool is_ready(const std::future<Answer>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs each test against a real app and web view, with the bridge state and hooks held by shared
// pointer, so a test can alter what the requests see while the app is running.
class DeviceSettings : public testing::Test {
protected:
    void SetUp() override {
        auto context = app_context::build_app_context(app_context::compiled_asset_table());
        // No window is made from the configuration; the fixture creates its own further down, once
        // it can point it at the gateway's address.
        for (auto& window : context.shell.windows) window.create = false;
        // The record is copied here because the shell is moved into the builder two lines on.
        korvi::WindowRecord record = context.shell.windows.front();
        korvi::Builder builder;
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        auto runtime = platform::async::Runtime::start();
        ASSERT_TRUE(runtime);
        handle->manage(std::make_shared<app_runtime::AppRuntime>(app_runtime::AppRuntime{std::move(*runtime)}));
        bridge = std::make_shared<native_browser_bridge::NativeBrowserBridgeState>();
        handle->manage(bridge);
        hooks = std::make_shared<native_device_settings::DeviceSettingsHooks>();
        // Records the call instead of changing anything. With reload_while_applying set, the
        // generation moves on during the step, so a check made afterwards sees another document
        // than the entry check did.
        hooks->apply_desktop_sharing = [this](const korvi::AppHandle&, std::uint64_t generation, bool on) {
            applied.push_back({generation, on});
            if (reload_while_applying) bridge->fields.lock()->document_generation += 1;
            return platform::Result<void>{};
        };
        // The application's own step, on the main thread. A test may have the
        // bridged page start loading again just before it runs, as a reload
        // between the command's entry check and this step does.
        hooks->open_panel = [this](const korvi::AppHandle& app, std::string token, std::string panel,
                                   platform::async::OneShotSender<platform::Result<void>> reply) {
            // Noted before the real step runs, so a test can tell a request refused by that step
            // from one that never got past the entry check.
            opened = panel;
            if (reload_before_opening) bridge->fields.lock()->ready = false;
            main_window_routes::open_device_settings_panel(app, token, panel, std::move(reply));
        };
        handle->manage(hooks);
        ASSERT_TRUE(app->start());
        record.url = base;
        korvi::WebViewSettings settings;
        settings.url = base + "chat";
        ASSERT_TRUE(handle->create_window(record, std::move(settings)));
        // The page loads only while the main thread pumps. The lambda also fills the view member,
        // which start() dereferences later, so no request may be made before this succeeds.
        ASSERT_TRUE(test_support::pump_until([&] {
            view = handle->get_webview("main");
            if (!view) return false;
            auto url = view->url();
            return url && *url == base + "chat";
        }));
        // Puts the bridge by hand into the state of a loaded page: token "tok-1", which the
        // request helpers send by default, and generation 4, which the sharing test expects to
        // find in its record.
        auto fields = bridge->fields.lock();
        fields->document = native_browser_bridge::BridgedDocument{base, base, "tok-1"};
        fields->ready = true;
        fields->document_generation = 4;
    }
    void TearDown() override {
        // A failed assertion in SetUp returns early, and googletest still calls TearDown, possibly
        // with no app built.
        if (!app) return;
        // What still waits may need the main thread to let go.
        if (auto runtime = app_runtime::app_runtime(*handle)) {
            std::atomic<bool> done{false};
            // Shutdown runs on its own thread while this one pumps; called directly here, it would
            // wait for tasks that in turn wait for the main thread.
            std::thread stopper([&] {
                (*runtime)->shutdown();
                done = true;
            });
            EXPECT_TRUE(test_support::pump_until([&] { return done.load(); }, 60));
            // The thread refers to locals of this block, so it has to be joined before they go,
            // whatever the pump returned.
            stopper.join();
        }
        handle->exit(0);
        app->run_loop();
    }

    // The request as the dispatcher runs it: the body off the main thread,
    // then the wait it hands back on the run time.
    std::future<Answer> start(const Json& message, const std::string& token = "tok-1") {
        // Filled on the worker and read only after the join, so it needs no lock of its own.
        std::optional<app_runtime::CommandAnswer<Ordered>> body;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            body.emplace(native_device_settings::native_device_settings_request(*handle, *view, message, token));
            done = true;
        });
        EXPECT_TRUE(test_support::pump_until([&] { return done.load(); }, 30));
        worker.join();
        // A request either answers at once or hands back a wait. Both become one kind of task, so
        // callers of start() get a future in either case and needn't know which it was.
        auto task = std::holds_alternative<Answer>(*body) ? settled(std::get<Answer>(std::move(*body)))
                                                          : std::get<app_runtime::Deferred<Ordered>>(std::move(*body));
        return test_support::spawn_for_future(**app_runtime::app_runtime(*handle), std::move(task));
    }
    // Pumps until the answer is there, since a request may need the main thread to finish. The
    // ordered report becomes plain Json, and an error is passed on unchanged for its message to be
    // compared.
    platform::Result<Json> request(const Json& message, const std::string& token = "tok-1") {
        auto answer = start(message, token);
        EXPECT_TRUE(test_support::pump_until([&] { return is_ready(answer); }, 30));
        auto got = answer.get();
        if (!got) return std::unexpected(got.error());
        return Json(*got);
    }
    // Turns either outcome into one string, so a request that wrongly succeeds shows its report in
    // the failure text. A success without a report reads "accepted: null".
    std::string refused(const Json& message, const std::string& token = "tok-1") {
        auto answer = request(message, token);
        return answer ? "accepted: " + answer->dump() : answer.error().message;
    }

    // Each path gets the same page with status 200, so "chat" and "settings/model-setup" both
    // load. Port 0 lets the system pick a free port.
    fake_gateway::FakeGateway gateway{fake_gateway::Options{
        .tls = false, .port = 0, .script = {}, .http = [](const std::string&, const std::string&) {
            return std::optional<fake_gateway::HttpAnswer>(
                fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", "<!doctype html><title>Dashboard</title>"});
        }}};
    // Has to stay below gateway: members are initialised in order of declaration, and the port is
    // known only once the gateway exists.
    std::string base = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::optional<korvi::WebView> view;
    std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge;
    std::shared_ptr<native_device_settings::DeviceSettingsHooks> hooks;
    // The generation and value of each sharing change, in call order. The tests read it only after
    // the request's answer has arrived.
    std::vector<std::pair<std::uint64_t, bool>> applied;
    std::string opened;
    bool reload_while_applying = false;
    bool reload_before_opening = false;
};

TEST_F(DeviceSettings, MessagesAreReadStrictlyAfterTheDocumentCheck) {
    const std::string not_current = "This desktop settings document is no longer current.";
    const std::string unsupported = "This setting is not supported by Zentrova-Korvi.";
    struct Case {
        Json message;
        std::string token;
        std::string answer;
    };
    // The order of the checks shows in the rows: a plain "status" with a wrong token gets the
    // document message, with the right one it gets as far as "not ready". Likewise "true" as a
    // string is "unsupported" without a key, but a wrong value once the key is right. The JSON
    // library reads a list of name and value pairs as an object, so {{"type", "status"}} is
    // {"type": "status"}.
    const Case cases[] = {
        {{{"type", "status"}}, "tok-2", not_current},
        {{{"type", "status"}}, "", not_current},
        {Json::array(), "tok-1", unsupported},
        {{{"kind", "status"}}, "tok-1", unsupported},
        {{{"type", 1}}, "tok-1", unsupported},
        {{{"type", "STATUS"}}, "tok-1", unsupported},
        {{{"type", "Set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", true}}, "tok-1", unsupported},
        {{{"type", "set"}, {"key", "capabilities.other"}, {"value", true}}, "tok-1", unsupported},
        {{{"type", "set"}, {"value", "true"}}, "tok-1", unsupported},
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", "true"}},
         "tok-1",
         "Desktop sharing must be true or false."},
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", 1}},
         "tok-1",
         "Desktop sharing must be true or false."},
        // No desktop node is managed in this app.
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", true}},
         "tok-1",
         "Desktop sharing preference could not be saved."},
        {{{"type", "status"}}, "tok-1", "Desktop sharing is not ready."},
        {{{"type", "open"}, {"panel", 5}}, "tok-1", "Missing panel."},
        {{{"type", "chrome-extension-setup"}, {"action", "INSTALL"}},
         "tok-1",
         "Invalid Chrome setup action. Choose inspect, install, or verify."},
        // No desktop state, and so no Chrome setup queue, in this app.
        {{{"type", "chrome-extension-setup"}, {"action", {{"verify", nullptr}}}},
         "tok-1",
         "Chrome setup queue unavailable."},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.message, c.token), c.answer) << c.message.dump();
    // Even the well-formed "set" row stops before the hook, as there is no node to save the
    // preference.
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(opened, "");

    // A document that is not ready, and a window that left the base.
    bridge->fields.lock()->ready = false;
    // The token is the right one here, so the ready flag alone makes the difference from the "not
    // ready" row above.
    EXPECT_EQ(refused({{"type", "status"}}), not_current);
}

// "open" checks the document again on the main thread, ready flag and all:
// a page that started loading again since the entry check opens nothing,
// and the dashboard's own page opens once its load is confirmed.
TEST_F(DeviceSettings, OpenShowsThePanelOnlyForTheReadyDocument) {
    handle->manage(std::make_shared<DesktopState>(*platform::url::Url::parse("korvi://localhost/")));
    for (const char* panel : {"", "settings"}) {
        EXPECT_EQ(refused({{"type", "open"}, {"panel", panel}}), "This panel is not supported by Zentrova-Korvi.")
            << panel;
    }
    EXPECT_EQ(*view->url(), base + "chat");

    // The flag is still true at the entry check and is cleared by the hook just before the real
    // step. The refusal therefore comes from the second check, and the recorded panel proves that
    // the first one passed.
    reload_before_opening = true;
    EXPECT_EQ(refused({{"type", "open"}, {"panel", "ai-setup"}}), "The desktop settings document changed.");
    EXPECT_EQ(opened, "ai-setup");
    EXPECT_EQ(*view->url(), base + "chat") << "window \"main\" left the reloading page";

    // The hook left the flag cleared; without setting it again the next request would already fail
    // at the entry check.
    bridge->fields.lock()->ready = true;
    reload_before_opening = false;
    EXPECT_EQ(refused({{"type", "open"}, {"panel", "ai-setup"}}), "accepted: null");
    // Read without further pumping, so the answer must not arrive before the view has the new
    // address.
    EXPECT_EQ(*view->url(), base + "settings/model-setup");
}

TEST_F(DeviceSettings, SetAndStatusAnswerTheReportOfTheCurrentDocument) {
    handle->manage(std::make_shared<desktop_node::DesktopNode>());
    auto status = request({{"type", "status"}});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->at("revision"), 0);
    EXPECT_EQ(status->at("desktopSharing").at("state"), "starting");

    // The step runs with the generation the entry check saw.
    auto set = request({{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", false}});
    ASSERT_TRUE(set) << set.error().message;
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0], (std::pair<std::uint64_t, bool>{4, false}));

    // The page reloaded meanwhile: the change stays, the answer says so.
    reload_while_applying = true;
    EXPECT_EQ(refused({{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", true}}),
              "The desktop settings document changed.");
    EXPECT_EQ(applied.size(), 2u);
}

// Changes of desktop sharing take turns: one under way on a blocking
// thread, a few waiting for it without one, and beyond those the page is
// told to try again. The waiting ones then run one after another.
TEST_F(DeviceSettings, SharingChangesTakeTurnsAndThoseBeyondTheWaitingAreRefused) {
    handle->manage(std::make_shared<desktop_node::DesktopNode>());
    // Guards the counters and the release flag below, which the hook uses on another thread while
    // the test reads them on this one.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int most = 0;
    int calls = 0;
    hooks->apply_desktop_sharing = [&](const korvi::AppHandle&, std::uint64_t, bool) {
        std::unique_lock lock(mutex);
        ++calls;
        // Keeps the highest number of calls ever inside the hook together: a second one entering
        // before the first has left would make it 2.
        most = std::max(most, ++running);
        changed.notify_all();
        // Waiting gives up the mutex, so calls_now() can lock it meanwhile. The condition is
        // tested first, so a call that comes after the release passes straight through.
        changed.wait(lock, [&] { return released; });
        --running;
        return platform::Result<void>{};
    };
    const auto calls_now = [&] {
        std::lock_guard lock(mutex);
        return calls;
    };

    constexpr std::size_t beyond = 2;
    std::vector<std::future<Answer>> answers;
    // One change to run, as many as may wait, and two too many. start() returns when the request's
    // body is done, not its change, so the held first change doesn't stall this loop.
    for (std::size_t i = 0; i < 1 + native_device_settings::k_waiting_requests + beyond; ++i)
        answers.push_back(start({{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", i % 2 == 0}}));
    ASSERT_TRUE(test_support::pump_until([&] { return calls_now() == 1; }, 30));
    const auto settled_count = [&] { return std::count_if(answers.begin(), answers.end(), is_ready); };
    // While the first change is held, only refusals can be settled, so the count must come to
    // exactly two.
    ASSERT_TRUE(test_support::pump_until([&] { return settled_count() == static_cast<long>(beyond); }, 30));
    for (auto& answer : answers) {
        // Taking the answer makes the future invalid, which is how the last loop tells refused
        // requests from accepted ones.
        if (!is_ready(answer)) continue;
        auto refused = answer.get();
        ASSERT_FALSE(refused) << refused->dump();
        EXPECT_EQ(refused.error().message, native_device_settings::k_sharing_changes_waiting);
    }
    EXPECT_EQ(calls_now(), 1) << "a change started while another was under way";

    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so that a hook between testing the flag and going to sleep can't
        // miss the notification.
        released = true;
    }
    changed.notify_all();
    std::size_t reports = 0;
    for (auto& answer : answers) {
        // Skips the refusals consumed above; polling such a future would be undefined.
        if (!answer.valid()) continue;
        ASSERT_TRUE(test_support::pump_until([&] { return is_ready(answer); }, 30));
        auto report = answer.get();
        ASSERT_TRUE(report) << report.error().message;
        EXPECT_EQ(report->at("contract"), 1);
        ++reports;
    }
    EXPECT_EQ(reports, 1 + native_device_settings::k_waiting_requests);
    std::lock_guard lock(mutex);
    // Each accepted change ran exactly once, and the refused ones never reached the hook.
    EXPECT_EQ(calls, static_cast<int>(reports));
    EXPECT_EQ(most, 1) << "changes overlapped";
}

TEST(DeviceSettingsReader, ChromeSetupMessagesTakeOnlyAnAction) {
    struct Case {
        Json message;
        // Empty where the message must be refused.
        std::optional<ChromeSetupAction> action;
    };
    // An action is either its lower-case name or an object with that name as its single key,
    // holding null or an empty object: {"install": {}} reads as install, while {"verify": 1} and
    // an object with two names are refused. A further field beside the action, such as "force",
    // spoils the message too.
    const Case cases[] = {
        {{{"type", "chrome-extension-setup"}, {"action", "inspect"}}, ChromeSetupAction::inspect},
        {{{"type", "chrome-extension-setup"}, {"action", "install"}}, ChromeSetupAction::install},
        {{{"type", "chrome-extension-setup"}, {"action", {{"verify", nullptr}}}}, ChromeSetupAction::verify},
        {{{"type", "chrome-extension-setup"}, {"action", {{"install", Json::object()}}}}, ChromeSetupAction::install},
        {{{"type", "chrome-extension-setup"}, {"action", "INSTALL"}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", 1}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", nullptr}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", Json::array({"verify"})}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", Json::object()}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", {{"verify", nullptr}, {"install", nullptr}}}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", {{"verify", 1}}}}, {}},
        {{{"type", "chrome-extension-setup"}, {"action", "verify"}, {"force", true}}, {}},
        {{{"type", "chrome-extension-setup"}}, {}},
        {{{"type", "other"}, {"action", "verify"}}, {}},
    };
    // The reader is called directly, so these rows need no app, window or token.
    for (const auto& c : cases) {
        auto read = native_device_settings::read_device_settings_request(c.message);
        if (c.action) {
            ASSERT_TRUE(read) << c.message.dump();
            EXPECT_EQ(*read, *c.action) << c.message.dump();
        } else {
            ASSERT_FALSE(read) << c.message.dump();
            EXPECT_EQ(read.error().message, "Invalid Chrome setup action. Choose inspect, install, or verify.");
        }
    }
}

}  // namespace
}  // namespace zentrova_desktop
