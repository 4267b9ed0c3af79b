// The SSH tunnel against a real sshd on loopback, forwarding to the fake
// Gateway, and against stand-in clients that misbehave on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <pwd.h>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/crypto.hpp"
#include "scoped_env.hpp"
#include "tunnel/ssh_tunnel.hpp"
#include "tunnel_test_support.hpp"

namespace {

using namespace tunnel_test;
using namespace zentrova_desktop::ssh_tunnel;
using zentrova_desktop::remote_gateway::RemoteGatewayRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// For the cases in which no newer connection takes over: the tunnel asks this callback while it
// connects and gives up as soon as it answers true.
const auto never = [] { return false; };

// The login uses the account the tests run under, because an sshd started without root rights can
// normally log in only its own user. A user id without a passwd entry, as found in some
// containers, falls back to root.
std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

// Splits the argument log, which has one argument to a line, so that order and count can be
// compared as a whole.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The local port the tunnel must take for a target when the remote port
// number is busy: the first free one of the digest's candidates.
std::uint16_t expected_candidate(const std::string& target) {
    // The first two digest bytes form a 16-bit base, and setting the top two bits moves every
    // candidate into 49152 to 65535. With the prefix 0xBFFF, i = 0 gives 0xBFFF | 0xC000 = 65535,
    // and i = 1 gives 0xC000 = 49152, so the sequence wraps within the range.
    const auto digest = platform::crypto::sha256(target);
    const unsigned base = (static_cast<unsigned>(digest[0]) << 8) | digest[1];
    for (unsigned i = 0; i < 32; ++i) {
        const auto candidate = static_cast<std::uint16_t>(((base + i) % 65536U) | 0xC000U);
        // The probe binds the port to see whether it is free and lets it go at the end of the
        // round, so the tunnel can take it afterwards.
        Listener probe(candidate);
        if (probe.ok()) return candidate;
    }
    // 0 is never a candidate, so it can stand for all 32 being busy.
    return 0;
}

class SshTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A case starts with none of what the stand-ins read: the wrapper
        // refuses to run without a configuration of the case's own.
        for (const char* name : {"ZENTROVA_TEST_SSH_LOG", "ZENTROVA_TEST_SSH_CONFIG", "ZENTROVA_FAKE_SSH_MODE",
                                 "ZENTROVA_FAKE_SSH_MARK"}) {
            EXPECT_EQ(std::getenv(name), nullptr) << name << " was left by an earlier case";
        }
        // The directory is new but the log itself is not created here. Its absence later proves
        // that no client was started.
        m_log = fresh_dir("ssh-log") / "args";
        m_settings.ssh_program = k_support / "ssh-wrapper";
        m_env.set("ZENTROVA_TEST_SSH_LOG", m_log.string());
    }

    // The pid file lies beside the argument log. While it is missing no child has recorded itself,
    // and that is reported as nullopt, not as a failure.
    std::optional<pid_t> child_pid() const {
        if (!fs::exists(m_log.string() + ".pid")) return std::nullopt;
        return static_cast<pid_t>(std::stoi(read_file(m_log.string() + ".pid")));
    }
    // Only the program and its mode change; the log variable from SetUp stays in force.
    void use_fake(const std::string& mode) {
        m_settings.ssh_program = k_support / "fake-ssh";
        m_env.set("ZENTROVA_FAKE_SSH_MODE", mode);
    }

    // For cases that can end only by running out of time: three seconds instead of the normal
    // deadline. The settings are copied, so the fixture's own stay as they were.
    TunnelSettings fast() const {
        TunnelSettings settings = m_settings;
        settings.ready_deadline = std::chrono::milliseconds(3000);
        return settings;
    }

    // The wrapper's variables go with the case: every case runs in this
    // one process.
    test_support::ScopedEnv m_env;
    fs::path m_log;
    TunnelSettings m_settings;
};

// A port the system just handed out and released: tests running side by side
// never share it, unlike the default port.
std::uint16_t fresh_port() {
    Listener probe;
    return probe.port();
}

RemoteGatewayRequest ssh_request(std::string target, std::optional<std::uint16_t> remote_port) {
    RemoteGatewayRequest request;
    request.transport = "ssh";
    request.sshTarget = std::move(target);
    request.remotePort = remote_port;
    return request;
}

