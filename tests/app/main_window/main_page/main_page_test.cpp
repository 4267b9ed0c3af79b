// The main page in a real web view, served from the compiled-in assets, with a
// scripted desktop behind `__KORVI__`: the screens of each mode and of each
// `bootstrap` answer, the remote form's rules as the arguments that reach the
// desktop, the discovery list, late answers, outside text that carries
// markup, the fallback when the desktop keeps the page after an action, and
// screenshots of the screens in both palettes.
#include <gtest/gtest.h>

#include "png_pixels.hpp"
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "gui_pump.hpp"
#include "korvi/app.hpp"
#include "korvi/command.hpp"
#include "korvi/webview.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::wait_for_page;

// Runs the main page against a desktop whose answers the test writes. Loading or clicking makes
// the page call a command; ScriptedDesktop records it with its arguments and page address, then
// answers, rejects or holds it, and the test reads the outcome from the DOM with eval. Scripts for
// start-up calls have to be in place before launch() or go(), because the page asks while it
// loads. Calls pile up over a whole test, so a different query string for each load tells one
// load's calls from another's. The page works asynchronously, so tests wait for a text or a call
// first and read the rest afterwards.
const std::vector<std::string> k_page_commands = {
    "bootstrap", "build_info", "updater_ready", "discover_gateways", "connect_remote_gateway", "install_cli",
    "gateway_action", "close_connection_settings", "connect_discovered_gateway", "relaunch", "open_release_page",
    "plugin:event|listen", "plugin:event|unlisten"};

// What the scripted desktop does with one call: answer, refuse, or keep the
// call pending until the test releases it.
struct Answer {
    // Hold leaves the page's promise open, which lets a test look at the in-between screen and
    // decide when the answer arrives.
    enum class Kind { Ok, Err, Hold };
    Kind kind = Kind::Ok;
    json value;
    std::string error;

    static Answer ok(json value) { return {Kind::Ok, std::move(value), {}}; }
    static Answer err(std::string sentence) { return {Kind::Err, nullptr, std::move(sentence)}; }
    static Answer hold() { return {Kind::Hold, nullptr, {}}; }
};

// Smallest status the page accepts from bootstrap; the phase is what picks the screen. Tests that
// need a message add detail or setupError to their copy.
json status(const std::string& phase) {
    return {{"phase", phase}, {"installed", false}, {"running", false}, {"reachable", false},
            {"status", "Zentrova"}, {"detail", nullptr}};
}

// Build facts of a release build. The page reads them at start-up, and releaseBuild also decides
// which install channel is preselected.
json release_build() {
    return {{"version", "2026.12.7"}, {"releaseBuild", true}, {"platform", "linux"}, {"runtimeFlavor", nullptr},
            {"testProfile", nullptr}};
}

struct Call {
    std::string command;
    json args;
    // Address of the page that made the call, kept so that args_of can tell the loads of one test
    // apart.
    std::string url;
};

// The desktop side of the page: records every call and answers it from the
// test's script (null for commands without one).
class ScriptedDesktop {
public:
    using Script = std::function<Answer(const json& args)>;

    // Replaces the command's script for later calls. Calls that are already held keep waiting for
    // release().
    void on(const std::string& command, Script script) {
        std::lock_guard lock(m_mutex);
        m_scripts[command] = std::move(script);
    }
    void answer(const std::string& command, const Answer& answer) {
        on(command, [answer](const json&) { return answer; });
    }

    // Records the call before it answers, so once a test sees an effect of the answer, the call is
    // in the list as well. It returns true even for commands without a script, which means this
    // handler has dealt with them.
    bool handle(korvi::Invoke& call) {
        Answer answer;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({call.command, call.args, call.url});
            auto it = m_scripts.find(call.command);
            // The script runs with the mutex held, so it must not call back into this object:
            // std::mutex is not recursive. A command without a script, such as gateway_action in a
            // test that did not set one, resolves to null.
            answer = it == m_scripts.end() ? Answer::ok(nullptr) : it->second(call.args);
            // The copy of the resolver keeps the call answerable after this function has returned.
            if (answer.kind == Answer::Kind::Hold) m_held.emplace_back(call.command, call.resolver);
        }
        // Done after the lock is released, so nothing that resolving sets off can block on the
        // mutex. For a held call respond() does nothing.
        respond(call.resolver, answer);
        return true;
    }

    // The arguments of each call of the command from a page whose address
    // contains `url_part`, oldest first.
    std::vector<json> args_of(const std::string& command, const std::string& url_part = "") const {
        std::lock_guard lock(m_mutex);
        std::vector<json> out;
        // An empty url_part is found at position 0 of any address, so the default returns the
        // command's calls from the whole test. The result is a copy and stays valid while new
        // calls come in.
        for (const auto& c : m_calls) {
            if (c.command == command && c.url.find(url_part) != std::string::npos) out.push_back(c.args);
        }
        return out;
    }

    // Tests wait for this count before they call release(), since a click returns before the
    // page's call has reached the desktop.
    std::size_t held(const std::string& command) const {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& [name, resolver] : m_held) n += name == command ? 1 : 0;
        return n;
    }

    // Answers the oldest held call of the command.
    bool release(const std::string& command, const Answer& answer) {
        std::optional<korvi::Resolver> resolver;
        {
            std::lock_guard lock(m_mutex);
            // New calls are appended at the end, so the first match is the oldest. The loop stops
            // right after the erase, which has made the iterator invalid.
            for (auto it = m_held.begin(); it != m_held.end(); ++it) {
                if (it->first != command) continue;
                resolver = it->second;
                m_held.erase(it);
                break;
            }
        }
        // Lets a test fail at once if it releases a call that the page has not made.
        if (!resolver) return false;
        respond(*resolver, answer);
        return true;
    }

private:
    // Resolving settles the page's promise with a value, rejecting settles it with a sentence.
    // Kind Hold matches neither branch, so passing it to release() would take the call off the
    // list without an answer.
    static void respond(const korvi::Resolver& resolver, const Answer& answer) {
        if (answer.kind == Answer::Kind::Ok) resolver.resolve(answer.value);
        if (answer.kind == Answer::Kind::Err) resolver.reject(answer.error);
    }

    // Guards the scripts, the calls and the held resolvers. It is mutable because args_of and held
    // are const and still have to lock.
    mutable std::mutex m_mutex;
    std::map<std::string, Script> m_scripts;
    std::vector<Call> m_calls;
    // In order of arrival; release() relies on that to find the oldest.
    std::vector<std::pair<std::string, korvi::Resolver>> m_held;
};

// What the page shows, in one object.
constexpr const char* k_screen_script = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => !$(id).classList.contains('hidden');
  return {
    eyebrow: $('eyebrow').textContent, title: $('title').textContent, description: $('description').textContent,
    dot: $('status-dot').className, activity: shown('activity') ? $('activity-label').textContent : null,
    primary: shown('action-controls') ? $('primary-action').textContent : null,
    install: shown('install-controls'), discovery: shown('discovery'), welcome: shown('welcome-screen'),
    choices: shown('connection-choices'), edit: shown('edit-connection'), log: shown('log-wrap'),
  };
})())JS";

