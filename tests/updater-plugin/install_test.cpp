// Installation: the AppImage replaced in place, and deb and rpm packages
// through the elevation chain against fake programs. The tests run as root,
// so the fake directory is the only PATH entry: no real pkexec, sudo or dpkg
// can run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "minisign_keys.hpp"
#include "scoped_env.hpp"
#include "updater_plugin/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvi_plugin_updater;
using namespace korvi_plugin_updater::updater;
using Kind = UpdaterError::Kind;

// Hands package bytes to install_update and judges the result from the disk and from a log that
// fake shell programs write. The fixture makes one directory the whole PATH; a test puts its fakes
// there, installs, then reads which programs ran, with what arguments and in what order. Deb and
// rpm bytes pass through a temporary file and the elevation chain, while AppImage bytes, plain or
// inside an archive, replace the file at executable_path. The temporary directories are counted
// afterwards, on failures as well, because none may stay behind.
fs::path case_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp ? tmp : "/tmp");
}

// A view, not a copy. Passing a temporary string works because it lives until the end of the full
// call expression; storing the span of one in a variable would leave it dangling.
std::span<const std::uint8_t> span_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Looks at direct children alone, by the three name prefixes of the installer's temporary
// directories. A missing directory counts as zero.
std::size_t leftovers(const fs::path& dir) {
    std::size_t found = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("korvi_current_app") || name.starts_with("korvi_deb_update") ||
            name.starts_with("korvi_rpm_update")) {
            ++found;
        }
    }
    return found;
}

// The mask 07777 keeps the set-id and sticky bits, so a set-user-ID bit that slipped through would
// show in a comparison with 0755. The struct is zeroed, so a failed stat gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The members are public because the case lambdas further down reach fake through an Install&,
// which protected access would not allow.
class Install : public ::testing::Test {
public:
    void SetUp() override {
        bin = case_dir() / "fake-bin";
        fs::create_directories(bin);
        log = case_dir() / "calls.log";
        env.set("PATH", bin.string());
        // The cache directory is the second place the installer tries for its temporary package,
        // so it too must lie within the test's directory.
        env.set("XDG_CACHE_HOME", (case_dir() / "cache").string());
        fs::create_directories(case_dir() / "cache");
        app_dir = case_dir() / "apps";
        fs::create_directories(app_dir);
        // Only the path is set; the file does not exist until a test writes it. Package installs
        // do without it.
        update.executable_path = app_dir / "Zentrova.AppImage";
    }

    // A fake program: records its name, arguments, what it read on standard
    // input and whether its last argument was a file, then runs `tail`.
    void fake(const std::string& name, const std::string& tail, bool reads_stdin = false) {
        // The script gets by on the shell's own commands, such as printf, read and the test
        // bracket, because PATH holds nothing but the fakes. Output is appended, so one log shows
        // the calls of several programs in order.
        std::string script = "#!/bin/sh\nprintf '%s' \"" + name + "\" >> '" + log.string() + "'\n";
        script += "for a in \"$@\"; do printf ' %s' \"$a\" >> '" + log.string() + "'; done\n";
        // The empty loop leaves the last argument in the variable. For an install command that is
        // the package path, and the [file] mark proves that the package existed while the program
        // ran.
        script += "for last in \"$@\"; do :; done\n";
        script += "if [ -f \"$last\" ]; then printf ' [file]' >> '" + log.string() + "'; fi\n";
        // IFS= and -r keep blanks and backslashes as they were sent, so whatever trimming the log
        // shows was done by the installer.
        if (reads_stdin) script += "IFS= read -r input; printf ' <%s>' \"$input\" >> '" + log.string() + "'\n";
        // The line is finished before the tail runs, so a tail that exits still leaves one
        // complete line per call.
        script += "printf '\\n' >> '" + log.string() + "'\n" + tail + "\n";
        updater_test::write_all(bin / name, script);
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    std::string calls() const { return updater_test::read_all(log); }

    test_support::ScopedEnv env;
    fs::path bin;
    fs::path log;
    fs::path app_dir;
    Update update;
};

// An ar archive's start: 8 bytes of magic, then a 60-byte member header whose name, debian-binary,
// marks the archive as a deb package.
const std::string k_deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
// The four bytes that open an rpm file, then zeros. The size must be at least 4.
std::string rpm_of(std::size_t size) {
    std::string rpm(size, '\0');
    rpm[0] = static_cast<char>(0xED);
    rpm[1] = static_cast<char>(0xAB);
    rpm[2] = static_cast<char>(0xEE);
    rpm[3] = static_cast<char>(0xDB);
    return rpm;
}

TEST_F(Install, PkexecInstallsTheTemporaryPackageOnce) {
    fake("pkexec", "exit 0");
    // A working sudo is on hand too, so the single log line proves that the chain stops at the
    // first success.
    fake("sudo", "exit 0");
    auto installed = install_update(update, span_of(k_deb), PackageFormat::Deb);
    ASSERT_TRUE(installed) << installed.error().message();
    const auto log_text = calls();
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 1) << log_text;
    EXPECT_TRUE(log_text.starts_with("pkexec dpkg -i " + (case_dir()).string() + "/korvi_deb_update")) << log_text;
    EXPECT_NE(log_text.find("/package.deb [file]"), std::string::npos) << log_text;
    EXPECT_EQ(leftovers(case_dir()), 0u);