TEST_F(SshTunnelTest, ForwardsToTheGatewayThroughARealSshd) {
    Sshd sshd;
    ASSERT_EQ(sshd.error(), "") << "sshd on loopback is needed for this test";
    m_env.set("ZENTROVA_TEST_SSH_CONFIG", sshd.config().string());
    fake_gateway::Options options;
    // Answers only /health, so the text read back at the end can have come only from this Gateway.
    options.http = [](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
        if (target != "/health") return std::nullopt;
        return fake_gateway::HttpAnswer{200, "text/plain", "gateway through the tunnel"};
    };
    fake_gateway::FakeGateway gateway(std::move(options));

    // The Gateway holds its own port number here, so the tunnel must move on
    // to the target's candidate ports.
    const std::string target = user_name() + "@127.0.0.1:" + std::to_string(sshd.port());
    // Worked out before the tunnel exists, while the port is still free; afterwards the probe
    // would find it busy and move on.
    const std::uint16_t expected_port = expected_candidate(target);
    ASSERT_NE(expected_port, 0);
    auto picked = pick_loopback_port(gateway.port(), target);
    ASSERT_TRUE(picked) << picked.error().message;
    EXPECT_EQ(*picked, expected_port);
    // Asking twice gives the same port: the choice depends on the target and on what is busy, and
    // picking does not keep the port bound.
    EXPECT_EQ(pick_loopback_port(gateway.port(), target).value_or(0), expected_port);

    auto started = open_ssh_tunnel(ssh_request(target, gateway.port()), std::nullopt, never, m_settings);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->url.href(), "ws://127.0.0.1:" + std::to_string(expected_port) + "/");

    const std::string forward = "127.0.0.1:" + std::to_string(expected_port) + ":127.0.0.1:" +
                                std::to_string(gateway.port());
    // The target's port is split off into -p, and "--" keeps a host from being read as an option.
    // BatchMode stops ssh from waiting for a password nobody can type, and ExitOnForwardFailure
    // makes it exit if the local port cannot be bound. The Control options and
    // ForkAfterAuthentication=no keep the connection in the child itself, so its pid stays the one
    // to watch and kill. A dead link is noticed after about 3 × 15 = 45 seconds.
    const std::vector<std::string> expected_args = {
        "-N", "-L", forward, "-p", std::to_string(sshd.port()),
        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes",
        "-o", "ConnectTimeout=5", "-o", "ControlMaster=no", "-o", "ControlPath=none",
        "-o", "ControlPersist=no", "-o", "ForkAfterAuthentication=no", "-o", "ServerAliveInterval=15",
        "-o", "ServerAliveCountMax=3", "--", user_name() + "@127.0.0.1"};
    EXPECT_EQ(lines(read_file(m_log)), expected_args);
    // An open port alone would not show whose it is; the listener has to belong to the child that
    // was started.
    EXPECT_TRUE(port_listener_belongs_to(started->process.pid(), expected_port));

    auto answer = http_get(expected_port, "/health");
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr("gateway through the tunnel"));

    // Taken before the process object is moved away. Destroying that object has to end the child,
    // and with it the forwarded port.
    const pid_t pid = started->process.pid();
    { auto discarded = std::move(started->process); }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(http_get(expected_port, "/health").has_value());
}

TEST_F(SshTunnelTest, RejectedKeyReportsSshsOwnWordsAndReapsTheChild) {
    Sshd sshd;
    ASSERT_EQ(sshd.error(), "") << "sshd on loopback is needed for this test";
    m_env.set("ZENTROVA_TEST_SSH_CONFIG", sshd.wrong_key_config().string());
    const std::string target = user_name() + "@127.0.0.1:" + std::to_string(sshd.port());

    auto started = open_ssh_tunnel(ssh_request(target, std::nullopt), std::nullopt, never, m_settings);
    ASSERT_FALSE(started);
    // The opening and the advice at the end are fixed; what stands between them is ssh's own
    // output, so only a characteristic part of it is looked for.
    EXPECT_THAT(started.error().message, StartsWith("SSH connection failed: "));
    EXPECT_THAT(started.error().message, HasSubstr("Permission denied"));
    EXPECT_THAT(started.error().message, ::testing::EndsWith(". Verify the host key and SSH key authentication."));
    auto pid = child_pid();
    ASSERT_TRUE(pid);
    // The failed call hands back no process object, so it must have cleaned up the child itself
    // before returning.
    EXPECT_TRUE(process_gone(*pid));
}