// Holds one app per test. Tests first adjust the desktop's scripts, then call launch() once, and
// use go() for further addresses in the same window.
class MainPage : public ::testing::Test {
protected:
    void SetUp() override {
        desktop.answer("build_info", Answer::ok(release_build()));
        desktop.answer("discover_gateways", Answer::ok(json::array()));
        // The default answers keep the page quiet: the editor gets no saved connection, and any
        // other request gets "connected", which leaves the connecting screen in place. Tests
        // replace the script when they need another screen.
        desktop.on("bootstrap", [](const json& args) {
            if (args.value("connectionSettings", false)) return Answer::ok({{"remote", nullptr}, {"detail", nullptr}});
            return Answer::ok(status("connected"));
        });
    }

    void TearDown() override {
        // launch() may have failed before there was an app. Once app is set, handle is set too,
        // because launch() fills them one after the other with no check in between.
        if (!app) return;
        // The exit is asked for first and carried out by the loop below, which then returns and
        // lets the app shut down in order.
        handle->exit(0);
        app->run_loop();
    }

    // Builds the app with the real context and our desktop, and waits until
    // window "main" shows `page` (an app-relative address). `dark` sets the
    // desktop's colour preference first.
    void launch(const std::string& page, std::optional<bool> dark = std::nullopt, int width = 900, int height = 860) {
        app_context::AppContext context = app_context::build_app_context(app_context::compiled_asset_table());
        korvi::ResolvedCommands commands;
        for (const auto& name : k_page_commands) {
            // Grants the command to window "main". A command missing from k_page_commands gets no
            // grant here, so a new call in the page needs an entry in that list.
            commands.allowed[name] = {korvi::CommandGrant{{"main"}, {}, true, std::nullopt, "test", false}};
        }
        // Replaces the context's whole authority, so the page runs with the grants listed here and
        // not with the application's own.
        context.shell.authority = korvi::Authority({}, std::move(commands));
        korvi::WindowRecord& record = context.shell.windows.front();
        // Makes the shell create the window at start, with the address and size this test asks
        // for.
        record.create = true;
        record.url = page;
        record.width = width;
        record.height = height;

        korvi::Builder builder;
        // The handler keeps a pointer to this fixture, so the fixture must live at least as long
        // as the app.
        builder.command_handler([this](korvi::Invoke& call) { return desktop.handle(call); });
        auto built = builder.build(std::move(context.shell));
        ASSERT_TRUE(built) << built.error().message;
        app.emplace(std::move(*built));
        handle.emplace(app->handle());
        if (dark) {
            // Set before start(), so the page is drawn in the right palette from its first load.
            // The null at the end closes the GObject property list.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
        }
        ASSERT_TRUE(app->start());
        // The web view cannot be fetched until the shell has created the window, which happens
        // while the loop is pumped.
        ASSERT_TRUE(pump_until([&] {
            view = handle->get_webview("main");
            return view.has_value();
        }));
        // The origin is checked too, because a web view that has not begun to load shows an empty
        // document that can also report "complete".
        ASSERT_TRUE(wait_for_page(*view, "location.origin === 'korvi://localhost' && document.readyState === 'complete'"));
        wait_started(page);
    }

    // Loads the page again at another address and waits until it started.
    void go(const std::string& page) {
        ASSERT_TRUE(view->navigate("korvi://localhost/" + page));
        // Right after navigate() the old page is still there and complete, so the wait has to
        // compare the full address as well.
        ASSERT_TRUE(wait_for_page(*view, "location.href === " + json("korvi://localhost/" + page).dump() +
                                             " && document.readyState === 'complete'"))
            << page;
        wait_started(page);
    }

    // Start-up has subscribed to the shell events once it asks for build_info.
    void wait_started(const std::string& page) {
        // Cuts the address down to its query, so "index.html?run=2" gives "?run=2". Without a
        // question mark the result is empty and matches calls from any page. A query that was
        // loaded before is satisfied by the earlier load's call, so such a test needs a wait of
        // its own.
        const std::string query = page.substr(page.find('?') == std::string::npos ? page.size() : page.find('?'));
        ASSERT_TRUE(pump_until([&] { return !desktop.args_of("build_info", query).empty(); }))
            << page << ": " << js("typeof window.__KORVI__ + ' | ' + location.href + ' | ' + document.title").dump();
    }

    // Reads the page once and does not wait. Callers wait for a text first, otherwise they may get
    // the screen from before the change.
    json screen() { return eval(*view, k_screen_script); }
    // Until the page has run its pending work and drawn two more frames.
    void settle() {
        // Meant for checks that something did not change, where there is no new text to wait for.
        // After two animation frames a timer of 50 ms leaves room for work still queued.
        js("window.__settled = false; requestAnimationFrame(() => requestAnimationFrame(() => "
           "setTimeout(() => { window.__settled = true; }, 50))); true");
        ASSERT_TRUE(wait_for_page(*view, "window.__settled === true"));
    }
    json js(const std::string& expression) { return eval(*view, expression); }
    // json(id).dump() quotes and escapes the id for JavaScript. textContent returns markup
    // characters as they are, so a text that contains tags compares equal when it was inserted as
    // text.
    std::string text(const std::string& id) {
        return js("document.getElementById(" + json(id).dump() + ").textContent").get<std::string>();
    }
    void click(const std::string& id) { js("document.getElementById(" + json(id).dump() + ").click(); true"); }
    // Setting value from a script sends no input event, so the page's input handlers do not run. A
    // test that needs them dispatches the event itself.
    void set_value(const std::string& id, const std::string& value) {
        js("document.getElementById(" + json(id).dump() + ").value = " + json(value).dump() + "; true");
    }
    // Reports the text found next to the expected one and also returns the result, so callers can
    // wrap it in ASSERT_TRUE and stop with a useful message.
    bool wait_text(const std::string& id, const std::string& expected) {
        const bool ok = wait_for_page(*view, "document.getElementById(" + json(id).dump() + ").textContent === " +
                                                 json(expected).dump());
        EXPECT_TRUE(ok) << id << " shows " << json(text(id)).dump() << ", not " << json(expected).dump();
        return ok;
    }
    // The count is the total since launch, not since the last wait, and more calls than asked for
    // pass too. Tests therefore give running totals or add to a count they took before.
    bool wait_calls(const std::string& command, std::size_t count, const std::string& url_part = "") {
        const bool ok = pump_until([&] { return desktop.args_of(command, url_part).size() >= count; });
        EXPECT_TRUE(ok) << command << " called " << desktop.args_of(command, url_part).size() << " times";
        return ok;
    }

