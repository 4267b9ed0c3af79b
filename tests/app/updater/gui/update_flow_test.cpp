// Update runs of the application: the check against a loopback server, the
// manual-download notice without an AppImage, the in-place download,
// verification and installation with an AppImage, the events the main page
// receives, the tray's update item, and the restart into the new file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/desktop_state.hpp"
#include "korvi/services/process_control.hpp"
#include "loopback_http.hpp"
#include "minisign_keys.hpp"
#include "scoped_env.hpp"
#include "tray_app.hpp"
#include "updater/updater.hpp"
#include "updater_plugin/plugin.hpp"

namespace zentrova_desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using updater_test::HttpRequest;
using updater_test::HttpResponse;

// Falls back to /tmp when TMPDIR is unset. The directory is neither made nor cleared here, so a
// test creates what it needs below it.
fs::path case_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp");
}

// Fixture for whole update runs. The server's handler reads release_version, package, signature
// and no_release at the time of a request, so a test sets them before it starts a check, then
// judges the run by the page's events, the tray text and the requests the server saw.
class UpdateFlow : public tray_test::TrayApp, public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy taken from the caller's environment could otherwise receive the requests meant
        // for the loopback server.
        env.set("http_proxy", std::nullopt).set("HTTP_PROXY", std::nullopt).set("all_proxy", std::nullopt);
        env.set("ALL_PROXY", std::nullopt);
        // The public half goes into the plugin's configuration in start_updater(); a test signs
        // its package with the same pair to be accepted.
        key = updater_test::make_minisign_key(case_dir() / "keys");
        server.emplace([this](const HttpRequest& request) { return answer(request); });
    }
    void TearDown() override { stop_app(); }

    // The app with the tray, the updater service's state for the loopback
    // feed, and a recorder of the main page's update events.
    void start_updater(std::string version = "2026.12.8") {
        release_version = std::move(version);
        // A failed ASSERT in a helper returns from that helper alone; the wrapper makes this
        // method stop as well.
        ASSERT_NO_FATAL_FAILURE(start_app_listening());
        ASSERT_NO_FATAL_FAILURE(build_tray(false));
        // The state looked up here is the one start_app_listening() hands to the handle, so that
        // call has to come first.
        handle->state<updater::UpdaterState>()->set_menu_refresh(&tray_menu::refresh_update_menu);
        auto timing = std::make_shared<updater::UpdaterTiming>();
        timing->startup_delay = std::chrono::milliseconds(200);
        handle->manage(timing);
        korvi_plugin_updater::UpdaterPluginOptions options;
        options.bundle_type = korvi_plugin_updater::PackageFormat::AppImage;
        const json config = {{"endpoints", {server->url("/latest.json")}},
                             {"pubkey", key.public_key},
                             {"dangerousInsecureTransportProtocol", true}};
        ASSERT_TRUE(korvi_plugin_updater::setup_updater_plugin(*handle, options, config));
        // An event is kept as a pair of name and payload in order of arrival, hence at(0) and
        // at(1) in the tests. The closing true makes the script's result a plain value instead of
        // what the last listen call returned.
        test_support::eval(*view, R"JS(
            window.__updates = [];
            for (const name of ['not-available', 'available', 'available-manual', 'progress', 'ready', 'error']) {
              window.__KORVI__.event.listen('updater://' + name,
                (e) => window.__updates.push([e.event, e.payload]));
            }
            true)JS");
        settle();
    }

    // As TrayApp::start_app, with the main page allowed to listen for events.
    void start_app_listening() {
        build({"plugin:event|listen", "plugin:event|unlisten"});
        host = std::make_shared<core_test::RecordingHost>();
        queue = gateway_operation_queue::start_gateway_operation_worker(host);
        handle->manage(queue);
        handle->manage(std::make_shared<korvi::Autostart>(
            korvi::AutostartOptions{handle->context().identifier, "Zentrova", "/usr/bin/zentrova", {}}));
        auto dialog_backend = std::make_unique<korvi::TestDialogBackend>();
        // Taken before the backend is moved away on the next line; afterwards the fixture has no
        // other handle on it.
        dialogs = dialog_backend->state();
        handle->manage(std::make_shared<korvi::Dialogs>(std::move(dialog_backend)));
        handle->manage(
            std::make_shared<korvi::TrayProvider>([this]() -> platform::Result<std::unique_ptr<korvi::TrayBackend>> {
                auto made = std::make_unique<korvi::TestTrayBackend>();
                // A borrowed pointer: ownership leaves with the return value, and backend is set
                // when the provider is called, not when it is registered.
                backend = made.get();
                return made;
            }));
        quickchat_state = quickchat::new_quickchat_state(false);
        handle->manage(quickchat_state);
        handle->manage(std::make_shared<keep_awake::KeepAwake>());
        handle->manage(std::make_shared<updater::UpdaterState>());
        start();
    }

    // Serves both halves of an update. Any target other than the manifest gets the package.
    HttpResponse answer(const HttpRequest& request) {
        if (request.target == "/latest.json") {
            // Status 204 stands for a feed without a newer release; a check the user asked for
            // then ends in "not-available".
            if (no_release) return HttpResponse{204, "No Content", {}, "", true, {}};
            const json manifest = {
                {"version", release_version},
                {"notes", "Faster start"},
                {"platforms",
                 {{"linux-x86_64-appimage", {{"url", server->url("/Zentrova.AppImage")}, {"signature", signature}}}}}};
            return HttpResponse{200, "OK", {}, manifest.dump(), true, {}};
        }
        HttpResponse response;
        // Sends pieces of 400 bytes, the last one shorter: 11 bytes make one chunk, 1000 bytes
        // make three of 400, 400 and 200. An empty package gives no chunks.
        for (std::size_t at = 0; at < package.size(); at += 400) response.chunks.push_back(package.substr(at, 400));
        return response;
    }

    // Runs the command's body on a plain thread, as the dispatcher does.
    void check_for_updates() {
        // The command's result is not checked; the outcome shows in the events and the tray.
        core_test::off_main([&] { return updater::check_for_updates(*handle).has_value(); });
        settle();
    }

    // Waits for the first event only, and returns an empty array if none comes within the limit.
    // The list is not cleared between checks, so a later call also returns the earlier events.
    json events() {
        test_support::pump_until([&] { return test_support::eval(*view, "window.__updates.length") != json(0); }, 2);
        return test_support::eval(*view, "window.__updates");
    }
    // Neighbouring repeats become one name, since the number of progress events depends on the
    // chunks: available, progress, progress, ready gives three names. A name that comes back after
    // a different one is listed again.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& entry : events()) {
            const auto name = entry.at(0).get<std::string>();
            if (names.empty() || names.back() != name) names.push_back(name);
        }
        return names;
    }
    std::size_t requests_for(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) count += request.target == target;
        return count;
    }

    test_support::ScopedEnv env;
    updater_test::TestKey key;
    std::optional<updater_test::LoopbackHttpServer> server;
    std::string release_version;
    std::string package;
    // Sent in the manifest as it is, so a test can offer one that does not fit the key.
    std::string signature;
    bool no_release = false;
};

