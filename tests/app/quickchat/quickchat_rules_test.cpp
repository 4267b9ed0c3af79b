// Quick Chat's rules that need no display: where the window goes, which page
// instance and which visibility request win, the shortcut's parser, its
// reserved combinations, its preference files and its ordered change with
// roll-back, and the agent entries made from the Gateway's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_agents.hpp"
#include "quickchat/quickchat_session.hpp"
#include "quickchat/quickchat_shortcut.hpp"
#include "quickchat/quickchat_window.hpp"

namespace zentrova_desktop {
namespace {

namespace qs = quickchat_shortcut;
namespace session = quickchat_session;
using quickchat::QuickChatAgent;
using quickchat::QuickChatRendererState;

// --- placement -----------------------------------------------------------

struct PlacementCase {
    const char* name;
    korvi::Monitor monitor;
    korvi::Size size;
    // The scale that `size` was measured at. The window is converted to the monitor's scale before
    // it is centred, so 1280x304 at scale 2 counts as 640x152 on a scale-1 monitor. A scale of 0
    // means unknown and leaves the size as given.
    double window_scale;
    korvi::Position expected;
};

// Horizontally the spare width is halved: (1920 - 640) / 2 = 640. Vertically the top edge sits at
// 22 percent of the monitor's height, rounded: 1080 * 0.22 = 237.6 gives 238. Both are offsets
// from the monitor's origin, which may be negative: -1920 + 640 = -1280 and -200 + 237.6 rounds to
// 38.
TEST(QuickChatPlacement, CentresAtTwentyTwoPercentAndStaysOnTheMonitor) {
    // Two rows reach the clamps. A 640 wide window on a 600 wide monitor starts at the monitor's
    // left edge, 100, rather than at 80 outside it. A 520 high window on a 600 high monitor would
    // start at 132 and run past the bottom, so it moves up to 600 - 520 = 80.
    const std::vector<PlacementCase> cases = {
        {"full HD", {"a", {0, 0}, {1920, 1080}, 1}, {640, 152}, 1, {640, 238}},
        {"second monitor to the right", {"b", {1920, 0}, {1920, 1080}, 1}, {640, 152}, 1, {2560, 238}},
        {"wider than the monitor goes to its left edge", {"c", {100, 0}, {600, 800}, 1}, {640, 152}, 1, {100, 176}},
        {"taller than the free height is held inside", {"d", {0, 0}, {800, 600}, 1}, {640, 520}, 1, {80, 80}},
        // Drawn at scale 2, the window is half as large in the monitor's pixels.
        {"from a scale-2 window onto a scale-1 monitor", {"e", {0, 0}, {1920, 1080}, 1}, {1280, 304}, 2, {640, 238}},
        {"an unknown window scale keeps the size", {"f", {0, 0}, {1920, 1080}, 1}, {1280, 304}, 0, {320, 238}},
        {"negative origin", {"g", {-1920, -200}, {1920, 1080}, 1}, {640, 152}, 1, {-1280, 38}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quickchat_window::quickchat_window_position(c.monitor, c.size, c.window_scale), c.expected) << c.name;
    }
}

// The sums must not wrap. Here x would be the largest int plus (1000 - 10) / 2 = 495, so it stays
// at the largest int, while y starts at the smallest int and has room for its full 220.
TEST(QuickChatPlacement, SaturatesAtTheIntegerRange) {
    const korvi::Monitor huge{"h", {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}, {1000, 1000}, 1};
    const auto placed = quickchat_window::quickchat_window_position(huge, {10, 10}, 1);
    EXPECT_EQ(placed.x, std::numeric_limits<int>::max());
    EXPECT_EQ(placed.y, std::numeric_limits<int>::min() + 220);
}

// --- renderer session ----------------------------------------------------

TEST(QuickChatRendererSession, SessionIdsUpToOneHundredTwentyEightBytesThatAreNotBlank) {
    // The limit is inclusive: 128 bytes pass and 129 fail. Blanks around an id do not disqualify
    // it; an id is refused when it holds nothing but whitespace or is empty.
    EXPECT_TRUE(session::check_session_id(std::string(128, 'a')));
    EXPECT_TRUE(session::check_session_id(" padded "));
    for (const std::string& bad : {std::string(129, 'a'), std::string(" \t\n"), std::string()}) {
        auto checked = session::check_session_id(bad);
        // ASSERT leaves the test on failure, which keeps the next line from reading an error out
        // of a result that succeeded.
        ASSERT_FALSE(checked) << bad.size();
        EXPECT_EQ(checked.error().message, "Quick Chat renderer session is invalid.");
    }
}

// Pages are ordered by epoch, and the id matters just when epochs are equal. With no page yet, any
// epoch is admitted. After "first" at 10, the same pair is a repeat, 9 is stale, 11 replaces, and
// a different id at 10 is stale too, so two pages sharing an epoch cannot keep displacing each
// other.
TEST(QuickChatRendererSession, OnlyAStrictlyNewerEpochReplacesThePage) {
    QuickChatRendererState state;
    EXPECT_EQ(session::renderer_admission(state, "first", 10), session::Admission::replace);
    state.session = session::new_renderer_session("first", 10);
    EXPECT_EQ(session::renderer_admission(state, "first", 10), session::Admission::repeat);
    EXPECT_EQ(session::renderer_admission(state, "other", 10), session::Admission::stale) << "equal epoch, other id";
    EXPECT_EQ(session::renderer_admission(state, "older", 9), session::Admission::stale);
    EXPECT_EQ(session::renderer_admission(state, "first ", 10), session::Admission::stale)
        << "ids compare byte for byte";
    EXPECT_EQ(session::renderer_admission(state, "newer", 11), session::Admission::replace);
}

// A visibility request must name the admitted page by both id and epoch, and its generation must
// not be below the last one recorded. Equality is accepted so that a repeated request can be
// answered again instead of being treated as late.
TEST(QuickChatRendererSession, ADelayedOlderGenerationIsStaleAndAnEqualOneIsAppliedAgain) {
    QuickChatRendererState state;
    EXPECT_FALSE(session::visibility_request_current(state, "page", 5, 1)) << "no page admitted yet";
    state.session = session::new_renderer_session("page", 5);

    ASSERT_TRUE(session::visibility_request_current(state, "page", 5, 5));
    // The last argument is the wanted visibility, so false hides. A hide records its number twice,
    // as the page's latest generation and as `hideGeneration`.
    session::record_visibility(*state.session, 5, false);
    EXPECT_TRUE(state.session->hidden);
    EXPECT_EQ(state.session->hideGeneration, 5u);

    EXPECT_FALSE(session::visibility_request_current(state, "page", 5, 4)) << "a delayed activate";
    EXPECT_TRUE(session::visibility_request_current(state, "page", 5, 5)) << "the same generation again";
    // Generation 6 is newer than the recorded 5, so these two refusals can come from the page
    // check alone, not from the generation.
    EXPECT_FALSE(session::visibility_request_current(state, "page", 4, 6)) << "another epoch";
    EXPECT_FALSE(session::visibility_request_current(state, "other", 5, 6)) << "another id";

    // A show moves `generation` on to 7 but leaves `hideGeneration` at 5, so the two fields part
    // here and must not be merged into one.
    session::record_visibility(*state.session, 7, true);
    EXPECT_FALSE(state.session->hidden);
    EXPECT_EQ(state.session->generation, 7u);
    EXPECT_EQ(state.session->hideGeneration, 5u) << "a show keeps the last hide's generation";
}

// --- shortcut parsing and reserved combinations ---------------------------

korvi::Accelerator parsed(std::string_view text) {
    // The parse result is dereferenced unchecked, so the text must be a valid accelerator. Invalid
    // text belongs in tests that call the code under test directly.
    return *korvi::parse_accelerator(text);
}

// Comparison works on the parsed form, so "control+n" and "CmdOrCtrl+N" hit the same reservation,
// while the message quotes the text as it was typed. The exemption is matched parsed as well:
// "CmdOrCtrl+N" excuses "Ctrl+KeyN" but not the other reserved combination, Ctrl+Shift+O.
TEST(QuickChatShortcut, ReservedCombinationsAreComparedParsed) {
    struct Case {
        const char* accelerator;
        // The combination already in use, which stays allowed even when it is reserved. Without a
        // value nothing is exempt.
        std::optional<std::string> exempt;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"Ctrl+Alt+KeyK", std::nullopt, std::nullopt},
        {"CmdOrCtrl+N", std::nullopt, "Shortcut \"CmdOrCtrl+N\" is reserved for New Session in the main window."},
        {"control+n", std::nullopt, "Shortcut \"control+n\" is reserved for New Session in the main window."},
        {"Ctrl+Shift+KeyO", std::nullopt,
         "Shortcut \"Ctrl+Shift+KeyO\" is reserved for New Session in the main window."},
        {"Ctrl+KeyN", "CmdOrCtrl+N", std::nullopt},
        {"Ctrl+Shift+O", "CmdOrCtrl+N", "Shortcut \"Ctrl+Shift+O\" is reserved for New Session in the main window."},
    };
    for (const auto& c : cases) {
        std::optional<korvi::Accelerator> exempt;
        if (c.exempt) exempt = parsed(*c.exempt);
        auto checked = qs::check_reserved_shortcut(c.accelerator, exempt);
        if (c.error) {
            ASSERT_FALSE(checked) << c.accelerator;
            EXPECT_EQ(checked.error().message, *c.error);
        } else {
            ASSERT_TRUE(checked) << c.accelerator << ": " << checked.error().message;
            EXPECT_EQ(*checked, parsed(c.accelerator));
        }
    }
    auto invalid = qs::check_reserved_shortcut("Ctrl+Nope", std::nullopt);
    ASSERT_FALSE(invalid);
    // Just the beginning is compared, since the rest of the message is the parser's own wording. A
    // result of 0 from `rfind` with start position 0 means the text begins with that prefix.
    EXPECT_EQ(invalid.error().message.rfind("Invalid shortcut \"Ctrl+Nope\": ", 0), 0u) << invalid.error().message;
}

class ShortcutFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory carries the test's name, so tests running side by side in separate
        // processes do not share files. It is emptied first because an aborted run may have left
        // files that would change the result.
        dir = std::filesystem::temp_directory_path() /
              ("quickchat-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // Clean-up uses the overloads that report through an error code, so a failure here does
        // not throw. Owner rights are restored first because a directory without write permission
        // cannot be emptied.
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir, ignored);
    }
    void write(std::string_view name, const std::string& text) const {
        // Binary mode keeps line ends and invalid UTF-8 bytes exactly as given. The stream is a
        // temporary, so it is flushed and closed at the end of this statement, before the code
        // under test opens the file.
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    }
    std::optional<std::string> read(std::string_view name) const {
        std::ifstream in(dir / name, std::ios::binary);
        // A file that cannot be opened gives no value, while an empty file gives an empty string.
        // The marker tests rely on that difference, because the marker has no content.
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path dir;
};