    // Declared before app and so destroyed after it, which keeps the command handler's target
    // alive for as long as the app exists.
    ScriptedDesktop desktop;
    std::optional<korvi::App> app;
    std::optional<korvi::AppHandle> handle;
    std::optional<korvi::WebView> view;
};

TEST_F(MainPage, EachModeDrawsItsScreen) {
    // An ASSERT inside a helper leaves just that helper. The NO_FATAL_FAILURE wrapper passes the
    // stop on to the test, here and around go().
    ASSERT_NO_FATAL_FAILURE(launch("index.html?start=1"));
    struct Case {
        std::string mode, eyebrow, title, description, dot;
        // JSON values so that nullptr can say the element is hidden; a string is its visible text.
        json activity, primary;
        bool install, discovery;
    };
    const std::vector<Case> cases = {
        {"stopped", "GATEWAY STOPPED", "Zentrova is standing by",
         "The gateway is stopped. The desktop companion will remain available in the tray.", "status-dot idle", nullptr,
         "Start Gateway", false, true},
        {"reconnecting", "GATEWAY OFFLINE", "Reconnecting",
         "The gateway connection dropped. Zentrova will reconnect automatically.", "status-dot working",
         "Retrying every few seconds…", nullptr, false, true},
        {"missingCli", "CLI REQUIRED", "Zentrova needs the CLI", "Install the Zentrova CLI to connect to a local Gateway.",
         "status-dot idle", nullptr, nullptr, true, true},
        {"error", "CONNECTION ISSUE", "Zentrova needs attention",
         "The last gateway action failed. Check the service, then retry.", "status-dot error", nullptr, "Try again", true,
         true},
        {"remoteError", "REMOTE GATEWAY", "Connection needs attention",
         "Open Connection Settings to check the remote Gateway.", "status-dot error", nullptr, "Retry", false, false},
        {"connectionSettings", "REMOTE GATEWAY", "Connection Settings",
         "Update the remote Gateway address or authentication.", "status-dot idle", nullptr, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(go("index.html?mode=" + c.mode));
        // The title is waited for because a script draws the mode after the document has loaded.
        // The rest of the screen is read in one go afterwards.
        ASSERT_TRUE(wait_text("title", c.title));
        const json s = screen();
        EXPECT_EQ(s["eyebrow"], c.eyebrow);
        EXPECT_EQ(s["description"], c.description);
        EXPECT_EQ(s["dot"], c.dot);
        EXPECT_EQ(s["activity"], c.activity);
        EXPECT_EQ(s["primary"], c.primary);
        EXPECT_EQ(s["install"], c.install);
        EXPECT_EQ(s["discovery"], c.discovery);
        EXPECT_EQ(s["edit"], c.mode == "remoteError");
    }
    // The editor asked for the saved connection; no mode of the table asked
    // bootstrap for anything else.
    EXPECT_EQ(desktop.args_of("bootstrap", "mode=connectionSettings"),
              std::vector<json>{json({{"connectionSettings", true}})});

    // "Start Gateway" asks for the start and shows the starting screen.
    desktop.answer("gateway_action", Answer::hold());
    // The held gateway_action keeps the starting screen up, so it can be checked before an outcome
    // arrives.
    ASSERT_NO_FATAL_FAILURE(go("index.html?mode=stopped"));
    ASSERT_TRUE(wait_text("title", "Zentrova is standing by"));
    click("primary-action");
    ASSERT_TRUE(wait_calls("gateway_action", 1));
    EXPECT_EQ(desktop.args_of("gateway_action").front(), json({{"action", "start"}}));
    // Read without a wait: the starting screen must be there by the time the call reaches the
    // desktop.
    EXPECT_EQ(text("title"), "One moment");
    EXPECT_EQ(text("activity-label"), "Starting gateway…");
    // Its failure opens the retry screen, whose "Try again" runs the connect step.
    ASSERT_TRUE(desktop.release("gateway_action", Answer::err("The gateway did not start.")));
    ASSERT_TRUE(wait_text("description", "The gateway did not start."));
    EXPECT_EQ(screen()["primary"], "Try again");
    // bootstrap has been called by earlier loads, so the retry shows up as one call more than now.
    const std::size_t before = desktop.args_of("bootstrap").size();
    click("primary-action");
    ASSERT_TRUE(wait_calls("bootstrap", before + 1));
    // "Try again" sends no flags. It is the plain connect step and neither a remote retry nor a
    // forced local start.
    EXPECT_EQ(desktop.args_of("bootstrap").back(), json::object());
}

TEST_F(MainPage, UnknownModesAskTheDesktopAndConnectedKeepsConnecting) {
    ASSERT_NO_FATAL_FAILURE(launch("index.html?first=1"));
    // "?mode=STOPPED" is in the list because mode names are case-sensitive: in capitals it counts
    // as unknown and the page asks the desktop.
    for (const std::string& query : std::vector<std::string>{"?mode=unconfigured", "?mode=remoteOpening", "?mode=remoteDashboard",
                                    "?mode=STOPPED", "?other=1"}) {
        SCOPED_TRACE(query);
        ASSERT_NO_FATAL_FAILURE(go("index.html" + query));
        ASSERT_TRUE(wait_calls("bootstrap", 1, query));
        // Comparing the whole list also proves that the page asks once per load.
        EXPECT_EQ(desktop.args_of("bootstrap", query), std::vector<json>{json::object()});
    }
    // The answer "connected" was there before the discovery timer's second
    // round: the connecting screen is still in place after it.
    ASSERT_TRUE(wait_calls("discover_gateways", 2, "?other=1"));
    const json s = screen();
    EXPECT_EQ(s["title"], "Connecting to Zentrova");
    EXPECT_EQ(s["eyebrow"], "DESKTOP COMPANION");
    EXPECT_EQ(s["description"], "Finding your gateway and preparing Zentrova.");
    EXPECT_EQ(s["activity"], "Checking local services…");
    EXPECT_EQ(s["dot"], "status-dot working");
}

TEST_F(MainPage, BootstrapPhasesOpenTheFirstRunAndRemoteScreens) {
    // The script below reads this variable by reference, so assigning to it changes what the next
    // load is told without setting a new script.
    json answer = status("unconfigured");
    desktop.on("bootstrap", [&answer](const json&) { return Answer::ok(answer); });
    // A development build without a runtime of its own preselects "dev".
    json build = release_build();
    build["releaseBuild"] = false;
    desktop.answer("build_info", Answer::ok(build));

    ASSERT_NO_FATAL_FAILURE(launch("index.html?run=1"));
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));
    json s = screen();
    EXPECT_EQ(s["eyebrow"], "WELCOME");
    EXPECT_EQ(s["dot"], "status-dot idle");
    EXPECT_EQ(s["welcome"], true);
    EXPECT_EQ(s["discovery"], false);
    EXPECT_EQ(s["activity"], nullptr);
    EXPECT_EQ(js("document.getElementById('channel').value"), "dev");

    // "Get started", then "Back" returns to the welcome.
    click("welcome-continue");
    ASSERT_TRUE(wait_text("title", "Where should your assistant live?"));
    EXPECT_EQ(text("setup-progress"), "2 of 2");
    EXPECT_EQ(text("setup-continue"), "Continue");
    click("setup-back");
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));

    // A setup error opens the connection choice with it, as text.
    answer = status("missingCli");
    // The tags stand in for outside text. They must show up literally in the description, and the
    // count of child elements further down proves that none were created.
    answer["setupError"] = "The CLI at <b>/opt/zentrova</b> could not run.";
    ASSERT_NO_FATAL_FAILURE(go("index.html?run=2"));
    ASSERT_TRUE(wait_text("description", "The CLI at <b>/opt/zentrova</b> could not run."));
    s = screen();
    EXPECT_EQ(s["title"], "Where should your assistant live?");
    EXPECT_EQ(s["dot"], "status-dot error");
    EXPECT_EQ(s["choices"], true);
    EXPECT_EQ(js("document.querySelectorAll('#description *').length"), 0);
    // The local card is already chosen, so "Continue" can be clicked at once.
    EXPECT_EQ(js("document.getElementById('connection-local').getAttribute('aria-pressed')"), "true");

    // A dev build on the local card asks for the release channel first.
    click("setup-continue");
    ASSERT_TRUE(wait_text("title", "Choose a release channel"));
    EXPECT_EQ(screen()["install"], true);

    answer = status("remoteError");
    // A detail from the desktop replaces the stock sentence that ?mode=remoteError shows without
    // one.
    answer["detail"] = "The remote Gateway refused the token.";
    ASSERT_NO_FATAL_FAILURE(go("index.html?run=3"));
    ASSERT_TRUE(wait_text("title", "Connection needs attention"));
    s = screen();
    EXPECT_EQ(s["description"], "The remote Gateway refused the token.");
    EXPECT_EQ(s["primary"], "Retry");
    EXPECT_EQ(s["edit"], true);
    EXPECT_EQ(s["discovery"], false);

    // A failure opens the retry screen with the error sentence.
    desktop.answer("bootstrap", Answer::err("Gateway operation queue is unavailable."));
    ASSERT_NO_FATAL_FAILURE(go("index.html?run=4"));
    ASSERT_TRUE(wait_text("description", "Gateway operation queue is unavailable."));
    EXPECT_EQ(screen()["title"], "Zentrova needs attention");
}