TEST_F(UpdateFlow, AnAppImageIsReplacedAndTheRestartRunsTheNewFile) {
    const fs::path image = case_dir() / "apps" / "Zentrova.AppImage";
    fs::create_directories(image.parent_path());
    // The old file exits with 3 and writes no marker, so a marker written during the restart comes
    // from the new content.
    updater_test::write_all(image, "#!/bin/sh\nexit 3\n");
    ::chmod(image.c_str(), 0751);
    // The package is itself a shell script that writes this file. Its 2000 number signs are a
    // shell comment that stretches the download over at least six chunks.
    const fs::path marker = case_dir() / "restarted";
    package = "#!/bin/sh\necho ran > '" + marker.string() + "'\n" + std::string(2000, '#') + "\n";
    // Covers the exact bytes of package; a later change to package would need a new signature.
    signature = updater_test::minisign_sign(key, package);
    env.set("APPIMAGE", image.string());
    ASSERT_NO_FATAL_FAILURE(start_updater());

    check_for_updates();
    EXPECT_EQ(event_names(), (std::vector<std::string>{"updater://available", "updater://progress",
                                                       "updater://ready"}));
    const json all = events();
    EXPECT_EQ(all.front().at(1), json({{"notes", "Faster start"}, {"version", "2026.12.8"}}));
    // The last entry is "ready", so the one before it is the final progress event, whose count
    // must equal the whole package.
    const json& last_progress = all.at(all.size() - 2).at(1);
    EXPECT_EQ(last_progress.at("downloaded"), package.size());
    EXPECT_TRUE(last_progress.at("total").is_null());  // a chunked body announces no size
    EXPECT_EQ(all.back().at(1).at("version"), "2026.12.8");
    EXPECT_EQ(updater_test::read_all(image), package);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // The mask drops the file type bits. 0751 is an unlikely default, so finding it shows that the
    // old file's mode was carried over.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_TRUE(text_becomes(tray_menu::k_update_action_item, "Restart to update"));
    EXPECT_TRUE(enabled(tray_menu::k_update_action_item));

    // A restart that cannot start leaves the installed update on offer.
    updater::perform_update_action(*handle, false);
    // No ProcessControl has been handed to the handle yet, so this first attempt fails and the
    // action stays "restart".
    EXPECT_EQ(updater::update_action_kind(*handle), update_action::UpdateActionKind::restart);
    EXPECT_TRUE(text_becomes(tray_menu::k_update_action_item, "Restart to update"));

    // The hook records the code instead of ending the test process; -1 means that no exit was
    // requested.
    std::atomic<int> exit_code{-1};
    handle->manage(std::make_shared<korvi::ProcessControl>(
        korvi::ProcessControl::Hooks{[&](int code) { exit_code = code; }, [] {}}));
    updater::perform_update_action(*handle, false);
    // The new file runs as a separate process, so its output is awaited. Comparing the content
    // matters because the shell creates the file before echo fills it.
    EXPECT_TRUE(test_support::pump_until([&] { return updater_test::read_all(marker) == "ran\n"; }, 30));
    EXPECT_EQ(exit_code.load(), 0);
    EXPECT_TRUE(text_becomes(tray_menu::k_update_action_item, "No update action available"));
    // A restart is under way: every later action does nothing.
    updater::perform_update_action(*handle, true);
    EXPECT_EQ(updater::update_action_kind(*handle), update_action::UpdateActionKind::none);
}