TEST_F(SshTunnelTest, SupersessionWhileConnectingKillsTheChildAtTheNextPoll) {
    Sshd sshd;
    ASSERT_EQ(sshd.error(), "") << "sshd on loopback is needed for this test";
    m_env.set("ZENTROVA_TEST_SSH_CONFIG", sshd.config().string());
    const std::string target = user_name() + "@127.0.0.1:" + std::to_string(sshd.port());
    // Superseded once the child has surely started; the very next check
    // must be the last one.
    std::atomic<int> checks{0};
    // The number of the check that first answered true. If that was the seventh, both counters
    // read 7; an eighth call would raise checks to 8 and fail the comparison below.
    std::atomic<int> first_true{0};
    auto superseded = [&] {
        ++checks;
        // Waiting for the pid file makes sure there is a child to kill. Answering true earlier
        // would test only the refusal before the start.
        if (checks < 3 || !fs::exists(m_log.string() + ".pid")) return false;
        if (first_true == 0) first_true = checks.load();
        return true;
    };

    auto started = open_ssh_tunnel(ssh_request(target, std::nullopt), std::nullopt, superseded, m_settings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "The SSH connection was superseded.");
    EXPECT_EQ(checks.load(), first_true.load());
    auto pid = child_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_gone(*pid));
}