TEST_F(MainPage, TheRemoteFormRefusesBadInputAndSendsTheRequest) {
    desktop.answer("bootstrap", Answer::ok(status("unconfigured")));
    ASSERT_NO_FATAL_FAILURE(launch("index.html?form=1"));
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));
    click("welcome-continue");
    click("connection-remote");
    json s = screen();
    EXPECT_EQ(s["discovery"], true);
    EXPECT_EQ(js("!document.getElementById('remote-details').classList.contains('hidden')"), true);
    // The remote form has a connect button of its own, so "Continue" is hidden while the form is
    // open.
    EXPECT_EQ(js("document.getElementById('setup-continue').classList.contains('hidden')"), true);
    EXPECT_EQ(text("footer-mode"), "REMOTE GATEWAY");

    // Clears the feedback before the click. Several submits in a row produce the same sentence,
    // and the old one would otherwise end the wait before the new submit was handled.
    const auto submit_and_wait = [&](const std::string& feedback) {
        js("document.getElementById('remote-feedback').textContent = ''; true");
        click("remote-connect");
        return wait_text("remote-feedback", feedback);
    };

    click("remote-transport-ssh");
    EXPECT_EQ(js("document.getElementById('remote-transport-ssh').getAttribute('aria-pressed')"), "true");
    EXPECT_TRUE(submit_and_wait("Enter an SSH target to continue."));
    EXPECT_EQ(js("document.getElementById('remote-ssh-target').classList.contains('invalid')"), true);
    // The spaces around the target are there to be trimmed; the request below carries
    // "me@gateway-host".
    set_value("remote-ssh-target", " me@gateway-host ");
    // 0 and 65536 lie just outside the range of 1 to 65535, while the empty text and 1.5 are not
    // whole numbers. The field is marked and gets the focus in each case.
    for (const std::string& port : std::vector<std::string>{"", "0", "65536", "1.5"}) {
        SCOPED_TRACE("port " + port);
        set_value("remote-port", port);
        EXPECT_TRUE(submit_and_wait("Enter a Gateway port between 1 and 65535."));
        EXPECT_EQ(js("document.getElementById('remote-port').classList.contains('invalid')"), true);
        EXPECT_EQ(js("document.activeElement.id"), "remote-port");
    }
    // None of the refused submits has reached the desktop.
    EXPECT_TRUE(desktop.args_of("connect_remote_gateway").empty());
    // Typing removes the mark and the feedback.
    js("document.getElementById('remote-port').dispatchEvent(new Event('input')); true");
    EXPECT_EQ(js("document.getElementById('remote-port').classList.contains('invalid')"), false);
    EXPECT_EQ(js("document.getElementById('remote-feedback').classList.contains('hidden')"), true);

    set_value("remote-port", "2222");
    set_value("remote-token", "secret");
    EXPECT_TRUE(submit_and_wait("Opening the remote Gateway…"));
    ASSERT_EQ(desktop.args_of("connect_remote_gateway").size(), 1u);
    // Fields that do not belong to the chosen transport or login method are sent as null and not
    // left out. The port goes out as a number although the field holds text.
    EXPECT_EQ(desktop.args_of("connect_remote_gateway").back(),
              json({{"transport", "ssh"}, {"url", nullptr}, {"sshTarget", "me@gateway-host"}, {"token", "secret"},
                    {"password", nullptr}, {"remotePort", 2222}}));

    // Direct: the port field is not read; an empty token is null.
    click("remote-transport-direct");
    set_value("remote-url", "https://gw.tail1234.ts.net");
    // A port that SSH would refuse. The direct transport takes its port from the URL, so the
    // submit goes through and remotePort is null.
    set_value("remote-port", "0");
    set_value("remote-token", "");
    EXPECT_TRUE(submit_and_wait("Opening the remote Gateway…"));
    EXPECT_EQ(desktop.args_of("connect_remote_gateway").back(),
              json({{"transport", "direct"}, {"url", "https://gw.tail1234.ts.net"}, {"sshTarget", nullptr},
                    {"token", nullptr}, {"password", nullptr}, {"remotePort", nullptr}}));

    // The password method: only the password is sent, whatever the token holds.
    js("const m = document.getElementById('remote-auth-method'); m.value = 'password';"
       "m.dispatchEvent(new Event('change')); true");
    EXPECT_EQ(js("document.getElementById('remote-token').disabled && "
                 "document.getElementById('remote-token').classList.contains('hidden')"),
              true);
    // Left in the hidden token field on purpose: with the password method chosen, the request must
    // still carry a null token.
    set_value("remote-token", "stale");
    set_value("remote-password", "pw");
    // Switches the credential field to readable text, and the button's label changes to the
    // opposite action.
    click("toggle-remote-credential");
    EXPECT_EQ(js("document.getElementById('remote-password').type"), "text");
    EXPECT_EQ(js("document.getElementById('toggle-remote-credential').getAttribute('aria-label')"), "Hide credential");
    EXPECT_TRUE(submit_and_wait("Opening the remote Gateway…"));
    EXPECT_EQ(desktop.args_of("connect_remote_gateway").back(),
              json({{"transport", "direct"}, {"url", "https://gw.tail1234.ts.net"}, {"sshTarget", nullptr},
                    {"token", nullptr}, {"password", "pw"}, {"remotePort", nullptr}}));

    // A refusal shows as an error, its markup as text.
    desktop.answer("connect_remote_gateway", Answer::err("Could not reach <i>gw</i>: refused."));
    EXPECT_TRUE(submit_and_wait("Could not reach <i>gw</i>: refused."));
    EXPECT_EQ(js("document.getElementById('remote-feedback').classList.contains('error')"), true);
    EXPECT_EQ(js("document.querySelectorAll('#remote-feedback *').length"), 0);
    // After a refusal the button is usable again, so the user can correct the form and retry.
    EXPECT_EQ(js("document.getElementById('remote-connect').disabled"), false);

    // A discovered IPv6 Gateway fills the URL in brackets and connects.
    desktop.answer("connect_remote_gateway", Answer::ok(status("remoteOpening")));
    desktop.answer("discover_gateways",
                   Answer::ok(json::array({{{"name", "Link local"}, {"host", "fe80::1"}, {"port", 18789}, {"tls", false},
                                            {"directReachable", true}}})));
    // The new list arrives with the page's next discovery round, so nothing has to be reloaded.
    ASSERT_TRUE(wait_text("discovery-status", "1 FOUND"));
    js("document.querySelector('#gateway-list .gateway-card').click(); true");
    // Four submits got through before: SSH, direct, password and the refused one. The card's
    // connect is the fifth.
    ASSERT_TRUE(wait_calls("connect_remote_gateway", 5));
    EXPECT_EQ(js("document.getElementById('remote-url').value"), "http://[fe80::1]:18789");
    EXPECT_EQ(desktop.args_of("connect_remote_gateway").back()["url"], "http://[fe80::1]:18789");
    EXPECT_EQ(desktop.args_of("connect_remote_gateway").back()["transport"], "direct");
    // With the form open, a card fills in and submits the form and does not open a window of its
    // own.
    EXPECT_TRUE(desktop.args_of("connect_discovered_gateway").empty());
}

