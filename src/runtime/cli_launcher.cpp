/*
 * Renders a launcher script from a Launcher value, reads one back and replaces it on disk. The
 * script carries its own description as JSON in a comment, and reading accepts that form only when
 * rendering the parsed description reproduces the file byte for byte, so the renderer and the
 * parser have to change together. A LauncherFile that was read keeps the bytes seen, and they are
 * compared with the disk again before the rename. Switching and linking follow one path: check the
 * runtime's paths, read the launcher, build the new one, replace it.
 */
#include "runtime/cli_launcher.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.hpp"
#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/text.hpp"
#include "profiles/gateway_config.hpp"

namespace zentrova_desktop::cli_launcher {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

// Quoted so that the shell passes each argument on whole, spaces included. The rendered script and
// the tail expected of the Node form share it.
constexpr std::string_view k_all_args = "\"$@\"";
constexpr std::string_view k_not_managed = "The CLI launcher is not a recognized managed installation.";
constexpr std::string_view k_existing_not_managed = "The existing CLI launcher is not a recognized managed installation.";
constexpr std::string_view k_immutable = "Bundled runtime paths must be immutable, absolute files.";
constexpr std::string_view k_jit_needs_package =
    "This JIT build needs its matching Zentrova package. Install the CLI from this app before switching from AOT.";

// Reads errno at the moment of the call, so it has to run before any cleanup, such as close(),
// that may overwrite the value.
std::string errno_text() { return gateway_config::os_error_text(errno); }

// --- the record in the marker line ---------------------------------------------

struct RuntimeText {
    std::string bun;
    std::optional<std::string> sqlite;
    // A record without a flavor member keeps this value, which compact_record relies on when it
    // leaves JIT unwritten.
    RuntimeFlavor flavor = RuntimeFlavor::jit;
    std::optional<std::string> entry;
};
struct RetentionText {
    std::string current;
    std::optional<std::string> previous;
};
// Parsing counterpart of Launcher, with paths still held as strings. A field added to Launcher
// also needs a place here, in launcher_record, in from_text and in compact_record, or it is lost
// on the way through the script.
struct LauncherText {
    LauncherPurpose purpose = LauncherPurpose::gateway;
    RuntimeText runtime;
    std::string entry;
    std::optional<RetentionText> retention;
};

// Built on the first call and kept for the life of the program, since callers receive a reference.
// The nested descriptions come first because the outer one takes them as arguments.
const json::Record<LauncherText>& launcher_record() {
    static const auto flavor = json::one_of<RuntimeFlavor>(
        "enum RuntimeFlavor", {{"jit", RuntimeFlavor::jit}, {"aot", RuntimeFlavor::aot}});
    static const auto purpose = json::one_of<LauncherPurpose>(
        "enum LauncherPurpose", {{"gateway", LauncherPurpose::gateway}, {"browser", LauncherPurpose::browser}});
    static const auto runtime = json::Record<RuntimeText>("struct BundledRuntime")
                                    .member("bun", &RuntimeText::bun)
                                    .member("sqlite", &RuntimeText::sqlite)
                                    .member("flavor", &RuntimeText::flavor, flavor, json::Flag::defaulted)
                                    .member("entry", &RuntimeText::entry);
    static const auto retention = json::Record<RetentionText>("struct RuntimeRetention")
                                      .member("current", &RetentionText::current)
                                      .member("previous", &RetentionText::previous);
    static const auto r = json::Record<LauncherText>("struct Launcher")
                              .member("purpose", &LauncherText::purpose, purpose)
                              .member("runtime", &LauncherText::runtime, runtime)
                              .member("entry", &LauncherText::entry)
                              .member("retention", &LauncherText::retention, retention);
    return r;
}

// Optional paths are set only when present: an empty path in their place would count as a value
// and be rendered.
Launcher from_text(const LauncherText& t) {
    Launcher l;
    l.purpose = t.purpose;
    l.runtime.bun = t.runtime.bun;
    if (t.runtime.sqlite) l.runtime.sqlite = fs::path(*t.runtime.sqlite);
    l.runtime.flavor = t.runtime.flavor;
    if (t.runtime.entry) l.runtime.entry = fs::path(*t.runtime.entry);
    l.entry = t.entry;
    if (t.retention) {
        RuntimeRetention r;
        r.current = t.retention->current;
        if (t.retention->previous) r.previous = fs::path(*t.retention->previous);
        l.retention = r;
    }
    return l;
}

// Appends to out, and leaves it untouched on failure because the UTF-8 check precedes the first
// append. Escaping line breaks keeps the record on the single comment line of the script.
Result<> json_string(std::string& out, const fs::path& path) {
    const std::string& s = path.native();
    if (!platform::text::is_valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\b') out += "\\b";
        else if (c == '\f') out += "\\f";
        else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else out += c;
    }
    out += '"';
    return {};
}

// Writes the members in one fixed order without spaces, because read_runtime_launcher compares the
// result byte for byte. An equivalent record with other spacing is not recognised.
Result<std::string> compact_record(const Launcher& l) {
    std::string out = "{\"purpose\":";
    out += l.purpose == LauncherPurpose::gateway ? "\"gateway\"" : "\"browser\"";
    out += ",\"runtime\":{\"bun\":";
    if (auto r = json_string(out, l.runtime.bun); !r) return std::unexpected(r.error());
    out += ",\"sqlite\":";
    if (l.runtime.sqlite) {
        if (auto r = json_string(out, *l.runtime.sqlite); !r) return std::unexpected(r.error());
    } else {
        out += "null";
    }
    // JIT is implied by leaving the member out. A file that spells out "flavor":"jit" would be
    // rendered again without it and so fail the byte comparison.
    if (l.runtime.flavor == RuntimeFlavor::aot) out += ",\"flavor\":\"aot\"";
    if (l.runtime.entry) {
        out += ",\"entry\":";
        if (auto r = json_string(out, *l.runtime.entry); !r) return std::unexpected(r.error());
    }
    out += "},\"entry\":";
    if (auto r = json_string(out, l.entry); !r) return std::unexpected(r.error());
    if (l.retention) {
        out += ",\"retention\":{\"current\":";
        if (auto r = json_string(out, l.retention->current); !r) return std::unexpected(r.error());
        out += ",\"previous\":";
        if (l.retention->previous) {
            if (auto r = json_string(out, *l.retention->previous); !r) return std::unexpected(r.error());
        } else {
            out += "null";
        }
        out += "}";
    }
    out += "}";
    return out;
}

// Compares whole components, not characters: /opt/zed is not inside /opt/z, while
// /opt/z/dist/entry.js is. A path counts as inside itself. Nothing is resolved here, so callers
// pass the results of resolve_links.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Drops the empty last component that a trailing separator produces, so /opt/z/ equals /opt/z.
// Links and dot-dot are compared as written.
bool same_components(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> v;
        for (const auto& part : p)
            if (!part.empty()) v.push_back(part.string());
        return v;
    };
    return parts(a) == parts(b);
}

