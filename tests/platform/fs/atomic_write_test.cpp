// Atomic file replacement, its failure paths through the fault seam, and the
// bounded read.
#include <platform/fs.hpp>
#include <platform/fs_fault.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

namespace stdfs = std::filesystem;
namespace pfs = platform::fs;
using pfs::WriteStep;

// Runs atomic replacement and the bounded read against real files in a temporary directory that is
// made before each test and removed after it. Tests seed the target with put, call the function
// under test, then look at the disk through read, mode_of and names instead of trusting the
// returned result alone. Failures that are hard to provoke are injected with a ScopedWriteFault,
// which acts on calls made while it is in scope. BoundedRead inherits the same directory and
// helpers for the reading side.
class AtomicWrite : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string. Afterwards it holds the real directory name.
        std::string pattern = (stdfs::temp_directory_path() / "fs-test.XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_target = m_dir / "settings.json";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        stdfs::remove_all(m_dir, ec);
    }

    // A file that cannot be opened reads as an empty string, so a missing file and an empty one
    // look the same here. Tests that care about the difference use exists or names.
    static std::string read(const stdfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const stdfs::path& path, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before put returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // lstat looks at a symbolic link itself, not at what it points to. The mask drops the file
    // type bits and keeps the permissions with setuid, setgid and sticky.
    static unsigned mode_of(const stdfs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Lists dotfiles too, so comparing the result with a single expected name also proves that no
    // temporary was left behind.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(m_dir)) out.insert(entry.path().filename());
        return out;
    }

    stdfs::path m_dir;
    stdfs::path m_target;
};

TEST_F(AtomicWrite, CreatesAndReplacesWithTheExactMode) {
    ASSERT_TRUE(pfs::write_file_atomic(m_target, "first"));
    EXPECT_EQ(read(m_target), "first");
    // Without options the mode is 0600.
    EXPECT_EQ(mode_of(m_target), 0600u);

    // The requested mode holds whatever the umask says.
    const mode_t old_umask = ::umask(077);
    pfs::AtomicWriteOptions options;
    options.mode = 0754;
    // Under umask 077 a mode given only at creation would come out as 0754 & ~077 = 0700. The
    // result is checked after the umask is restored, because the umask belongs to the whole
    // process and a failed ASSERT returns at once.
    const auto written = pfs::write_file_atomic(m_target, "second", options);
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read(m_target), "second");
    EXPECT_EQ(mode_of(m_target), 0754u);
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});

    // Empty content is a file too.
    ASSERT_TRUE(pfs::write_file_atomic(m_target, ""));
    EXPECT_EQ(read(m_target), "");
}

TEST_F(AtomicWrite, ReplacesASymbolicLinkNotItsTarget) {
    const stdfs::path elsewhere = m_dir / "elsewhere";
    put(elsewhere, "untouched");
    stdfs::create_symlink(elsewhere, m_target);
    ASSERT_TRUE(pfs::write_file_atomic(m_target, "new"));
    // is_symlink does not follow the link, so this shows that the directory entry itself was
    // replaced by a regular file.
    EXPECT_FALSE(stdfs::is_symlink(m_target));
    EXPECT_EQ(read(m_target), "new");
    EXPECT_EQ(read(elsewhere), "untouched");
}

struct FaultCase {
    WriteStep step;
    int error_number;
    const char* message;
};

TEST_F(AtomicWrite, FailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
    // The steps stand in the order create, chmod, write, sync, rename. Steps listed with two error
    // numbers show that the message follows the number while the kind follows the step.
    const FaultCase cases[] = {
        {WriteStep::create, EACCES, "Permission denied"},
        {WriteStep::create, EROFS, "Read-only file system"},
        {WriteStep::chmod, EPERM, "Operation not permitted"},
        {WriteStep::write, ENOSPC, "No space left on device"},
        {WriteStep::write, EDQUOT, "Disk quota exceeded"},
        {WriteStep::sync, EIO, "Input/output error"},
        {WriteStep::rename, EACCES, "Permission denied"},
        {WriteStep::rename, EXDEV, "Invalid cross-device link"},
    };
    // The old file gets mode 0640, which differs from the default 0600, so a replacement would
    // show in the mode as well as in the content.
    put(m_target, "old content");
    ::chmod(m_target.c_str(), 0640);
    for (const FaultCase& c : cases) {
        // Declared inside the loop, so each fault is lifted before the next case sets its own.
        const pfs::ScopedWriteFault fault(c.step, c.error_number);
        const std::string big(100000, 'n');
        const auto written = pfs::write_file_atomic(m_target, big);
        ASSERT_FALSE(written) << pfs::step_name(c.step);
        EXPECT_EQ(written.error().kind, pfs::step_name(c.step));
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(read(m_target), "old content") << pfs::step_name(c.step);
        EXPECT_EQ(mode_of(m_target), 0640u);
        EXPECT_EQ(names(), std::set<std::string>{"settings.json"}) << pfs::step_name(c.step);
    }
    // With the fault gone, writes work again.
    ASSERT_TRUE(pfs::write_file_atomic(m_target, "recovered"));
    EXPECT_EQ(read(m_target), "recovered");
}