// Surrounding whitespace is trimmed before parsing. Text that is blank, invalid or reserved falls
// back to the built-in combination, with the one exception that a stored "CmdOrCtrl+N" is still
// honoured; "CmdOrCtrl+Shift+O" gets no such exception.
TEST_F(ShortcutFiles, TheStoredAcceleratorIsUsedUnlessItIsUnusable) {
    struct Case {
        std::optional<std::string> file;
        std::string accelerator;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "CmdOrCtrl+Shift+Space"},
        {"  Ctrl+Alt+KeyK\n", "Ctrl+Alt+KeyK"},
        {"CmdOrCtrl+N", "CmdOrCtrl+N"},  // chosen before it was reserved
        {"CmdOrCtrl+Shift+O", "CmdOrCtrl+Shift+Space"},
        {"Ctrl+Nope", "CmdOrCtrl+Shift+Space"},
        {" \n\t", "CmdOrCtrl+Shift+Space"},
        {std::string("Ctrl+\xff\xfe"), "CmdOrCtrl+Shift+Space"},
        {std::string(5000, 'K'), "CmdOrCtrl+Shift+Space"},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, otherwise a case that writes none would read its
        // predecessor's. Removing a missing file is not an error.
        std::filesystem::remove(dir / qs::k_shortcut_file);
        if (c.file) write(qs::k_shortcut_file, *c.file);
        const auto stored = qs::read_quickchat_shortcut(dir);
        EXPECT_EQ(stored.accelerator, c.accelerator) << (c.file ? *c.file : "(none)");
        EXPECT_EQ(stored.shortcut, parsed(c.accelerator));
    }
}

