// The permission gate: resolution of manifests and capabilities, matching of
// windows, local pages and remote URL patterns, runtime capabilities.
#include <gtest/gtest.h>

#include "korvi/permissions.hpp"

namespace {

using korvi::Authority;
using korvi::Caller;
using korvi::Capability;
using korvi::Manifest;
using korvi::Permission;

std::map<std::string, Manifest> manifests() {
    Manifest app;
    app.key = "__app-acl__";
    for (const char* command : {"build_info", "window_chrome_request", "gateway_request"}) {
        std::string id = command;
        for (auto& c : id) if (c == '_') c = '-';
        app.permissions["allow-" + id] = Permission{"allow-" + id, {command}, {}, {}, {}, {}, {}, {}};
        app.permissions["deny-" + id] = Permission{"deny-" + id, {}, {command}, {}, {}, {}, {}, {}};
    }
    app.permissions["allow-quickchat"] = Permission{"allow-quickchat", {"quickchat_hide", "quickchat_send"}, {}, {}, {}, {}, {}, {}};
    Manifest event;
    event.key = "core:event";
    event.permissions["allow-listen"] = Permission{"allow-listen", {"listen"}, {}, {}, {}, {}, {}, {}};
    Manifest updater;
    updater.key = "updater";
    updater.permissions["allow-check"] = Permission{"allow-check", {"check"}, {}, {}, {}, {}, {}, {}};
    updater.permissions["allow-install"] = Permission{"allow-install", {"install"}, {}, {}, {}, {}, {}, {}};
    updater.default_permissions = std::vector<std::string>{"allow-check", "allow-install"};
    return {{app.key, app}, {event.key, event}, {updater.key, updater}};
}

Capability local(std::string id, std::vector<std::string> windows, std::vector<std::string> permissions) {
    Capability c;
    c.identifier = std::move(id);
    c.windows = std::move(windows);
    c.permissions = std::move(permissions);
    c.local = true;
    return c;
}

Authority authority(std::vector<Capability> capabilities) {
    auto m = manifests();
    auto resolved = Authority::resolve(m, capabilities);
    EXPECT_TRUE(resolved) << resolved.error().message;
    return Authority(std::move(m), resolved.value_or(korvi::ResolvedCommands{}));
}

const std::string app_page = "korvi://localhost/";

TEST(Permissions, StaticGrantsFollowWindowAndPage) {
    Authority gate = authority({
        local("local-companion", {"main"}, {"allow-build-info", "core:event:allow-listen", "updater:default"}),
        local("quickchat", {"quickchat"}, {"allow-quickchat"}),
        Capability{"drag-elsewhere", "", {"main"}, {}, {"allow-window-chrome-request"}, true, {}, std::vector<std::string>{"macos"}},
    });
    struct Case {
        std::string command, window, url;
        bool allowed;
    };
    const Case cases[] = {
        {"build_info", "main", app_page, true},
        {"build_info", "main", "korvi://localhost/index.html?mode=error", true},
        {"build_info", "quickchat", app_page, false},
        {"build_info", "main", "https://evil.example/", false},  // local grants cover app pages only
        {"Build_info", "main", app_page, false},
        {"quickchat_send", "quickchat", app_page, true},
        {"quickchat_send", "main", app_page, false},
        {"plugin:event|listen", "main", app_page, true},
        {"plugin:updater|install", "main", app_page, true},  // through the default set
        {"plugin:updater|check", "quickchat", app_page, false},
        {"window_chrome_request", "main", app_page, false},  // capability for another platform
    };
    for (const auto& c : cases) {
        auto r = gate.check(c.command, Caller{c.window, c.window, c.url});
        EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window << " at " << c.url;
        if (!c.allowed) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Command " + c.command + " not allowed by ACL");
        }
    }
}

