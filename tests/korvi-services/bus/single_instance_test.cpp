// The single instance on a private session bus with two processes: this
// test is the first instance, a helper program is the later start.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "korvi/services/dbus_thread.hpp"
#include "korvi/services/single_instance.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace {

using korvi::SingleInstance;

// Collects what the callback of a first instance receives, so that a test on its own thread can
// wait for it. Each test acquires a SingleInstance with options_for, then starts the helper
// program or a second object in this process, and checks the exit code and the recorded calls. The
// callback fills the record under the mutex and signals the condition variable; tests that wait
// for calls hold the same mutex while reading. The helper's exit code tells the two outcomes
// apart: 0 after forwarding to a first instance, 3 when it found none.
struct Forwarded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    std::thread::id thread;
    std::string thread_name;
};

// The callback keeps a reference to seen, so seen must outlive the instance made from these
// options. The tests declare it before the instance, which means it is destroyed after it.
korvi::SingleInstanceOptions options_for(const std::string& id, Forwarded& seen) {
    korvi::SingleInstanceOptions options;
    options.identifier = id;
    options.interface_name = "org.zentrova.korvi.SingleInstance";  // as the helper exports it
    options.on_second_instance = [&seen](std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(seen.mutex);
        seen.calls.emplace_back(std::move(args), std::move(cwd));
        // Overwritten by each call, so the record names the thread of the latest one.
        seen.thread = std::this_thread::get_id();
        seen.thread_name = platform::current_thread_name();
        seen.changed.notify_all();
    };
    return options;
}

// Runs the helper to its end and returns its exit code, or -1 if it could not be started or has no
// exit code to give. Because it blocks, two runs in a row forward in a known order.
int run_helper(const std::string& id, std::vector<std::string> args, std::optional<std::string> cwd = {}) {
    platform::process::Command command;
    command.program = KORVI_INSTANCE_HELPER;
    command.args = {id};
    command.args.insert(command.args.end(), args.begin(), args.end());
    if (cwd) command.working_directory = *cwd;
    auto ran = platform::process::run_captured(command);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function returning int.
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    if (!ran) return -1;
    EXPECT_TRUE(ran->status.code()) << ran->status.text() << " " << ran->stderr_bytes;
    return ran->status.code().value_or(-1);
}

TEST(SingleInstance, NamesComeFromTheIdentifier) {
    EXPECT_EQ(korvi::single_instance_bus_name("org.zentrova.linux"), "org.zentrova.linux.SingleInstance");
    EXPECT_EQ(korvi::single_instance_object_path("org.zentrova.linux"), "/org/zentrova/linux/SingleInstance");
    // A hyphen is allowed in a bus name but not in an object path, so "zen-trova" turns into
    // "zen_trova" while the dots become slashes.
    EXPECT_EQ(korvi::single_instance_object_path("org.zen-trova.linux"), "/org/zen_trova/linux/SingleInstance");
}

TEST(SingleInstance, SecondStartForwardsArgumentsAndWorkingDirectoryAndExitsZero) {
    Forwarded seen;
    auto first = SingleInstance::acquire(options_for("org.zentrova.test.forward", seen));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);

    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    // The last argument is "café" in UTF-8 bytes, so the comparison below also shows that text
    // beyond ASCII arrives unchanged.
    EXPECT_EQ(run_helper("org.zentrova.test.forward", {"zentrova://dashboard", "--flag", "caf\xc3\xa9"}, dir), 0);
    EXPECT_EQ(run_helper("org.zentrova.test.forward", {}), 0);

    std::unique_lock lock(seen.mutex);
    // The predicate is checked before waiting, so calls that arrived while the helper was still
    // running are not missed. The lock stays held to the end of the test and covers the reads
    // below.
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.calls.size() == 2; }));
    EXPECT_EQ(seen.calls[0].first, (std::vector<std::string>{"zentrova://dashboard", "--flag", "caf\xc3\xa9"}));
    EXPECT_EQ(seen.calls[0].second, dir);
    EXPECT_TRUE(seen.calls[1].first.empty()) << "a start without arguments still reaches the first instance";
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << "calls are answered on the D-Bus thread";
}

