// The installer: its command line per channel and flag, its progress events
// and output tail, and our own install script installing the development CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.hpp"
#include "runtime/cli_installer.hpp"
#include "runtime_test_support.hpp"
#include "stderr_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop;
using namespace zentrova_desktop::cli_installer;
using ::testing::HasSubstr;

// Arguments are compared as a whole vector, so their order is part of the contract: the fixed
// block first, then what the channel adds. The git directory is derived from the prefix, so "/p"
// gives "/p/dev/zentrova". With runtime_only, beta also gets "--npm", while dev keeps its git
// arguments and gets no "--npm".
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
        // The version goes through untouched: "v" is no real version and still has to come out
        // right after "--version".
        const auto command = installer_command("/r/install-cli.sh", c.channel, "/p", "v", c.runtime_only);
        std::vector<std::string> expected{"/r/install-cli.sh", "--json", "--no-onboard", "--prefix", "/p", "--version", "v"};
        expected.insert(expected.end(), c.after_version.begin(), c.after_version.end());
        EXPECT_EQ(command.program, "bash");
        EXPECT_EQ(command.args, expected);
        // With the null device as standard input, a script that tries to read an answer gets end
        // of file instead of waiting.
        EXPECT_EQ(command.stdin_mode, platform::process::Stdio::null_device);
    }
}

// The app's own version is used only for stable with the flag set, and even then 0.1.0 falls back
// to "latest". Beta and dev answer with a fixed name, whatever version is passed.
TEST(InstallerCommand, VersionPerChannel) {
    EXPECT_EQ(channel_version(InstallChannel::stable, true, "0.1.0"), "latest");
    EXPECT_EQ(channel_version(InstallChannel::stable, true, "2.3.4"), "2.3.4");
    EXPECT_EQ(channel_version(InstallChannel::stable, false, "2.3.4"), "latest");
    EXPECT_EQ(channel_version(InstallChannel::beta, true, "2.3.4"), "beta");
    EXPECT_EQ(channel_version(InstallChannel::dev, false, "2.3.4"), "main");
    EXPECT_EQ(deserialize_install_channel("dev").value(), InstallChannel::dev);
    // An unknown channel is an error that names the argument, the command and the rejected value;
    // it does not fall back to stable.
    EXPECT_THAT(deserialize_install_channel("nightly").error().message,
                HasSubstr("invalid args `channel` for command `install_cli`: unknown variant `nightly`"));
}

class Installer : public runtime_test::FakeCliTest {
protected:
    void SetUp() override {
        FakeCliTest::SetUp();
        host.app_version = "2.3.4";
        // The lambda captures the fixture, not the path, so a test may choose its script after
        // SetUp. The resource name is ignored: whatever is asked for, the current script is the
        // answer.
        host.resolve_resource = [this](std::string_view) -> platform::Result<fs::path> { return script; };
        // Each event is kept as its name, a space and its JSON. ordered_json keeps the keys in
        // insertion order, which lets a test compare the whole string. dump() throws on invalid
        // UTF-8, so a raw byte from the script has to be replaced before it gets here.
        host.emit_to_main = [this](std::string_view event, const nlohmann::ordered_json& payload) -> platform::Result<> {
            events.push_back(std::string(event) + " " + payload.dump());
            return {};
        };
    }
    // Bash gets the file as an argument, so a body needs no "#!" line. A second call in the same
    // test replaces the script for the next run.
    void script_body(const std::string& body) {
        script = root / "install-cli.sh";
        runtime_test::write_file(script, body);
    }
    InstallerHost host;
    fs::path script;
    std::vector<std::string> events;
};

