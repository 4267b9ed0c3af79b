// The store of staged runtimes: one directory per manifest text under
// "tools/desktop-runtime", assembled in a ".stage-" directory beside it and
// published by one rename, then only ever verified.
//
// Directories are created with 0755 and files with 0600 before they are made
// read-only, so that no umask leaves runtime code writable by others, not
// even for the moment between creating a file and setting its final mode.
#include "runtime/runtime_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "profiles/gateway_config.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_probe.hpp"

namespace zentrova_desktop::runtime_store {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

platform::Error os_error(int error_number) { return platform::Error(os_error_text(error_number)); }

platform::Error os_error(const std::error_code& code) {
    // In these two categories the value is an errno number. A code of another category would get
    // an unrelated system text, so its own message is used.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return os_error(code.value());
    return platform::Error(code.message());
}

Result<> remove_tree(const fs::path& path) {
    std::error_code code;
    fs::remove_all(path, code);
    if (code) return std::unexpected(os_error(code));
    return {};
}

// A directory has to be synced by itself: fsync on a file does not make the file's name in its
// directory durable. New entries and renames need this to outlast a crash.
Result<> sync_directory(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    int result = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (result != 0) return std::unexpected(os_error(saved));
    return {};
}

}  // namespace zentrova_desktop::runtime_store

namespace zentrova_desktop::packaged_runtime {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;
using runtime_store::os_error;

namespace {

constexpr std::string_view k_store_root = "tools/desktop-runtime";
constexpr std::string_view k_redirected_dir_text = "Runtime directory is unavailable or redirected: ";
constexpr std::string_view k_redirected_root_text = "Embedded runtime directory is redirected.";
constexpr std::string_view k_unexpected_entry_text = "Embedded runtime contains redirected or unexpected files.";
constexpr std::string_view k_file_set_text = "Embedded runtime manifest or file set changed; reinstall the app.";
constexpr std::string_view k_envelope_text = "Embedded Bun resource envelope changed; reinstall the app.";
constexpr std::string_view k_home_text = "The Zentrova home must be an absolute, non-traversing path.";
constexpr std::size_t k_block = 65536;
constexpr mode_t k_dir_mode = 0755;

// Owns one descriptor and closes it at the end of its life. It can be moved but not copied,
// because a second owner would close the same number again, by then perhaps another file's.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    void reset() noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Closes and reports a failure of the close itself.
    Result<> close() {
        int fd = m_fd;
        m_fd = -1;
        // The number is given up before the close. On Linux a close interrupted by a signal has
        // released the descriptor all the same, so EINTR is no failure and must not lead to a
        // second try.
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
        return {};
    }

private:
    int m_fd;
};

// Zero means end of file. A read can give fewer bytes than asked for, so callers loop until they
// have enough or get zero.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

Result<> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Opens a runtime file; with `envelope` the header must be there and the
// position is left after it.
Result<Fd> open_runtime_file(const fs::path& path, bool envelope) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    if (!envelope) return fd;
    std::array<char, k_envelope_header.size()> header{};
    std::size_t have = 0;
    while (have < header.size()) {
        auto n = read_some(fd.get(), header.data() + have, header.size() - have);
        // A file shorter than the header, or one whose read fails here, is answered as a changed
        // envelope and not with a system error.
        if (!n || *n == 0) return fail(std::string(k_envelope_text));
        have += *n;
    }
    if (std::string_view(header.data(), header.size()) != k_envelope_header) return fail(std::string(k_envelope_text));
    return fd;
}

// Hashes from the current position, not from the start. After open_runtime_file has passed the
// header, a resource with an envelope and its bare copy in the store give the same digest.
Result<std::string> digest_rest(int fd) {
    platform::crypto::Sha256 hash;
    std::vector<char> buffer(k_block);
    while (true) {
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
    }
    auto digest = hash.finish();
    return platform::crypto::hex_lower(digest);
}