    // The fakes append, so the first install's line has to go before the second is examined.
    fs::remove(log);
    ASSERT_TRUE(install_update(update, span_of(rpm_of(97)), PackageFormat::Rpm));
    EXPECT_NE(calls().find("pkexec rpm -U "), std::string::npos);
    EXPECT_NE(calls().find("/package.rpm [file]"), std::string::npos);
}

TEST_F(Install, APasswordFromTheDialogGoesToSudoOnItsInput) {
    // 126 is what pkexec returns when its dialog is dismissed; the chain then asks for a password
    // itself.
    fake("pkexec", "exit 126");
    // Blanks around the password and one inside it: the log must show <s3cret pass>, with the
    // outer blanks and the line end cut and the inner one kept.
    fake("zenity", "printf '  s3cret pass \\n'; exit 0");
    fake("sudo", "exit 0", true);
    auto installed = install_update(update, span_of(k_deb), PackageFormat::Deb);
    ASSERT_TRUE(installed) << installed.error().message();
    const auto log_text = calls();
    EXPECT_NE(log_text.find("zenity --password --title=Authentication Required "
                            "--text=Enter your password to install the update:\n"),
              std::string::npos)
        << log_text;
    EXPECT_NE(log_text.find("sudo -S dpkg -i "), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("package.deb [file] <s3cret pass>"), std::string::npos) << log_text;
    // Once sudo has accepted the password, the non-interactive attempt must not follow.
    EXPECT_EQ(log_text.find("sudo -n"), std::string::npos);
    EXPECT_EQ(leftovers(case_dir()), 0u);
}

TEST_F(Install, TheChainEndsWithANonInteractiveSudo) {
    struct Case {
        const char* what;
        std::function<void(Install&)> fakes;
        std::optional<Kind> failure;
        std::vector<std::string> expected;  // fragments of the log, in order
    };
    const Case cases[] = {
        {"no dialog tool", [](Install& t) { t.fake("sudo", "exit 0"); }, std::nullopt, {"sudo -n dpkg -i "}},
        {"zenity cancelled, kdialog asked",
         [](Install& t) {
             t.fake("pkexec", "exit 126");
             t.fake("zenity", "exit 1");
             t.fake("kdialog", "echo pw; exit 0");
             t.fake("sudo", "exit 1", true);
         },
         Kind::PackageInstall,
         {"pkexec", "zenity", "kdialog --password Enter your password to install the update:", "sudo -S", "<pw>",
          "sudo -n"}},
        {"sudo missing", [](Install&) {}, Kind::IoFailure, {}},
    };
    for (const auto& c : cases) {
        // A fake left over from the case before would still be found through PATH and change the
        // chain, so every case starts with an empty directory and no log.
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::remove(log);
        c.fakes(*this);
        auto installed = install_update(update, span_of(k_deb), PackageFormat::Deb);
        // The kinds tell two endings apart: PackageInstall when the last sudo ran and failed,
        // IoFailure when there was no sudo to start.
        if (c.failure) {
            ASSERT_FALSE(installed) << c.what;
            EXPECT_EQ(installed.error().kind(), *c.failure) << c.what;
        } else {
            EXPECT_TRUE(installed) << c.what << ": " << installed.error().message();
        }
        const auto log_text = calls();
        std::size_t at = 0;
        for (const auto& fragment : c.expected) {
            // Each search begins where the previous fragment was found, so the fragments must
            // appear in the listed order; "sudo -n" ahead of "sudo -S" alone would fail.
            at = log_text.find(fragment, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": " << fragment << " in\n" << log_text;
        }
        EXPECT_EQ(leftovers(case_dir()), 0u) << c.what;
    }
    EXPECT_EQ(UpdaterError(Kind::PackageInstall).message(), "Failed to install package");
}

TEST_F(Install, MalformedPackagesStartNothing) {
    // This pkexec would succeed if it were called, so the empty log at the end shows that the
    // bytes were refused before any elevation.
    fake("pkexec", "exit 0");
    // 20 bytes hold the 8 of magic and the first 12 of the member name, so the name is cut one
    // letter short.
    auto short_deb = install_update(update, span_of(k_deb.substr(0, 20)), PackageFormat::Deb);
    ASSERT_FALSE(short_deb);
    EXPECT_EQ(short_deb.error().message(), "invalid updater binary format");
    std::string not_debian = k_deb;
    // Offset 10 is the third letter of the member name, so this is a well-formed ar archive that
    // is not a deb package.
    not_debian[10] = 'X';
    auto foreign_member = install_update(update, span_of(not_debian), PackageFormat::Deb);
    ASSERT_FALSE(foreign_member);
    EXPECT_EQ(foreign_member.error().kind(), Kind::BadUpdateFormat);
    // 96 bytes are just an rpm's lead with nothing after it. The first test installs 97 bytes, so
    // the limit lies between the two.
    auto short_rpm = install_update(update, span_of(rpm_of(96)), PackageFormat::Rpm);
    ASSERT_FALSE(short_rpm);
    EXPECT_EQ(short_rpm.error().kind(), Kind::BadUpdateFormat);
    EXPECT_EQ(calls(), "");
}

TEST_F(Install, ThePackageGoesToTheNextCandidateWhenTheFirstCannotHoldIt) {
    fake("pkexec", "exit 0");
    // Taken before TMPDIR changes: case_dir reads the variable on each call and would return the
    // missing directory afterwards.
    const fs::path root = case_dir();
    env.set("TMPDIR", (root / "missing").string());
    ASSERT_TRUE(install_update(update, span_of(k_deb), PackageFormat::Deb));
    EXPECT_NE(calls().find((root / "cache" / "korvi_deb_update").string()), std::string::npos) << calls();
    EXPECT_EQ(leftovers(root / "cache"), 0u);

    // The AppImage path does not go on: the first directory must hold it.
    updater_test::write_all(update.executable_path, "old");
    auto no_directory = install_update(update, span_of(std::string("new")), PackageFormat::AppImage);
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().kind(), Kind::IoFailure);
    // The failure comes before the installed file is touched.
    EXPECT_EQ(updater_test::read_all(update.executable_path), "old");
}

