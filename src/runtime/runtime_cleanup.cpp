/*
 * Records the current and previous runtime in the launcher, then deletes the stored runtimes that
 * nothing needs any more. cleanup_old_runtimes gathers the paths to keep from the launcher record
 * and the two statuses, and prune_runtime_store adds the executables of running processes. A
 * stored runtime goes only if none of these paths lies in it. All lists are complete before the
 * first deletion, so an error while collecting them deletes nothing. Problems end as a line on
 * standard error, not as an error to the caller.
 */
#include "runtime/runtime_cleanup.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cli_launcher.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_store.hpp"

namespace zentrova_desktop::runtime_cleanup {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::fail;
using platform::Result;
using runtime_store::os_error;

namespace {

constexpr std::string_view k_superseded_text = "Runtime setup was superseded; retry from the current Gateway selection.";
constexpr std::string_view k_old_cli_text =
    "Update the installed Zentrova CLI before selecting the bundled runtime; this CLI cannot verify the current "
    "runtime pin and service definition.";
// A staged manifest is about 5 MiB; anything far larger is not one of ours.
constexpr std::size_t k_max_manifest_bytes = 64u << 20;

void report_skip(std::string_view reason) {
    std::string line = std::string(k_skip_prefix) + std::string(reason) + "\n";
    std::fputs(line.c_str(), stderr);
}

const json* at_pointer(const json& doc, const char* pointer) {
    const json::json_pointer ptr(pointer);
    // The lookup is guarded because at() throws when the pointer leads nowhere.
    if (!doc.contains(ptr)) return nullptr;
    return &doc.at(ptr);
}

std::optional<std::string> text_at(const json& doc, const char* pointer) {
    const json* value = at_pointer(doc, pointer);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The pin must be readable for the service to count as verified; its values
// are not used here.
Result<> check_expected_pin(const json& status) {
    const json* intent = at_pointer(status, "/service/runtimeIntent");
    // Only an object can carry the "known" status the pin needs.
    if (!intent || !intent->is_object()) return fail(std::string(k_old_cli_text));
    auto state = intent->find("status");
    if (state == intent->end() || !state->is_string() || state->get_ref<const std::string&>() != "known")
        return fail(std::string(k_old_cli_text));
    auto revision = intent->find("revision");
    if (revision == intent->end() || !revision->is_string()) return fail(std::string(k_old_cli_text));
    // The definition may be absent, null or a string; another type, such as a number, is refused.
    // The revision above must be present as a string.
    auto definition = intent->find("definition");
    if (definition != intent->end() && !definition->is_string() && !definition->is_null())
        return fail(std::string(k_old_cli_text));
    return {};
}

// Only `written` is resolved, so `runtime` has to be a real path already for a link to match it. A
// path that cannot be resolved counts as different.
bool same_path(const fs::path& written, const fs::path& runtime) {
    if (written == runtime) return true;
    std::error_code code;
    auto canonical = fs::canonical(written, code);
    return !code && canonical == runtime;
}

// `inner` equals `outer` or lies below it, component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // /s/a/bin/bun lies inside /s/a, but /s/ab does not, although a plain text prefix would say
    // so.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

Result<std::string> read_text_file(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    // The stream need not set errno when it fails to open, hence the general I/O error as a
    // fallback.
    if (!in) return std::unexpected(os_error(errno ? errno : EIO));
    std::string text;
    std::vector<char> buffer(65536);
    // Reading may pass the limit by up to one buffer, which is how an oversized file is told
    // apart: with a limit of 100 bytes, a file of 100 passes and one of 200 fails.
    while (in && text.size() <= limit) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("read failed");
    if (text.size() > limit) return fail("file too large");
    return text;
}

// A path that no longer exists is kept by its nearest existing ancestor's
// real path with the rest appended, so that a vanished file (a removed SQLite
// library, say) still protects the runtime it lay in without blocking the
// pruning of every other runtime.
Result<fs::path> resolve_keep_path(const fs::path& path) {
    std::error_code code;
    auto canonical = fs::canonical(path, code);
    if (!code) return canonical;
    // Other errors leave the real place unknown, so they are returned and stop the pruning. So
    // does a missing relative path, which has no fixed place to resolve from.
    if (code != std::errc::no_such_file_or_directory || !path.is_absolute()) return std::unexpected(os_error(code));
    auto weak = fs::weakly_canonical(path, code);
    if (code) return std::unexpected(os_error(code));
    return weak;
}

}  // namespace

Result<std::vector<fs::path>> running_user_executables() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::unexpected(os_error(errno));
    std::vector<std::string> pids;
    while (true) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(proc);
        if (!entry) {
            // Saved because closedir may overwrite errno.
            int saved = errno;
            ::closedir(proc);
            if (saved != 0) return std::unexpected(os_error(saved));
            break;
        }
        std::string_view name = entry->d_name;
        std::uint32_t pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "1234" is taken, "12ab" stops early and "self" does not
        // parse.
        if (ec == std::errc() && end == name.data() + name.size() && !name.empty()) pids.emplace_back(name);
    }