// The whole file when it holds at most `limit` bytes; more than that is
// answered as the first limit + 1 bytes, enough for a comparison to fail.
Result<std::string> read_up_to(const fs::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    std::string bytes;
    std::vector<char> buffer(k_block);
    while (bytes.size() <= limit) {
        // The request shrinks as bytes come in. With a limit of 10 and 8 bytes held it asks for at
        // most 3, so the result never exceeds 11.
        auto n = read_some(fd.get(), buffer.data(), std::min(buffer.size(), limit + 1 - bytes.size()));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        bytes.append(buffer.data(), *n);
    }
    return bytes;
}

// Everything under root as relative paths; any entry that is neither a
// directory nor a regular file is refused.
Result<> list_runtime_tree(const fs::path& root, const fs::path& relative, std::vector<fs::path>& out) {
    const fs::path dir = relative.empty() ? root : root / relative;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return std::unexpected(os_error(errno));
    std::vector<std::pair<std::string, bool>> entries;
    Result<> result;
    while (true) {
        // readdir answers null both at the end and on failure; clearing errno first is what tells
        // them apart.
        errno = 0;
        dirent* entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0) result = std::unexpected(os_error(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems leave the type unknown, so it is looked up without following links.
        // DT_LNK stands here for whatever is neither directory nor regular file, which the next
        // test refuses.
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                result = std::unexpected(os_error(errno));
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) {
            result = fail(std::string(k_unexpected_entry_text));
            break;
        }
        entries.emplace_back(std::string(name), type == DT_DIR);
    }
    ::closedir(handle);
    if (!result) return result;
    // Recursion starts after the handle is closed, so a deep tree does not hold one open directory
    // per level.
    for (const auto& [name, is_dir] : entries) {
        fs::path child = relative.empty() ? fs::path(name) : relative / name;
        out.push_back(child);
        if (is_dir)
            if (auto listed = list_runtime_tree(root, child, out); !listed) return listed;
    }
    return {};
}

bool is_absolute_without_parent_refs(const fs::path& home) {
    if (!home.is_absolute()) return false;
    for (const auto& part : home)
        if (part == "..") return false;
    return true;
}

// Copies the rest of `from` into `to`, in the kernel where it can.
Result<> copy_rest(int from, int to) {
    bool kernel_copy = true;
    while (kernel_copy) {
        // Null offsets make the kernel use and advance both file positions. The copy thus starts
        // after an envelope header already read, and one call moves at most 1 GiB.
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These errors are taken to mean that the kernel copy is not possible for this pair of
        // files. The loop below goes on from the positions reached so far, so nothing is copied
        // twice.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            kernel_copy = false;
        else
            return std::unexpected(os_error(errno));
    }
    std::vector<char> buffer(k_block);
    while (true) {
        auto n = read_some(from, buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto written = write_all(to, buffer.data(), *n); !written) return written;
    }
}

Result<Fd> create_exclusive(const fs::path& path, mode_t mode) {
    // O_EXCL fails for a name that already exists, a symbolic link included, so nothing present is
    // overwritten or written through.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    return fd;
}

Result<> sync_fd(const Fd& fd) {
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
    return {};
}

// Looks with lstat, so a dangling link counts as existing. ENOENT alone means absent; other errors
// are passed on, with exists left unchanged.
Result<> lstat_exists(const fs::path& path, bool& exists) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        exists = true;
        return {};
    }
    if (errno == ENOENT) {
        exists = false;
        return {};
    }
    return std::unexpected(os_error(errno));
}

BundledRuntime runtime_in(const fs::path& dir, const Manifest& manifest) {
    BundledRuntime runtime;
    runtime.bun = dir / manifest.runtime.executable;
    if (manifest.files.contains(std::string(k_sqlite_library))) runtime.sqlite = dir / k_sqlite_library;
    runtime.flavor = manifest.runtime.flavor;
    if (auto entry = manifest_entry_path(manifest)) runtime.entry = dir / *entry;
    return runtime;
}

