// The installer: its command line per channel and flag, its progress events
// and output tail, and our own install script installing the development CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/cli_installer.hpp"
#include "runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;
using namespace zentrova_desktop::cli_installer;
using ::testing::HasSubstr;

TEST(InstallerCommand, ArgumentsPerChannelAndFlag) {
    struct Case {
        InstallChannel channel;
        bool runtime_only;
        std::vector<std::string> after_version;
    };
    const Case cases[] = {
        {InstallChannel::stable, false, {}},
        {InstallChannel::beta, false, {}},
        {InstallChannel::beta, true, {"--runtime-only", "--npm"}},
        {InstallChannel::dev, false, {"--install-method", "git", "--git-dir", "/p/dev/zentrova"}},
        {InstallChannel::dev, true, {"--runtime-only", "--install-method", "git", "--git-dir", "/p/dev/zentrova"}},
    };
    for (const auto& c : cases) {
        const auto command = installer_command("/r/install-cli.sh", c.channel, "/p", "v", c.runtime_only);
        std::vector<std::string> expected{"/r/install-cli.sh", "--json", "--no-onboard", "--prefix", "/p", "--version", "v"};
        expected.insert(expected.end(), c.after_version.begin(), c.after_version.end());
        EXPECT_EQ(command.program, "bash");
        EXPECT_EQ(command.args, expected);
        EXPECT_EQ(command.stdin_mode, platform::process::Stdio::null_device);
    }
}

TEST(InstallerCommand, VersionPerChannel) {
    EXPECT_EQ(channel_version(InstallChannel::stable, true, "0.1.0"), "latest");
    EXPECT_EQ(channel_version(InstallChannel::stable, true, "2.3.4"), "2.3.4");
    EXPECT_EQ(channel_version(InstallChannel::stable, false, "2.3.4"), "latest");
    EXPECT_EQ(channel_version(InstallChannel::beta, true, "2.3.4"), "beta");
    EXPECT_EQ(channel_version(InstallChannel::dev, false, "2.3.4"), "main");
    EXPECT_EQ(deserialize_install_channel("dev").value(), InstallChannel::dev);
    EXPECT_THAT(deserialize_install_channel("nightly").error().message,
                HasSubstr("invalid args `channel` for command `install_cli`: unknown variant `nightly`"));
}

class Installer : public runtime_test::FakeCliTest {
protected:
    void SetUp() override {
        FakeCliTest::SetUp();
        host.app_version = "2.3.4";
        host.resolve_resource = [this](std::string_view) -> platform::Result<fs::path> { return script; };
        host.emit_to_main = [this](std::string_view event, const nlohmann::ordered_json& payload) -> platform::Result<> {
            events.push_back(std::string(event) + " " + payload.dump());
            return {};
        };
    }
    void script_body(const std::string& body) {
        script = root / "install-cli.sh";
        runtime_test::write_file(script, body);
    }
    InstallerHost host;
    fs::path script;
    std::vector<std::string> events;
};

TEST_F(Installer, FailureQuotesTheLast24PlainLinesAndEveryLineIsAnEvent) {
    script_body(
        "echo '{\"event\":\"step\",\"name\":\"x\"}'\n"
        "for i in $(seq 1 30); do echo \"line $i\"; done\n"
        "echo 'on stderr' >&2\n"
        "printf 'bad \\377 byte\\r\\n'\n"
        "echo 'see http://u:p@127.0.0.1/#token=zz'\n"
        "printf 'no newline'\n"
        "exit 1\n");
    auto result = run_bundled_installer(host, InstallChannel::stable, root / "prefix", "latest", false);
    ASSERT_FALSE(result);
    const std::string& text = result.error().message;
    EXPECT_THAT(text, ::testing::StartsWith("Installer exited with exit status: 1\n"));
    EXPECT_THAT(text, Not(HasSubstr("\"event\"")));
    // 34 plain lines; the two streams interleave as they come, so only the
    // oldest lines are sure to be gone.
    EXPECT_THAT(text, Not(HasSubstr("line 1\n")));
    EXPECT_THAT(text, HasSubstr("line 30"));
    EXPECT_THAT(text, HasSubstr("bad \xEF\xBF\xBD byte"));
    EXPECT_THAT(text, HasSubstr("http://[redacted]@127.0.0.1/#[redacted]"));
    EXPECT_THAT(text, HasSubstr("no newline"));
    int lines = 1;
    for (char c : text.substr(text.find('\n') + 1)) lines += c == '\n';
    EXPECT_EQ(lines, 24);
    EXPECT_EQ(events.size(), 35u);
    EXPECT_EQ(events.front(), R"(install-progress {"stream":"stdout","line":"{\"event\":\"step\",\"name\":\"x\"}"})");
}

