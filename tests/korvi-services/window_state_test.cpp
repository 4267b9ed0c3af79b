// The window-state file without a display: which labels are kept, the file's
// round trip, and what a damaged file costs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "korvi/services/window_state.hpp"

namespace {

namespace fs = std::filesystem;

// Checks which window labels are kept out of the saved state, then the state file itself: written
// by one store and read by a fresh one, so that what is compared came from disk. The file cases
// share a fixture that gives each test a directory of its own. Exclusion has to hold both when a
// record is put and when a file is loaded, and a file that cannot be used must fail the load
// without blocking a later save.
TEST(WindowStateExclusion, DenyListAndGeneratedIdSuffixes) {
    const std::vector<std::string> denylist{"quickchat"};
    // The deny list matches whole labels, so quickchat2 stays. A generated suffix is a dash
    // followed by a UUID, in either letter case, or by digits; `browser-` has nothing after its
    // dash, and the short UUID has 11 digits in its last group where 12 are needed.
    const std::pair<const char*, bool> cases[] = {
        {"main", false},
        {"gateway-settings", false},
        {"gateway-recovery", false},
        {"quickchat", true},
        {"quickchat2", false},
        {"gateway-0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"gateway-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"gateway-0f8fad5b-d9cb-469f-a165-7086772895e", false},   // one short
        {"gateway-0f8fad5bxd9cb-469f-a165-70867728950e", false},  // not a UUID
        {"inline-browser-17", true},
        {"browser-", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", false},  // no prefix: not a generated suffix
    };
    for (const auto& [label, excluded] : cases) {
        EXPECT_EQ(korvi::is_window_state_excluded(label, denylist), excluded) << label;
    }
}

class WindowStateFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // Named after the running test, so cases do not see each other's files.
        dir = fs::path(tmp ? tmp : "/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted run may have left. The directory is not made here: the first
        // case relies on save to create it, the others create it themselves.
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(WindowStateFile, RecordsSurviveTheNextRunAndExcludedOnesNeverEnter) {
    const fs::path file = dir / "org.zentrova.linux" / korvi::window_state_file_name;
    {
        korvi::WindowStateStore store(file, korvi::window_state_all, {"quickchat"});
        ASSERT_TRUE(store.load()) << "a missing file is an empty store";
        store.put("main", {1024, 700, 40, 60, true, false, false, true});
        // Excluded labels are put without any error to check; that they were left out shows only
        // in the labels read back below.
        store.put("quickchat", {1, 2, 3, 4});
        store.put("gateway-0f8fad5b-d9cb-469f-a165-70867728950e", {5, 6, 7, 8});
        ASSERT_TRUE(store.save());
    }
    EXPECT_TRUE(fs::exists(file));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

    korvi::WindowStateStore next(file, korvi::window_state_all, {"quickchat"});
    ASSERT_TRUE(next.load());
    EXPECT_EQ(next.labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(next.get("main"), (korvi::WindowStateRecord{1024, 700, 40, 60, true, false, false, true}));
}

TEST_F(WindowStateFile, ExcludedLabelsInAnOldFileAreDropped) {
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // load reads it. The entry `odd` is not an object: it is dropped without failing the load.
    std::ofstream(dir / "state.json") << R"({"main": {"width": 10, "height": 20},
        "gateway-0f8fad5b-d9cb-469f-a165-70867728950e": {"width": 1}, "quickchat": {"width": 2}, "odd": 7})";
    korvi::WindowStateStore store(dir / "state.json", korvi::window_state_all, {"quickchat"});
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.labels(), std::vector<std::string>{"main"});
    const auto main = store.get("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 10);
    EXPECT_EQ(main->height, 20);
    EXPECT_TRUE(main->visible) << "missing fields take their defaults";
}

TEST_F(WindowStateFile, DamagedFileLeavesAnEmptyStoreAndIsReplacedOnSave) {
    fs::create_directories(dir);
    // Text that is not JSON, JSON that is not an object, and an empty file. All three fail, unlike
    // a missing file, which loads as an empty store.
    for (const char* text : {"{not json", "[1, 2]", ""}) {
        std::ofstream(dir / "state.json") << text;
        korvi::WindowStateStore store(dir / "state.json", korvi::window_state_all, {});
        // Put before the load, so the empty label list below shows that a failed load also clears
        // what the store held.
        store.put("stale", {});
        EXPECT_FALSE(store.load()) << text;
        EXPECT_TRUE(store.labels().empty()) << text;
        store.put("main", {300, 200, 0, 0});
        ASSERT_TRUE(store.save());
        korvi::WindowStateStore again(dir / "state.json", korvi::window_state_all, {});
        ASSERT_TRUE(again.load());
        EXPECT_EQ(again.labels(), std::vector<std::string>{"main"});
    }
}

}  // namespace