TEST_F(MainPage, TheDiscoveryListRendersOnlyWhatChanged) {
    // The three entries cover a reachable host with spaces and a final dot, one that is closed,
    // and one in capitals under TS.NET with TLS, whose card is enabled although directReachable is
    // false.
    const json three = json::array({
        {{"name", "<img src=x onerror=\"window.__injected = 1\">"}, {"host", " lab.local. "}, {"port", 18789},
         {"tls", false}, {"directReachable", true}},
        {{"name", "Closed"}, {"host", "closed.local"}, {"port", 18789}, {"tls", false}, {"directReachable", false}},
        {{"name", "Tail"}, {"host", "box.tail9.TS.NET"}, {"port", 443}, {"tls", true}, {"directReachable", false}},
    });
    desktop.answer("discover_gateways", Answer::ok(three));
    ASSERT_NO_FATAL_FAILURE(launch("index.html?mode=stopped"));
    ASSERT_TRUE(wait_text("discovery-status", "3 FOUND"));
    EXPECT_EQ(text("remote-subtitle"), "3 nearby Gateways found on your network.");
    const json cards = js(R"JS(Array.from(document.querySelectorAll('#gateway-list .gateway-card')).map((c) => ({
        name: c.querySelector('.gateway-name').textContent, endpoint: c.querySelector('.gateway-endpoint').textContent,
        badge: c.querySelector('.gateway-badge').textContent, secure: c.querySelector('.gateway-badge').classList.contains('secure'),
        disabled: c.disabled, tooltip: c.title })))JS");
    ASSERT_EQ(cards.size(), 3u) << cards.dump();
    EXPECT_EQ(cards[0]["name"], "<img src=x onerror=\"window.__injected = 1\">");
    // For display the host is trimmed and loses its final dot: " lab.local. " with port 18789
    // becomes "lab.local:18789".
    EXPECT_EQ(cards[0]["endpoint"], "lab.local:18789");
    EXPECT_EQ(cards[0]["badge"], "HTTP");
    EXPECT_EQ(cards[0]["disabled"], false);
    EXPECT_EQ(cards[1]["disabled"], true);
    EXPECT_EQ(cards[1]["tooltip"], "This gateway does not advertise a direct connection.");
    EXPECT_EQ(cards[2]["disabled"], false);
    EXPECT_EQ(cards[2]["badge"], "TLS");
    EXPECT_EQ(cards[2]["secure"], true);
    // If the name had been parsed as HTML, there would be an image element here, and its broken
    // source would have run the handler that sets __injected.
    EXPECT_EQ(js("document.querySelectorAll('#gateway-list img').length"), 0);
    EXPECT_EQ(js("window.__injected === undefined"), true);

    // Unchanged answers leave the cards (and the focus) alone.
    js("window.__firstCard = document.querySelector('#gateway-list .gateway-card'); window.__firstCard.focus(); true");
    // Two more calls are awaited because the answer to the first may still be on its way when that
    // call is counted. When the second call is made, at least one unchanged answer should have
    // been handled.
    const std::size_t polls = desktop.args_of("discover_gateways").size();
    ASSERT_TRUE(wait_calls("discover_gateways", polls + 2));
    // Compares the element itself and not its text: a card drawn anew with the same content would
    // be another object and would have lost the focus.
    EXPECT_EQ(js("window.__firstCard === document.querySelector('#gateway-list .gateway-card') && "
                 "document.activeElement === window.__firstCard"),
              true);

    // Outside the remote form a card opens the Gateway in its own window,
    // with the host as advertised.
    js("window.__firstCard.click(); true");
    ASSERT_TRUE(wait_text("discovery-status", "WINDOW OPENED"));
    // The host goes back exactly as advertised, spaces and dot included. Trimming is for display,
    // and the desktop gets the name it reported.
    EXPECT_EQ(desktop.args_of("connect_discovered_gateway"),
              std::vector<json>{json({{"host", " lab.local. "}, {"port", 18789}, {"tls", false}})});
    // The card can be used again after the connect has finished.
    EXPECT_EQ(js("window.__firstCard.disabled"), false);
    desktop.answer("connect_discovered_gateway", Answer::err("The discovered gateway is no longer available."));
    js("window.__firstCard.click(); true");
    ASSERT_TRUE(wait_text("discovery-status", "CONNECT FAILED"));

    // A changed list is drawn again.
    desktop.answer("discover_gateways", Answer::ok(json::array({three[2]})));
    ASSERT_TRUE(wait_text("discovery-status", "1 FOUND"));
    EXPECT_EQ(text("remote-subtitle"), "1 nearby Gateway found on your network.");
    // The stored card is no longer part of the document, which shows that the list was rebuilt.
    EXPECT_EQ(js("document.contains(window.__firstCard)"), false);

    // A failure forgets the last list, so the same list is drawn again after it.
    desktop.answer("discover_gateways", Answer::err("Could not start gateway discovery: no bus"));
    ASSERT_TRUE(wait_text("discovery-status", "UNAVAILABLE"));
    desktop.answer("discover_gateways", Answer::ok(json::array({three[2]})));
    // The list is the same as before the failure. If the page still compared with the old one it
    // would see no change and stay at "UNAVAILABLE".
    ASSERT_TRUE(wait_text("discovery-status", "1 FOUND"));

    // An empty list is not a failure: the page goes back to searching and to its neutral subtitle.
    desktop.answer("discover_gateways", Answer::ok(json::array()));
    ASSERT_TRUE(wait_text("discovery-status", "SEARCHING"));
    EXPECT_EQ(text("gateway-list"), "Looking for nearby Zentrova gateways…");
    EXPECT_EQ(text("remote-subtitle"), "Connect to a Gateway running elsewhere.");
}