// The presence of the marker file is what counts, not its content. When the directory itself could
// not be determined, the marker cannot be looked up and the shortcut is treated as on.
TEST_F(ShortcutFiles, TheMarkerSaysOffAndAnUnknownDirectoryCountsAsOn) {
    EXPECT_TRUE(qs::read_quickchat_shortcut_switched_on(dir));
    write(qs::k_shortcut_disabled_file, "");
    EXPECT_FALSE(qs::read_quickchat_shortcut_switched_on(dir));
    EXPECT_TRUE(qs::read_quickchat_shortcut_switched_on(platform::fail("no home")));
}

TEST_F(ShortcutFiles, PreferenceFilesAreWrittenWithTheirDirectoriesAndRemovedWhenAbsent) {
    const auto nested = dir / "a" / "b" / "pref";
    ASSERT_TRUE(qs::write_or_remove_preference_file(nested, std::string("Ctrl+KeyK")));
    std::ifstream in(nested);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Ctrl+KeyK");
    ASSERT_TRUE(qs::write_or_remove_preference_file(nested, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(nested));
    EXPECT_TRUE(qs::write_or_remove_preference_file(nested, std::nullopt)) << "a missing file is already removed";
}

// The global-shortcut service as a test back end: it holds what it was
// given and refuses what the test says.
class FakeRegistry final : public qs::ShortcutRegistry {
public:
    platform::Result<void> register_shortcut(const korvi::Accelerator& accelerator) override {
        // The call is logged before any refusal, so the expected lists in the tests include
        // attempts that failed.
        calls.push_back("register " + accelerator.to_string());
        if (refuse_register.contains(accelerator.to_string())) return platform::fail("grabbed by another client");
        // A second registration of a held combination is refused, so a change that registers the
        // current shortcut again shows up as an error.
        if (is_registered(accelerator)) return platform::fail("already registered");
        held.push_back(accelerator);
        return {};
    }
    platform::Result<void> unregister(const korvi::Accelerator& accelerator) override {
        calls.push_back("unregister " + accelerator.to_string());
        if (refuse_unregister.contains(accelerator.to_string())) return platform::fail("the X server went away");
        auto it = std::find(held.begin(), held.end(), accelerator);
        if (it == held.end()) return platform::fail("not registered");
        held.erase(it);
        return {};
    }
    bool is_registered(const korvi::Accelerator& accelerator) const override {
        return std::find(held.begin(), held.end(), accelerator) != held.end();
    }

    std::vector<korvi::Accelerator> held;
    // Both refusal sets are matched against `to_string()`, so entries need that spelling:
    // "Ctrl+Shift+Space", not "CmdOrCtrl+Shift+Space".
    std::set<std::string> refuse_register;
    std::set<std::string> refuse_unregister;
    std::vector<std::string> calls;
};

class ShortcutChange : public ShortcutFiles {
protected:
    void SetUp() override {
        // The base set-up must run because it creates the directory that the changes write to.
        ShortcutFiles::SetUp();
        state = quickchat::new_quickchat_state(true);
    }
    // As start-up leaves it: `accelerator` stored, registered when on.
    void start_with(const std::string& accelerator, bool on) {
        // The combination is put into `held` directly and the log is cleared, so `calls` later
        // shows just what the change did. No preference file is written, and earlier entries in
        // `held` are kept, so a test that calls this repeatedly must reset the registry itself.
        qs::store_quickchat_shortcut(*state, accelerator, parsed(accelerator), on);
        if (on) registry.held.push_back(parsed(accelerator));
        registry.calls.clear();
    }
    // Runs one change against the fixture's registry, directory and state. The callback stands for
    // the tray's check mark and collects its values in `marks`, so an empty list means that the
    // mark was not touched.
    platform::Result<nlohmann::ordered_json> change(const nlohmann::json& accelerator) {
        return qs::change_quickchat_shortcut(registry, dir, *state, accelerator,
                                             [this](bool on) { marks.push_back(on); });
    }
    qs::ShortcutState stored() { return *state->shortcut().lock(); }

    std::shared_ptr<quickchat::QuickChatState> state;
    FakeRegistry registry;
    std::vector<bool> marks;
};

TEST_F(ShortcutChange, ANewCombinationReplacesTheOldOneAndIsSaved) {
    start_with("CmdOrCtrl+Shift+Space", true);
    auto answer = change(" Ctrl+Alt+KeyK ");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), R"({"supported":true,"enabled":true,"accelerator":"Ctrl+Alt+KeyK"})");
    // The new combination is registered before the old one is released, so a refusal leaves the
    // old one working. The log shows the old one as "Ctrl+Shift+Space" because `to_string()`
    // resolves "CmdOrCtrl", whereas the answer and the file keep the trimmed text of the request.
    EXPECT_EQ(registry.calls, (std::vector<std::string>{"register Ctrl+Alt+KeyK", "unregister Ctrl+Shift+Space"}));
    EXPECT_EQ(read(qs::k_shortcut_file), "Ctrl+Alt+KeyK");
    EXPECT_EQ(stored().shortcut, parsed("Ctrl+Alt+KeyK"));
    EXPECT_TRUE(stored().enabled);
    EXPECT_EQ(marks, std::vector<bool>{true});
}