TEST_F(Installer, SuccessWhateverPrintedAndNoEventsWithAStartFunction) {
    script_body("echo hello; echo oops >&2; exit 0\n");
    ASSERT_TRUE(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true));
    EXPECT_EQ(events.size(), 2u);
    events.clear();
    int started = 0;
    StartFunction start = [&](const platform::process::Command& command) {
        ++started;
        return platform::process::spawn(command);
    };
    ASSERT_TRUE(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true, start));
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(events.empty());
    script_body("exit 3\n");
    EXPECT_EQ(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true).error().message,
              "Installer exited with exit status: 3");
    host.resolve_resource = [](std::string_view) -> platform::Result<fs::path> { return platform::fail("no such resource"); };
    EXPECT_EQ(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true).error().message,
              "Bundled installer is unavailable: no such resource");
}

TEST_F(Installer, OurScriptInstallsTheDevelopmentCliOnlyForTheDevChannel) {
    script = fs::path(ZENTROVA_SOURCE_DIR) / "resources" / "install-cli.sh";
    env.set("ZENTROVA_DEV_CLI", FAKE_CLI_PATH);
    auto stable = install_cli_from_channel(host, InstallChannel::stable, true);
    ASSERT_FALSE(stable);
    EXPECT_THAT(stable.error().message, HasSubstr("installer is not bundled with this build"));
    ASSERT_TRUE(inspect_cli_launcher(home / ".zentrova").value());

    ASSERT_TRUE(install_cli_from_channel(host, InstallChannel::dev, true)) << "installed";
    EXPECT_FALSE(inspect_cli_launcher(home / ".zentrova").value());
    auto cli = cli_location::cli_at_prefix(home / ".zentrova");
    ASSERT_TRUE(cli) << cli.error().text();
    bool done = false;
    for (const auto& e : events) done = done || e.find(R"(\"event\":\"done\")") != std::string::npos;
    EXPECT_TRUE(done);
}

TEST_F(Installer, LauncherInspection) {
    const auto prefix = root / "p";
    fs::create_directories(prefix / "bin");
    EXPECT_TRUE(inspect_cli_launcher(prefix).value());
    fs::create_symlink(prefix / "nowhere", prefix / "bin" / "zentrova");
    EXPECT_FALSE(inspect_cli_launcher(prefix).value());
}

TEST_F(Installer, BrowserRuntimeUsesAMatchingCliAndRefusesARedirectedDirectory) {
    env.set("FAKE_CLI_VERSION", "2.3.4");
    auto found = prepare_browser_runtime(host, false, [] { return true; });
    ASSERT_TRUE(found) << found.error().message;
    env.set("FAKE_CLI_VERSION", "9.9.9");
    const auto data = root / "data";
    host.data_dir = [data]() -> platform::Result<fs::path> { return data; };
    fs::create_directories(data);
    fs::create_symlink(root, data / "browser-runtime");
    EXPECT_EQ(prepare_browser_runtime(host, true, [] { return true; }).error().message,
              "Browser runtime directory is unavailable or redirected.");
    fs::remove(data / "browser-runtime");
    EXPECT_EQ(prepare_browser_runtime(host, false, [] { return true; }).error().message,
              "Prepare the local browser runtime with the install action first.");
}

}  // namespace