TEST_F(MainPage, ALateRemoteRetryDoesNotReplaceTheEditor) {
    // Three answers from one script: a retry is held, the editor gets a saved SSH connection with
    // an old refusal, and a plain request counts as connected.
    desktop.on("bootstrap", [](const json& args) {
        if (args.value("remoteRetry", false)) return Answer::hold();
        if (args.value("connectionSettings", false)) {
            return Answer::ok({{"remote",
                                {{"transport", "ssh"}, {"url", nullptr}, {"sshTarget", "me@gateway-host"},
                                 {"remotePort", nullptr}}},
                               {"detail", "Remote <b>refused</b> the token."}});
        }
        return Answer::ok(status("connected"));
    });
    ASSERT_NO_FATAL_FAILURE(launch("index.html?mode=remoteError"));
    ASSERT_TRUE(wait_text("title", "Connection needs attention"));

    // A retry answered "remoteError" draws the screen again with its detail.
    click("primary-action");
    // The click returns before the call arrives, so the test waits until the retry is held;
    // release() would find nothing before that.
    ASSERT_TRUE(pump_until([&] { return desktop.held("bootstrap") == 1; }));
    EXPECT_EQ(desktop.args_of("bootstrap").back(), json({{"remoteRetry", true}}));
    // The disabled button prevents a second retry while the first is still open. It is enabled
    // again once the answer has been handled.
    EXPECT_EQ(js("document.getElementById('primary-action').disabled"), true);
    json again = status("remoteError");
    again["detail"] = "Still unreachable.";
    ASSERT_TRUE(desktop.release("bootstrap", Answer::ok(again)));
    ASSERT_TRUE(wait_text("description", "Still unreachable."));
    EXPECT_EQ(js("document.getElementById('primary-action').disabled"), false);

    // A retry still in flight when the editor opens.
    click("primary-action");
    // Releasing the first retry took it off the list, so the count is 1 again for the second.
    ASSERT_TRUE(pump_until([&] { return desktop.held("bootstrap") == 1; }));
    click("edit-connection");
    ASSERT_TRUE(wait_text("title", "Connection Settings"));
    ASSERT_TRUE(wait_text("remote-feedback", "Remote <b>refused</b> the token."));
    EXPECT_EQ(js("document.querySelectorAll('#remote-feedback *').length"), 0);
    EXPECT_EQ(js("document.getElementById('remote-ssh-target').value"), "me@gateway-host");
    // The saved connection has no port, so the field falls back to 18789.
    EXPECT_EQ(js("document.getElementById('remote-port').value"), "18789");
    EXPECT_EQ(js("document.getElementById('remote-transport-ssh').getAttribute('aria-pressed')"), "true");
    // The desktop's answer says nothing about the stored token or password, so the page explains
    // that leaving the field blank keeps them.
    EXPECT_EQ(text("remote-credential-hint"),
              "Saved credentials stay hidden. Leave blank to keep them for the same connection.");
    EXPECT_EQ(js("document.getElementById('connection-local').classList.contains('hidden') && "
                 "document.getElementById('setup-progress').classList.contains('hidden') && "
                 "document.getElementById('setup-continue').classList.contains('hidden')"),
              true);
    // Opened from the error screen, the editor keeps the Retry button. Loaded directly as
    // ?mode=connectionSettings it has none.
    EXPECT_EQ(screen()["primary"], "Retry");

    json late = status("remoteError");
    late["detail"] = "Late answer.";
    ASSERT_TRUE(desktop.release("bootstrap", Answer::ok(late)));
    // The button is enabled when the retry's answer has been handled, which makes it a sign that
    // the late answer has arrived.
    ASSERT_TRUE(wait_for_page(*view, "!document.getElementById('primary-action').disabled"));
    // The checks below expect that nothing changes, so the page first gets time to draw a wrong
    // screen if it were going to.
    settle();
    EXPECT_EQ(text("title"), "Connection Settings");
    EXPECT_NE(text("description"), "Late answer.");

    // "Back" while editing asks the desktop; a refusal shows in the form.
    desktop.answer("close_connection_settings",
                   Answer::err("The previous page is unavailable. Retry or edit the connection."));
    click("setup-back");
    ASSERT_TRUE(wait_text("remote-feedback", "The previous page is unavailable. Retry or edit the connection."));
    // A refused "Back" keeps the editor open, so the user can still retry or edit.
    EXPECT_EQ(text("title"), "Connection Settings");
}