TEST(SingleInstance, ReleasedOrEndedFirstInstanceLetsTheNextStartBeFirst) {
    Forwarded seen;
    {
        auto first = SingleInstance::acquire(options_for("org.zentrova.test.release", seen));
        ASSERT_TRUE(first) << first.error().message;
        (*first)->release();
        // The object still exists here, so it is release() and not the destructor that gave up the
        // name.
        EXPECT_EQ(run_helper("org.zentrova.test.release", {}), 3);
    }
    {
        // The same process can take the name again after releasing it. This object is not released
        // by hand: the end of the block destroys it, and the helper run after that must again find
        // no first instance.
        auto again = SingleInstance::acquire(options_for("org.zentrova.test.release", seen));
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
    }
    // The previous owner is gone with its connection.
    EXPECT_EQ(run_helper("org.zentrova.test.release", {}), 3);
    // Every helper start in this test found the name free, so none had anything to forward to.
    EXPECT_TRUE(seen.calls.empty());
}

TEST(SingleInstance, InProcessSecondInstanceAndForwardRules) {
    Forwarded seen;
    auto first = SingleInstance::acquire(options_for("org.zentrova.test.inproc", seen));
    ASSERT_TRUE(first);
    // The role follows from who holds the name, not from the process: a second object in the same
    // process is Secondary as well.
    auto second = SingleInstance::acquire(options_for("org.zentrova.test.inproc", seen));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    EXPECT_FALSE((*first)->forward({}, "/")) << "the first instance has nobody to forward to";
    ASSERT_TRUE((*second)->forward({"x"}, "/"));
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.calls.size() == 1; }));
}

// Two objects on one given D-Bus thread: both answer there, under the name
// the caller chose, and ending one leaves the other answering.
TEST(SingleInstance, ObjectsShareTheGivenDbusThreadUnderItsName) {
    auto dbus = korvi::DbusThread::start("korvi-test-bus");
    ASSERT_TRUE(dbus) << dbus.error().message;
    Forwarded seen_a, seen_b;
    auto options_a = options_for("org.zentrova.test.shared_a", seen_a);
    auto options_b = options_for("org.zentrova.test.shared_b", seen_b);
    // Both options share one running thread, so neither instance starts its own and the thread
    // name chosen above applies to both.
    options_a.dbus_thread = *dbus;
    options_b.dbus_thread = *dbus;
    auto first_a = SingleInstance::acquire(options_a);
    auto first_b = SingleInstance::acquire(options_b);
    ASSERT_TRUE(first_a && first_b);
    EXPECT_EQ(run_helper("org.zentrova.test.shared_a", {"a"}), 0);
    // Ends the first object while the shared thread goes on. The next helper run exits with 0 only
    // if the second object still answers there.
    first_a->reset();
    EXPECT_EQ(run_helper("org.zentrova.test.shared_b", {"b"}), 0);
    // The call for the first object was recorded before its reset, so its record is checked after
    // the object is gone.
    for (Forwarded* seen : {&seen_a, &seen_b}) {
        std::unique_lock lock(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->calls.size() == 1; }));
        EXPECT_EQ(seen->thread_name, "korvi-test-bus");
    }
}

TEST(SingleInstance, OptionsTheApplicationMustChooseAreChecked) {
    Forwarded seen;
    auto options = options_for("org.zentrova.test.names", seen);
    // The interface name has no default to fall back on: left empty, acquire fails with an error.
    options.interface_name.clear();
    auto unnamed = SingleInstance::acquire(options);
    ASSERT_FALSE(unnamed);
    EXPECT_NE(unnamed.error().message.find("cannot name a D-Bus interface"), std::string::npos);

    // A thread of its own carries the name asked for.
    options = options_for("org.zentrova.test.names", seen);
    // No dbus_thread is given this time, so thread_name decides what the instance's own thread is
    // called.
    options.thread_name = "korvi-own-bus";
    auto own = SingleInstance::acquire(options);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(run_helper("org.zentrova.test.names", {}), 0);
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.calls.size() == 1; }));
    EXPECT_EQ(seen.thread_name, "korvi-own-bus");
}

TEST(SingleInstance, UnreachableBusIsAnError) {
    korvi::SingleInstanceOptions options;
    options.identifier = "org.zentrova.test.nobus";
    options.interface_name = "org.zentrova.korvi.SingleInstance";
    // A socket path that does not exist makes the connection fail. The result must be an error and
    // not an instance that believes it is the first.
    options.bus_address = "unix:path=/nonexistent/zentrova-bus";
    auto acquired = SingleInstance::acquire(options);
    ASSERT_FALSE(acquired);
    EXPECT_NE(acquired.error().message.find("could not connect to the session bus"), std::string::npos)
        << acquired.error().message;
}

}  // namespace