TEST_F(ShortcutChange, NullOrBlankResetsToTheBuiltInAndRemovesTheFile) {
    for (const nlohmann::json& reset : {nlohmann::json(nullptr), nlohmann::json("   ")}) {
        start_with("Ctrl+Alt+KeyK", true);
        write(qs::k_shortcut_file, "Ctrl+Alt+KeyK");
        auto answer = change(reset);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ((*answer)["accelerator"], "CmdOrCtrl+Shift+Space");
        EXPECT_FALSE(read(qs::k_shortcut_file)) << reset.dump();
        EXPECT_EQ(registry.held, std::vector<korvi::Accelerator>{parsed("CmdOrCtrl+Shift+Space")});
        // `start_with` appends to `held`, so without this the second round would begin with the
        // built-in combination still registered from the first.
        registry.held.clear();
    }
}

// "Ctrl+KeyN" and "CmdOrCtrl+N" parse to the same combination, so the service needs no call. The
// new spelling is still stored in the state and the file.
TEST_F(ShortcutChange, TheCurrentCombinationAgainRegistersNothingAndRewritesTheFile) {
    start_with("CmdOrCtrl+N", true);
    auto answer = change("Ctrl+KeyN");
    ASSERT_TRUE(answer) << answer.error().message << " (a reserved current combination stays allowed)";
    // The streamed message is evaluated just when the check fails, so `front()` is not reached on
    // an empty list.
    EXPECT_TRUE(registry.calls.empty()) << registry.calls.front();
    EXPECT_EQ(read(qs::k_shortcut_file), "Ctrl+KeyN");
    EXPECT_EQ(stored().accelerator, "Ctrl+KeyN");
    EXPECT_TRUE(stored().enabled);
}