TEST_F(MainPage, OutsideTextWithMarkupStaysText) {
    // Held so that the progress events below arrive while the page regards the install as running.
    desktop.answer("install_cli", Answer::hold());
    ASSERT_NO_FATAL_FAILURE(launch("index.html?mode=missingCli"));
    ASSERT_TRUE(wait_text("title", "Zentrova needs the CLI"));
    click("install-button");
    ASSERT_TRUE(wait_calls("install_cli", 1));
    EXPECT_EQ(desktop.args_of("install_cli").front(), json({{"channel", "stable"}}));
    EXPECT_EQ(text("title"), "Preparing your companion");
    EXPECT_EQ(text("log-status"), "RUNNING");
    EXPECT_EQ(js("document.getElementById('install-button').disabled"), true);

    // Works as a probe: inserted as HTML, the image would fail to load and its handler would set
    // __injected, which is checked at the end of the test.
    const std::string markup = "<img src=x onerror=\"window.__injected = 1\">";
    // The three lines take different paths. A known step gets a readable label, a line that is not
    // JSON is shown unchanged, and a step the page does not know appears under its own name.
    handle->emit("install-progress", {{"line", R"({"event":"step","name":"git","status":"skip","reason":"exists"})"}});
    handle->emit("install-progress", {{"line", markup}});
    handle->emit("install-progress", {{"line", R"({"event":"step","name":"<b>x</b>","status":"ok"})"}});
    ASSERT_TRUE(wait_text("install-log", "– Git checkout skipped (exists)\n" + markup + "\n✓ <b>x</b>\n"));
    // The log has text but no child elements, so the tags in it were not parsed.
    EXPECT_EQ(js("document.querySelectorAll('#install-log *').length"), 0);

    const std::string failure = "Installer said <script>window.__injected = 2</script> and stopped.";
    ASSERT_TRUE(desktop.release("install_cli", Answer::err(failure)));
    ASSERT_TRUE(wait_text("log-status", "FAILED"));
    const json s = screen();
    EXPECT_EQ(s["title"], "Zentrova needs attention");
    EXPECT_EQ(s["eyebrow"], "SETUP ISSUE");
    EXPECT_EQ(s["description"], failure);
    EXPECT_EQ(s["install"], true);
    // The failure is also added as the last line of the log, so the log alone tells how the
    // install ended.
    EXPECT_EQ(js("document.getElementById('install-log').textContent.endsWith(" + json(failure + "\n").dump() + ")"),
              true);
    EXPECT_EQ(js("document.querySelectorAll('#description *, #install-log *').length"), 0);
    EXPECT_EQ(js("document.getElementById('install-button').disabled"), false);

    // The updater's message takes another way into the page than the installer's output, so it is
    // tested with the same markup.
    handle->emit("updater://error", {{"message", markup}});
    ASSERT_TRUE(wait_text("update-title", "Update check failed"));
    EXPECT_EQ(text("update-message"), markup);
    EXPECT_EQ(js("document.querySelectorAll('#update-banner img').length"), 0);
    EXPECT_EQ(js("window.__injected === undefined"), true);
}

TEST_F(MainPage, TheUpdateBannerFollowsTheUpdaterEvents) {
    ASSERT_NO_FATAL_FAILURE(launch("index.html?mode=reconnecting"));
    const auto banner_shown = [&] { return js("!document.getElementById('update-banner').classList.contains('hidden')"); };
    // Without an updater event the banner stays hidden.
    EXPECT_EQ(banner_shown(), false);

    handle->emit("updater://available", {{"version", "2027.1.2"}});
    ASSERT_TRUE(wait_text("update-title", "Update available v2027.1.2 — downloading…"));
    EXPECT_EQ(banner_shown(), true);
    EXPECT_EQ(text("update-message"), "Downloading in the background…");
    // A progress element without the value attribute is indeterminate, which suits the time before
    // a size is known.
    EXPECT_EQ(js("document.getElementById('update-progress').hasAttribute('value')"), false);

    // Progress while dismissed updates the bar and message but keeps it hidden.
    click("update-dismiss");
    EXPECT_EQ(banner_shown(), false);
    // Units step by 1024: 1536 / 1024 is 1.5 KB and 5368709120 / 1024³ is 5.0 GB. The total does
    // not fit in 32 bits, hence the LL suffix.
    handle->emit("updater://progress", {{"downloaded", 1536}, {"total", 5368709120LL}});
    ASSERT_TRUE(wait_text("update-message", "1.5 KB of 5.0 GB"));
    EXPECT_EQ(banner_shown(), false);
    EXPECT_EQ(js("document.getElementById('update-progress').value"), 1536);
    // With an unknown total the message gives just the amount so far: 2048 / 1024 is 2.0 KB.
    handle->emit("updater://progress", {{"downloaded", 2048}, {"total", nullptr}});
    ASSERT_TRUE(wait_text("update-message", "2.0 KB downloaded"));

    handle->emit("updater://ready", {{"version", "2027.1.2"}});
    ASSERT_TRUE(wait_text("update-title", "Update ready"));
    // The ready event brings back a banner the user has dismissed, because there is now something
    // to do.
    EXPECT_EQ(banner_shown(), true);
    EXPECT_EQ(text("update-message"), "Version v2027.1.2 is installed and ready.");
    EXPECT_EQ(text("update-action"), "Restart to update");
    click("update-action");
    ASSERT_TRUE(wait_calls("relaunch", 1));

    // Set before the click below, so that opening the release page fails and the banner has to
    // show why.
    desktop.answer("open_release_page", Answer::err("Could not open release page: no handler"));
    handle->emit("updater://available-manual", {{"version", "2027.1.3"}});
    ASSERT_TRUE(wait_text("update-title", "Update available v2027.1.3"));
    EXPECT_EQ(text("update-message"), "Install the latest system package from the release page.");
    click("update-action");
    ASSERT_TRUE(wait_text("update-title", "Could not open release page"));
    EXPECT_EQ(text("update-message"), "Could not open release page: no handler");
    // The button stays after the failure and offers another attempt.
    EXPECT_EQ(text("update-action"), "Open download page");

    // Clears the error shown before; with nothing left to do, the action button goes away.
    handle->emit("updater://not-available", json::object());
    ASSERT_TRUE(wait_text("update-title", "Zentrova is up to date"));
    EXPECT_EQ(text("update-message"), "No update is available.");
    EXPECT_EQ(js("document.getElementById('update-action').classList.contains('hidden')"), true);
}

// When the desktop keeps the page after "Continue" or a finished install, the
// page asks again where things stand instead of spinning for ever.
TEST_F(MainPage, APageThatIsNotReplacedAsksTheDesktopAgain) {
    // Read by reference in the script below, so the test can change the answer to later plain
    // requests in the middle of the run.
    json first_run = status("unconfigured");
    desktop.on("bootstrap", [&first_run](const json& args) {
        if (args.value("explicitLocal", false)) return Answer::ok(status("reconnecting"));
        return Answer::ok(first_run);
    });
    ASSERT_NO_FATAL_FAILURE(launch("index.html?settle=1"));
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));
    click("welcome-continue");
    click("setup-continue");
    ASSERT_TRUE(wait_calls("bootstrap", 2));
    // Entry 0 is the request made on loading. "Continue" on the local card adds this one with
    // explicitLocal.
    EXPECT_EQ(desktop.args_of("bootstrap")[1], json({{"explicitLocal", true}}));
    // Changed while the page still waits, so the fallback request finds the CLI missing. That
    // makes the next "Continue" install it instead of starting the gateway.
    first_run = status("missingCli");
    EXPECT_EQ(text("title"), "Preparing your companion");
    EXPECT_EQ(text("activity-label"), "Starting your local Gateway…");
    // The fallback waits long enough for any real page load, then asks.
    ASSERT_TRUE(wait_calls("bootstrap", 3));
    // The fallback is a plain request without explicitLocal, so it asks for the state and does not
    // start the gateway a second time.
    EXPECT_EQ(desktop.args_of("bootstrap")[2], json::object());
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));

    // The same after an install that succeeded: "COMPLETE" first, then the ask.
    click("welcome-continue");
    click("setup-continue");
    // A release build goes straight to the install and does not ask for a channel. install_cli has
    // no script here, so it resolves to null, which the page takes as success.
    ASSERT_TRUE(wait_calls("install_cli", 1));
    ASSERT_TRUE(wait_text("log-status", "COMPLETE"));
    EXPECT_EQ(text("title"), "Preparing your companion");
    EXPECT_EQ(text("eyebrow"), "INSTALLING");
    ASSERT_TRUE(wait_calls("bootstrap", 4));
    EXPECT_EQ(desktop.args_of("bootstrap")[3], json::object());
    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));
}