// Fills the staging directory, checks and runs what it holds, then publishes it. A failure leaves
// staging in place, to be removed by install_embedded_runtime.
Result<> stage_runtime_files(const fs::path& staging, const fs::path& resources, const fs::path& store_dir,
                             std::string_view text, const Manifest& manifest) {
    // On Linux the resource files begin with an envelope header that the copies must not have,
    // which is why the later checks in here pass false for it.
    const bool envelope = manifest.platform == "linux";
    for (const auto& [relative, digest] : manifest.files) {
        const fs::path target = staging / relative;
        if (auto made = ensure_runtime_dir(target.parent_path()); !made) return made;
        auto source = open_runtime_file(resources / relative, envelope);
        if (!source) return std::unexpected(source.error());
        auto copy = create_exclusive(target, 0600);
        if (!copy) return std::unexpected(copy.error());
        if (auto copied = copy_rest(source->get(), copy->get()); !copied) return copied;
        // Bytes are synced while the copy still has its first mode, then the mode becomes 0555.
        // The copy must be closed before the probe, since Linux refuses to execute a file that is
        // open for writing.
        if (auto synced = sync_fd(*copy); !synced) return synced;
        if (::fchmod(copy->get(), 0555) != 0) return std::unexpected(os_error(errno));
        if (auto closed = copy->close(); !closed) return closed;
    }

    auto manifest_copy = create_exclusive(staging / k_manifest_name, 0644);
    if (!manifest_copy) return std::unexpected(manifest_copy.error());
    if (auto written = write_all(manifest_copy->get(), text.data(), text.size()); !written) return written;
    if (auto synced = sync_fd(*manifest_copy); !synced) return synced;
    if (auto closed = manifest_copy->close(); !closed) return closed;

    // Digests are checked before the probe, so no executable runs from staging that does not match
    // the manifest.
    if (auto verified = verify_embedded_runtime(staging, text, manifest, false); !verified) return verified;
    if (auto probed = runtime_probe::probe_embedded_runtime(staging / manifest.runtime.executable, manifest); !probed)
        return probed;

    // Directory entries are made durable before the rename, so that a crash after publishing does
    // not leave a store directory whose files are missing.
    for (const auto& dir : manifest_directories(manifest))
        if (auto synced = runtime_store::sync_directory(staging / dir); !synced) return synced;
    if (auto synced = runtime_store::sync_directory(staging); !synced) return synced;

    bool published = false;
    // If another caller has published, that copy must verify, and this staging is left for
    // install_embedded_runtime to remove. A failed look is not fatal: the rename then decides.
    if (auto looked = lstat_exists(store_dir, published); looked && published)
        return verify_embedded_runtime(store_dir, text, manifest, false);
    if (::rename(staging.c_str(), store_dir.c_str()) != 0) {
        // Another caller published between the check and the rename: what
        // counts is that the published copy is sound.
        if (errno == ENOTEMPTY || errno == EEXIST) return verify_embedded_runtime(store_dir, text, manifest, false);
        return std::unexpected(os_error(errno));
    }
    // The rename changes entries of the parent directory, so that is what must be synced to keep
    // it.
    return runtime_store::sync_directory(store_dir.parent_path());
}

const Result<Manifest>& manifest_of(const ManifestSource& source) {
    // The failed result is static because a reference to it is returned. Callers can thus treat a
    // source without a manifest like one that holds an error.
    static const Result<Manifest> absent = fail("no manifest");
    return source.manifest ? *source.manifest : absent;
}

}  // namespace

// The name is the SHA-256 of the manifest text, 64 hex digits, so a changed text gets a directory
// of its own beside the old one. When the manifest lists no CLI entry, the tag goes in front: tag
// "x" gives "x-" and the digits.
fs::path runtime_store_dir(const fs::path& state_dir, std::string_view text, const Manifest& manifest) {
    std::string name = platform::crypto::sha256_hex(text);
    if (!manifest.files.contains(std::string(k_cli_entry))) name = manifest.tag + "-" + name;
    return state_dir / k_store_root / name;
}

