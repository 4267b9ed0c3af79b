// The permission side of the context: the application's manifest, the five
// static capabilities, the command table resolved at build time, and the
// gate's answer for (command, window, page) including run-time capabilities.
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zentrova_desktop {
namespace {

// The three page addresses separate what the gate tells apart: a local page of the app's own
// scheme, a gateway page with a path and query, and a page on a host to which no test gives a
// grant. The query on the gateway page also shows that matching does not depend on the exact
// address.
const char* const app_page = "korvi://localhost/index.html";
const char* const dashboard = "https://gateway.example.ts.net/chat?session=1";
const char* const other_origin = "https://elsewhere.example/chat";

// Google Test makes a new fixture object for each test, so a capability that one test adds to the
// authority cannot change the answers another test gets.
class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override { m_context.emplace(app_context::build_app_context(app_context::compiled_asset_table())); }
    korvi::Authority& authority() { return m_context->shell.authority; }
    // Asks the gate as a given window showing a given page. The label is passed twice because the
    // caller record takes two names before the URL, and these tests use the same one for both. The
    // refusal text is dropped here; StaticGateByCommandWindowAndPage checks it once.
    bool allowed(std::string_view command, std::string_view window, std::string_view url) {
        return authority().check(command, korvi::Caller{std::string(window), std::string(window), std::string(url)})
            .has_value();
    }
    std::optional<app_context::AppContext> m_context;
};

// Commands that the static table grants to the main window and to no other. A command that moves
// to another window must leave this list, because the table test and the gate test both loop over
// it.
const std::vector<std::string> main_commands = {
    "bootstrap", "build_info", "check_for_updates", "close_connection_settings", "connect_discovered_gateway",
    "connect_remote_gateway", "discover_gateways", "gateway_action", "install_cli", "open_release_page",
    "relaunch", "updater_ready",
};
// The same kind of list for the quickchat window. All of its commands hang on the single
// permission allow-quickchat, so they are granted or refused together.
const std::vector<std::string> quickchat_commands = {
    "quickchat_activate", "quickchat_agents", "quickchat_confirm_silent_reply", "quickchat_hide",
    "quickchat_identity", "quickchat_ready", "quickchat_select_agent", "quickchat_send",
    "quickchat_set_expanded", "quickchat_set_shortcut", "quickchat_shortcut", "quickchat_show_dashboard",
    "quickchat_refresh_widget_surface", "quickchat_sync_widgets",
};

// Uses two made-up windows: "probe" gets only allows, while "probe-deny" gets the allow and the
// deny of each command. The allow is needed in the second one too, since without it a refusal
// would show only that nothing was granted.
TEST_F(PermissionsTest, AppManifestHoldsAllowAndDenyPerCommandAndTheQuickChatSet) {
    // The manifests travel inside the authority, so they are probed through
    // capabilities that name their permissions.
    // Every app command has "allow-" and "deny-" with the hyphenated name;
    // a deny outweighs an allow for the same window.
    const std::vector<std::string> app_commands = {
        "bootstrap", "build_info", "check_for_updates", "close_connection_settings", "connect_discovered_gateway",
        "connect_remote_gateway", "discover_gateways", "gateway_action", "gateway_profile_request",
        "gateway_request", "install_cli", "native_browser_request", "native_device_settings_request",
        "open_release_page", "relaunch", "updater_ready", "window_chrome_drag", "window_chrome_request"};
    korvi::Capability probe;
    probe.identifier = "probe";
    probe.windows = {"probe"};
    probe.local = true;
    korvi::Capability denied = probe;
    denied.identifier = "probe-deny";
    denied.windows = {"probe-deny"};
    for (const auto& command : app_commands) {
        std::string hyphen = command;
        // Permission names use hyphens where command names use underscores, so
        // close_connection_settings is probed through allow-close-connection-settings. The
        // underscore form is among the names that must fail below.
        std::replace(hyphen.begin(), hyphen.end(), '_', '-');
        ASSERT_TRUE(probe.add_permission("allow-" + hyphen));
        ASSERT_TRUE(denied.add_permission("allow-" + hyphen));
        ASSERT_TRUE(denied.add_permission("deny-" + hyphen));
    }
    ASSERT_TRUE(probe.add_permission("allow-quickchat"));
    // Both capabilities are added before the first check, so the deny for "probe-deny" is shown
    // not to reach "probe", although both name the same commands.
    ASSERT_TRUE(authority().add_capability(probe));
    ASSERT_TRUE(authority().add_capability(denied));
    for (const auto& c : app_commands) {
        EXPECT_TRUE(allowed(c, "probe", app_page)) << c;
        EXPECT_FALSE(allowed(c, "probe-deny", app_page)) << c;
    }
    for (const auto& c : quickchat_commands) EXPECT_TRUE(allowed(c, "probe", app_page)) << c;

    // Quick Chat has no permissions of its own; no other shape exists.
    for (const char* missing : {"allow-quickchat-send", "deny-quickchat", "allow-close_connection_settings",
                                "core:event:allow-emit", "updater:allow-everything"}) {
        // The list is assigned directly instead of going through add_permission, so the refusal
        // has to come from add_capability itself. The reused identifier "probe" is not the cause:
        // BuildTimeTableIsWhatTheShellResolves adds capabilities a second time under their old
        // identifiers and succeeds.
        korvi::Capability bad = probe;
        bad.permissions = {missing};
        EXPECT_FALSE(authority().add_capability(bad)) << missing;
    }
}

TEST_F(PermissionsTest, StaticCapabilitiesAreTheFiveConfigured) {
    const auto& caps = m_context->configuration.capabilities;
    // This must stop the test on a mismatch, because the lines below index both this list and ids
    // by position.
    ASSERT_EQ(caps.size(), 5u);
    const std::vector<std::string> ids = {"local-companion", "local-companion-drag", "gateway-settings",
                                          "gateway-settings-drag", "quickchat"};
    std::size_t permission_count = 0;
    for (std::size_t i = 0; i < caps.size(); ++i) {
        EXPECT_EQ(caps[i].identifier, ids[i]);
        EXPECT_TRUE(caps[i].local);
        // With local set and no remote pattern, a static capability covers pages of the app only.
        // That is why the gate test expects a refusal for the main window once it shows the
        // dashboard.
        EXPECT_TRUE(caps[i].remote.empty());
        EXPECT_TRUE(caps[i].webviews.empty());
        ASSERT_EQ(caps[i].windows.size(), 1u);
        permission_count += caps[i].permissions.size();
    }
    // The sum covers all five capabilities, so it notices a permission that is added or removed
    // but not one that moves between them. The per-command window lists in the next test catch a
    // move.
    EXPECT_EQ(permission_count, 24u);
    EXPECT_EQ(caps[0].description, "Local setup screens can invoke app commands and receive installer progress.");
    EXPECT_EQ(caps[1].description, "Local setup screens use native window dragging on Linux and Windows.");
    EXPECT_EQ(caps[2].description, "The local Gateway editor manages saved desktop connections.");
    EXPECT_EQ(caps[3].description, "The local Gateway editor uses native window dragging.");
    EXPECT_EQ(caps[4].description,
              "Quick Chat can select agents, configure its shortcut, send messages, render hosted widgets, and "
              "receive window events.");
    // The platform list is optional. The two drag capabilities carry one, while the first
    // capability leaves it unset, which is a different state from an empty list.
    const std::vector<std::string> drag_platforms = {"linux", "windows"};
    EXPECT_EQ(caps[1].platforms, drag_platforms);
    EXPECT_EQ(caps[3].platforms, drag_platforms);
    EXPECT_FALSE(caps[0].platforms);
    EXPECT_EQ(caps[0].windows.front(), "main");
    EXPECT_EQ(caps[2].windows.front(), "gateway-settings");
    EXPECT_EQ(caps[4].windows.front(), "quickchat");
}

// Checks the table in three steps: its totals, its agreement with what add_capability produces
// from the same configuration, and then the windows behind each command by name.
TEST_F(PermissionsTest, BuildTimeTableIsWhatTheShellResolves) {
    const korvi::ResolvedCommands compiled = authority().snapshot();
    EXPECT_TRUE(compiled.denied.empty());
    // The 36 commands are 12 for main, 14 for quickchat, gateway_profile_request, two
    // window_chrome commands, two event commands and five process and updater commands. A newly
    // granted command changes this number and needs a place in the lists below.
    EXPECT_EQ(compiled.allowed.size(), 36u);
    std::size_t patterns = 0;
    for (const auto& [command, grants] : compiled.allowed) {
        for (const auto& g : grants) {
            EXPECT_EQ(g.windows.size(), 1u) << command;
            EXPECT_TRUE(g.webviews.empty()) << command;
            EXPECT_TRUE(g.local) << command;
            // Marks the grant as coming from the build-time table and not from a capability added
            // while the app runs.
            EXPECT_FALSE(g.runtime) << command;
            patterns += g.windows.size();
        }
    }
    // Each grant names one window, so this counts pairs of command and window. Four commands are
    // granted to two windows each, namely window_chrome_drag, window_chrome_request, and event
    // listen and unlisten, which gives 36 + 4 = 40.
    EXPECT_EQ(patterns, 40u);

    // The shell resolving the same capabilities at run time reaches the
    // same grants: adding them again doubles every command's list.
    app_context::AppContext other = app_context::build_app_context(korvi::AssetTable{});
    // A second context is used so that the additions leave the fixture's authority alone. It is
    // built with an empty asset table, as the capabilities do not depend on the assets.
    for (const auto& capability : other.configuration.capabilities) {
        ASSERT_TRUE(other.shell.authority.add_capability(capability)) << capability.identifier;
    }
    const korvi::ResolvedCommands doubled = other.shell.authority.snapshot();
    // Equal sizes mean that resolving at run time brought in no command the compiled table lacks.
    // The at() call in the loop then covers the other direction.
    ASSERT_EQ(doubled.allowed.size(), compiled.allowed.size());
    using Grant = std::pair<std::vector<std::string>, std::string>;
    for (const auto& [command, grants] : compiled.allowed) {
        const auto& again = doubled.allowed.at(command);
        // With two compiled grants, as for window_chrome_request, the list must now hold four: the
        // compiled ones at 0 and 1 and the added ones at 2 and 3. The index grants.size() + i
        // below relies on this length.
        ASSERT_EQ(again.size(), 2 * grants.size()) << command;
        // Multisets compare the two halves without regard to order but still count duplicates. The
        // compiled list puts gateway-settings before main, whereas the configuration names the
        // main window's capability first, so the added half may be ordered differently.
        std::multiset<Grant> expected, added;
        for (std::size_t i = 0; i < grants.size(); ++i) {
            expected.insert({grants[i].windows, grants[i].capability});
            added.insert({again[grants.size() + i].windows, again[grants.size() + i].capability});
            EXPECT_TRUE(again[grants.size() + i].local) << command;
        }
        EXPECT_EQ(added, expected) << command;
    }

    // Lists the windows granted a command, in table order. Taking the front is enough because each
    // grant was found above to hold one window. A command that is not in the table makes at()
    // throw, which fails the test.
    auto windows_of = [&](const std::string& command) {
        std::vector<std::string> out;
        for (const auto& g : compiled.allowed.at(command)) out.push_back(g.windows.front());
        return out;
    };
    for (const auto& c : main_commands) EXPECT_EQ(windows_of(c), std::vector<std::string>{"main"}) << c;
    for (const auto& c : quickchat_commands) EXPECT_EQ(windows_of(c), std::vector<std::string>{"quickchat"}) << c;
    EXPECT_EQ(windows_of("gateway_profile_request"), std::vector<std::string>{"gateway-settings"});
    // The order matters in these comparisons. It is not the order of the configuration, where
    // local-companion comes first, so reordering the compiled grants would fail here even with the
    // same windows.
    const std::vector<std::string> settings_then_main = {"gateway-settings", "main"};
    EXPECT_EQ(windows_of("window_chrome_drag"), settings_then_main);
    EXPECT_EQ(windows_of("window_chrome_request"), settings_then_main);
    const std::vector<std::string> main_then_quickchat = {"main", "quickchat"};
    EXPECT_EQ(windows_of("plugin:event|listen"), main_then_quickchat);
    EXPECT_EQ(windows_of("plugin:event|unlisten"), main_then_quickchat);
    for (const char* c : {"plugin:process|restart", "plugin:updater|check", "plugin:updater|download",
                          "plugin:updater|download_and_install", "plugin:updater|install"}) {
        EXPECT_EQ(windows_of(c), std::vector<std::string>{"main"}) << c;
    }
    // These three have permissions in the manifest but no static grant. They become callable only
    // through a capability added at run time, as RuntimeCapabilitiesGrantOneWindowAndOneOrigin
    // shows.
    for (const char* c : {"gateway_request", "native_browser_request", "native_device_settings_request"}) {
        EXPECT_FALSE(compiled.allowed.contains(c)) << c;
    }
}

// One question to the gate and its expected answer. Both gate tests run such rows through
// allowed(), so a failure can print the command, window and page together.
struct GateCase {
    std::string command;
    std::string window;
    std::string url;
    bool allowed;
};

TEST_F(PermissionsTest, StaticGateByCommandWindowAndPage) {
    std::vector<GateCase> cases;
    // Each main command is tried once where it is granted and then with one thing changed at a
    // time: the page, or the window. The label "main-2" shows that a window whose name merely
    // begins with "main" gets nothing.
    for (const auto& c : main_commands) {
        cases.push_back({c, "main", app_page, true});
        cases.push_back({c, "main", dashboard, false});
        cases.push_back({c, "quickchat", app_page, false});
        cases.push_back({c, "gateway-settings", app_page, false});
        cases.push_back({c, "main-2", app_page, false});
    }
    for (const auto& c : quickchat_commands) {
        cases.push_back({c, "quickchat", app_page, true});
        cases.push_back({c, "main", app_page, false});
        cases.push_back({c, "quickchat", dashboard, false});
    }
    // Covers what the two loops leave out: commands shared by two windows, plugin commands,
    // commands with no static grant, and a name that no manifest knows, which is refused like any
    // other.
    const std::vector<GateCase> rest = {
        {"gateway_profile_request", "gateway-settings", app_page, true},
        {"gateway_profile_request", "main", app_page, false},
        {"window_chrome_request", "main", app_page, true},
        {"window_chrome_request", "gateway-settings", app_page, true},
        {"window_chrome_request", "quickchat", app_page, false},
        {"window_chrome_request", "gateway-1", app_page, false},
        {"window_chrome_request", "main", dashboard, false},
        {"window_chrome_drag", "main", app_page, true},
        {"window_chrome_drag", "gateway-settings", app_page, true},
        {"window_chrome_drag", "quickchat", app_page, false},
        {"plugin:event|listen", "main", app_page, true},
        {"plugin:event|listen", "quickchat", app_page, true},
        {"plugin:event|listen", "gateway-settings", app_page, false},
        {"plugin:event|unlisten", "quickchat", app_page, true},
        {"plugin:event|unlisten", "main", dashboard, false},
        {"plugin:process|restart", "main", app_page, true},
        {"plugin:process|restart", "quickchat", app_page, false},
        {"plugin:updater|check", "main", app_page, true},
        {"plugin:updater|download", "main", app_page, true},
        {"plugin:updater|install", "main", app_page, true},
        {"plugin:updater|download_and_install", "main", app_page, true},
        {"plugin:updater|check", "quickchat", app_page, false},
        {"gateway_request", "main", app_page, false},
        {"gateway_request", "main", dashboard, false},
        {"native_browser_request", "main", dashboard, false},
        {"native_device_settings_request", "main", app_page, false},
        {"no_such_command", "main", app_page, false},
    };
    cases.insert(cases.end(), rest.begin(), rest.end());
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.command, c.window, c.url), c.allowed) << c.command << " from " << c.window << " at " << c.url;
    }
    // The command exists and is granted to quickchat, so the wrong window alone causes this
    // refusal. The message names the command but not the window.
    auto refused = authority().check("quickchat_send", korvi::Caller{"main", "main", app_page});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Command quickchat_send not allowed by ACL");
}

