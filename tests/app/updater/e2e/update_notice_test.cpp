// Update notices as the desktop shows them: an update run of the application
// in the real window shell, against a loopback feed, with python3-dbusmock's
// notification daemon on the private session bus recording what the
// notification service sends.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_app.hpp"
#include "loopback_http.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"
#include "updater/updater.hpp"
#include "updater_plugin/plugin.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using updater_test::HttpRequest;
using updater_test::HttpResponse;

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";

bool daemon_running(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", k_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

struct Shown {
    std::string summary;
    std::string body;
};

// python3-dbusmock's notification daemon, which records every call: with
// the template's capabilities (among them "body-markup"), or with those
// given.
class MockDaemon {
public:
    explicit MockDaemon(std::optional<std::string> capabilities) {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        platform::process::Command command;
        command.program = "python3";
        command.args = {"-m", "dbusmock", "--template", "notification_daemon"};
        if (capabilities) command.args.insert(command.args.end(), {"--parameters", json{{"capabilities", *capabilities}}.dump()});
        command.stdout_mode = platform::process::Stdio::null_device;
        auto child = platform::process::spawn(command);
        if (child) m_child.emplace(std::move(*child));
    }
    ~MockDaemon() {
        if (m_child) {
            (void)m_child->kill(SIGTERM);
            (void)m_child->wait();
        }
        if (m_bus) g_object_unref(m_bus);
    }
    bool running() const {
        for (int i = 0; i < 750; ++i) {
            if (m_bus && daemon_running(m_bus)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<Shown> notifies() const {
        std::vector<Shown> out;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, k_name, k_path, "org.freedesktop.DBus.Mock",
                                                      "GetMethodCalls", g_variant_new("(s)", "Notify"),
                                                      G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, nullptr);
        if (!reply) return out;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            GVariant* args = g_variant_get_child_value(call, 1);
            auto text = [&](gsize at) {
                GVariant* boxed = g_variant_get_child_value(args, at);
                GVariant* value = g_variant_get_variant(boxed);
                std::string s = g_variant_get_string(value, nullptr);
                g_variant_unref(value);
                g_variant_unref(boxed);
                return s;
            };
            out.push_back({text(3), text(4)});
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return out;
    }

private:
    GDBusConnection* m_bus = nullptr;
    std::optional<platform::process::Child> m_child;
};

// The notices of one run, on a notification server that shows body markup
// (the parameter none) or one with the capabilities given.
class UpdateNotices : public core_test::CoreApp, public ::testing::TestWithParam<std::optional<std::string>> {
protected:
    UpdateNotices() : daemon(GetParam()) {}

    void SetUp() override {
        env.set("http_proxy", std::nullopt).set("HTTP_PROXY", std::nullopt).set("all_proxy", std::nullopt);
        env.set("ALL_PROXY", std::nullopt).set("APPIMAGE", std::nullopt);
        ASSERT_TRUE(daemon.running());
        server.emplace([this](const HttpRequest&) { return HttpResponse{200, "OK", {}, manifest.dump(), true, {}}; });
        build({});
        handle->manage(std::make_shared<updater::UpdaterState>());
        start();
        korvi_plugin_updater::UpdaterPluginOptions options;
        options.bundle_type = korvi_plugin_updater::PackageFormat::AppImage;
        const json config = {{"endpoints", {server->url("/latest.json")}},
                             {"pubkey", "unused"},
                             {"dangerousInsecureTransportProtocol", true}};
        ASSERT_TRUE(korvi_plugin_updater::setup_updater_plugin(*handle, options, config));
    }
    void TearDown() override { stop(); }

    // Window "main" away from the application page, as with a Gateway's
    // dashboard: every notice the user asked for is a desktop notification.
    void leave_app_page() {
        ASSERT_TRUE(view->navigate("about:blank"));
        ASSERT_TRUE(main_url_becomes("about:blank"));
    }

    MockDaemon daemon;
    test_support::ScopedEnv env;
    json manifest;
    std::optional<updater_test::LoopbackHttpServer> server;
};

// Markup a server sent reaches the user as text: escaped for a server that
// shows body markup, as it came for one that shows plain text.
TEST_P(UpdateNotices, MarkupAServerSentIsShownAsText) {
    // The error of a manifest that does not read quotes the manifest's value.
    manifest = {{"version", "2026.12.8"},
                {"platforms", {{"linux-x86_64-appimage", "<a href='https://evil.example/'>Update now</a> & more"}}}};
    ASSERT_NO_FATAL_FAILURE(leave_app_page());
    core_test::off_main([&] { return updater::check_for_updates(*handle).has_value(); });

    std::vector<Shown> shown;
    ASSERT_TRUE(test_support::pump_until([&] {
        shown = daemon.notifies();
        return !shown.empty();
    }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Zentrova");
    if (GetParam()) {
        EXPECT_EQ(shown[0].body,
                  "Update check failed: invalid type: string \"<a href='https://evil.example/'>Update now</a> & more\", "
                  "expected struct ReleaseManifestPlatform");
    } else {
        EXPECT_EQ(shown[0].body,
                  "Update check failed: invalid type: string &quot;&lt;a href=&apos;https://evil.example/&apos;&gt;"
                  "Update now&lt;/a&gt; &amp; more&quot;, expected struct ReleaseManifestPlatform");
    }
}

INSTANTIATE_TEST_SUITE_P(NotificationServers, UpdateNotices,
                         ::testing::Values(std::nullopt, std::optional<std::string>("body actions icon-static")),
                         [](const ::testing::TestParamInfo<std::optional<std::string>>& info) {
                             return std::string(info.param ? "PlainText" : "BodyMarkup");
                         });

}  // namespace
}  // namespace zentrova_desktop
