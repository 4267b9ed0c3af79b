// Discovery against a real avahi-daemon in a private network namespace, on a
// private system bus, with services published by avahi-publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>

#include "discovery/discovery_avahi.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zentrova_desktop::discovery_state;
using zentrova_desktop::discovery_avahi::create_avahi_browser;

// Runs discovery against a real daemon and then against a bus that does not exist. The fixture
// starts a helper process, waits until it writes a bus address or an error into a private
// directory, and puts the address in DBUS_SYSTEM_BUS_ADDRESS. That variable must be set before a
// DiscoveryState or a PresenceWatch is made. Services come and go on their own time, so the tests
// poll up to a deadline instead of expecting an answer at once.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The first element is the program and the rest its arguments, so argv must not be empty. The
// child leads its own process group, which lets stop reach any helpers it starts as well.
platform::process::Child start(std::vector<std::string> argv) {
    platform::process::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.stdout_mode = platform::process::Stdio::null_device;
    command.stderr_mode = platform::process::Stdio::null_device;
    command.new_process_group = true;
    auto child = platform::process::spawn(command);
    EXPECT_TRUE(child) << argv.front();
    return std::move(*child);
}

void stop(platform::process::Child& child) {
    (void)child.signal_group(SIGTERM);
    // A wait that fails and a wait that runs out after ten seconds are treated alike: the group is
    // killed, so the last wait cannot hang on a child that ignores SIGTERM.
    if (auto ended = child.wait_for(10s); !ended || !*ended) (void)child.signal_group(SIGKILL);
    (void)child.wait();
}