std::vector<std::string> manifest_directories(const Manifest& manifest) {
    // Ordered by component, so that a parent always comes before its children.
    std::set<fs::path> directories;
    for (const auto& [path, digest] : manifest.files) {
        // Collects the prefix before each slash: "lib/a/b.so" adds "lib" and "lib/a". A leading
        // slash is passed over, since its prefix is empty.
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (slash > 0) directories.insert(fs::path(path.substr(0, slash)));
    }
    std::vector<std::string> out;
    out.reserve(directories.size());
    for (const auto& dir : directories) out.push_back(dir.string());
    return out;
}

// Works from the root downwards, so each component is checked before the next is made. A symbolic
// link on the way fails even when it leads to a directory, because lstat judges the link itself.
Result<> ensure_runtime_dir(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path)
        if (auto made = ensure_runtime_dir(parent); !made) return made;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(std::string(k_redirected_dir_text) + path.string());
        if (::mkdir(path.c_str(), k_dir_mode) == 0) return {};
        // Another staging can make the same directory between the look and
        // the mkdir: what it made is judged as if it had been there first.
        const int made_errno = errno;
        if (made_errno != EEXIST || ::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(made_errno));
    }
    if (S_ISDIR(st.st_mode)) return {};
    return fail(std::string(k_redirected_dir_text) + path.string());
}

// Checks from cheap to costly: the root's type, the names, the manifest text and last the digests.
// All of them must hold, and the first mismatch ends the check.
Result<> verify_embedded_runtime(const fs::path& root, std::string_view text, const Manifest& manifest,
                                 bool envelope) {
    envelope = envelope && manifest.platform == "linux";
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(std::string(k_redirected_root_text));

    std::vector<fs::path> expected;
    for (const auto& [path, digest] : manifest.files) expected.emplace_back(path);
    for (const auto& dir : manifest_directories(manifest)) expected.emplace_back(dir);
    expected.emplace_back(k_manifest_name);
    std::vector<fs::path> actual;
    if (auto listed = list_runtime_tree(root, {}, actual); !listed) return listed;
    // Directory order is arbitrary, so both lists are sorted before they are compared. Equality
    // then catches missing entries as well as extra ones, empty directories included.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    if (expected != actual) return fail(std::string(k_file_set_text));

    auto copy = read_up_to(root / k_manifest_name, text.size());
    if (!copy) return std::unexpected(copy.error());
    if (*copy != text) return fail(std::string(k_file_set_text));

    for (const auto& [path, digest] : manifest.files) {
        auto file = open_runtime_file(root / path, envelope);
        if (!file) return std::unexpected(file.error());
        auto actual_digest = digest_rest(file->get());
        if (!actual_digest) return std::unexpected(actual_digest.error());
        if (*actual_digest != digest) return fail("Embedded runtime checksum changed: " + path + "; reinstall the app.");
    }
    return {};
}

// Answers the path of the executable inside the store directory, not the directory itself. The
// path is computed from the manifest; nothing here checks that it has been staged.
Result<fs::path> embedded_runtime_dir(const fs::path& state_dir, const ManifestSource& source) {
    const auto& manifest = manifest_of(source);
    if (!manifest) return fail(std::string(k_no_runtime_text));
    if (auto checked = check_manifest_target(*manifest); !checked) return std::unexpected(checked.error());
    return runtime_store_dir(state_dir, source.text, *manifest) / manifest->runtime.executable;
}

Result<fs::path> embedded_runtime_dir() {
    // The manifest is tested before the state directory is looked up, so an app without a usable
    // manifest gives that reason even when the lookup would fail too.
    const auto& manifest = embedded_manifest();
    if (!manifest) return fail(std::string(k_no_runtime_text));
    if (auto checked = check_manifest_target(*manifest); !checked) return std::unexpected(checked.error());
    auto state_dir = gateway_config::default_state_dir();
    if (!state_dir) return std::unexpected(state_dir.error());
    return embedded_runtime_dir(*state_dir, embedded_manifest_source());
}