// Both checks come before the first registry call, which is why a refused request leaves no trace
// in the log, the file or the check mark.
TEST_F(ShortcutChange, ReservedAndInvalidRequestsChangeNothing) {
    start_with("CmdOrCtrl+Shift+Space", true);
    for (const std::string request : {"CmdOrCtrl+N", "Ctrl+Nope"}) {
        auto answer = change(request);
        ASSERT_FALSE(answer) << request;
        EXPECT_TRUE(registry.calls.empty()) << request;
    }
    EXPECT_EQ(change("CmdOrCtrl+N").error().message,
              "Shortcut \"CmdOrCtrl+N\" is reserved for New Session in the main window.");
    EXPECT_FALSE(read(qs::k_shortcut_file));
    EXPECT_TRUE(marks.empty());
}

TEST_F(ShortcutChange, SwitchedOffTheNewCombinationIsOnlyTriedAndSaved) {
    start_with("CmdOrCtrl+Shift+Space", false);
    write(qs::k_shortcut_disabled_file, "");
    auto answer = change("Ctrl+Alt+KeyK");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["enabled"], false);
    // Registering and releasing at once tests whether the service would accept the combination,
    // without leaving it active while the shortcut is off.
    EXPECT_EQ(registry.calls, (std::vector<std::string>{"register Ctrl+Alt+KeyK", "unregister Ctrl+Alt+KeyK"}));
    EXPECT_TRUE(registry.held.empty());
    EXPECT_EQ(read(qs::k_shortcut_file), "Ctrl+Alt+KeyK");
    EXPECT_TRUE(read(qs::k_shortcut_disabled_file)) << "the marker belongs to the tray";
    EXPECT_EQ(marks, std::vector<bool>{false});
}

