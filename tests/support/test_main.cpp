// The tests' main. A unit binary runs all its cases in one process; under
// test-env each case still gets a HOME, XDG directories and TMPDIR of its own,
// fresh and empty, as a process of its own would have had. The runtime
// directory stays the binary's: GLib reads it once per process, as a desktop
// session fixes it once. The directories are left in place when the case ends
// (a thread the case started may still hold one), and test-env removes the
// whole private root afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FreshDirectoriesPerCase final : public ::testing::EmptyTestEventListener {
public:
    explicit FreshDirectoriesPerCase(fs::path root) : m_root(std::move(root)) {}

    void OnTestStart(const ::testing::TestInfo&) override {
        const fs::path base = m_root / "cases" / std::to_string(++m_count);
        const fs::path home = base / "home";
        set("HOME", home);
        set("XDG_CONFIG_HOME", home / ".config");
        set("XDG_DATA_HOME", home / ".local/share");
        set("XDG_CACHE_HOME", home / ".cache");
        set("XDG_STATE_HOME", home / ".local/state");
        set("TMPDIR", base / "tmp");
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        m_saved.clear();
    }

private:
    void set(const char* name, const fs::path& directory) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        std::error_code ignored;
        fs::create_directories(directory, ignored);
        ::setenv(name, directory.c_str(), 1);
    }

    fs::path m_root;
    unsigned m_count = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* root = std::getenv("ZENTROVA_TEST_ROOT");
    const char* label = std::getenv("ZENTROVA_TEST_LABEL");
    if (root && *root && label && std::string(label) == "unit") {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDirectoriesPerCase(root));
    }
    return RUN_ALL_TESTS();
}