// The script prints 35 lines: one JSON event, 30 numbered lines, one on standard error, the bad
// byte, the URL and the unterminated last line. All 35 are emitted, but the JSON one is left out
// of the error text, which quotes the last 24 of the other 34.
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
    // The shell's printf turns \377 into the single byte 0xFF, which is not UTF-8 and becomes
    // U+FFFD, the three bytes EF BF BD. The carriage return before the newline belongs to the line
    // ending, not to the line.
    EXPECT_THAT(text, HasSubstr("bad \xEF\xBF\xBD byte"));
    // Both the user part and the fragment of a URL are replaced, while host and path stay
    // readable.
    EXPECT_THAT(text, HasSubstr("http://[redacted]@127.0.0.1/#[redacted]"));
    EXPECT_THAT(text, HasSubstr("no newline"));
    // Counting starts at 1 because the last quoted line has no newline after it: 24 lines are
    // joined by 23 newlines. The substr skips the exit status line.
    int lines = 1;
    for (char c : text.substr(text.find('\n') + 1)) lines += c == '\n';
    EXPECT_EQ(lines, 24);
    EXPECT_EQ(events.size(), 35u);
    // Each stream keeps its own order; which stream is heard first is the
    // readers' race.
    const auto first_stdout = std::find_if(events.begin(), events.end(), [](const std::string& event) {
        return event.find(R"("stream":"stdout")") != std::string::npos;
    });
    ASSERT_NE(first_stdout, events.end());
    // The script's line is itself JSON, so its quotes appear escaped inside the payload string.
    EXPECT_EQ(*first_stdout, R"(install-progress {"stream":"stdout","line":"{\"event\":\"step\",\"name\":\"x\"}"})");
}

// Only the exit status decides: output on standard error does not make a run fail. The two events
// are "hello" and "oops", one from each stream.
TEST_F(Installer, SuccessWhateverPrintedAndNoEventsWithAStartFunction) {
    script_body("echo hello; echo oops >&2; exit 0\n");
    ASSERT_TRUE(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true));
    EXPECT_EQ(events.size(), 2u);
    events.clear();
    int started = 0;
    // A caller's start function takes over the launch and is called once for the run. The script
    // still prints its two lines, but none of them reaches emit_to_main.
    StartFunction start = [&](const platform::process::Command& command) {
        ++started;
        return platform::process::spawn(command);
    };
    ASSERT_TRUE(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true, start));
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(events.empty());
    script_body("exit 3\n");
    // With nothing printed, the message is the status alone, without a trailing newline or an
    // empty tail.
    EXPECT_EQ(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true).error().message,
              "Installer exited with exit status: 3");
    host.resolve_resource = [](std::string_view) -> platform::Result<fs::path> { return platform::fail("no such resource"); };
    EXPECT_EQ(run_bundled_installer(host, InstallChannel::beta, root / "prefix", "beta", true).error().message,
              "Bundled installer is unavailable: no such resource");
}

TEST_F(Installer, OurScriptInstallsTheDevelopmentCliOnlyForTheDevChannel) {
    script = fs::path(ZENTROVA_SOURCE_DIR) / "resources" / "install-cli.sh";
    // The variable is set for both runs below, so the channel alone makes the difference between
    // refusal and installation.
    env.set("ZENTROVA_DEV_CLI", FAKE_CLI_PATH);
    auto stable = install_cli_from_channel(host, InstallChannel::stable, true);
    ASSERT_FALSE(stable);
    EXPECT_THAT(stable.error().message, HasSubstr("installer is not bundled with this build"));
    // True means that nothing is at bin/zentrova under the prefix, so the refused stable run left
    // no launcher behind. After the dev run the same call returns false.
    ASSERT_TRUE(inspect_cli_launcher(home / ".zentrova").value());

    ASSERT_TRUE(install_cli_from_channel(host, InstallChannel::dev, true)) << "installed";
    EXPECT_FALSE(inspect_cli_launcher(home / ".zentrova").value());
    auto cli = cli_location::cli_at_prefix(home / ".zentrova");
    ASSERT_TRUE(cli) << cli.error().text();
    bool done = false;
    // The script's own JSON line is nested in the payload as a string, hence the literal
    // backslashes before the quotes in the raw string.
    for (const auto& e : events) done = done || e.find(R"(\"event\":\"done\")") != std::string::npos;
    EXPECT_TRUE(done);
}

