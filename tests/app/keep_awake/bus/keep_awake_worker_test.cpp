// The keep-awake worker on its own thread against the GNOME session manager
// and portal stand-ins, with the preference in a saved-Gateway store on a
// backend the test controls and every status recorded as the tray gets it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keep_awake/keep_awake.hpp"
#include "scoped_env.hpp"
#include "stderr_capture.hpp"
#include "support/bus_peers.hpp"

namespace zentrova_desktop {
namespace {

namespace ka = keep_awake;
using Message = ka::KeepAwakeStatus::Message;
using bus_test::BusMonitor;
using bus_test::DbusMock;

// The credential store's item, as the test wants it to behave.
struct Item {
    // The worker loads and saves on its own thread while the test changes the item, so both sides
    // take this lock once the worker runs.
    std::mutex mutex;
    std::optional<std::string> secret;
    std::optional<std::string> save_error;
    std::optional<std::string> load_error;
    bool throw_on_load = false;
};

// Holds no state of its own. The store under test and the one stored_preference() makes each get a
// backend, and the shared item lets one read what the other saved.
class ItemBackend final : public saved_gateways::SavedGatewayStoreBackend {
public:
    explicit ItemBackend(std::shared_ptr<Item> item) : m_item(std::move(item)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        std::lock_guard lock(m_item->mutex);
        // The exception comes before the ordinary load error, so it wins if both are set. It
        // stands for a store that breaks, not for one that reports a failure.
        if (m_item->throw_on_load) throw std::runtime_error("the store broke");
        if (m_item->load_error) return platform::fail(*m_item->load_error);
        // An empty optional is a successful load that found nothing saved, which is different from
        // the failed result above.
        return m_item->secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        std::lock_guard lock(m_item->mutex);
        // A refused save leaves the secret as it was, so stored_preference() then still reads the
        // value from before.
        if (m_item->save_error) return platform::fail(*m_item->save_error);
        m_item->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<Item> m_item;
};

// Shared between the test and the status callback by shared_ptr: a worker that outlasts its
// shutdown bound could otherwise call into a destroyed fixture.
struct Statuses {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ka::KeepAwakeStatus> seen;
};

class KeepAwakeWorker : public ::testing::Test {
protected:
    void SetUp() override {
        address = bus_test::env_or_empty("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_FALSE(address.empty());
        timing.inhibition.portal_response = std::chrono::seconds(5);
        timing.inhibition.bus_call = std::chrono::seconds(5);
        timing.inhibition.release_call = std::chrono::seconds(2);
        timing.shutdown = std::chrono::seconds(5);
        store = std::make_shared<saved_gateways::SavedGatewayStore>(
            "org.zentrova.test.keep-awake", std::make_unique<ItemBackend>(item));
    }
    void TearDown() override {
        if (keep_awake) ka::shutdown_keep_awake(*keep_awake);
    }

    void start_gnome(const std::string& parameters = "{}") {
        gnome.start(address, "org.gnome.SessionManager", "gnome_session_manager.py", parameters);
    }
    void watch() {
        monitor.emplace(address);
        ASSERT_TRUE(monitor->ready());
    }
    // An empty optional makes saves succeed again.
    void refuse_saves(std::optional<std::string> error) {
        std::lock_guard lock(item->mutex);
        item->save_error = std::move(error);
    }
    void preference(bool on) {
        ASSERT_TRUE(store->set_keep_computer_awake(on));
    }
    bool stored_preference() {
        // A store of its own reads what the worker's wrote.
        saved_gateways::SavedGatewayStore fresh("org.zentrova.test.keep-awake", std::make_unique<ItemBackend>(item));
        auto read = fresh.keep_computer_awake_setting();
        EXPECT_TRUE(read) << read.error().message;
        // A failed read is recorded by the expectation above and then counts as off, so the error
        // result is never dereferenced.
        return read && *read;
    }
    void start() {
        // The callback captures its own copy of the shared pointer, not the fixture. It is called
        // from the worker's thread, hence the lock and the notification.
        auto started = ka::start_keep_awake(store, timing, [statuses = statuses](ka::KeepAwakeStatus status) {
            std::lock_guard lock(statuses->mutex);
            statuses->seen.push_back(std::move(status));
            statuses->changed.notify_all();
        });
        ASSERT_TRUE(started) << started.error().message;
        keep_awake = *started;
    }
    // The n-th status (from 0), waiting for it.
    ka::KeepAwakeStatus status(std::size_t n) {
        std::unique_lock lock(statuses->mutex);
        // Asking for status 1 needs two entries, hence size greater than n. The predicate is
        // checked before waiting, so a status that came earlier is returned at once.
        const bool arrived = statuses->changed.wait_for(lock, std::chrono::seconds(20),
                                                        [&] { return statuses->seen.size() > n; });
        EXPECT_TRUE(arrived) << "no status " << n;
        // A placeholder keeps the caller from indexing past the end; the failed expectation has
        // already been recorded.
        if (!arrived) return {Message::none, "(no status)", false, false};
        return statuses->seen[n];
    }
    std::size_t status_count() {
        std::lock_guard lock(statuses->mutex);
        return statuses->seen.size();
    }

    std::string address;
    ka::KeepAwakeTiming timing;
    std::shared_ptr<Item> item = std::make_shared<Item>();
    std::shared_ptr<saved_gateways::SavedGatewayStore> store;
    std::shared_ptr<Statuses> statuses = std::make_shared<Statuses>();
    std::shared_ptr<ka::KeepAwake> keep_awake;
    DbusMock gnome;
    DbusMock portal;
    std::optional<BusMonitor> monitor;
};

void expect_status(const ka::KeepAwakeStatus& status, Message kind, bool on, bool held, const char* what) {
    EXPECT_EQ(status.message_kind, kind) << what << ": " << status.message;
    EXPECT_EQ(status.preference_on, on) << what;
    EXPECT_EQ(status.inhibition_held, held) << what;
}

TEST_F(KeepAwakeWorker, WithoutASessionBusItIsInactiveAndAToggleTurnsThePreferenceOff) {
    test_support::ScopedEnv env;
    // The fixture read its address in SetUp, so this changes what the worker finds and not the
    // address the test keeps.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zentrova-test-bus");
    ASSERT_NO_FATAL_FAILURE(preference(true));
    ASSERT_NO_FATAL_FAILURE(start());
    const auto first = status(0);
    // Preference on with nothing held is the inactive state: the wish stays stored although the
    // session could not be reached.
    expect_status(first, Message::inhibit_failed, true, false, "start");
    EXPECT_TRUE(first.message.starts_with("Could not connect to the desktop session: ")) << first.message;

    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    // A toggle goes by the preference, not by what is held. From inactive it therefore turns the
    // preference off and does not try to inhibit again.
    expect_status(status(1), Message::none, false, false, "toggle from inactive");
    EXPECT_FALSE(stored_preference());
}

TEST_F(KeepAwakeWorker, TogglesAreHandledInOrderAndStoreThePreference) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"cookie": 5})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, false, false, "start");

