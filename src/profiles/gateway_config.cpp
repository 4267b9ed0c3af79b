// State directory, configuration path, reading and replacing the shared
// configuration file.
#include "profiles/gateway_config.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/json/json5.hpp"
#include "platform/json/write.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::gateway_config {

using platform::fail;

namespace {

// Finds the shared configuration file from the environment, reads it as JSON5 and replaces it
// without losing a change made by another program. The queries resolve the path, read the bytes
// and parse them, and an absent file travels through each step as an empty optional, apart from
// errors. A replacement keeps the exact bytes it read, lets the caller's step edit the parsed
// root, and compares the file with those bytes just before the rename. A mismatch starts the whole
// round again from a fresh read.
constexpr int k_write_rounds = 3;
// Marks the one error that replace_config_file answers with another round; its accompanying
// message "changed" is never shown to the user.
constexpr std::string_view k_changed_kind = "config_changed";

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// What the companion read before its change: whether the file existed and
// its exact bytes, so that a change by another program can be seen.
struct Snapshot {
    // No value means the file was absent, an empty string means it existed with no content. The
    // comparison before the rename relies on that difference to notice a file created or deleted
    // meanwhile.
    std::optional<std::string> bytes;
};

// Reads the configuration file's bytes with the checks of a read: the path
// itself must be a regular file (a link is refused, not followed).
Result<std::optional<std::string>> read_config_bytes(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a missing file counts as "no configuration"; any other failure, such as a denied
        // permission, must stay an error or a write would start from an empty object.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail("Could not inspect Zentrova configuration: " + os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail("Zentrova configuration must be a regular file, not a symlink.");

    // The path can change after lstat. O_NOFOLLOW makes the open fail if a link has taken the
    // file's place, and O_NONBLOCK keeps it from hanging on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail("Could not read Zentrova configuration: " + os_error_text(errno));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail("Could not read Zentrova configuration: " + os_error_text(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!platform::text::is_valid_utf8(bytes))
        return fail("Could not read Zentrova configuration: stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<nlohmann::json>> parse_config(const std::optional<std::string>& bytes) {
    // An existing but empty file does not take this exit; its empty text goes to the parser.
    if (!bytes) return std::optional<nlohmann::json>{};
    auto value = platform::json::read_json5(*bytes);
    if (!value)
        return fail(
            "Zentrova configuration is not valid JSON5. Run `zentrova doctor --fix`, then try again.");
    if (!value->is_object()) return fail("Zentrova configuration must contain a JSON object.");
    return std::optional<nlohmann::json>(std::move(*value));
}

// Creates `dir` and its missing ancestors, each with mode 0700.
int create_private_directories(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        // The root needs no mkdir. For "/home/ann/.zentrova" the calls are "/home", "/home/ann"
        // and "/home/ann/.zentrova"; the existing ones answer EEXIST and keep their mode.
        if (current.empty() || part == "/") continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return errno;
        struct stat st {};
        // EEXIST is also given for a plain file, so the type is checked; stat follows links, so an
        // ancestor may be a link to a directory.
        if (::stat(current.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

// The writer's errors carry the system's description, not the number; the
// number is found again so that messages read as the rest of the program's.
std::string writer_error_text(const platform::Error& error) {
    for (int n = 1; n < 200; ++n) {
        // Works only while the writer uses the same wording as strerrordesc_np; a message that
        // matches no number is passed on unchanged.
        const char* description = ::strerrordesc_np(n);
        if (description != nullptr && error.message == description) return os_error_text(n);
    }
    return error.message;
}

std::string temporary_name() {
    // The process id and a random UUID keep concurrent writers, in this process or another, from
    // choosing the same name.
    return ".zentrova-config-" + std::to_string(::getpid()) + "." + platform::crypto::uuid_v4();
}

// The last check before the rename: the target is still a regular file (or
// absent) and holds what was read before the change.
Result<> verify_before_rename(const std::filesystem::path& path, const Snapshot& snapshot) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (::lstat(path.c_str(), &st) != 0)
            return fail("Could not verify Zentrova configuration: " + os_error_text(errno));
        if (!S_ISREG(st.st_mode)) return fail("Zentrova configuration must remain a regular file.");
    }
    auto now = read_config_bytes(path);
    // A failed read counts as a change too: the next round reads the file again and reports the
    // real error if it persists. Bytes are compared, not values, so even a whitespace edit starts
    // a new round, while a rewrite with identical bytes does not.
    if (!now || *now != snapshot.bytes) return fail("changed", std::string(k_changed_kind));
    return {};
}

}  // namespace

std::string os_error_text(int error_number) {
    // For ENOENT the result is "No such file or directory (os error 2)". The description is not
    // translated, and null comes back for unknown numbers.
    const char* description = ::strerrordesc_np(error_number);
    std::string text = description != nullptr ? description : "Unknown error " + std::to_string(error_number);
    return text + " (os error " + std::to_string(error_number) + ")";
}

Result<std::filesystem::path> default_state_dir() {
    auto home = env_value("HOME");
    if (!home) return fail("HOME is not set");
    return std::filesystem::path(*home) / ".zentrova";
}

Result<std::filesystem::path> resolve_config_path() {
    if (auto explicit_path = env_value("ZENTROVA_CONFIG_PATH")) return std::filesystem::path(*explicit_path);
    if (auto state_dir = env_value("ZENTROVA_STATE_DIR"))
        return std::filesystem::path(*state_dir) / "zentrova.json";
    // HOME matters only here, so either variable above lets the program work without it.
    auto state_dir = default_state_dir();
    if (!state_dir) return std::unexpected(state_dir.error());
    return *state_dir / "zentrova.json";
}

Result<std::optional<nlohmann::json>> read_config_file(const std::filesystem::path& path) {
    auto bytes = read_config_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_config(*bytes);
}

Result<bool> config_exists() {
    auto path = resolve_config_path();
    if (!path) return std::unexpected(path.error());
    auto document = read_config_file(*path);
    if (!document) return std::unexpected(document.error());
    return document->has_value();
}

// A "gateway" that is missing, null, of another type or {} gives false; an unreadable or invalid
// file gives an error instead.
Result<bool> config_has_gateway_settings() {
    auto path = resolve_config_path();
    if (!path) return std::unexpected(path.error());
    auto document = read_config_file(*path);
    if (!document) return std::unexpected(document.error());
    if (!*document) return false;
    const auto& root = **document;
    const auto gateway = root.find("gateway");
    return gateway != root.end() && gateway->is_object() && !gateway->empty();
}

Result<> replace_config_file(const std::filesystem::path& path, const ContentStep& step) {
    if (!path.has_filename()) return fail("Zentrova configuration path has no parent directory.");
    // A bare file name lives in the working directory.
    const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();

    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
        if (const int error = create_private_directories(parent); error != 0)
            return fail("Could not create Zentrova configuration directory: " + os_error_text(error));
    }
    // The stat above follows links, so this second look is what refuses a parent that is itself a
    // link, even one to a valid directory.
    if (::lstat(parent.c_str(), &st) != 0)
        return fail("Could not inspect Zentrova configuration directory: " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("Zentrova configuration directory must not be a symlink.");

    // Each round needs its own snapshot and document. The step can therefore run up to three
    // times, each time on a newly read root, and must not depend on having run only once.
    for (int round = 0; round < k_write_rounds; ++round) {
        Snapshot snapshot;
        auto bytes = read_config_bytes(path);
        if (!bytes) return std::unexpected(bytes.error());
        snapshot.bytes = std::move(*bytes);
        auto document = parse_config(snapshot.bytes);
        if (!document) return std::unexpected(document.error());
        nlohmann::json root = *document ? std::move(**document) : nlohmann::json::object();

        if (auto changed = step(root); !changed) return changed;
        // JSON5 can hold Infinity and NaN; strict JSON cannot, and writing
        // them as null would lose values the CLI put there.
        if (platform::json::has_non_finite_number(root))
            return fail(
                "Could not serialize Zentrova configuration: it holds a number (Infinity or NaN) that JSON "
                "cannot store.");

        platform::fs::AtomicWriteOptions options;
        options.mode = 0600;
        options.temporary_name = temporary_name;
        // Captures by reference, which holds because the writer is called within this round, while
        // the snapshot is alive.
        options.before_rename = [&] { return verify_before_rename(path, snapshot); };
        auto written = platform::fs::write_file_atomic(path, platform::json::to_pretty_text(root), options);
        if (written) return {};

        const auto& error = written.error();
        if (error.is(k_changed_kind)) continue;
        if (error.kind.empty()) return written;  // our own check's sentence
        const std::string text = writer_error_text(error);
        if (error.is("create") || error.is("chmod"))
            return fail("Could not prepare secure Zentrova configuration: " + text);
        if (error.is("write")) return fail("Could not serialize Zentrova configuration: " + text);
        if (error.is("rename")) return fail("Could not replace Zentrova configuration: " + text);
        return fail("Could not save Zentrova configuration: " + text);
    }
    // Reached only when every round ended in a detected change; all other outcomes return from
    // inside the loop.
    return fail(
        "Could not replace Zentrova configuration: another program changed it while it was being saved. "
        "Try again.");
}

}  // namespace zentrova_desktop::gateway_config
