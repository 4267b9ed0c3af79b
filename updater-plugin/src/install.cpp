/*
 * Puts a downloaded update in place of the installed program. install_update picks the way by
 * package format: deb and rpm files are checked by their first bytes, stored in a private
 * directory and handed to the package manager with raised rights, while any other format replaces
 * the AppImage file itself. Both ways stage the package in a WorkingDirectory under one of the
 * candidate directories, and that directory has to outlive its use, because its destructor deletes
 * what is inside. System failures travel as platform errors in the helpers and are turned into
 * UpdaterError in the install functions.
 */
#include "updater_plugin/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/secret_string.hpp"
#include "platform/text.hpp"
#include "updater_plugin/diagnostics.hpp"

namespace korvi_plugin_updater::updater {

namespace {

namespace fs = std::filesystem;
using Kind = UpdaterError::Kind;

// strerror text under the IoFailure kind; errno has to be handed in right after the failed call,
// before another call can change it.
UpdaterError io_error(int error) { return UpdaterError::wrapping(Kind::IoFailure, std::strerror(error)); }
UpdaterError io_error(const std::string& text) { return UpdaterError::wrapping(Kind::IoFailure, text); }

// The system temporary directory, the user's cache directory, and the
// directory of the installed program, in this order; none where unknown.
std::vector<std::optional<fs::path>> candidate_directories(const fs::path& extract_path) {
    std::vector<std::optional<fs::path>> out;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which leads to /tmp.
    out.emplace_back(tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"));
    std::optional<fs::path> cache;
    // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask, and the search moves on to HOME
    // and then to the user database.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = fs::path(xdg);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        cache = fs::path(home) / ".cache";
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        cache = fs::path(entry->pw_dir) / ".cache";
    }
    // Pushed even when empty, so the list has its three places in a fixed order; callers skip the
    // empty one.
    out.push_back(cache);
    // Last in line, as it often needs rights the user lacks, but it is the likeliest to share the
    // program's filesystem.
    out.emplace_back(extract_path.parent_path());
    return out;
}

// A directory made by mkdtemp (0700, six random letters and digits), removed
// with all it holds unless released.
class WorkingDirectory {
public:
    static platform::Result<WorkingDirectory> make(const fs::path& parent, std::string_view prefix) {
        // mkdtemp writes the chosen name over the six X in place, so it needs a buffer of its own:
        // the prefix "korvi_current_app" may become "korvi_current_appa1B2c3".
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return platform::fail(std::strerror(errno));
        return WorkingDirectory(fs::path(pattern));
    }
    // The source path is cleared because a moved-from path may keep its text, and its destructor
    // would then delete the directory the new owner is using.
    WorkingDirectory(WorkingDirectory&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    // Not assignable, so a live path can't be overwritten and its directory left behind.
    WorkingDirectory& operator=(WorkingDirectory&&) = delete;
    ~WorkingDirectory() {
        if (m_path.empty()) return;
        // A destructor has nobody to report to; a directory that can't be removed is simply left.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const noexcept { return m_path; }

private:
    explicit WorkingDirectory(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// A new file only: never through a link, never over something that exists.
platform::Result<int> create_new_file(const fs::path& path, mode_t mode) {
    // O_EXCL makes an existing name an error instead of opening it. The umask may take bits off
    // mode here; finish_file sets the exact ones. The caller owns the descriptor and has to close
    // it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return platform::fail(std::strerror(errno));
    return fd;
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the next round starts 4 further
// on with 6 left. A call interrupted by a signal is repeated.
platform::Result<void> write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return platform::fail(std::strerror(errno));
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Closes the descriptor at the end of its scope, which covers the many early returns between
// opening and finishing a file.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Ends a new file: its mode, optionally its modification time, its bytes on disk.
platform::Result<void> finish_file(int fd, mode_t mode, const timespec* mtime) {
    // Runs after the last write: writing would set a new modification time over the one given
    // here. fchmod, unlike the mode at open, is not cut down by the umask.
    if (::fchmod(fd, mode) != 0) return platform::fail(std::strerror(errno));
    if (mtime) {
        // The first entry is the access time, which UTIME_OMIT leaves alone.
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        if (::futimens(fd, times) != 0) return platform::fail(std::strerror(errno));
    }
    // Comes last so that it covers the mode and time as well as the data.
    if (::fsync(fd) != 0) return platform::fail(std::strerror(errno));
    return {};
}

// Frees the reader along with the entry it hands out, so no entry pointer may be used after it.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The first regular entry whose name ends in ".AppImage", unpacked to `out`
// with its permission bits (no set-id or sticky bits) and modification
// time. Nothing (and no error) when the archive has no such entry.
platform::Result<bool> unpack_appimage(std::span<const std::uint8_t> package, const fs::path& out) {
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return platform::fail("could not start the archive reader");
    // Only gzip and tar are enabled; a package in another wrapping is not recognised and ends as
    // "no such entry".
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The reader works on the package bytes in place, so the span has to stay valid until the
    // reader is freed.
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) return false;
    while (true) {
        archive_entry* entry = nullptr;
        const int read = archive_read_next_header(reader.get(), &entry);
        // An archive that breaks off before a match is treated like one without a match; the
        // caller reports both as BinaryMissing.
        if (read == ARCHIVE_EOF || read == ARCHIVE_FATAL) return false;
        // A warning still comes with a usable entry; with other results the loop goes on to the
        // next header.
        if (read != ARCHIVE_OK && read != ARCHIVE_WARN) continue;
        const char* name = archive_entry_pathname_utf8(entry);
        // The UTF-8 form is null when the name can't be converted; the raw bytes are good enough
        // to check the ending.
        if (name == nullptr) name = archive_entry_pathname(entry);
        if (name == nullptr) continue;
        // The entry's name only decides whether it matches. The data goes to `out`, so directories
        // or ".." in the name have no effect on where it lands.
        const fs::path path(name);
        if (path.extension() != ".AppImage" || path.filename() == ".AppImage") continue;
        // Links, devices and directories are never unpacked onto the program.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        // The final mode is set only once the data is complete, since the entry's own bits might
        // not even include writing.
        auto fd = create_new_file(out, 0700);
        if (!fd) return std::unexpected(fd.error());
        FileCloser closer{*fd};
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        while (true) {
            const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (data == ARCHIVE_EOF) break;
            if (data != ARCHIVE_OK && data != ARCHIVE_WARN) {
                const char* why = archive_error_string(reader.get());
                return platform::fail(why ? why : "the archive could not be read");
            }
            // A sparse entry skips its holes. If one block ends at 4096 and the next has offset
            // 8192, the seek leaves a gap that reads as zeros; without it the later data would
            // move forward.
            if (offset != written && ::lseek(*fd, offset, SEEK_SET) < 0) return platform::fail(std::strerror(errno));
            if (auto put = write_all(*fd, block, size); !put) return std::unexpected(put.error());
            written = offset + static_cast<la_int64_t>(size);
        }
        // Covers a hole at the very end, which no block reports: with an entry size of 10000 and
        // the last block ending at 8192, the file is extended to 10000.
        if (::ftruncate(*fd, archive_entry_size(entry)) != 0) return platform::fail(std::strerror(errno));
        const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        // Keeps the nine permission bits, so 04755 becomes 0755.
        const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
        if (auto done = finish_file(*fd, mode, &mtime); !done) return std::unexpected(done.error());
        return true;
    }
}

// Stages the new file on the same filesystem as the program and renames it over the old one. Up to
// that rename the installed program is untouched, so a failure before it leaves the old version in
// place.
UpdaterResult<void> install_appimage(const Update& update, std::span<const std::uint8_t> package) {
    const fs::path& target = update.executable_path;
    struct stat original {};
    // Taken first, as it supplies both the device that the working directory must match and the
    // mode that a plain AppImage inherits.
    if (::stat(target.c_str(), &original) != 0) return updater_fail(io_error(errno));

    std::optional<WorkingDirectory> work;
    for (const auto& candidate : candidate_directories(target)) {
        if (!candidate) continue;
        auto made = WorkingDirectory::make(*candidate, "korvi_current_app");
        if (!made) return updater_fail(io_error(made.error().message));
        struct stat info {};
        if (::stat(made->path().c_str(), &info) != 0) return updater_fail(io_error(errno));
        // rename can't cross filesystems and would fail with EXDEV, so a candidate on another
        // device is of no use.
        if (info.st_dev != original.st_dev) continue;  // `made` removes itself
        // Moved into work, which lives until the function returns; left in `made`, the directory
        // would be deleted at the end of this round.
        work.emplace(std::move(*made));
        break;
    }
    if (!work) return updater_fail(UpdaterError(Kind::TempDirOtherMount));
    // mkdtemp's mode is subject to the umask, so the owner's full access is set explicitly.
    if (::chmod(work->path().c_str(), 0700) != 0) return updater_fail(io_error(errno));

    const fs::path staged = work->path() / "update.AppImage";
    // Decided by content and not by file name: a gzip package is searched for its AppImage,
    // anything else is taken to be the AppImage itself.
    if (looks_like_gzip(package)) {
        diagnostics::debug("extracting AppImage");
        auto unpacked = unpack_appimage(package, staged);
        if (!unpacked) return updater_fail(io_error(unpacked.error().message));
        if (!*unpacked) return updater_fail(UpdaterError(Kind::BinaryMissing));
    } else {
        diagnostics::debug("rewriting AppImage");
        auto fd = create_new_file(staged, 0700);
        if (!fd) return updater_fail(io_error(fd.error().message));
        FileCloser closer{*fd};
        if (auto put = write_all(*fd, package.data(), package.size()); !put) {
            return updater_fail(io_error(put.error().message));
        }
        // The bare package brings no mode, so the new file takes over that of the old one: 0100755
        // & 07777 gives 0755. The modification time is left as written.
        if (auto done = finish_file(*fd, original.st_mode & 07777, nullptr); !done) {
            return updater_fail(io_error(done.error().message));
        }
    }
    // One rename: the program file is the old one or the new one, never missing.
    if (::rename(staged.c_str(), target.c_str()) != 0) return updater_fail(io_error(errno));
    return {};
}

platform::process::Command command_of(std::string program, std::vector<std::string> args) {
    platform::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    return command;
}

// Takes the text's bytes into a SecretString, which wipes them.
void wipe(std::string& text) { platform::SecretString taken(std::move(text)); }

// The password a dialog gives, or none when the dialog is missing,
// cancelled or failed.
std::optional<platform::SecretString> ask_password() {
    // Tried in order until one exits with success. The tool's name comes first in each list and
    // the rest are its arguments.
    const std::vector<std::vector<std::string>> dialogs = {
        {"zenity", "--password", "--title=Authentication Required",
         "--text=Enter your password to install the update:"},
        {"kdialog", "--password", "Enter your password to install the update:"},
    };
    for (const auto& argv : dialogs) {
        platform::process::Command dialog = command_of(argv.front(), {argv.begin() + 1, argv.end()});
        auto answered = platform::process::run_captured(dialog);
        // The dialog could not be run, for example because it is not installed; the next one gets
        // its turn.
        if (!answered) continue;
        if (!answered->status.success()) {
            // Even a dialog that failed may have printed something the user typed, so its output
            // is wiped before moving on.
            wipe(answered->stdout_bytes);
            continue;
        }
        // The captured bytes go into a SecretString at once; text is a second, decoded copy and
        // needs its own wipe below.
        platform::SecretString raw(std::move(answered->stdout_bytes));
        std::string text = platform::text::decode_utf8_lossy(raw.expose());
        const auto first = text.find_first_not_of(" \t\r\n\v\f");
        const auto last = text.find_last_not_of(" \t\r\n\v\f");
        // The dialog ends its output with a newline that is not part of the password: for "abc\n",
        // first is 0 and last is 2, which keeps 3 characters. Output of nothing but blanks gives
        // an empty password, not none.
        std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        wipe(text);
        return platform::SecretString(std::move(trimmed));
    }
    return std::nullopt;
}

}  // namespace

// A deb is an ar archive whose first member is named debian-binary, so the first 21 bytes are
// fixed. The size test keeps memcmp inside the span.
bool looks_like_deb(std::span<const std::uint8_t> package) {
    static constexpr std::string_view magic = "!<arch>\ndebian-binary";
    return package.size() >= magic.size() && std::memcmp(package.data(), magic.data(), magic.size()) == 0;
}

// The size test runs first, so the indexing never leaves the span; a package of exactly 96 bytes
// is refused even if the four bytes match.
bool looks_like_rpm(std::span<const std::uint8_t> package) {
    return package.size() > 96 && package[0] == 0xED && package[1] == 0xAB && package[2] == 0xEE && package[3] == 0xDB;
}

// Needs three matching bytes and so at least three bytes of input; an empty package is no gzip.
bool looks_like_gzip(std::span<const std::uint8_t> package) {
    return package.size() >= 3 && package[0] == 0x1F && package[1] == 0x8B && package[2] == 0x08;
}

// Dispatches on the format. The content checks come before any elevation, so a download of the
// wrong kind fails without asking the user for a password.
UpdaterResult<void> install_update(const Update& update, std::span<const std::uint8_t> package,
                                   std::optional<PackageFormat> format) {
    // An empty format equals neither Deb nor Rpm and so ends up at the AppImage way below.
    if (format == PackageFormat::Deb) {
        if (!looks_like_deb(package)) {
            diagnostics::error("update is not a valid deb package");
            return updater_fail(UpdaterError(Kind::BadUpdateFormat));
        }
        return install_package_elevated(update, package, "dpkg", "-i", "deb");
    }
    if (format == PackageFormat::Rpm) {
        if (!looks_like_rpm(package)) return updater_fail(UpdaterError(Kind::BadUpdateFormat));
        return install_package_elevated(update, package, "rpm", "-U", "rpm");
    }
    return install_appimage(update, package);
}

// Stores the package and tries three ways to run the package manager as root: pkexec, sudo with a
// password from a dialog, then sudo without any prompt. A way that runs but does not succeed leads
// to the next; only the last one's failure becomes PackageInstall.
UpdaterResult<void> install_package_elevated(const Update& update, std::span<const std::uint8_t> package,
                                             std::string_view tool, std::string_view flag, std::string_view extension) {
    std::optional<WorkingDirectory> work;
    fs::path file;
    for (const auto& candidate : candidate_directories(update.executable_path)) {
        if (!candidate) continue;
        auto made = WorkingDirectory::make(*candidate, "korvi_" + std::string(extension) + "_update");
        // A directory that can't be used is passed over here and in the next checks; the device
        // does not matter, since the package manager reads the file and nothing is renamed.
        if (!made) continue;
        const fs::path path = made->path() / ("package." + std::string(extension));
        auto fd = create_new_file(path, 0600);
        if (!fd) continue;
        FileCloser closer{*fd};
        // On failure closer closes the file first and then `made` removes the directory, as locals
        // are destroyed in reverse order.
        if (!write_all(*fd, package.data(), package.size()) || ::fsync(*fd) != 0) continue;
        // work keeps the directory until the function returns, so the file is still there for
        // whichever attempt reads it.
        work.emplace(std::move(*made));
        file = path;
        break;
    }
    if (!work) return updater_fail(UpdaterError(Kind::TempDirCreate));

    // The path is one element of its own, so blanks in it do not split it. For a deb this gives
    // dpkg, -i and the path.
    const std::vector<std::string> install{std::string(tool), std::string(flag), file.string()};
    using platform::process::Stdio;
    // A package manager stopped halfway leaves a broken installation: the
    // install goes on should the program end meanwhile.
    platform::process::Command pkexec = command_of("pkexec", install);
    pkexec.ends_with_parent = false;
    pkexec.stdin_mode = Stdio::null_device;
    if (auto child = platform::process::spawn(pkexec)) {
        auto status = child->wait();
        // Refused authorisation and a failed package manager look alike here; both lead on to the
        // password dialog.
        if (status && status->success()) {
            diagnostics::debug("installed " + file.string() + " with pkexec");
            return {};
        }
    }

    if (auto password = ask_password()) {
        // -S makes sudo read the password from standard input, which is why that is a pipe below.
        std::vector<std::string> args{"-S"};
        args.insert(args.end(), install.begin(), install.end());
        platform::process::Command sudo = command_of("sudo", std::move(args));
        sudo.ends_with_parent = false;
        sudo.stdin_mode = Stdio::pipe;
        sudo.stdout_mode = Stdio::null_device;
        sudo.stderr_mode = Stdio::null_device;
        auto child = platform::process::spawn(sudo);
        if (!child) return updater_fail(io_error(child.error().message));
        // sudo takes the password up to the newline added next. This plain copy is wiped right
        // after the write, whether the write worked or not.
        std::string line(password->expose());
        line += '\n';
        auto written = write_all(child->stdin_fd(), line.data(), line.size());
        wipe(line);
        password.reset();
        // The end of input matters for a wrong password: sudo would ask again and wait, but now
        // finds nothing more to read and gives up.
        child->close_stdin();
        if (!written) return updater_fail(io_error(written.error().message));
        auto status = child->wait();
        if (!status) return updater_fail(io_error(status.error().message));
        // A wrong password ends up here as an unsuccessful status and leads to the last attempt;
        // only a failure to start, write to or wait for sudo returns early.
        if (status->success()) {
            diagnostics::debug("installed " + file.string() + " with GUI sudo");
            return {};
        }
    }

    // Never a prompt on a terminal: without a cached or password-less grant
    // sudo fails at once instead of waiting for input.
    std::vector<std::string> args{"-n"};
    // Gives the full call, for an rpm: sudo -n rpm -U and the path.
    args.insert(args.end(), install.begin(), install.end());
    platform::process::Command sudo = command_of("sudo", std::move(args));
    sudo.ends_with_parent = false;
    sudo.stdin_mode = Stdio::null_device;
    auto child = platform::process::spawn(sudo);
    if (!child) return updater_fail(io_error(child.error().message));
    auto status = child->wait();
    if (!status) return updater_fail(io_error(status.error().message));
    // Nothing is left to try, so here an unsuccessful status becomes the caller's error.
    if (!status->success()) return updater_fail(UpdaterError(Kind::PackageInstall));
    diagnostics::debug("installed " + file.string() + " with sudo");
    return {};
}

}  // namespace korvi_plugin_updater::updater