    // The second acts on what the first left.
    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    expect_status(status(1), Message::none, true, true, "on");
    expect_status(status(2), Message::none, false, false, "off");
    EXPECT_FALSE(stored_preference());
    // The dot before Inhibit keeps Uninhibit lines out of this count.
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Inhibit (").size(), 1u);
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Uninhibit (uint32 5,)").size(), 1u);

    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    expect_status(status(3), Message::none, true, true, "on again");
    EXPECT_TRUE(stored_preference());
}

TEST_F(KeepAwakeWorker, AFailedReleaseStaysHeldAndIsTriedOnceMoreAtDisposal) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"cookie": 9, "uninhibit_failures": -1})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(preference(true));
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, true, true, "start");

    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    const auto refused = status(1);
    // A failed release changes nothing: the inhibition is still held and the preference stays on,
    // so the status and the store agree with what the session does.
    expect_status(refused, Message::inhibit_failed, true, true, "release refused");
    EXPECT_TRUE(refused.message.starts_with("Could not release the GNOME idle-sleep request: ")) << refused.message;
    EXPECT_TRUE(stored_preference());

    test_support::StderrCapture capture;
    // Shutdown disposes of the inhibition that is still held. That makes the second Uninhibit, and
    // its failure goes to stderr because no status follows.
    ka::shutdown_keep_awake(*keep_awake);
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not release the GNOME idle-sleep request: "), std::string::npos) << written;
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Uninhibit (uint32 9,)").size(), 2u);
}

TEST_F(KeepAwakeWorker, AStoreThatRefusesLeavesNothingHeldWhenTurningOn) {
    ASSERT_NO_FATAL_FAILURE(start_gnome());
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, false, false, "start");
    // Set after the first status, so the refusal meets the toggle's save and not the start.
    refuse_saves("The keyring is locked.");

    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    const auto refused = status(1);
    expect_status(refused, Message::store_failed, false, false, "store refused");
    EXPECT_EQ(refused.message, "The keyring is locked.");
    // The new inhibition was given back.
    EXPECT_TRUE(monitor->wait_for("org.gnome.SessionManager.Uninhibit (uint32 7,)"));
}

TEST_F(KeepAwakeWorker, AStoreThatRefusesWhenTurningOffLeavesItInactiveUntilTheNextToggle) {
    ASSERT_NO_FATAL_FAILURE(start_gnome());
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(preference(true));
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, true, true, "start");
    refuse_saves("The keyring is locked.");

    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    const auto refused = status(1);
    // The release came first and worked, and then the save was refused. So nothing is held, while
    // the preference still reads as on, as the store has it.
    expect_status(refused, Message::store_failed, true, false, "inactive");
    EXPECT_EQ(refused.message,
              "Idle sleep is allowed now, but the preference could not be saved. It may turn on again after "
              "restarting Zentrova. The keyring is locked.");
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Uninhibit (").size(), 1u);

    // From inactive a toggle only stores: no second request to the session.
    refuse_saves(std::nullopt);
    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    expect_status(status(2), Message::none, false, false, "off");
    EXPECT_FALSE(stored_preference());
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Inhibit (").size(), 1u);
}

TEST_F(KeepAwakeWorker, AnUnreadablePreferenceIsSaidOnceAndTakenAsOff) {
    // Set without the lock because no worker is running yet.
    item->load_error = "The keyring is locked.";
    test_support::StderrCapture capture;
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, false, false, "start");
    // The capture ends once the first status is in, so the warning has to be written before that
    // status is sent.
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Could not read the Keep computer awake preference: The keyring is locked.\n"),
              std::string::npos)
        << written;
}

