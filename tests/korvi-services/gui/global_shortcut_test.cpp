// The X11 global shortcut against a real X server: xdotool types the keys,
// the grab on the root window delivers them, read by a thread of the
// shortcut's own or on a D-Bus thread. Waits have a limit only so that
// a broken grab fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "korvi/services/dbus_thread.hpp"
#include "korvi/services/global_shortcut.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

namespace {

using korvi::Accelerator;
using korvi::GlobalShortcut;
using korvi::ShortcutState;

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, ShortcutState>> events;

    void push(const Accelerator& accelerator, ShortcutState state) {
        std::lock_guard lock(mutex);
        events.emplace_back(accelerator.to_string(), state);
        changed.notify_all();
    }
    // The next event, or nothing when none comes within the hang guard.
    std::optional<std::pair<std::string, ShortcutState>> next() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); })) return std::nullopt;
        auto event = events.front();
        events.pop_front();
        return event;
    }
};

void type_keys(const std::string& keys) {
    platform::process::Command command;
    command.program = "xdotool";
    command.args = {"key", keys};
    auto ran = platform::process::run_captured(command);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
}

std::shared_ptr<GlobalShortcut> open(Recorder& recorder) {
    auto opened = GlobalShortcut::open([&recorder](const Accelerator& a, ShortcutState s) { recorder.push(a, s); });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
}

enum class Reader { own_thread, dbus_thread };

class GlobalShortcutReaders : public ::testing::TestWithParam<Reader> {
protected:
    std::shared_ptr<GlobalShortcut> open_for(Recorder& recorder) {
        if (GetParam() == Reader::own_thread) return open(recorder);
        auto thread = korvi::DbusThread::start("korvi-test-bus");
        EXPECT_TRUE(thread) << (thread ? "" : thread.error().message);
        if (!thread) return nullptr;
        auto opened = GlobalShortcut::open_on(
            *thread, [&recorder](const Accelerator& a, ShortcutState s) { recorder.push(a, s); });
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened ? *opened : nullptr;
    }
};

TEST_P(GlobalShortcutReaders, TypedCombinationFiresUntilUnregistered) {
    Recorder recorder;
    auto shortcuts = open_for(recorder);
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(shortcuts->register_shortcut("CmdOrCtrl+Shift+KeyK"));
    EXPECT_TRUE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Shift+K")));

    type_keys("ctrl+shift+k");
    auto press = recorder.next();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->first, "Ctrl+Shift+KeyK");
    EXPECT_EQ(press->second, ShortcutState::Pressed);
    auto release = recorder.next();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->first, "Ctrl+Shift+KeyK");
    EXPECT_EQ(release->second, ShortcutState::Released);

    // Caps Lock on must not hide the combination.
    type_keys("Caps_Lock");
    type_keys("ctrl+shift+k");
    type_keys("Caps_Lock");
    auto locked = recorder.next();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->first, "Ctrl+Shift+KeyK");
    ASSERT_TRUE(recorder.next());  // its release

    // Registering twice is refused; unregistering stops delivery. The X
    // server delivers in order, so once the later marker combination
    // arrives, the unregistered one would have arrived before it.
    EXPECT_FALSE(shortcuts->register_shortcut("Ctrl+Shift+KeyK"));
    ASSERT_TRUE(shortcuts->unregister("Ctrl+Shift+KeyK"));
    EXPECT_FALSE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Shift+K")));
    EXPECT_FALSE(shortcuts->unregister("Ctrl+Shift+KeyK"));
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+F7"));
    type_keys("ctrl+shift+k");
    type_keys("alt+F7");
    auto marker = recorder.next();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->first, "Alt+F7");
}

INSTANTIATE_TEST_SUITE_P(Readers, GlobalShortcutReaders, ::testing::Values(Reader::own_thread, Reader::dbus_thread),
                         [](const auto& info) {
                             return info.param == Reader::own_thread ? "OwnThread" : "DbusThread";
                         });

TEST(GlobalShortcut, CombinationHeldByAnotherClientIsAnError) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode code = XKeysymToKeycode(other, XStringToKeysym("j"));
    XGrabKey(other, code, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    Recorder recorder;
    auto shortcuts = open(recorder);
    ASSERT_TRUE(shortcuts);
    auto taken = shortcuts->register_shortcut("Ctrl+Alt+J");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "Ctrl+Alt+KeyJ is already taken by another application");
    EXPECT_FALSE(shortcuts->is_registered(*korvi::parse_accelerator("Ctrl+Alt+J")));

    // Once the other client lets go, the same combination can be had.
    XCloseDisplay(other);
    EXPECT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+J"));
}

TEST(GlobalShortcut, DispatcherCarriesTheHandlerCall) {
    Recorder recorder;
    std::mutex mutex;
    std::vector<korvi::MainTask> queued;
    auto opened = GlobalShortcut::open([&recorder](const Accelerator& a, ShortcutState s) { recorder.push(a, s); },
                                       [&](korvi::MainTask task) {
                                           std::lock_guard lock(mutex);
                                           queued.push_back(std::move(task));
                                           task = nullptr;
                                           // Run at once on the reader: the test only needs to see the hop.
                                           queued.back()();
                                       });
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->register_shortcut("Super+Digit4"));
    type_keys("super+4");
    auto press = recorder.next();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->first, "Super+Digit4");
    std::lock_guard lock(mutex);
    EXPECT_FALSE(queued.empty());
}

}  // namespace

namespace {

// The reader is a named thread of the caller's choosing: an undispatched
// handler runs on it.
TEST(GlobalShortcut, TheReaderRunsUnderTheGivenName) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> reader_name;
    auto opened = GlobalShortcut::open(
        [&](const Accelerator&, ShortcutState) {
            std::lock_guard lock(mutex);
            reader_name = platform::current_thread_name();
            changed.notify_all();
        },
        {}, {}, "korvi-test-keys");
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE((*opened)->register_shortcut("Super+Digit5"));
    type_keys("super+5");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return reader_name.has_value(); }));
    EXPECT_EQ(*reader_name, "korvi-test-keys");
}

}  // namespace

namespace {

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// On a D-Bus thread the shortcut starts no thread: an undispatched handler
// runs on the D-Bus thread, and once the shortcut is gone that thread goes
// on serving its context.
TEST(GlobalShortcut, OnADbusThreadTheReaderIsNoThreadOfItsOwn) {
    auto bus = korvi::DbusThread::start("korvi-test-bus");
    ASSERT_TRUE(bus) << bus.error().message;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> reader_name;
    const std::size_t before = thread_count();
    auto opened = GlobalShortcut::open_on(*bus, [&](const Accelerator&, ShortcutState) {
        std::lock_guard lock(mutex);
        reader_name = platform::current_thread_name();
        changed.notify_all();
    });
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(thread_count(), before);
    ASSERT_TRUE((*opened)->register_shortcut("Super+Digit6"));
    type_keys("super+6");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return reader_name.has_value(); }));
        EXPECT_EQ(*reader_name, "korvi-test-bus");
    }
    opened->reset();
    bool ran = false;
    (*bus)->run_and_wait([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