// The path has to exist, since canonical fails otherwise; a missing file is therefore an error
// here.
Result<fs::path> resolve_links(const fs::path& path) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    if (ec) return fail(gateway_config::os_error_text(ec.value()));
    return c;
}

}  // namespace

// Inside single quotes the shell expands nothing, so only the quote itself needs work: it closes
// the string, adds an escaped quote and reopens, turning it's into 'it'\''s'. Line breaks are
// refused because the launcher is laid out line by line.
Result<std::string> shell_single_quote(const fs::path& path) {
    const std::string& s = path.native();
    // The explicit length of 3 matters: without it the view would end at the leading NUL and the
    // search would look for nothing.
    if (!platform::text::is_valid_utf8(s) || s.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return fail("Runtime paths must be single-line UTF-8.");
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// The output depends on the Launcher alone, which lets read_runtime_launcher verify a file by
// rendering it again. For JIT the last line looks like exec '/opt/z/bun' '--no-install'
// '/opt/z/dist/entry.js' "$@"; for AOT the executable gets only the caller's arguments.
Result<std::string> render_runtime_launcher(const Launcher& l) {
    std::string export_line;
    if (l.runtime.sqlite) {
        auto q = shell_single_quote(*l.runtime.sqlite);
        if (!q) return std::unexpected(q.error());
        export_line = "export ZENTROVA_SQLITE_LIBRARY=" + *q + "\n";
    }
    std::string arg_text;
    if (l.runtime.flavor == RuntimeFlavor::jit) {
        auto flag = shell_single_quote("--no-install");
        auto entry = shell_single_quote(l.entry);
        if (!entry) return std::unexpected(entry.error());
        arg_text = " " + *flag + " " + *entry;
    }
    auto record = compact_record(l);
    if (!record) return std::unexpected(record.error());
    auto bun = shell_single_quote(l.runtime.bun);
    if (!bun) return std::unexpected(bun.error());
    std::string text = "#!/bin/sh\n";
    // The marker begins with #, so the shell skips the record as a comment. It has to stay on the
    // second line, where the reader looks for it.
    text += std::string(k_marker) + *record + "\n";
    text += "unset ZENTROVA_SQLITE_LIBRARY LD_LIBRARY_PATH";
    if (l.runtime.flavor == RuntimeFlavor::aot) text += " BUN_BE_BUN";
    text += "\n";
    // Has to follow the unset, which would otherwise clear the exported value.
    text += export_line;
    // exec replaces the shell, so the runtime receives signals directly and its exit status is the
    // launcher's.
    text += "exec " + *bun + arg_text + " " + std::string(k_all_args) + "\n";
    return text;
}

// A link, another file type or an oversized file gives k_changed_text, because callers come here
// with a path they have already examined. O_NOFOLLOW makes the open fail if a link has taken the
// file's place since the lstat.
Result<std::string> read_launcher_bytes(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errno_text());
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > k_max_launcher_bytes)
        return fail(std::string(k_changed_text));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(errno_text());
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto text = errno_text();
            ::close(fd);
            return fail(text);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since the lstat, so the limit is enforced again as bytes arrive.
        if (bytes.size() > k_max_launcher_bytes) {
            ::close(fd);
            return fail(std::string(k_changed_text));
        }
    }
    ::close(fd);
    return bytes;
}