TEST_F(AtomicWrite, DirectorySyncFailureComesAfterTheRename) {
    put(m_target, "old");
    // The rename is already done when this step fails, so the call returns an error although the
    // new content is in place. Callers can tell this from the earlier failures by the kind.
    const pfs::ScopedWriteFault fault(WriteStep::sync_directory, EIO);
    const auto written = pfs::write_file_atomic(m_target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "sync_directory");
    EXPECT_EQ(read(m_target), "new");
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicWrite, NestedFaultsRestoreTheOuterOne) {
    const pfs::ScopedWriteFault outer(WriteStep::rename, EACCES);
    {
        const pfs::ScopedWriteFault inner(WriteStep::write, ENOSPC);
        EXPECT_EQ(pfs::write_file_atomic(m_target, "x").error().kind, "write");
    }
    // The inner fault has ended, so the write step passes and the outer fault stops the call at
    // the rename.
    EXPECT_EQ(pfs::write_file_atomic(m_target, "x").error().kind, "rename");
    EXPECT_FALSE(stdfs::exists(m_target));
}

TEST_F(AtomicWrite, BeforeRenameSeesTheCompleteTemporaryAndCanRefuse) {
    put(m_target, "old");
    pfs::AtomicWriteOptions options;
    options.mode = 0700;
    // A fixed name lets the hook below open the temporary by its path.
    options.temporary_name = [] { return std::string(".launcher-tmp"); };
    const stdfs::path temp = m_dir / ".launcher-tmp";
    bool checked = false;
    // The hook runs when the temporary has its full content and mode but the target is still the
    // old file. An error returned here cancels the rename and reaches the caller unchanged.
    options.before_rename = [&]() -> platform::Result<> {
        checked = true;
        EXPECT_EQ(read(temp), "#!/bin/sh\n");
        EXPECT_EQ(mode_of(temp), 0700u);
        EXPECT_EQ(read(m_target), "old");
        return platform::fail("The definition changed.", "changed");
    };
    const auto written = pfs::write_file_atomic(m_target, "#!/bin/sh\n", options);
    // Without this check, a hook that was not called would skip the expectations inside it
    // unnoticed.
    EXPECT_TRUE(checked);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::Error("The definition changed.", "changed"));
    EXPECT_EQ(read(m_target), "old");
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});

    // A default Result<> means success. The same temporary name can be used again because the
    // refused attempt removed its file.
    options.before_rename = [] { return platform::Result<>(); };
    ASSERT_TRUE(pfs::write_file_atomic(m_target, "#!/bin/sh\n", options));
    EXPECT_EQ(read(m_target), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(m_target), 0700u);
}

TEST_F(AtomicWrite, CallersTemporaryNameMustNotExist) {
    const stdfs::path squatter = m_dir / ".taken";
    put(squatter, "someone else's");
    pfs::AtomicWriteOptions options;
    options.temporary_name = [] { return std::string(".taken"); };
    const auto written = pfs::write_file_atomic(m_target, "new", options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "create");
    EXPECT_EQ(written.error().message, "File exists");
    // The file that was there is not ours to remove.
    EXPECT_EQ(read(squatter), "someone else's");
    EXPECT_FALSE(stdfs::exists(m_target));

    // None of these is a plain file name within the target's directory, and each is refused at the
    // create step.
    for (const char* bad : {"", "..", "sub/name"}) {
        options.temporary_name = [bad] { return std::string(bad); };
        EXPECT_EQ(pfs::write_file_atomic(m_target, "new", options).error().kind, "create") << bad;
    }
}

TEST_F(AtomicWrite, MissingDirectoryOrNoFileName) {
    const auto missing = pfs::write_file_atomic(m_dir / "absent" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, "create");
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // Joining with an empty path leaves a trailing slash and no file name, and ".." names a
    // directory.
    EXPECT_FALSE(pfs::write_file_atomic(m_dir / "", "x"));
    EXPECT_FALSE(pfs::write_file_atomic(m_dir / "..", "x"));
}

class BoundedRead : public AtomicWrite {};

TEST_F(BoundedRead, AtTheBoundAndOneByteOver) {
    const std::string exact(65536, 'k');
    put(m_target, exact);
    // The bound is inclusive: 65536 bytes pass and 65537 do not.
    const auto read_exact = pfs::read_file_bounded(m_target, 65536);
    ASSERT_TRUE(read_exact) << read_exact.error().message;
    EXPECT_EQ(*read_exact, exact);

    put(m_target, exact + "!");
    const auto over = pfs::read_file_bounded(m_target, 65536);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), platform::Error("file exceeds 65536 bytes", "too_large"));

    put(m_target, "");
    EXPECT_EQ(pfs::read_file_bounded(m_target, 65536).value(), "");
    // A bound of 0 still admits an empty file, while one byte exceeds it.
    EXPECT_EQ(pfs::read_file_bounded(m_target, 0).value(), "");
    put(m_target, "1");
    EXPECT_TRUE(pfs::read_file_bounded(m_target, 0).error().is(pfs::k_too_large_kind));
}

TEST_F(BoundedRead, SizeIsJudgedByWhatIsReadNotWhatTheFileClaims) {
    // /proc files claim a size of 0.
    const auto status = pfs::read_file_bounded("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->starts_with("Name:"));
    EXPECT_TRUE(pfs::read_file_bounded("/proc/self/status", 10).error().is(pfs::k_too_large_kind));
}

TEST_F(BoundedRead, SystemErrors) {
    const auto missing = pfs::read_file_bounded(m_dir / "absent", 10);
    ASSERT_FALSE(missing);
    // Here the kind is the symbolic name of the error number, unlike the write side, where it is
    // the step that failed.
    EXPECT_EQ(missing.error(), platform::Error("No such file or directory", "ENOENT"));
    const auto directory = pfs::read_file_bounded(m_dir, 10);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), platform::Error("Is a directory", "EISDIR"));
}

}  // namespace