TEST_F(SshTunnelTest, FailuresBeforeTheStartStartNoChild) {
    // Holds its port for the whole test, so the saved port in the third row really is taken.
    Listener busy;
    ASSERT_TRUE(busy.ok());
    auto saved = platform::url::Url::parse("ws://127.0.0.1:" + std::to_string(busy.port()));
    ASSERT_TRUE(saved);

    struct Case {
        RemoteGatewayRequest request;
        std::optional<platform::url::Url> saved;
        bool superseded;
        std::string error;
    };
    RemoteGatewayRequest no_target;
    no_target.transport = "ssh";
    // The rows cover a missing target, a supersession that came first, and a busy saved port. A
    // busy saved port is an error and does not lead to another port, because the saved session
    // belongs to that address.
    const std::vector<Case> cases = {
        {no_target, std::nullopt, false, "Enter the SSH host running your Gateway."},
        {ssh_request("gateway.example", std::nullopt), std::nullopt, true, "The SSH connection was superseded."},
        {ssh_request("gateway.example", std::nullopt), *saved, false,
         "The saved SSH Gateway port " + std::to_string(busy.port()) +
             " is already in use. Close its other listener before reconnecting so your existing device and "
             "onboarding session remain intact."},
    };
    for (const auto& c : cases) {
        auto started = open_ssh_tunnel(c.request, c.saved, [&] { return c.superseded; }, m_settings);
        ASSERT_FALSE(started) << c.error;
        EXPECT_EQ(started.error().message, c.error);
    }
    // ssh would read a target with a leading dash as an option. The parser refuses it, and its
    // message must arrive unchanged, which is why the expected text is taken from the parser and
    // not written out.
    auto bad_target = open_ssh_tunnel(ssh_request("-oProxyCommand=x", std::nullopt), std::nullopt, never, m_settings);
    ASSERT_FALSE(bad_target);
    EXPECT_EQ(bad_target.error().message,
              zentrova_desktop::remote_gateway::parse_ssh_target("-oProxyCommand=x").error().message);
    // The client's log was never created, so none of these attempts got as far as starting it.
    EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(SshTunnelTest, SavedPortIsUsedEvenWhenTheRemotePortNumberIsFree) {
    use_fake("chatty");
    const fs::path mark = m_log.parent_path() / "mark";
    m_env.set("ZENTROVA_FAKE_SSH_MARK", mark.string());
    std::uint16_t saved_port = 0;
    std::uint16_t remote_port = 0;
    {
        // Both listeners are open at the same time, so the system has to give out two different
        // ports. They close at the end of the block, which leaves both numbers free for the
        // tunnel.
        Listener a, b;
        saved_port = a.port();
        remote_port = b.port();
    }
    auto saved = platform::url::Url::parse("ws://127.0.0.1:" + std::to_string(saved_port));
    auto started = open_ssh_tunnel(ssh_request("gateway.example", remote_port), *saved, never, m_settings);
    ASSERT_TRUE(started) << started.error().message;
    // Without a saved URL the free remote port number would have been used on both ends, so this
    // result can come only from the saved one.
    EXPECT_EQ(started->url.port(), saved_port);
}

TEST_F(SshTunnelTest, ChildThatExitsSilentlyReportsItsExitStatus) {
    use_fake("silent-exit");
    // With no words from the client to quote, the message falls back on how it ended, here with
    // exit status 3.
    auto started = open_ssh_tunnel(ssh_request("gateway.example", fresh_port()), std::nullopt, never, m_settings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "SSH connection failed: SSH exited with exit status: 3. Verify the host key and SSH key "
              "authentication.");
}

TEST_F(SshTunnelTest, RefusedHostKeyKeepsSshsLinesApartWithOneFullStop) {
    use_fake("host-key-refused");
    // The client's two lines become one sentence sequence: each already ends in a full stop, so
    // they are joined by a space and no second stop is added before the advice.
    auto started = open_ssh_tunnel(ssh_request("gateway.example", fresh_port()), std::nullopt, never, m_settings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              "SSH connection failed: No ED25519 host key is known for [gateway.example]:22 and you have requested "
              "strict checking. Host key verification failed. Verify the host key and SSH key authentication.");
}

TEST(SshFailureText, EndsTheDetailOnceAndKeepsItsLinesApart) {
    const std::string tail = " Verify the host key and SSH key authentication.";
    // A line that already ends in a full stop keeps it and is followed by a space; an inner line
    // without an end mark is followed by a semicolon. The last line gets a full stop unless it
    // ends in one, or in a question or exclamation mark. So "channel 0: open failed", a bind error
    // and "why?" become one text with two semicolons and nothing added after "why?".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Host key verification failed.", "Host key verification failed."},
        {"SSH exited with signal: 9 (SIGKILL).", "SSH exited with signal: 9 (SIGKILL)."},
        {"ssh: connect to host gateway.example port 22: Connection refused",
         "ssh: connect to host gateway.example port 22: Connection refused."},
        {"Are you sure?", "Are you sure?"},
        {"Stop!", "Stop!"},
        {"kex_exchange_identification: read: Connection reset by peer\nConnection reset by 127.0.0.1 port 22",
         "kex_exchange_identification: read: Connection reset by peer; Connection reset by 127.0.0.1 port 22."},
        {"Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\n"
         "user@127.0.0.1: Permission denied (publickey).",
         "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts. "
         "user@127.0.0.1: Permission denied (publickey)."},
        {"channel 0: open failed\nbind [127.0.0.1]:5000: Address already in use\nwhy?",
         "channel 0: open failed; bind [127.0.0.1]:5000: Address already in use; why?"},
    };
    for (const auto& [detail, sentence] : cases) {
        EXPECT_EQ(ssh_failure_text(detail), "SSH connection failed: " + sentence + tail) << detail;
    }
}

TEST_F(SshTunnelTest, ListenerOfAnotherProcessIsNeverTakenForTheTunnel) {
    use_fake("foreign-listener");
    // Something does listen on the expected port here, but it is not the child. Readiness must
    // therefore never be reached, and the shortened deadline ends the attempt.
    auto started = open_ssh_tunnel(ssh_request("gateway.example", fresh_port()), std::nullopt, never, fast());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "SSH tunnel did not become ready. Verify the host and SSH key.");
}

TEST_F(SshTunnelTest, StandardErrorKeepsBeingDrainedAfterReadiness) {
    use_fake("chatty");
    // The client creates this file once it has written all its output, so its appearance shows
    // that the pipe was being read the whole time.
    const fs::path mark = m_log.parent_path() / "mark";
    m_env.set("ZENTROVA_FAKE_SSH_MARK", mark.string());
    auto started = open_ssh_tunnel(ssh_request("gateway.example", fresh_port()), std::nullopt, never, m_settings);
    ASSERT_TRUE(started) << started.error().message;
    // A child blocked on a full pipe would never get past its 1 MiB.
    EXPECT_TRUE(wait_until([&] { return fs::exists(mark); }, 60s));
    // The call itself must succeed, yet hold no exit status: the child got through its output and
    // is still running.
    auto ended = started->process.try_wait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->has_value());
}