    const uid_t me = ::geteuid();
    std::vector<fs::path> executables;
    for (const auto& pid : pids) {
        const fs::path dir = fs::path("/proc") / pid;
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) {
            // The process ended between the listing and this call, which is normal and no reason
            // to fail.
            if (errno == ENOENT || errno == ESRCH) continue;
            return std::unexpected(os_error(errno));
        }
        if (st.st_uid != me) continue;
        std::error_code link_error;
        auto target = fs::read_symlink(dir / "exe", link_error);
        if (!link_error) {
            // For a deleted executable the kernel appends " (deleted)" to the name. Its directory
            // parts are unchanged, so lies_inside still protects the runtime it came from.
            executables.push_back(std::move(target));
            continue;
        }
        // The kernel refuses the link of a process that is not really ours
        // (not dumpable, another user namespace, a security module's rule):
        // such a process counts as another user's, as its owner test above
        // would already say for most of them. Otherwise root, in a container,
        // could never prune.
        if (link_error == std::errc::permission_denied || link_error == std::errc::operation_not_permitted) continue;
        // No link means no memory image: a kernel thread, a zombie, or a
        // process in the middle of exiting. None of them runs an executable
        // any more, and an exiting one must not stop the pruning for a scan
        // that merely raced with its end.
        if (link_error == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(os_error(link_error));
    }
    return executables;
}