// Turns a GLib context of this thread until the presence is known absent or
// known not to be, or a while has passed; answers whether it is known absent.
bool settles_absent(zentrova_desktop::discovery_avahi::AvahiPresence& presence, GMainContext* context,
                    const std::function<bool()>& settled) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        // Passing FALSE keeps the iteration from blocking, so the inner loop ends when no event is
        // ready and the deadline is looked at again.
        while (g_main_context_iteration(context, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    // The answer is read from the presence itself, so running out of time does not count as
    // absence.
    return presence.known_absent();
}

// A watch made on this thread's own context, turned by settles_absent.
struct PresenceWatch {
    GMainContext* context = g_main_context_new();
    std::shared_ptr<zentrova_desktop::discovery_avahi::AvahiPresence> presence;
    PresenceWatch() {
        // The context must be the thread's default before the watch is made, because GLib delivers
        // asynchronous results to the context that was the default when the call began.
        g_main_context_push_thread_default(context);
        // Tasks are run on the spot by whoever hands them over, with no queue in between.
        presence = zentrova_desktop::discovery_avahi::AvahiPresence::watch([](std::function<void()> task) { task(); });
    }
    ~PresenceWatch() {
        // The watch is let go first, then the context is turned until nothing is ready, so
        // callbacks still queued run while the context exists. Only then is it popped and
        // released.
        presence.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

class AvahiDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps test processes that run side by side out of each other's directory.
        m_dir = fs::path(tmp ? tmp : "/tmp") / ("avahi-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_daemon.emplace(start({(fs::path(ZENTROVA_TEST_DATA_DIR) / "support/avahi/avahi-netns").string(),
                                m_dir.string()}));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The loop ends on the address, on an error or after 60 seconds, and the checks below tell
        // the three apart.
        while (!fs::exists(m_dir / "bus.address") && !fs::exists(m_dir / "error") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (fs::exists(m_dir / "error")) {
            const std::string why = read_file(m_dir / "error");
            // Only a namespace that cannot be created skips the test. Any other reported error
            // fails it, so a broken setup is not mistaken for a machine without the needed rights.
            if (why.find("namespace cannot be created") != std::string::npos) {
                GTEST_SKIP() << "Skipped: avahi-daemon needs a private network namespace, and " << why;
            }
            FAIL() << why;
        }
        ASSERT_TRUE(fs::exists(m_dir / "bus.address")) << "avahi-daemon did not start in time";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", read_file(m_dir / "bus.address").c_str(), 1);
    }
    void TearDown() override {
        // The daemon is stopped before its directory is removed. The optional is empty if SetUp
        // ended before the start, since TearDown runs even after a failed or skipped SetUp.
        if (m_daemon) stop(*m_daemon);
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Polls every 50 ms and returns the first list that has the wanted size and passes the extra
    // check, or nullopt after 60 seconds. A call that fails marks the test as failed, but polling
    // goes on.
    std::optional<std::vector<DiscoveredGateway>> wait_for(
        DiscoveryState& state, std::size_t count,
        const std::function<bool(const std::vector<DiscoveredGateway>&)>& also = {}) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto list = state.discover_gateways();
            EXPECT_TRUE(list) << list.error().message;
            // The size is compared first, so with a count of 1 the extra check may use front()
            // freely.
            if (list && list->size() == count && (!also || also(*list))) return *list;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    fs::path m_dir;
    std::optional<platform::process::Child> m_daemon;
};

TEST_F(AvahiDiscovery, PublishedGatewayAppearsWithItsFieldsAndGoesWhenRemoved) {
    {
        // The daemon owns its name: it is not taken for absent.
        PresenceWatch watch;
        // The condition becomes true after two seconds, which is how long the presence is watched
        // for a wrong report of absence, well within the 20 second limit of settles_absent.
        const auto until = std::chrono::steady_clock::now() + 2s;
        EXPECT_FALSE(settles_absent(*watch.presence, watch.context, [&] {
            return std::chrono::steady_clock::now() > until;
        }));
    }
    DiscoveryState state(create_avahi_browser);
    auto empty = state.discover_gateways();
    ASSERT_TRUE(empty) << empty.error().message;

    // The values are untidy on purpose: the display name replaces the instance name "Studio Box"
    // and loses its extra spaces and "(2)", TRUE and yes both count as set, and the fingerprint is
    // trimmed.
    auto publisher = start({"/usr/bin/avahi-publish", "-s", "Studio Box", "_zentrova-gw._tcp", "18789",
                            "displayName=  Studio   Gateway (2) ", "gatewayTls=TRUE",
                            "gatewayTlsSha256= ABCDEF ", "gatewayDirectReachable=yes",
                            "tailnetDns=studio.tail.ts.net", "note=<b>not read</b>"});
    // Avahi resolves per interface and protocol; the entry gathers them all.
    auto listed = wait_for(state, 1, [](const std::vector<DiscoveredGateway>& list) {
        const auto& addresses = list.front().addresses;
        return addresses.size() == 2 && addresses.front() == "192.168.231.1" && addresses.back().starts_with("fe80::");
    });
    ASSERT_TRUE(listed) << "the published Gateway was not listed";
    const auto& gateway = listed->front();
    EXPECT_EQ(gateway.name, "Studio Gateway");
    EXPECT_EQ(gateway.host, "zentrova-test.local");
    EXPECT_EQ(gateway.port, 18789);
    EXPECT_TRUE(gateway.tls);
    EXPECT_TRUE(gateway.directReachable);
    EXPECT_EQ(gateway.tlsFingerprintSha256, "ABCDEF");
    EXPECT_EQ(gateway.tailnetDns, "studio.tail.ts.net");

    stop(publisher);
    EXPECT_TRUE(wait_for(state, 0)) << "the removed Gateway stayed listed";
}

TEST(AvahiDiscoveryWithoutDaemon, EveryCallReportsTheFailureAndTriesAgain) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string address = "unix:path=" + std::string(tmp ? tmp : "/tmp") + "/no-such-bus-socket";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    DiscoveryState state(create_avahi_browser);
    // The second round shows that a failed start is not kept as a running browse. Only the start
    // of the message is compared, because the rest depends on the bus error.
    for (int i = 0; i < 2; ++i) {
        auto list = state.discover_gateways();
        ASSERT_FALSE(list);
        EXPECT_THAT(list.error().message, ::testing::StartsWith("Could not start gateway discovery: "));
    }
    // A system bus that cannot be reached is no place the daemon can be.
    PresenceWatch watch;
    // The condition is the same as the answer, so the wait ends as soon as absence is known.
    EXPECT_TRUE(settles_absent(*watch.presence, watch.context, [&] { return watch.presence->known_absent(); }));
}

}  // namespace