// Literal ports, worked out by hand from the digest of each target, so that
// a change to the formula cannot hide behind a test that recomputes it.
TEST(PickLoopbackPort, ABusyRemotePortMovesToTheTargetsOwnCandidates) {
    // first is the port expected while only the remote number is busy, second the one expected
    // once first is taken as well.
    struct Case {
        const char* target;
        std::uint16_t first;
        std::uint16_t second;
    };
    const Case cases[] = {
        {"gateway.example", 57643, 57644},
        // The target is taken exactly as it stands: another user, a port,
        // a leading space or a capital letter give other ports.
        {"alice@gateway.example", 61006, 61007},
        {"alice@gateway.example:2222", 58466, 58467},
        {" gateway.example", 49552, 49553},
        {"Gateway.example", 61658, 61659},
        // UTF-8 bytes as they stand.
        {"j\xC3\xB6rg@gateway.example", 59737, 59738},
        // Digest prefixes 0xBFFF and 0xFFFF: the candidate after 65535 is
        // 49152, never a port below the range.
        {"host-62503.example", 65535, 49152},
        {"host-67078.example", 65535, 49152},
    };
    // In a network namespace of the test's own, which ports are busy is the
    // test's alone: neither other programs nor tests running beside it hold
    // any there. Without one, the machine's loopback has to do.
    std::thread own_ports([&] {
        // On Linux a network namespace belongs to a thread. Entering it on a thread made for the
        // purpose leaves the rest of the process, and the tests that run later, on the normal
        // network.
        const bool private_ports = enter_private_network();
        // Opened only after the switch, because a socket belongs to the namespace its thread was
        // in when it was created. It keeps the remote number busy for all the rows.
        Listener remote;
        ASSERT_TRUE(remote.ok());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            auto picked = pick_loopback_port(remote.port(), c.target);
            ASSERT_TRUE(picked) << picked.error().message;
            EXPECT_EQ(*picked, c.first) << (private_ports ? "" : "(or the port is busy on this machine)");
            {
                // Blocks the first candidate so that the next pick has to move on. It must be
                // released before the next row: the two digest-prefix rows expect the same port
                // 65535, and a listener left open would break the second of them.
                Listener first(c.first);
                ASSERT_TRUE(first.ok()) << "port " << c.first << " is busy on this machine";
                EXPECT_EQ(pick_loopback_port(remote.port(), c.target).value_or(0), c.second)
                    << (private_ports ? "" : "(or the port is busy on this machine)");
            }
        }
    });
    // The thread uses the table on this stack by reference, so it has to finish before the
    // function returns.
    own_ports.join();
}

TEST(PickLoopbackPort, AFreeRemotePortIsUsedOnBothEnds) {
    // The probe has already let the port go, so nothing stands in the way of using the same number
    // locally.
    const std::uint16_t port = fresh_port();
    EXPECT_EQ(pick_loopback_port(port, "gateway.example").value_or(0), port);
}

TEST(GatewayHttpUrl, TurnsSocketSchemesIntoWebSchemes) {
    // Host, port and path are carried over. The parsed form adds the slash to a bare address and
    // leaves out port 80, which is the default for both ws and http.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://gateway.example:8443/base/path", "https://gateway.example:8443/base/path"},
        {"ws://127.0.0.1:18789", "http://127.0.0.1:18789/"},
        {"ws://127.0.0.1:80/", "http://127.0.0.1/"},
        {"https://gateway.example/x", "http://gateway.example/x"},
    };
    for (const auto& [input, expected] : cases) {
        auto url = platform::url::Url::parse(input);
        ASSERT_TRUE(url) << input;
        auto web = gateway_http_url(*url);
        ASSERT_TRUE(web) << input;
        EXPECT_EQ(web->href(), expected) << input;
    }
}

}  // namespace