TEST_F(Installer, LauncherInspection) {
    const auto prefix = root / "p";
    fs::create_directories(prefix / "bin");
    EXPECT_TRUE(inspect_cli_launcher(prefix).value());
    // A dangling link counts as a launcher being there. A check that followed the link would find
    // no target and report the place as free.
    fs::create_symlink(prefix / "nowhere", prefix / "bin" / "zentrova");
    EXPECT_FALSE(inspect_cli_launcher(prefix).value());
}

TEST_F(Installer, BrowserRuntimeUsesAMatchingCliAndRefusesARedirectedDirectory) {
    env.set("FAKE_CLI_VERSION", "2.3.4");
    // The CLI reports 2.3.4, the same as host.app_version, so it is accepted although the second
    // argument is false.
    auto found = prepare_browser_runtime(host, false, [] { return true; });
    ASSERT_TRUE(found) << found.error().message;
    // From here on the versions differ, so the CLI no longer qualifies and the result depends on
    // the data directory.
    env.set("FAKE_CLI_VERSION", "9.9.9");
    const auto data = root / "data";
    host.data_dir = [data]() -> platform::Result<fs::path> { return data; };
    fs::create_directories(data);
    // The link leads to an existing directory, yet it is refused: writing through it would put the
    // runtime outside the data directory.
    fs::create_symlink(root, data / "browser-runtime");
    EXPECT_EQ(prepare_browser_runtime(host, true, [] { return true; }).error().message,
              "Browser runtime directory is unavailable or redirected.");
    fs::remove(data / "browser-runtime");
    // The link is gone, so the remaining obstacle is the false argument: nothing is prepared yet,
    // and the error points to the install action.
    EXPECT_EQ(prepare_browser_runtime(host, false, [] { return true; }).error().message,
              "Prepare the local browser runtime with the install action first.");
}

// The bound is 8 bytes. In "123456789abc\r\n" the first 8 are kept and 5 are dropped: "9abc" and
// the carriage return, which counts once the line is over the bound. In "1234567éz" the two bytes
// of "é" would end at byte 9, so 7 are kept and 3 dropped.
TEST(InstallerLines, LinesAreCutAtTheBoundWhateverTheChunks) {
    const struct {
        std::string input;
        std::vector<std::string> lines;
        std::uint64_t dropped;
    } cases[] = {
        {"a\nb\r\n\nlast", {"a", "b", "", "last"}, 0},
        {"12345678\n", {"12345678"}, 0},
        // A carriage return does not count against the bound.
        {"12345678\r\n", {"12345678"}, 0},
        {"123456789\nnext\n", {"12345678", "next"}, 1},
        {"123456789abc\r\nnext", {"12345678", "next"}, 5},
        {"123456789", {"12345678"}, 1},
        // Never half of a UTF-8 sequence: "é" is two bytes.
        {"1234567\xC3\xA9z\n", {"1234567"}, 3},
        {"123456\xE2\x82\xAC\n", {"123456"}, 3},
    };
    for (const auto& c : cases) {
        // Chunks of one byte split both "\r\n" and the multi-byte sequences, so the splitter has
        // to carry its state from one feed to the next. The result must be the same as for the
        // input in one piece.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
            LineSplitter splitter(8);
            std::vector<std::string> lines;
            const LineSplitter::LineSink sink = [&](std::string line) { lines.push_back(std::move(line)); };
            for (std::size_t at = 0; at < c.input.size(); at += chunk)
                splitter.feed(std::string_view(c.input).substr(at, chunk), sink);
            // finish delivers a last line that has no newline. After input that ends in a newline
            // it adds no empty line.
            splitter.finish(sink);
            EXPECT_EQ(lines, c.lines) << c.input << " in chunks of " << chunk;
            EXPECT_EQ(splitter.dropped_bytes(), c.dropped) << c.input << " in chunks of " << chunk;
        }
    }
}