TEST_F(UpdateFlow, WithoutAnAppImageTheReleasePageIsOfferedAndNothingIsDownloaded) {
    env.set("APPIMAGE", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(start_updater());
    check_for_updates();
    // ASSERT rather than EXPECT, as the next line reads the first event and would throw on an
    // empty list.
    ASSERT_EQ(event_names(), std::vector<std::string>{"updater://available-manual"});
    const json payload = events().at(0).at(1);
    EXPECT_EQ(payload.at("version"), "2026.12.8");
    EXPECT_EQ(payload.at("notes"), "Faster start");
    EXPECT_EQ(payload.at("releaseUrl"), std::string(updater::release_page_url()));
    EXPECT_EQ(requests_for("/Zentrova.AppImage"), 0u);
    EXPECT_TRUE(text_becomes(tray_menu::k_update_action_item, "Open download page"));
}

TEST_F(UpdateFlow, ABadSignatureIsAnErrorAndOffersTheDownloadPage) {
    const fs::path image = case_dir() / "Zentrova.AppImage";
    updater_test::write_all(image, "old");
    package = "new release";
    // A proper signature of this very package, but from a second key pair, so the key is what
    // fails and not the content.
    signature = updater_test::minisign_sign(updater_test::make_minisign_key(case_dir() / "other"), package);
    env.set("APPIMAGE", image.string());
    ASSERT_NO_FATAL_FAILURE(start_updater());
    check_for_updates();
    // Progress comes before the error: the package is downloaded first and its signature checked
    // afterwards.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"updater://available", "updater://progress",
                                                       "updater://error"}));
    EXPECT_EQ(events().back().at(1),
              json({{"message", "The signature was created with a different key than the one provided"}}));
    EXPECT_EQ(updater_test::read_all(image), "old");
    EXPECT_TRUE(text_becomes(tray_menu::k_update_action_item, "Open download page"));
}

TEST_F(UpdateFlow, TheMainPageBeingReadyTwiceStartsOneQuietCheck) {
    no_release = true;
    ASSERT_NO_FATAL_FAILURE(start_updater());
    updater::updater_ready(*handle);
    updater::updater_ready(*handle);
    EXPECT_TRUE(test_support::pump_until([&] { return requests_for("/latest.json") == 1; }, 30));
    EXPECT_TRUE(test_support::pump_until([&] { return !handle->state<updater::UpdaterState>()->busy->load(); }, 30));
    // The condition is never true, so this keeps the event loop turning for the full limit and
    // gives a second check time to reach the server.
    test_support::pump_until([] { return false; }, 1);
    EXPECT_EQ(requests_for("/latest.json"), 1u);
    // Not asked for by the user: finding nothing stays quiet.
    EXPECT_TRUE(events().empty()) << events().dump();

    // The same feed now answers a check the user asked for. The event that arrives also shows that
    // the recorder was working during the silence above.
    check_for_updates();
    EXPECT_EQ(event_names(), std::vector<std::string>{"updater://not-available"});
    EXPECT_TRUE(events().at(0).at(1).is_null());
}

}  // namespace
}  // namespace zentrova_desktop