TEST_F(KeepAwakeWorker, AfterStopTogglesHearThatZentrovaIsQuittingAndNoStatusFollows) {
    ASSERT_NO_FATAL_FAILURE(start());
    (void)status(0);
    // From here on toggles are refused at the call itself, with an error for the caller and no
    // status.
    ka::stop_keep_awake(*keep_awake);
    auto refused = ka::toggle_keep_awake(*keep_awake);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Zentrova is quitting.");
    ka::shutdown_keep_awake(*keep_awake);
    ka::shutdown_keep_awake(*keep_awake);
    // Only the status from the start is there: neither the stop, the refused toggle nor the two
    // shutdowns added one.
    EXPECT_EQ(status_count(), 1u);

    // A default-made object has no worker at all, and its sentence differs from the one for
    // quitting.
    ka::KeepAwake never_started;
    auto stopped = ka::toggle_keep_awake(never_started);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Idle-sleep control has stopped.");
}

TEST_F(KeepAwakeWorker, AWorkerThatFailedIsReportedAndLaterTogglesAskForARestart) {
    item->throw_on_load = true;
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<platform::Error> refused;
    // The worker fails on its own thread at a moment the test cannot know. Toggles sent before
    // that are still accepted, so the test repeats them until one is refused and keeps that error.
    ASSERT_TRUE(bus_test::eventually([&] {
        auto sent = ka::toggle_keep_awake(*keep_awake);
        if (!sent) refused = sent.error();
        return !sent;
    }));
    EXPECT_EQ(refused->message, "Idle-sleep control has stopped. Restart Zentrova and try again.");
    // The capture begins after the worker has failed, so the line it finds was written by
    // shutdown, which is where the failure is reported.
    test_support::StderrCapture capture;
    ka::shutdown_keep_awake(*keep_awake);
    const std::string written = capture.finish();
    EXPECT_NE(written.find("Idle-sleep control stopped unexpectedly.\n"), std::string::npos) << written;
}

TEST_F(KeepAwakeWorker, AnInhibitionThatArrivesAfterQuittingBeganIsGivenBackAndNotStored) {
    // The 700 ms delay leaves a gap between the request and its answer. The test waits for Inhibit
    // on the bus and then stops the worker inside that gap.
    portal.start(address, "org.freedesktop.portal.Desktop", "portal_inhibit.py", R"({"delay_ms": 700})");
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(start());
    (void)status(0);
    ASSERT_TRUE(ka::toggle_keep_awake(*keep_awake));
    ASSERT_TRUE(monitor->wait_for("org.freedesktop.portal.Inhibit.Inhibit"));
    ka::stop_keep_awake(*keep_awake);
    ka::shutdown_keep_awake(*keep_awake);
    // The late inhibition is closed once. It is neither saved nor reported, since the user's
    // session with the program is already ending.
    EXPECT_EQ(monitor->matching("org.freedesktop.portal.Request.Close").size(), 1u);
    EXPECT_FALSE(stored_preference());
    EXPECT_EQ(status_count(), 1u);
}

TEST_F(KeepAwakeWorker, TheExitWaitsForUninhibit) {
    // The 300 ms answer fits well within the two seconds for a release and the five for shutdown,
    // so shutdown should wait for it and not complain.
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"uninhibit_delay_ms": 300})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(preference(true));
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, true, true, "start");
    test_support::StderrCapture capture;
    ka::shutdown_keep_awake(*keep_awake);
    const std::string written = capture.finish();
    EXPECT_EQ(monitor->matching("org.gnome.SessionManager.Uninhibit (").size(), 1u);
    EXPECT_EQ(written.find("did not stop"), std::string::npos) << written;
}

TEST_F(KeepAwakeWorker, TheExitGoesOnWhenUninhibitIsNotAnsweredWithinItsBound) {
    ASSERT_NO_FATAL_FAILURE(start_gnome(R"({"uninhibit_delay_ms": 4000})"));
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(preference(true));
    timing.shutdown = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(start());
    expect_status(status(0), Message::none, true, true, "start");
    test_support::StderrCapture capture;
    ka::shutdown_keep_awake(*keep_awake);
    const std::string written = capture.finish();
    // The text stops at "within " so that the test does not depend on how the bound is written
    // out.
    EXPECT_NE(written.find("Idle-sleep control did not stop within "), std::string::npos) << written;
    // A second call finds nothing left to wait for.
    ka::shutdown_keep_awake(*keep_awake);
}

}  // namespace
}  // namespace zentrova_desktop