TEST_F(Installer, ALongLineAndAFloodAreBoundedCountedAndTheScriptEndsNormally) {
    // One line of 1 MiB, then 10 MiB in lines of 1023 bytes.
    script_body(
        "head -c 1048576 /dev/zero | tr '\\0' a; echo\n"
        "echo short\n"
        "head -c 10475520 /dev/zero | tr '\\0' b | fold -w 1023\n"
        "exit 0\n");
    std::size_t longest = 0, total = 0;
    // This replaces the fixture's recorder: sizes are measured on the full line, but only its
    // first 5 bytes are stored, enough to tell the lines apart.
    host.emit_to_main = [&](std::string_view, const nlohmann::ordered_json& payload) -> platform::Result<> {
        const auto& line = payload["line"].get_ref<const std::string&>();
        longest = std::max(longest, line.size());
        total += line.size();
        events.push_back(line.substr(0, 5));
        return {};
    };
    test_support::StderrCapture log;
    auto result = run_bundled_installer(host, InstallChannel::stable, root / "prefix", "latest", false);
    const std::string logged = log.finish();
    // The script can exit with 0 only if its output is read to the end, even past the bound;
    // otherwise it would block on a full pipe.
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "aaaaa");
    EXPECT_EQ(events[1], "short");
    EXPECT_EQ(longest, k_max_line_bytes);
    EXPECT_LE(total, k_max_output_bytes);
    // The long line keeps 65536 bytes; the run keeps what fits of the 1023
    // byte lines after it.
    const std::uint64_t cut = 1048576 - 65536;
    // What is left after the cut long line and the 5 bytes of "short". Newlines are not charged,
    // hence the division by 1023 and not 1024, and a line that does not fit whole is dropped
    // whole.
    const std::uint64_t room = k_max_output_bytes - 65536 - 5;
    const std::uint64_t kept_lines = room / 1023;
    // 10475520 / 1023 = 10240 lines were written. Those not kept are added to the 983040 bytes cut
    // from the long line.
    const std::uint64_t dropped = cut + (10240 - kept_lines) * 1023;
    EXPECT_EQ(events.size(), 2 + kept_lines);
    EXPECT_THAT(logged, HasSubstr("Installer output: " + std::to_string(dropped) + " bytes were dropped"));
}

TEST_F(Installer, OutputIsRedactedWithSecretsReadOncePerRun) {
    env.set("ZT_INSTALL_TOKEN", "env-install-token");
    const auto config = home / ".zentrova" / "zentrova.json";
    // One secret is written as a reference to the environment and the other literally. The output
    // contains the resolved values, so the reference has to be expanded before it can be redacted.
    runtime_test::write_file(config, R"({gateway: {remote: {token: "${ZT_INSTALL_TOKEN}", password: "plain-pw-1"}}})");
    script_body(
        "for i in $(seq 1 40); do echo \"line $i\"; done\n"
        "echo 'see http://127.0.0.1:1/?token=zz&mode=x'\n"
        // On standard output, so that it is among the last lines the failure
        // quotes whatever order the two streams' readers take.
        "echo 'token env-install-token and plain-pw-1'\n"
        "echo 'stderr plain-pw-1 env-install-token' >&2\n"
        "exit 4\n");
    // The watch is added after write_file, whose own open would otherwise be seen too.
    // Non-blocking mode lets the read loop below end once the queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, config.c_str(), IN_OPEN), 0);
    auto result = run_bundled_installer(host, InstallChannel::stable, root / "prefix", "latest", false);
    std::size_t opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (event->mask & IN_OPEN) != 0;
            // Records have variable length: the header is followed by event->len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(opens, 1u) << "the configuration is read once for the whole run";
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("token [redacted] and [redacted]"));
    // In a query only the token's value is replaced; the other parameter is left alone.
    EXPECT_THAT(result.error().message, HasSubstr("http://127.0.0.1:1/?token=[redacted]&mode=x"));
    std::string all;
    // The events are searched together, so a secret in any one of them, from either stream, fails
    // the test.
    for (const auto& e : events) all += e + "\n";
    EXPECT_THAT(all, HasSubstr("?token=[redacted]&mode=x"));
    EXPECT_THAT(all, HasSubstr("token [redacted] and [redacted]"));
    EXPECT_THAT(all, Not(HasSubstr("env-install-token")));
    EXPECT_THAT(all, Not(HasSubstr("plain-pw-1")));
    EXPECT_THAT(all, HasSubstr("stderr [redacted] [redacted]"));
}

}  // namespace