// Each failing step names its combination and rolls the service back to
// where it was; the state, the file and the check mark stay as they were.
TEST_F(ShortcutChange, AFailingStepRollsBackAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeRegistry&, const std::filesystem::path&)> arrange;
        std::string error_start;
        std::vector<std::string> calls;
    };
    // The call lists show how far each attempt got. When the old combination is not released, just
    // the new one has to be undone. When saving fails, the old one is already gone, so the new one
    // is released first and the old one registered again.
    const std::vector<Case> cases = {
        {"register refused",
         [](FakeRegistry& r, const auto&) { r.refuse_register.insert("Ctrl+Alt+KeyK"); },
         "Could not register shortcut \"Ctrl+Alt+KeyK\": grabbed by another client",
         {"register Ctrl+Alt+KeyK"}},
        {"old one not released",
         [](FakeRegistry& r, const auto&) { r.refuse_unregister.insert("Ctrl+Shift+Space"); },
         "Could not replace shortcut \"CmdOrCtrl+Shift+Space\": the X server went away",
         {"register Ctrl+Alt+KeyK", "unregister Ctrl+Shift+Space", "unregister Ctrl+Alt+KeyK"}},
        {"file not written",
         [](FakeRegistry&, const auto& d) { std::filesystem::create_directories(d / qs::k_shortcut_file / "blocker"); },
         "Could not save the Quick Chat shortcut: ",
         {"register Ctrl+Alt+KeyK", "unregister Ctrl+Shift+Space", "unregister Ctrl+Alt+KeyK",
          "register Ctrl+Shift+Space"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry drops the refusals, held combinations and log of the previous case.
        registry = FakeRegistry{};
        start_with("CmdOrCtrl+Shift+Space", true);
        c.arrange(registry, dir);
        auto answer = change("Ctrl+Alt+KeyK");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message.rfind(c.error_start, 0), 0u) << answer.error().message;
        EXPECT_EQ(registry.calls, c.calls);
        EXPECT_EQ(registry.held, std::vector<korvi::Accelerator>{parsed("CmdOrCtrl+Shift+Space")});
        EXPECT_EQ(stored().accelerator, "CmdOrCtrl+Shift+Space");
        EXPECT_TRUE(stored().enabled);
        EXPECT_TRUE(marks.empty());
        // The failing save leaves its blocking directory behind; removing it keeps the cases
        // independent of their order.
        std::filesystem::remove_all(dir / qs::k_shortcut_file);
    }
}

TEST_F(ShortcutChange, ATestRegistrationThatCannotBeReleasedRestoresTheOldOne) {
    // Switched off, yet the old combination is still held (a registration
    // the tray has not released): it is given back when validation fails.
    start_with("CmdOrCtrl+Shift+Space", true);
    // The marker on disk, not the enabled flag in the state, selects the trial path here: the
    // state says on, yet the error is the one for validation, not the one for replacing.
    write(qs::k_shortcut_disabled_file, "");
    registry.refuse_unregister.insert("Ctrl+Alt+KeyK");
    auto answer = change("Ctrl+Alt+KeyK");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Could not finish validating shortcut \"Ctrl+Alt+KeyK\": the X server went away");
    // The whole of `held` is not compared, because the refused release leaves the tried
    // combination in it as well.
    EXPECT_TRUE(registry.is_registered(parsed("CmdOrCtrl+Shift+Space")));
    EXPECT_FALSE(read(qs::k_shortcut_file));
    EXPECT_EQ(stored().accelerator, "CmdOrCtrl+Shift+Space");
}

// A fresh state already holds the built-in combination but not as enabled, so a match is denied
// until the flag is set. Matching is on the parsed form, where modifier order and letter case make
// no difference, but a missing Shift does.
TEST(QuickChatShortcutState, OnlyAnEnabledMatchingCombinationCountsAsTheShortcut) {
    auto state = quickchat::new_quickchat_state(true);
    const auto builtin = parsed("CmdOrCtrl+Shift+Space");
    EXPECT_FALSE(qs::is_quickchat_shortcut(*state, builtin)) << "not registered yet";
    qs::set_quickchat_shortcut_enabled(*state, true);
    EXPECT_TRUE(qs::is_quickchat_shortcut(*state, parsed("shift+ctrl+space")));
    EXPECT_FALSE(qs::is_quickchat_shortcut(*state, parsed("Ctrl+Space")));
}

// --- agent entries -------------------------------------------------------

gateway::GatewayAgentSummary agent(std::string id, std::optional<std::string> kind = std::nullopt,
                                   std::optional<std::string> name = std::nullopt,
                                   std::optional<gateway::GatewayAgentIdentity> identity = std::nullopt) {
    return {std::move(id), std::move(kind), std::move(name), std::move(identity)};
}

gateway::AgentsListResult list_of(std::vector<gateway::GatewayAgentSummary> agents, std::string default_id = "main",
                                  bool selection_required = false) {
    // The two fixed strings are the same for all lists in these tests. The default agent id is
    // "main" unless a test passes another.
    return {std::move(default_id), selection_required, "main", "per-sender", std::move(agents)};
}