TEST(Permissions, UnknownPermissionFailsResolution) {
    auto m = manifests();
    auto r = Authority::resolve(m, {local("x", {"main"}, {"allow-nothing"})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Permission allow-nothing not found");
    r = Authority::resolve(m, {local("x", {"main"}, {"nosuch:allow-x"})});
    ASSERT_FALSE(r);
}

TEST(Permissions, RuntimeCapabilityAdmitsItsOriginOnly) {
    Authority gate = authority({local("local-companion", {"main"}, {"allow-build-info"})});
    Capability runtime;
    runtime.identifier = "gateways-1";
    runtime.windows = {"gateway-a"};
    runtime.remote = {"https://gw.example:8443/*"};
    ASSERT_TRUE(runtime.add_permission("allow-gateway-request"));
    ASSERT_TRUE(gate.add_capability(runtime));

    struct Case {
        std::string window, url;
        bool allowed;
    };
    const Case cases[] = {
        {"gateway-a", "https://gw.example:8443/", true},
        {"gateway-a", "https://gw.example:8443/chat/session?x=1#f", true},
        {"gateway-a", "https://GW.example:8443/a", true},
        {"gateway-a", "https://gw.example/", false},                // another port is another origin
        {"gateway-a", "http://gw.example:8443/", false},            // another scheme
        {"gateway-a", "https://gw.example:8443.evil.com/", false},  // host continues
        {"gateway-a", "https://gw.example:8443@evil.com/", false},  // user information
        {"gateway-a", "https://evil.com/https://gw.example:8443/", false},
        {"gateway-a", app_page, false},  // a remote grant does not cover app pages
        {"gateway-b", "https://gw.example:8443/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gate.check("gateway_request", Caller{c.window, c.window, c.url}).has_value(), c.allowed)
            << c.window << " at " << c.url;
    }
}

TEST(Permissions, WildcardHostCoversWholeLabelsOnly) {
    Authority gate = authority({});
    Capability c;
    c.identifier = "w";
    c.windows = {"gateway-*"};
    c.remote = {"https://*.example.com/*"};
    c.permissions = {"allow-gateway-request"};
    ASSERT_TRUE(gate.add_capability(c));
    EXPECT_TRUE(gate.check("gateway_request", Caller{"gateway-7", "gateway-7", "https://a.b.example.com/x"}));
    EXPECT_FALSE(gate.check("gateway_request", Caller{"gateway-7", "gateway-7", "https://evil.com/x.example.com/"}));
    EXPECT_FALSE(gate.check("gateway_request", Caller{"gateway-7", "gateway-7", "https://example.com/"}));
    EXPECT_FALSE(gate.check("gateway_request", Caller{"main", "main", "https://a.example.com/"}));
}

// Both sides are compared as parsed origins: a written default port, letter
// case, IDNA, percent-encoding and the spellings of an IPv6 address are the
// same origin; anything that changes the origin is not.
TEST(Permissions, RemotePatternsCompareParsedOrigins) {
    struct Case {
        std::string pattern, url;
        bool matches;
    };
    const Case cases[] = {
        {"https://gw.example:443/*", "https://gw.example/chat", true},
        {"https://gw.example/*", "https://gw.example:443/chat", true},
        {"http://gw.example:80/*", "http://gw.example/", true},
        {"https://gw.example:80/*", "https://gw.example/", false},
        {"HTTPS://GW.Example/*", "https://gw.example/a", true},
        {"https://gw.example/*", "https://gw%2Eexample/a", true},
        {"https://gw%2eexample/*", "https://gw.example/a", true},
        {"https://xn--bcher-kva.example/*", "https://b\xc3\xbc" "cher.example/", true},
        {"https://b\xc3\xbc" "cher.example/*", "https://xn--bcher-kva.example/", true},
        {"https://[::1]:8443/*", "https://[0:0:0:0:0:0:0:1]:8443/x", true},
        {"https://[0::1]:8443/*", "https://[::1]:8443/x", true},
        {"https://[::1]:8443/*", "https://[::2]:8443/x", false},
        {"https://[::1]/*", "https://[::1]:8443/x", false},
        {"https://127.0.0.1:8443/*", "https://0x7f.1:8443/", true},
        {"https://*.example.com/*", "https://A.Example.COM/x", true},
        {"https://*.example.com/*", "https://a.example.com:443/x", true},
        {"https://*.example.com:8443/*", "https://a.example.com/x", false},
        {"https://*/*", "https://anything.test/", true},
        {"https://*/*", "https://127.0.0.1/", false},  // a star stands for DNS labels only
        {"https://gw.example/ui/*", "https://gw.example/ui/../admin", false},  // dot segments resolved first
        {"https://gw.example/ui/*", "https://gw.example/ui/a?b=1#c", true},
        {"https://gw.example/*", "https://user:pw@gw.example/", false},
        {"https://gw.example/*", "https://:pw@gw.example/", false},
        {"https://user@gw.example/*", "https://user@gw.example/", false},
        {"https://gw.*.com/*", "https://gw.a.com/", false},  // a star only as the leading label
        {"https://gw.example/*", "not a url", false},
        {"https://gw.example/*", "https://gw.example:99999/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvi::url_matches_pattern(c.pattern, c.url), c.matches) << c.pattern << " against " << c.url;
    }
}

TEST(Permissions, AppPagesAreKorviLocalhostOnly) {
    struct Case {
        std::string url;
        bool app;
    };
    const Case cases[] = {
        {"korvi://localhost/", true},
        {"korvi://localhost", true},
        {"KORVI://localhost/index.html?x#y", true},
        {"korvi://localhost:1/", false},
        {"korvi://user@localhost/", false},
        {"korvi://localhost.evil/", false},
        {"korvi://evil/localhost/", false},
        {"korvi:localhost", false},
        {"https://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(korvi::is_app_url(c.url), c.app) << c.url;
}

TEST(Permissions, DenyOutranksAllowAndPruningDropsOnlyRuntimeGrantsOfTheWindow) {
    Authority gate = authority({local("static", {"gateway-settings"}, {"allow-window-chrome-request"})});
    Capability a;
    a.identifier = "window-chrome-a";
    a.windows = {"gateway-settings"};
    a.remote = {"https://gw.example/*"};
    a.permissions = {"allow-window-chrome-request"};
    Capability b = a;
    b.identifier = "window-chrome-b";
    ASSERT_TRUE(gate.add_capability(a));
    ASSERT_TRUE(gate.add_capability(b));
    const Caller remote{"gateway-settings", "gateway-settings", "https://gw.example/ui"};
    EXPECT_TRUE(gate.check("window_chrome_request", remote));

    gate.prune_window("gateway-settings");
    EXPECT_FALSE(gate.check("window_chrome_request", remote));
    EXPECT_TRUE(gate.check("window_chrome_request", Caller{"gateway-settings", "gateway-settings", app_page}));

    Capability deny = local("deny", {"gateway-settings"}, {"deny-window-chrome-request"});
    ASSERT_TRUE(gate.add_capability(deny));
    EXPECT_FALSE(gate.check("window_chrome_request", Caller{"gateway-settings", "gateway-settings", app_page}));
}

TEST(Permissions, IdentifiersAndCommandNames) {
    EXPECT_TRUE(korvi::is_valid_permission_identifier("allow-close-connection-settings"));
    EXPECT_TRUE(korvi::is_valid_permission_identifier("core:event:allow-listen"));
    EXPECT_TRUE(korvi::is_valid_permission_identifier("updater:default"));
    for (const char* bad : {"", "Allow-x", "allow_x", "a::b", ":a", "a:", "a:b:c:d", "allow x"}) {
        EXPECT_FALSE(korvi::is_valid_permission_identifier(bad)) << bad;
    }
    Capability c;
    EXPECT_FALSE(c.add_permission("Bad"));
    EXPECT_TRUE(c.permissions.empty());
    EXPECT_EQ(korvi::command_name_for("__app-acl__", "build_info"), "build_info");
    EXPECT_EQ(korvi::command_name_for("core:event", "listen"), "plugin:event|listen");
    EXPECT_EQ(korvi::command_name_for("updater", "download_and_install"), "plugin:updater|download_and_install");
}

TEST(Permissions, GlobMatching) {
    EXPECT_TRUE(korvi::glob_match("main", "main"));
    EXPECT_FALSE(korvi::glob_match("main", "main2"));
    EXPECT_TRUE(korvi::glob_match("gateway-*", "gateway-"));
    EXPECT_TRUE(korvi::glob_match("gateway-*", "gateway-settings"));
    EXPECT_FALSE(korvi::glob_match("gateway-*", "gateway"));
    EXPECT_TRUE(korvi::glob_match("*-x-?", "a-x-b"));
    EXPECT_FALSE(korvi::glob_match("*-x-?", "a-x-bc"));
    EXPECT_TRUE(korvi::glob_match("*", ""));
}

}  // namespace