// Looks at the capabilities as built first, then adds all four to one authority and checks that
// none of them widens what another grants.
TEST_F(PermissionsTest, RuntimeCapabilitiesGrantOneWindowAndOneOrigin) {
    auto chrome = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::WindowChrome, "gateway-1",
                                                       "https://gateway.example.ts.net:8443/a/b?x#y");
    auto browser =
        app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::NativeBrowser, "main", dashboard);
    auto gateway = app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::Gateways, "gateway-2",
                                                        "http://10.0.0.5:18789/");
    auto recovery =
        app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::GatewayRecovery, "gateway-3");
    // Building can fail, so all four are checked before they are dereferenced below.
    ASSERT_TRUE(chrome && browser && gateway && recovery);

    EXPECT_TRUE(chrome->identifier.starts_with("window-chrome-"));
    // The prefix has 14 characters, so the whole identifier has 50. Only the length of the varying
    // part can be checked, since it differs on each call.
    EXPECT_EQ(chrome->identifier.size(), std::string("window-chrome-").size() + 36);
    // The pattern keeps scheme, host and port and replaces the rest with a wildcard: /a/b?x#y is
    // dropped and :8443 stays. The dashboard address has no port, so the next pattern has none
    // either.
    EXPECT_EQ(chrome->remote, std::vector<std::string>{"https://gateway.example.ts.net:8443/*"});
    EXPECT_EQ(browser->remote, std::vector<std::string>{"https://gateway.example.ts.net/*"});
    EXPECT_EQ(gateway->remote, std::vector<std::string>{"http://10.0.0.5:18789/*"});
    EXPECT_TRUE(recovery->local);
    EXPECT_TRUE(recovery->remote.empty());
    for (const auto* c : {&*chrome, &*browser, &*gateway, &*recovery}) {
        EXPECT_TRUE(c->description.empty());
        EXPECT_TRUE(c->webviews.empty());
        EXPECT_FALSE(c->platforms);
        EXPECT_EQ(c->windows.size(), 1u);
        // Comparing addresses singles out the recovery capability, the one kind here that serves
        // local pages. The other three are bound to a remote origin and leave local pages out.
        EXPECT_EQ(c->local, c == &*recovery);
    }
    const std::vector<std::string> browser_permissions = {
        "allow-native-browser-request", "allow-native-device-settings-request", "allow-window-chrome-request",
        "allow-window-chrome-drag"};
    // The browser kind also carries the two window-chrome permissions. This is why
    // window_chrome_request from main at the dashboard is allowed below, though the static gate
    // refuses the same row.
    EXPECT_EQ(browser->permissions, browser_permissions);
    EXPECT_EQ(gateway->permissions, std::vector<std::string>{"allow-gateway-request"});

    for (const auto* c : {&*chrome, &*browser, &*gateway, &*recovery}) {
        ASSERT_TRUE(authority().add_capability(*c)) << c->identifier;
    }
    const std::string chrome_page = "https://gateway.example.ts.net:8443/settings";
    // Each group starts with allowed rows and then varies one part. Port 8443 does not cover the
    // same host without a port, https does not cover http, and 18789 does not cover 18790. Another
    // path on the same origin stays allowed.
    const std::vector<GateCase> cases = {
        {"window_chrome_request", "gateway-1", chrome_page, true},
        {"window_chrome_drag", "gateway-1", chrome_page, true},
        {"window_chrome_request", "gateway-1", "https://gateway.example.ts.net/settings", false},
        {"window_chrome_request", "gateway-1", app_page, false},
        {"window_chrome_request", "gateway-9", chrome_page, false},
        {"gateway_request", "gateway-1", chrome_page, false},

        {"native_browser_request", "main", dashboard, true},
        {"native_device_settings_request", "main", "https://gateway.example.ts.net/other/path", true},
        {"window_chrome_request", "main", dashboard, true},
        {"native_device_settings_request", "main", other_origin, false},
        {"native_device_settings_request", "main", "http://gateway.example.ts.net/", false},
        {"native_device_settings_request", "main", app_page, false},
        {"native_device_settings_request", "quickchat", dashboard, false},
        {"bootstrap", "main", dashboard, false},

        {"gateway_request", "gateway-2", "http://10.0.0.5:18789/index.html", true},
        {"gateway_request", "gateway-2", "http://10.0.0.5:18790/", false},
        {"gateway_request", "gateway-2", other_origin, false},
        {"gateway_request", "main", "http://10.0.0.5:18789/", false},
        {"window_chrome_request", "gateway-2", "http://10.0.0.5:18789/", false},

        {"gateway_profile_request", "gateway-3", app_page, true},
        {"window_chrome_request", "gateway-3", app_page, true},
        {"window_chrome_drag", "gateway-3", app_page, true},
        {"gateway_profile_request", "gateway-3", other_origin, false},
        {"gateway_request", "gateway-3", app_page, false},
        // The static grants are untouched.
        {"quickchat_send", "main", app_page, false},
        {"bootstrap", "main", app_page, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.command, c.window, c.url), c.allowed) << c.command << " from " << c.window << " at " << c.url;
    }
}