Result<> prune_runtime_store(const fs::path& state_dir, const std::vector<fs::path>& keep) {
    const fs::path store = state_dir / "tools/desktop-runtime";
    struct stat st{};
    // lstat looks at the entry itself, so a store replaced by a link is refused below and not
    // followed.
    if (::lstat(store.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(std::string(k_redirected_store_text));
    if (auto checked = packaged_runtime::ensure_runtime_dir(store); !checked) return checked;

    std::vector<fs::path> candidates;
    std::error_code code;
    fs::directory_iterator it(store, code);
    if (code) return std::unexpected(os_error(code));
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code) return std::unexpected(os_error(code));
        auto type = it->symlink_status(code).type();
        if (code) return std::unexpected(os_error(code));
        // The type is that of the entry, not of a link's target, so linked directories are never
        // candidates.
        if (type != fs::file_type::directory) continue;
        const fs::path entry = it->path();
        auto text = read_text_file(entry / packaged_runtime::k_manifest_name, k_max_manifest_bytes);
        if (!text) continue;
        auto manifest = packaged_runtime::read_manifest(*text);
        if (!manifest || !packaged_runtime::check_manifest_target(*manifest)) continue;
        // The directory must be exactly where its own manifest would place it. Both sides start
        // from the same unresolved state_dir, so this comparison comes before the path is made
        // canonical.
        if (packaged_runtime::runtime_store_dir(state_dir, *text, *manifest) != entry) continue;
        // Kept paths are resolved and the kernel reports real executable paths, so candidates need
        // the same form for the comparison by components.
        auto canonical = fs::canonical(entry, code);
        if (code) return std::unexpected(os_error(code));
        candidates.push_back(std::move(canonical));
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error shows up here. Without this test a partly read store would pass for a complete one.
    if (code) return std::unexpected(os_error(code));

    std::vector<fs::path> kept;
    for (const auto& path : keep) {
        auto resolved = resolve_keep_path(path);
        if (!resolved) return std::unexpected(resolved.error());
        kept.push_back(std::move(*resolved));
    }
    // Scanned last, close to the deletion, to leave little time for a process to start from a
    // candidate unnoticed.
    auto running = running_user_executables();
    if (!running) return std::unexpected(running.error());
    kept.insert(kept.end(), running->begin(), running->end());

    for (const auto& candidate : candidates) {
        bool needed = false;
        for (const auto& path : kept) needed = needed || lies_inside(path, candidate);
        if (needed) continue;
        // The first failed removal ends the pruning; runtimes already removed stay removed.
        if (auto removed = runtime_store::remove_tree(candidate); !removed) return removed;
    }
    return {};
}

void cleanup_old_runtimes(const cli_location::LocalCli& runtime_cli, const runtime_selection::BundledRuntime& runtime,
                          const json& old_status, const json& verified_status,
                          const std::function<bool()>& still_current) {
    // An empty callback counts as superseded, since calling it would throw.
    if (!still_current || !still_current()) return report_skip(k_superseded_text);
    if (auto pin = check_expected_pin(verified_status); !pin) return report_skip(pin.error().message);
    auto launcher_path = cli_location::cli_launcher_path(runtime_cli);
    if (!launcher_path) return;
    auto file = cli_launcher::read_runtime_launcher(*launcher_path);
    if (!file) return report_skip(file.error().message);
    // Without a recognised launcher record there is nowhere to note the retention, so nothing is
    // pruned either.
    if (!*file || !(*file)->launcher) return;
    // A reference into `file`, which must therefore outlive it and stay unmodified.
    const cli_launcher::Launcher& record = *(*file)->launcher;

    std::optional<fs::path> previous;
    auto written = text_at(old_status, "/service/runtimeIntent/pin/path");
    if (!written)
        if (const json* args = at_pointer(old_status, "/service/command/programArguments");
            args && args->is_array() && !args->empty() && args->front().is_string())
            written = args->front().get<std::string>();
    // Moving from /s/a/bun to /s/b/bun makes /s/a/bun the previous one. If the old status already
    // names /s/b/bun, the previous path is taken from the record, provided its current entry is
    // /s/b/bun as well; this keeps a repeated switch from losing it.
    if (written && !same_path(*written, runtime.bun))
        previous = fs::path(*written);
    else if (record.retention && record.retention->current == runtime.bun && record.retention->previous)
        previous = record.retention->previous;

    cli_launcher::Launcher updated = record;
    updated.retention = cli_launcher::RuntimeRetention{runtime.bun, previous};
    // The record is written before anything is deleted, and a failure here skips the pruning.
    if (auto replaced = cli_launcher::replace_runtime_launcher(**file, updated); !replaced)
        return report_skip(replaced.error().message);
    // With no previous runtime known, the keep list could not protect it, so the store is left
    // alone.
    if (!previous) return;

    std::vector<fs::path> keep{runtime.bun, *previous, record.runtime.bun, record.entry};
    if (record.runtime.sqlite) keep.push_back(*record.runtime.sqlite);
    if (const json* args = at_pointer(verified_status, "/service/command/programArguments"); args && args->is_array())
        for (const auto& arg : *args)
            if (arg.is_string() && arg.get_ref<const std::string&>().starts_with("/"))
                keep.emplace_back(arg.get<std::string>());
    if (auto pin_path = text_at(verified_status, "/service/runtimeIntent/pin/path")) keep.emplace_back(*pin_path);

    // The launcher lies two levels below the state directory, so <state>/x/y leads back to
    // <state>.
    const fs::path state_dir = launcher_path->parent_path().parent_path();
    if (auto pruned = prune_runtime_store(state_dir, keep); !pruned) report_skip(pruned.error().message);
}

}  // namespace zentrova_desktop::runtime_cleanup