// The name is taken from the identity, then from the agent's own name, then from its id; blank
// values are skipped, so "loud" falls through to "Loud". Names, emoji and avatar addresses are
// trimmed, but an id is kept as it is, even when it serves as the name. The kind "system" is
// matched exactly, so "SYSTEM" stays in the list.
TEST(QuickChatAgentEntries, NamesEmojiAvatarsAndTheDefaultFollowTheList) {
    auto entries = quickchat_agents::quickchat_agent_entries(list_of({
        agent("main", std::nullopt, " Own ", gateway::GatewayAgentIdentity{"  Ada  ", " 🦊 ", " https://a/x.png "}),
        agent("sys", "system", "System"),
        agent("loud", "SYSTEM", "  Loud  ", gateway::GatewayAgentIdentity{"   ", "  ", std::nullopt}),
        agent("bare", "worker"),
        agent(" spaced "),
    }));
    ASSERT_TRUE(entries) << entries.error().message;
    const std::vector<QuickChatAgent> expected = {
        {"main", "Ada", "🦊", "https://a/x.png", true},
        {"loud", "Loud", std::nullopt, std::nullopt, false},
        {"bare", "bare", std::nullopt, std::nullopt, false},
        {" spaced ", " spaced ", std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(*entries, expected);
    // Absent emoji and avatar are written as null rather than left out, so the keys are present in
    // either case.
    EXPECT_EQ(quickchat::to_json((*entries)[1]).dump(),
              R"({"id":"loud","name":"Loud","emoji":null,"avatarUrl":null,"isDefault":false})");
}

// System agents are dropped before the default is looked up. A list with nothing left gets the
// first error even if its default id names a dropped agent, and a default that was dropped or not
// listed gets the second. With selection required, a valid default is accepted but not marked.
TEST(QuickChatAgentEntries, ListsWithoutSelectableOrDefaultAgentsAreRefused) {
    struct Case {
        const char* name;
        gateway::AgentsListResult list;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"empty", list_of({}), "Zentrova did not report any selectable agents."},
        {"only system agents", list_of({agent("a", "system"), agent("b", "system")}, "a"),
         "Zentrova did not report any selectable agents."},
        {"default is a system agent", list_of({agent("main", "system"), agent("b")}),
         "Zentrova did not report a default agent."},
        {"default not listed", list_of({agent("b")}), "Zentrova did not report a default agent."},
        {"selection required marks none", list_of({agent("main"), agent("b")}, "main", true), std::nullopt},
    };
    for (const auto& c : cases) {
        auto entries = quickchat_agents::quickchat_agent_entries(c.list);
        if (c.error) {
            ASSERT_FALSE(entries) << c.name;
            EXPECT_EQ(entries.error().message, *c.error) << c.name;
        } else {
            ASSERT_TRUE(entries) << c.name << ": " << entries.error().message;
            EXPECT_TRUE(std::none_of(entries->begin(), entries->end(), [](const auto& e) { return e.isDefault; }));
        }
    }
}

// The last argument decides what happens to a choice that is no longer listed: true makes it an
// error, false falls back to the default. Having made no choice is not an error in either mode.
TEST(QuickChatAgentEntries, ResolutionPrefersTheListedChoiceThenTheDefault) {
    const std::vector<QuickChatAgent> entries = {{"main", "Main", {}, {}, true}, {"b", "B", {}, {}, false}};
    const std::vector<QuickChatAgent> no_default = {{"main", "Main", {}, {}, false}};
    using quickchat_agents::resolve_quickchat_agent;
    EXPECT_EQ(resolve_quickchat_agent(std::string("b"), entries, true)->value().id, "b");
    EXPECT_EQ(resolve_quickchat_agent(std::nullopt, entries, true)->value().id, "main");
    EXPECT_EQ(resolve_quickchat_agent(std::string("gone"), entries, false)->value().id, "main");
    EXPECT_EQ(resolve_quickchat_agent(std::string("gone"), entries, true).error().message,
              "The selected agent is no longer available.");
    // Without a choice or a marked default the call still succeeds, with an empty optional inside
    // the result. Callers must therefore check two levels: the result for an error, then the
    // optional for an agent.
    EXPECT_FALSE(resolve_quickchat_agent(std::nullopt, no_default, false)->has_value());
}

}  // namespace
}  // namespace zentrova_desktop