// Screenshots of the screens in one palette, for a reviewer to look at.
class Screenshots : public MainPage, public ::testing::WithParamInterface<bool> {
protected:
    void shoot(const std::string& name) {
        // "complete" is also true for an image that failed to load, so the natural width is
        // checked as well. Without these waits a picture could be taken with fallback fonts or no
        // logo.
        ASSERT_TRUE(wait_for_page(*view, "document.fonts.status === 'loaded' && "
                                         "document.querySelector('.brand img').complete && "
                                         "document.querySelector('.brand img').naturalWidth > 0"));
        settle();
        // Two layers: the optional is empty until the callback has run, and the result inside it
        // then tells whether the snapshot succeeded.
        std::optional<platform::Result<std::vector<std::uint8_t>>> png;
        view->snapshot_png([&](platform::Result<std::vector<std::uint8_t>> r) { png = std::move(r); });
        ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
        ASSERT_TRUE(*png) << png->error().message;
        const std::vector<std::uint8_t>& bytes = **png;
        const test_support::PngPixels picture(bytes);
        ASSERT_EQ(picture.error(), "");
        // Each pixel of the picture has to stand for one CSS pixel of the page, so a cropped or
        // scaled snapshot fails here.
        EXPECT_EQ(json({picture.width(), picture.height()}), eval(*view, "[innerWidth, innerHeight]")) << name;
        // A page that was not drawn has very few colours, while text with smoothed edges and the
        // logo easily give more than 16.
        EXPECT_GT(picture.colours(), 16u) << name << " is blank";
        // The page's background at the far corner, in the palette asked for.
        const int background = picture.at(picture.width() - 2, picture.height() - 2).luminance();
        // The two limits leave a gap, so a mid-grey between 96 and 160 fails in either palette.
        // The expected backgrounds #0e1015 and #faf9f7 are far from both limits, at a brightness
        // of roughly 16 and 249.
        if (GetParam()) EXPECT_LT(background, 96) << name;
        else EXPECT_GT(background, 160) << name;
        const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "main-page";
        std::filesystem::create_directories(dir);
        // The palette is part of the name, so the two runs write "welcome-dark.png" and
        // "welcome-light.png" side by side and do not overwrite each other.
        const std::filesystem::path file = dir / (name + (GetParam() ? "-dark.png" : "-light.png"));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }
};

// Runs once per palette and walks through five screens in one app. Each picture follows a wait for
// that screen's own text, so it cannot show the one before.
TEST_P(Screenshots, OfEachScreen) {
    const bool dark = GetParam();
    desktop.answer("bootstrap", Answer::ok(status("unconfigured")));
    desktop.answer("discover_gateways",
                   Answer::ok(json::array({
                       {{"name", "Studio Mac"}, {"host", "studio.local."}, {"port", 18789}, {"tls", true},
                        {"directReachable", true}},
                       {{"name", "Basement NAS"}, {"host", "nas.local."}, {"port", 18789}, {"tls", false},
                        {"directReachable", false}},
                   })));
    // The install never finishes, so the last picture shows the page at work.
    desktop.answer("install_cli", Answer::hold());
    ASSERT_NO_FATAL_FAILURE(launch("index.html?shot=welcome", dark, 960, 1000));

    // The palette follows the desktop's colour preference.
    EXPECT_EQ(js("getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()"),
              dark ? "#0e1015" : "#faf9f7");
    // Checks the media query as well as the colour variable, which shows that the GTK setting
    // really reached the web view.
    EXPECT_EQ(js("matchMedia('(prefers-color-scheme: dark)').matches"), dark);

    ASSERT_TRUE(wait_text("title", "Welcome to Zentrova"));
    ASSERT_NO_FATAL_FAILURE(shoot("welcome"));

    click("welcome-continue");
    click("connection-remote");
    ASSERT_TRUE(wait_text("discovery-status", "2 FOUND"));
    set_value("remote-url", "https://gateway.tail1234.ts.net");
    ASSERT_NO_FATAL_FAILURE(shoot("connection-choice"));

    ASSERT_NO_FATAL_FAILURE(go("index.html?mode=stopped"));
    ASSERT_TRUE(wait_text("title", "Zentrova is standing by"));
    ASSERT_NO_FATAL_FAILURE(shoot("stopped"));

    ASSERT_NO_FATAL_FAILURE(go("index.html?mode=remoteError"));
    ASSERT_TRUE(wait_text("title", "Connection needs attention"));
    ASSERT_NO_FATAL_FAILURE(shoot("remote-retry"));

    ASSERT_NO_FATAL_FAILURE(go("index.html?mode=missingCli"));
    ASSERT_TRUE(wait_text("title", "Zentrova needs the CLI"));
    click("install-button");
    ASSERT_TRUE(wait_calls("install_cli", 1));
    // One step is started and finished, one is skipped and the last is started but left open, so
    // the log in the picture shows these different kinds of line.
    for (const char* line : {R"({"event":"step","name":"node","status":"start","version":"22.12.0"})",
                             R"({"event":"step","name":"node","status":"ok"})",
                             R"({"event":"step","name":"git","status":"skip","reason":"exists"})",
                             R"({"event":"step","name":"zentrova","status":"start"})"}) {
        handle->emit("install-progress", {{"line", line}});
    }
    // Comes from the last of the four events, so once it is in the log the earlier lines have been
    // written too.
    ASSERT_TRUE(wait_for_page(*view, "document.getElementById('install-log').textContent.includes('Zentrova CLI')"));
    ASSERT_NO_FATAL_FAILURE(shoot("installing"));
}

// Bool() gives false and true, and the lambda turns them into the test name endings Light and
// Dark.
INSTANTIATE_TEST_SUITE_P(Palette, Screenshots, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace zentrova_desktop