// Enabling the same kind for the same window and page twice must not replace the first capability,
// so each call has to produce its own identifier.
TEST_F(PermissionsTest, TwoEnablingsLeaveTwoCapabilities) {
    auto first =
        app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::Gateways, "gateway-1", dashboard);
    auto second =
        app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::Gateways, "gateway-1", dashboard);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->identifier, second->identifier);
    ASSERT_TRUE(authority().add_capability(*first));
    ASSERT_TRUE(authority().add_capability(*second));
    // The list is copied, so the loop below does not depend on how long the snapshot lives.
    const auto grants = authority().snapshot().allowed.at("gateway_request");
    // Collecting the identifiers in a set asks which capabilities contributed and not how many
    // grants each gave. Had the second addition replaced the first, only one identifier would
    // remain.
    std::set<std::string> from;
    for (const auto& g : grants) from.insert(g.capability);
    EXPECT_EQ(from, (std::set<std::string>{first->identifier, second->identifier}));
    EXPECT_TRUE(allowed("gateway_request", "gateway-1", dashboard));
}

// Without an origin there is nothing to build the remote pattern from, so these kinds return a
// failure and not a capability with an empty or overly wide pattern.
TEST(RuntimeCapability, RemoteKindsNeedAnOrigin) {
    // The first two strings do not parse as absolute URLs. The data: and about: addresses do
    // parse, but their origin is opaque, so they name no host to grant.
    for (const char* url : {"", "not a url", "data:text/html,hi", "about:blank"}) {
        EXPECT_FALSE(
            app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::Gateways, "gateway-1", url))
            << url;
        EXPECT_FALSE(app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::WindowChrome, "w", url))
            << url;
        EXPECT_FALSE(
            app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::NativeBrowser, "main", url))
            << url;
    }
    // Recovery works on local pages and needs no origin, so even an unusable URL does not make it
    // fail.
    EXPECT_TRUE(app_context::make_runtime_capability(app_context::RuntimeCapabilityKind::GatewayRecovery, "gateway-1",
                                                     "not a url"));
}

}  // namespace
}  // namespace zentrova_desktop