TEST_F(Install, AnAppImageIsReplacedWithTheOldMode) {
    updater_test::write_all(update.executable_path, "old release");
    // An unusual mode, so that keeping it cannot be confused with a default.
    fs::permissions(update.executable_path, fs::perms(0750));
    // No format is given, and the bytes are still installed as an AppImage.
    auto installed = install_update(update, span_of(std::string("#!/bin/sh\necho new\n")), std::nullopt);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(updater_test::read_all(update.executable_path), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(update.executable_path), 0750u);
    EXPECT_EQ(leftovers(case_dir()), 0u);

    // There must be a program to replace: a path with no file gives an I/O failure.
    update.executable_path = app_dir / "missing.AppImage";
    auto no_program = install_update(update, span_of(std::string("x")), std::nullopt);
    ASSERT_FALSE(no_program);
    EXPECT_EQ(no_program.error().kind(), Kind::IoFailure);
}

TEST_F(Install, FromAnArchiveOnlyTheFirstRegularAppImageIsTaken) {
    const fs::path stage = case_dir() / "stage";
    fs::create_directories(stage / "dir");
    updater_test::write_all(stage / "README", "read me");
    updater_test::write_all(stage / "dir" / "Zentrova.AppImage", "from the archive");
    ::chmod((stage / "dir" / "Zentrova.AppImage").c_str(), 04755);
    updater_test::write_all(stage / "Second.AppImage", "second");
    updater_test::write_all(stage / "lower.appimage", "lower");
    fs::create_symlink("/etc/passwd", stage / "link.AppImage");
    auto archive = [&](const std::string& name, const std::string& members) {
        const fs::path out = case_dir() / name;
        // The command sets its own PATH, since the fixture's holds only fakes and tar needs gzip
        // as well. The member names are left unquoted so that the shell splits them, and tar
        // stores them in the order given.
        const std::string command =
            "PATH=/usr/bin:/bin tar -C '" + stage.string() + "' -czf '" + out.string() + "' " + members;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return updater_test::read_all(out);
    };
    // The order matters: a name that does not match, a link that does, then the regular file in a
    // subdirectory, which must be taken, and a second match, which must be ignored.
    const std::string good = archive("good.tar.gz", "README link.AppImage dir/Zentrova.AppImage Second.AppImage");
    const std::string lower = archive("lower.tar.gz", "README lower.appimage");

    updater_test::write_all(update.executable_path, "old");
    fs::permissions(update.executable_path, fs::perms(0700));
    auto installed = install_update(update, span_of(good), PackageFormat::AppImage);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(updater_test::read_all(update.executable_path), "from the archive");
    // The mode comes from the archive member, 04755 less the set-id bit, and not from the old
    // file's 0700. A plain AppImage, by contrast, keeps the old mode.
    EXPECT_EQ(mode_of(update.executable_path), 0755u);  // no set-id bit
    EXPECT_FALSE(fs::is_symlink(update.executable_path));
    EXPECT_EQ(leftovers(case_dir()), 0u);

    updater_test::write_all(update.executable_path, "kept");
    // The suffix is compared with its letter case, so lower.appimage is no match and the search
    // ends with nothing found.
    auto lower_case = install_update(update, span_of(lower), PackageFormat::AppImage);
    ASSERT_FALSE(lower_case);
    EXPECT_EQ(lower_case.error().message(), "binary for the current target not found in the archive");
    // The first bytes are those of a gzip stream, so the data is treated as an archive. When
    // unpacking yields no program, the raw bytes must not be installed in its place.
    auto garbage = install_update(update, span_of(std::string("\x1f\x8b\x08garbage")), PackageFormat::AppImage);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), Kind::BinaryMissing);
    EXPECT_EQ(updater_test::read_all(update.executable_path), "kept");
    EXPECT_EQ(leftovers(case_dir()), 0u);
}

}  // namespace