// Keeps three outcomes apart: an error when the file cannot be examined, an empty optional when it
// has neither form, and a LauncherFile when it is recognised. A missing file is an error, so a
// caller that allows absence tests for it first.
Result<std::optional<LauncherFile>> read_runtime_launcher(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(errno_text());
    // Repeats the test of read_launcher_bytes so that a link or an oversized file counts as
    // unrecognised instead of failing as changed.
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > k_max_launcher_bytes)
        return std::optional<LauncherFile>();
    auto bytes = read_launcher_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string& text = *bytes;
    if (!platform::text::is_valid_utf8(text)) return std::optional<LauncherFile>();

    const auto first_break = text.find('\n');
    if (first_break != std::string::npos) {
        const auto second_break = text.find('\n', first_break + 1);
        std::string_view line = std::string_view(text).substr(
            first_break + 1, second_break == std::string::npos ? std::string::npos : second_break - first_break - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= k_marker.size() && line.substr(0, k_marker.size()) == k_marker) {
            // The marker commits to the managed form: if the record does not parse, the Node form
            // is not tried.
            auto record = json::read_text(launcher_record(), line.substr(k_marker.size()));
            if (!record) return std::optional<LauncherFile>();
            const Launcher launcher = from_text(*record);
            // Rendering again also catches edits outside the record. If just the exec line was
            // altered, the record still parses but the text differs, and a later switch will not
            // overwrite that edit.
            auto rendered = render_runtime_launcher(launcher);
            if (!rendered || *rendered != text) return std::optional<LauncherFile>();
            return std::optional<LauncherFile>(LauncherFile{path, text, launcher.entry, launcher});
        }
    }

    // The Node form.
    const fs::path prefix = path.parent_path().parent_path();
    const std::string head = "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + prefix.string() +
                             "/tools/node/bin/node\" \"";
    const std::string tail = "\" " + std::string(k_all_args) + "\n";
    // The length test comes first so that head and tail cannot claim the same bytes and the length
    // of the middle part cannot wrap.
    if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return std::optional<LauncherFile>();
    const std::string script = text.substr(head.size(), text.size() - head.size() - tail.size());
    constexpr std::string_view suffix = "/dist/entry.js";
    // The path stood between double quotes, where the shell would interpret a dollar sign,
    // backquote, backslash or quote, so such text is not a literal path. The suffix is 14
    // characters long, and the size test keeps the subtraction after it from wrapping.
    if (script.find_first_of("\n\r$`\"\\") != std::string::npos || script.size() < 14 ||
        script.compare(script.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::optional<LauncherFile>();
    auto canonical_script = resolve_links(script);
    if (!canonical_script) return std::unexpected(canonical_script.error());
    auto canonical_prefix = resolve_links(prefix);
    if (!canonical_prefix) return std::unexpected(canonical_prefix.error());
    // Checked on resolved paths, so a script that leaves the prefix through a link is not
    // recognised.
    if (!inside(*canonical_script, *canonical_prefix)) return std::optional<LauncherFile>();
    return std::optional<LauncherFile>(LauncherFile{path, text, *canonical_script, std::nullopt});
}

// Puts the new text in place if the disk still holds existing.text. The content is completed under
// a temporary name first, so whoever opens the launcher path gets the old script or the new one,
// not a partial one.
Result<> replace_runtime_launcher(const LauncherFile& existing, const Launcher& launcher) {
    auto text = render_runtime_launcher(launcher);
    if (!text) return std::unexpected(text.error());
    // Nothing needs writing, but success still means that the file holds this text now, so the
    // disk is read once more.
    if (*text == existing.text) {
        auto now = read_launcher_bytes(existing.path);
        if (!now) return std::unexpected(now.error());
        if (*now == existing.text) return {};
        return fail(std::string(k_changed_text));
    }
    // Placed in the launcher's own directory because rename cannot cross file systems.
    const fs::path temporary = existing.path.parent_path() / (".zentrova-korvi-launcher-" + platform::crypto::uuid_v4());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return fail(errno_text());
    // Returns after the open pass through here, so the descriptor and the temporary name are
    // released. After a successful rename that name is gone, and the failing unlink is ignored.
    auto finish = [&](Result<> result) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return result;
    };
    std::size_t written = 0;
    while (written < text->size()) {
        const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return finish(fail(errno_text()));
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the launcher's name is not given to content that has yet to
    // reach the disk.
    if (::fsync(fd) != 0) return finish(fail(errno_text()));
    // Both recognised forms have fixed parts, so a file that was read cannot have empty text;
    // empty stands for a launcher that did not exist. The comparison comes after the slow writing,
    // close to the rename.
    if (!existing.text.empty()) {
        auto now = read_launcher_bytes(existing.path);
        if (!now) return finish(std::unexpected(now.error()));
        if (*now != existing.text) return finish(fail(std::string(k_changed_text)));
    } else {
        struct stat st {};
        // Only ENOENT proves absence. Another error leaves the question open and is treated as a
        // change.
        if (::lstat(existing.path.c_str(), &st) == 0 || errno != ENOENT) return finish(fail(std::string(k_changed_text)));
    }
    if (::rename(temporary.c_str(), existing.path.c_str()) != 0) return finish(fail(errno_text()));
    return finish({});
}

// --- switching ------------------------------------------------------------------

Result<cli_location::LocalCli> select_bundled_runtime(const cli_location::LocalCli& base, const BundledRuntime& runtime) {
    if (runtime.entry) return cli_location::cli_with_runtime(base, runtime, *runtime.entry);
    if (runtime.flavor == RuntimeFlavor::aot) return cli_location::cli_with_runtime(base, runtime, runtime.bun);
    if (auto launcher = cli_location::cli_launcher_path(base)) {
        auto file = read_runtime_launcher(*launcher);
        if (!file) return std::unexpected(file.error());
        if (*file && (*file)->launcher && (*file)->launcher->runtime.flavor == RuntimeFlavor::aot)
            return fail(std::string(k_jit_needs_package));
    }
    return base;
}

// Requires absolute regular files whose resolved path equals the path given. If /opt/z/current
// links to /opt/z/v2, then /opt/z/current/bun resolves to /opt/z/v2/bun and is refused, since
// redirecting the link would change what the launcher starts.
Result<> check_runtime_paths(const BundledRuntime& runtime) {
    std::vector<fs::path> paths{runtime.bun};
    if (runtime.sqlite) paths.push_back(*runtime.sqlite);
    if (runtime.entry) paths.push_back(*runtime.entry);
    for (const auto& path : paths) {
        struct stat st {};
        if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(std::string(k_immutable));
        auto c = resolve_links(path);
        if (!c) return std::unexpected(c.error());
        if (!same_components(*c, path)) return fail(std::string(k_immutable));
    }
    return {};
}

// The entry comes from the runtime if it has one, then from the AOT executable, and otherwise from
// the existing launcher.
Result<> install_runtime_launcher(const LauncherFile& existing, const BundledRuntime& runtime, LauncherPurpose purpose) {
    Launcher launcher;
    launcher.purpose = purpose;
    launcher.runtime = runtime;
    if (runtime.entry) launcher.entry = *runtime.entry;
    else if (runtime.flavor == RuntimeFlavor::aot) launcher.entry = runtime.bun;
    else launcher.entry = existing.entry;
    // Retention is carried over as it was; without this line a switch would drop it from the
    // record.
    if (existing.launcher) launcher.retention = existing.launcher->retention;
    return replace_runtime_launcher(existing, launcher);
}

// The runtime is checked before the launcher is read, so a bad path fails with the launcher
// untouched. A CLI chosen through the override variable has no launcher path and is refused.
Result<> switch_cli_launcher(const cli_location::LocalCli& cli, const BundledRuntime& runtime, LauncherPurpose purpose) {
    if (auto checked = check_runtime_paths(runtime); !checked) return checked;
    const auto path = cli_location::cli_launcher_path(cli);
    if (!path) return fail(std::string(k_not_managed));
    auto file = read_runtime_launcher(*path);
    if (!file) return std::unexpected(file.error());
    if (!*file) return fail(std::string(k_not_managed));
    return install_runtime_launcher(**file, runtime, purpose);
}

// Creates the launcher on first use and otherwise replaces a recognised one. The given entry is
// recorded only for a new launcher whose JIT runtime names no entry of its own.
Result<> link_bundled_cli(const fs::path& prefix, const BundledRuntime& runtime, const fs::path& entry,
                          LauncherPurpose purpose) {
    if (auto checked = check_runtime_paths(runtime); !checked) return checked;
    auto canonical_entry = resolve_links(entry);
    if (!canonical_entry) return std::unexpected(canonical_entry.error());
    auto canonical_prefix = resolve_links(prefix);
    if (!canonical_prefix) return std::unexpected(canonical_prefix.error());
    // Both sides are resolved first, so a link inside the prefix cannot pass off an outside file
    // as belonging to it.
    if (!inside(*canonical_entry, *canonical_prefix))
        return fail("The CLI entry point must belong to its managed installation.");
    const fs::path launcher = cli_location::managed_launcher_under(prefix);
    std::error_code ec;
    fs::create_directories(launcher.parent_path(), ec);
    if (ec) return fail(gateway_config::os_error_text(ec.value()));
    struct stat st {};
    // The empty text tells replace_runtime_launcher to expect no file at this path. Other lstat
    // failures fall through to read_runtime_launcher, which reports them.
    if (::lstat(launcher.c_str(), &st) != 0 && errno == ENOENT)
        return install_runtime_launcher(LauncherFile{launcher, "", *canonical_entry, std::nullopt}, runtime, purpose);
    auto file = read_runtime_launcher(launcher);
    if (!file) return std::unexpected(file.error());
    if (!*file) return fail(std::string(k_existing_not_managed));
    return install_runtime_launcher(**file, runtime, purpose);
}

// The answer holds for the moment of the call, so it belongs directly before the step it guards.
Result<> ensure_runtime_setup_current(const std::function<bool()>& still_current) {
    if (!still_current()) return fail("Runtime setup was superseded; retry from the current Gateway selection.");
    return {};
}

}  // namespace zentrova_desktop::cli_launcher