// The resources are verified before anything is written, so a changed app leaves the home
// untouched. An existing store directory is verified and reused; otherwise a staging directory is
// filled and renamed into place.
Result<BundledRuntime> install_embedded_runtime(const ResourceResolver& resources, const fs::path& home,
                                                const ManifestSource& source) {
    auto tree = resources ? resources(k_resource_name) : fail("no resource directory");
    if (!tree) return fail("Embedded runtime resources are unavailable: " + tree.error().message);
    if (!is_absolute_without_parent_refs(home)) return fail(std::string(k_home_text));
    const auto& manifest = manifest_of(source);
    if (!manifest) return fail(std::string(k_no_runtime_install_text));
    if (auto checked = check_manifest_target(*manifest); !checked) return std::unexpected(checked.error());
    if (auto verified = verify_embedded_runtime(*tree, source.text, *manifest, true); !verified)
        return std::unexpected(verified.error());
    const fs::path store_root = home / k_store_root;
    if (auto made = ensure_runtime_dir(store_root); !made) return std::unexpected(made.error());

    const fs::path store_dir = runtime_store_dir(home, source.text, *manifest);
    struct stat st{};
    if (::lstat(store_dir.c_str(), &st) == 0) {
        // A damaged or replaced store directory is reported, never repaired.
        if (auto verified = verify_embedded_runtime(store_dir, source.text, *manifest, false); !verified)
            return std::unexpected(verified.error());
        return runtime_in(store_dir, *manifest);
    }

    // Staging lies in the same parent as the final directory, which keeps both on one file system
    // so that rename can publish in one step. The random name keeps two installs at the same time
    // apart.
    const fs::path staging = store_root / (".stage-" + platform::crypto::uuid_v4());
    if (::mkdir(staging.c_str(), k_dir_mode) != 0) return std::unexpected(os_error(errno));
    // After a successful rename the staging name is gone. It is still there after a failure, or
    // when another caller published first and the call succeeded with that copy.
    auto staged = stage_runtime_files(staging, *tree, store_dir, source.text, *manifest);
    std::error_code ignored;
    // The staging's own outcome is what the caller needs; a leftover that
    // will not go is only clutter under a random name.
    if (fs::symlink_status(staging, ignored).type() != fs::file_type::not_found) (void)runtime_store::remove_tree(staging);
    if (!staged) return std::unexpected(staged.error());
    return runtime_in(store_dir, *manifest);
}

Result<BundledRuntime> install_embedded_runtime(const ResourceResolver& resources, const fs::path& home) {
    return install_embedded_runtime(resources, home, embedded_manifest_source());
}

Result<BundledRuntime> stage_embedded_runtime(const ResourceResolver& resources) {
    auto state_dir = gateway_config::default_state_dir();
    if (!state_dir) return std::unexpected(state_dir.error());
    return install_embedded_runtime(resources, *state_dir);
}

Result<std::optional<cli_installer::EmbeddedRuntime>> embedded_runtime_for_installer(
    const ResourceResolver& resources, const fs::path& prefix, const ManifestSource& source) {
    const auto& manifest = manifest_of(source);
    if (!manifest) return fail(std::string(k_no_runtime_install_text));
    // A script runtime without an entry has no CLI to install. That is a success with no value,
    // which callers can tell from an error, and nothing is staged.
    if (manifest->runtime.flavor != RuntimeFlavor::aot && !manifest_entry_path(*manifest))
        return std::optional<cli_installer::EmbeddedRuntime>{};
    auto runtime = install_embedded_runtime(resources, prefix, source);
    if (!runtime) return std::unexpected(runtime.error());
    // A standalone executable without an entry is its own starting point; a runtime with an entry
    // script is started through that.
    fs::path entry = runtime->entry ? *runtime->entry : runtime->bun;
    return std::optional<cli_installer::EmbeddedRuntime>(cli_installer::EmbeddedRuntime{*runtime, entry});
}

Result<std::optional<cli_installer::EmbeddedRuntime>> embedded_runtime_for_installer(const ResourceResolver& resources,
                                                                                      const fs::path& prefix) {
    return embedded_runtime_for_installer(resources, prefix, embedded_manifest_source());
}

}  // namespace zentrova_desktop::packaged_runtime
