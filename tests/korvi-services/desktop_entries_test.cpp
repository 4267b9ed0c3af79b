// Autostart and deep-link desktop entries in temporary XDG directories: what
// they say, where they go, and that removing them leaves nothing of ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "korvi/services/autostart.hpp"
#include "korvi/services/deep_links.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// Fresh XDG directories under the test's private temporary directory.
class DesktopEntries : public ::testing::Test {
protected:
    // Gives each test an emptied directory named after the test and points both XDG variables
    // below it, so entries are written there and not into the user's own directories. The config
    // and data directories are left uncreated, which makes enable() and register_all() create what
    // they need. TearDown removes the tree but leaves the variables set; the next SetUp replaces
    // them.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp ? tmp : "/tmp") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(DesktopEntries, AutostartEntryIsWrittenQuotedAndRemoved) {
    // The program path contains a space and so must appear in quotes, while "--hidden" stays bare.
    // A single percent sign starts a field code in an Exec line, so "100%" has to be written as
    // 100%%.
    korvi::Autostart autostart({"org.zentrova.linux", "Zentrova", "/opt/Zentrova Desktop/zentrova", {"--hidden", "100%"}});
    EXPECT_EQ(*autostart.entry_path(), root / "config/autostart/org.zentrova.linux.desktop");
    EXPECT_FALSE(*autostart.is_enabled());

    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(*autostart.is_enabled());
    EXPECT_EQ(read_file(*autostart.entry_path()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Zentrova\n"
              "Exec=\"/opt/Zentrova Desktop/zentrova\" --hidden 100%%\n"
              "Terminal=false\n"
              "StartupNotify=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The mask drops the set-id and sticky bits, leaving mode 0644 to compare: the owner may
    // write, everyone may read, and nobody may execute.
    EXPECT_EQ(fs::status(*autostart.entry_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(*autostart.is_enabled());
    EXPECT_FALSE(fs::exists(*autostart.entry_path()));
    EXPECT_TRUE(autostart.disable()) << "disabling twice is no failure";
}

TEST_F(DesktopEntries, ExecArgumentsWithReservedCharactersAreEscaped) {
    // The path is /bin/a"b$c`d\e. Its one backslash becomes two by quoting and four by the string
    // escape, which takes eight in the C++ literal below; the quote mark becomes \" and then \\".
    // The empty argument must be written as "" or it would vanish from the command line.
    korvi::Autostart autostart({"id", "Name", "/bin/a\"b$c`d\\e", {"", "x y"}});
    ASSERT_TRUE(autostart.enable());
    // Exec quoting first (\" \$ \` \\ inside quotes), then the string escape
    // of the whole value doubles every backslash.
    EXPECT_NE(read_file(*autostart.entry_path()).find("Exec=\"/bin/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\" \"\" \"x y\"\n"),
              std::string::npos)
        << read_file(*autostart.entry_path());
}

TEST_F(DesktopEntries, WithoutAnyConfigurationDirectoryAutostartFails) {
    // Not put back here, because SetUp sets it again for the next test of this fixture. HOME is
    // outside the fixture's care, so it is saved and restored by hand.
    unsetenv("XDG_CONFIG_HOME");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    unsetenv("HOME");
    korvi::Autostart autostart({"id", "Name", "/bin/true", {}});
    // Tests the result and not the value inside it: with no directory to look in, the answer is an
    // error, which differs from the plain "not enabled" checked with a dereference in the first
    // test.
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_FALSE(autostart.enable());
    setenv("HOME", home.c_str(), 1);
}

// The arguments passed in stand for the program's own command line, which start_urls() searches
// for links.
korvi::DeepLinkOptions zentrova_links(std::vector<std::string> args = {}) {
    return {"org.zentrova.linux", "Zentrova", {"zentrova"}, "/usr/bin/zentrova", std::move(args)};
}

TEST_F(DesktopEntries, DeepLinkEntryBecomesTheDefaultHandlerAndIsRemoved) {
    // Someone else's associations in the same file survive both steps.
    fs::create_directories(root / "config");
    // Both sections already name old.desktop for the scheme, since the two are treated
    // differently: the default is replaced, while the added associations gain an entry in front of
    // the old one.
    std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\n"
                                                    "text/html=firefox.desktop\n"
                                                    "x-scheme-handler/zentrova=old.desktop\n"
                                                    "[Added Associations]\n"
                                                    "x-scheme-handler/zentrova=old.desktop;\n";
    korvi::DeepLinks links(zentrova_links());
    ASSERT_TRUE(links.register_all());
    const auto entry = root / "data/applications/org.zentrova.linux-handler.desktop";
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Zentrova\n"
              "Exec=/usr/bin/zentrova %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/zentrova;\n");
    const std::string list = read_file(root / "config/mimeapps.list");
    EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos) << list;
    // The line break right after the name means that the default line holds our entry alone.
    EXPECT_NE(list.find("x-scheme-handler/zentrova=org.zentrova.linux-handler.desktop\n"), std::string::npos) << list;
    EXPECT_NE(list.find("x-scheme-handler/zentrova=org.zentrova.linux-handler.desktop;old.desktop;"), std::string::npos)
        << list;

    ASSERT_TRUE(links.register_all()) << "registering again changes nothing";
    // Comparing the whole file catches a second copy of our entry in the added associations, which
    // a search for the name would not show.
    EXPECT_EQ(read_file(root / "config/mimeapps.list"), list);

    ASSERT_TRUE(links.unregister_all());
    EXPECT_FALSE(fs::exists(entry));
    const std::string after = read_file(root / "config/mimeapps.list");
    EXPECT_EQ(after.find("org.zentrova.linux-handler.desktop"), std::string::npos) << after;
    EXPECT_NE(after.find("text/html=firefox.desktop"), std::string::npos) << after;
    // The semicolon belongs to the added associations line, so this asserts that old.desktop
    // remains there. Whether it is the default again is left open.
    EXPECT_NE(after.find("x-scheme-handler/zentrova=old.desktop;"), std::string::npos) << after;
}

TEST_F(DesktopEntries, RegistrationFailureIsAnErrorValue) {
    // A file where the applications directory should be.
    fs::create_directories(root / "data");
    // A plain file cannot hold the entry, so writing it must fail, and the message has to mention
    // the path in the way.
    std::ofstream(root / "data/applications") << "not a directory";
    korvi::DeepLinks links(zentrova_links());
    auto registered = links.register_all();
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().message.find("applications"), std::string::npos) << registered.error().message;
}

TEST(DeepLinks, LinksAmongArgumentsReachTheListeners) {
    // A link is an argument whose scheme is ours, in any case, followed by a colon; the slashes
    // are not needed, as the ZENTROVA:skills argument shows. The bare word "zentrova" has no colon
    // and ":zentrova" has no scheme, so both are passed over.
    korvi::DeepLinks links(zentrova_links({"--flag", "zentrova://dashboard", "ZENTROVA:skills/install?name=x",
                                           "https://example.com", "zentrova", ":zentrova"}));
    EXPECT_EQ(links.start_urls(), (std::vector<std::string>{"zentrova://dashboard", "ZENTROVA:skills/install?name=x"}));

    std::vector<std::vector<std::string>> heard;
    links.listen([&](const std::vector<std::string>& urls) { heard.push_back(urls); });
    // The program path in front is harmless because it is no link. "zentrova-other" begins with
    // our scheme but is a longer one, so comparing only the first letters would let it through.
    links.handle_arguments({"/usr/bin/zentrova", "zentrova://plugins/install?name=a", "zentrova-other://x"});
    links.handle_arguments({"--no-links"});
    // Has to be an ASSERT, since heard[0] is read next.
    ASSERT_EQ(heard.size(), 1u) << "arguments without links announce nothing";
    EXPECT_EQ(heard[0], (std::vector<std::string>{"zentrova://plugins/install?name=a"}));
}

}  // namespace
