// Resolving secret references: the environment shorthand, env providers with
// their allowlists, and private files read with owner, mode and size checks.
#include "profiles/secret_refs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace zentrova_desktop::secret_refs {

using platform::fail;

namespace {

// Limits on a secret file's size in bytes: 1024 * 1024 by default, and at most 20 times that
// through "maxBytes".
constexpr std::int64_t k_default_max_bytes = 1048576;
constexpr std::int64_t k_max_max_bytes = 20971520;

// Two separate atomics: the uid is stored before the flag is raised, so a reader that sees the
// flag also finds a uid.
std::atomic<bool> g_uid_override_set{false};
std::atomic<uid_t> g_uid_override{0};

uid_t effective_uid() {
    return g_uid_override_set.load() ? g_uid_override.load() : ::geteuid();
}

// Names only the credential member, never the cause, path or variable, so the failures that use it
// look alike to the user.
std::string generic_message(std::string_view member) {
    return "Gateway " + std::string(member) +
           " secret reference could not be resolved. Check its provider, permissions, and configured value.";
}

// The result points into `object` and is valid only while that stays alive and unchanged. A
// non-object gives null instead of an exception.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* find_path(const nlohmann::json& root, std::initializer_list<std::string_view> keys) {
    const nlohmann::json* at = &root;
    for (auto key : keys) {
        at = find_member(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

// A missing or non-string entry falls back to the name "default".
std::string default_provider(const nlohmann::json& root, std::string_view source) {
    const auto* name = find_path(root, {"secrets", "defaults", source});
    return name != nullptr && name->is_string() ? name->get<std::string>() : "default";
}

// Accepts 1 to 64 characters starting with a lower-case letter: "team-1" passes, "1team" and
// "Team" do not.
bool is_provider_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() < 'a' || name.front() > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

// In a JSON pointer "~" may only start "~0" or "~1": "/a~1b" passes, "/a~b" and "/a~" fail. The
// empty pointer, which would mean the whole document, is refused.
bool is_json_pointer(std::string_view id) {
    if (id.empty() || id.front() != '/') return false;
    for (std::size_t i = 0; i < id.size(); ++i)
        if (id[i] == '~' && (i + 1 >= id.size() || (id[i + 1] != '0' && id[i + 1] != '1'))) return false;
    return true;
}

// The variable a shorthand names: "$NAME" or "${NAME}" after trimming.
std::optional<std::string> env_shorthand(std::string_view text) {
    // At least two characters, so `name` below is not empty when its front is read.
    if (text.size() < 2 || text.front() != '$') return std::nullopt;
    std::string_view name = text.substr(1);
    if (name.front() == '{') {
        // For "${KEY}" the name is "{KEY}" here and "KEY" after the cut. A lone "{" is refused by
        // the size test, and "${}" by the name check below.
        if (name.size() < 2 || name.back() != '}') return std::nullopt;
        name = name.substr(1, name.size() - 2);
    }
    // None here is not an error: the resolver then takes text such as "$abc" as a literal secret.
    if (!is_env_var_name(name)) return std::nullopt;
    return std::string(name);
}

// Wipes what it held: the file's bytes are a secret.
struct WipedString {
    std::string text;
    ~WipedString() { platform::wipe(text); }
};

}  // namespace

// Full env references and the shorthand both pass this test before getenv, so "=" and embedded
// zero bytes cannot reach it.
bool is_env_var_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 128 || name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// `reference` supplies the id, and `provider` the path, size limit and mode. The file is checked,
// read whole within the limit, and then decoded by mode.
std::optional<SecretString> read_file_secret(const nlohmann::json& reference, const nlohmann::json& provider) {
    const auto* id_value = find_member(reference, "id");
    if (id_value == nullptr || !id_value->is_string()) return std::nullopt;
    const std::string id = id_value->get<std::string>();
    if (id != "value" && !is_json_pointer(id)) return std::nullopt;

    const auto* path_value = find_member(provider, "path");
    if (path_value == nullptr || !path_value->is_string()) return std::nullopt;
    std::filesystem::path path;
    const auto& configured = path_value->get_ref<const std::string&>();
    if (configured.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return std::nullopt;
        // The slash is dropped along with "~", because joining an absolute right-hand path would
        // discard the home directory.
        path = std::filesystem::path(home) / configured.substr(2);
    } else {
        path = configured;
    }
    // Refuses paths that depend on the working directory. "~name/x" ends here too, since only "~/"
    // is expanded.
    if (!path.is_absolute()) return std::nullopt;

    struct stat before {};
    // lstat does not follow a final link, so a symbolic link is not a regular file here.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;

    // No links and no waiting on a FIFO swapped in after the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    // Checks the open descriptor, which is what gets read, and matches device and inode so that a
    // file swapped in since lstat is refused. Group and others may have no permission bits: 0600
    // passes, while 0640 leaves 040 and fails.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        !S_ISREG(opened.st_mode) || (opened.st_mode & 077) != 0 || opened.st_uid != effective_uid())
        return std::nullopt;

    std::int64_t max_bytes = k_default_max_bytes;
    if (const auto* limit = find_member(provider, "maxBytes"); limit != nullptr) {
        if (!limit->is_number_integer()) return std::nullopt;
        // Large unsigned values are compared before the conversion, which could otherwise turn
        // them negative. Zero and negative limits fail the range test below.
        if (limit->is_number_unsigned()) {
            const auto v = limit->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(k_max_max_bytes)) return std::nullopt;
            max_bytes = static_cast<std::int64_t>(v);
        } else {
            max_bytes = limit->get<std::int64_t>();
        }
        if (max_bytes < 1 || max_bytes > k_max_max_bytes) return std::nullopt;
    }

    WipedString content;
    // The extra byte reveals an oversized file: with a limit of 10, a 10-byte file stops at 10,
    // and a longer one reaches 11 and is refused. Sizing the buffer once also avoids reallocations
    // that would leave unwiped copies.
    content.text.resize(static_cast<std::size_t>(max_bytes) + 1);
    std::size_t got = 0;
    while (got < content.text.size()) {
        const ssize_t n = ::read(fd, content.text.data() + got, content.text.size() - got);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(max_bytes)) return std::nullopt;
    std::string_view text(content.text.data(), got);
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    // Drops a UTF-8 byte order mark, which would otherwise become part of a single-value secret.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::string mode = "json";
    // A missing or non-string mode means "json"; an unknown string reaches the final return and
    // gives none.
    if (const auto* m = find_member(provider, "mode"); m != nullptr && m->is_string()) mode = m->get<std::string>();
    if (mode == "json") {
        if (id == "value") return std::nullopt;
        // The parsed document keeps copies of the secret that the JSON
        // library frees without wiping; only our own buffers are wiped.
        nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
        if (document.is_discarded() || !document.is_object()) return std::nullopt;
        try {
            const nlohmann::json::json_pointer pointer(id);
            // A missing path gives none here, and the catch turns exceptions from the JSON library
            // into the same result.
            if (!document.contains(pointer)) return std::nullopt;
            const auto& value = document.at(pointer);
            if (!value.is_string()) return std::nullopt;
            return SecretString(value.get_ref<const std::string&>());
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
    if (mode == "singleValue") {
        if (id != "value") return std::nullopt;
        // Removes one line ending at most: "abc\n\n" becomes "abc\n". "\r\n" is tried first,
        // because the "\n" test would also match it and leave the "\r".
        if (text.ends_with("\r\n")) {
            text.remove_suffix(2);
        } else if (text.ends_with("\n")) {
            text.remove_suffix(1);
        }
        return SecretString(text);
    }
    return std::nullopt;
}

// An empty optional means no credential is configured, while an error means one is configured but
// unusable. Strings are literals or shorthand; objects go straight to the source checks.
Result<std::optional<SecretString>> resolve_secret_reference(const nlohmann::json* value, std::string_view member,
                                                             const nlohmann::json& root) {
    if (value == nullptr || value->is_null()) return std::optional<SecretString>{};

    // Declared out here because `reference` may point to it until the function returns.
    nlohmann::json shorthand;
    const nlohmann::json* reference = value;
    if (value->is_string()) {
        const auto trimmed = platform::text::trim(value->get_ref<const std::string&>());
        auto name = env_shorthand(trimmed);
        if (!name) {
            // A blank string counts as no credential; any other literal is used trimmed.
            if (trimmed.empty()) return std::optional<SecretString>{};
            return std::optional<SecretString>(SecretString(trimmed));
        }
        // The shorthand becomes a full reference, so the default env provider's allowlist applies
        // to it as well.
        shorthand = {{"source", "env"}, {"provider", default_provider(root, "env")}, {"id", *name}};
        reference = &shorthand;
    } else if (!value->is_object()) {
        return fail(generic_message(member));
    }

    const auto* source_value = find_member(*reference, "source");
    const auto* id_value = find_member(*reference, "id");
    if (source_value == nullptr || !source_value->is_string() || id_value == nullptr || !id_value->is_string())
        return fail(generic_message(member));
    const std::string source = source_value->get<std::string>();
    const std::string id = id_value->get<std::string>();
    const auto* provider_value = find_member(*reference, "provider");
    const std::string provider = provider_value != nullptr && provider_value->is_string()
                                     ? provider_value->get<std::string>()
                                     : default_provider(root, source);
    // Also covers a name taken from the configured defaults.
    if (!is_provider_name(provider)) return fail(generic_message(member));

    const nlohmann::json* config = find_path(root, {"secrets", "providers", provider});
    if (config != nullptr) {
        const auto* config_source = find_member(*config, "source");
        // An entry declared for another source is treated as if the provider were not configured.
        if (!config->is_object() || config_source == nullptr || !config_source->is_string() ||
            config_source->get_ref<const std::string&>() != source)
            config = nullptr;
    }

    if (source == "store" || source == "exec") {
        return fail("Gateway " + std::string(member) + " uses a " + source +
                    " secret provider that requires the Gateway secrets runtime. Configure an environment-backed or "
                    "private file-backed secret for this desktop.");
    }
    if (source == "file") {
        // Files have no implicit provider, since the path comes from its entry.
        if (config == nullptr) return fail(generic_message(member));
        auto secret = read_file_secret(*reference, *config);
        // A blank secret is refused, but a non-blank one is returned with its surrounding spaces.
        if (!secret || platform::text::trim(secret->expose()).empty()) return fail(generic_message(member));
        return std::optional<SecretString>(std::move(*secret));
    }
    if (source == "env") {
        if (!is_env_var_name(id)) return fail(generic_message(member));
        // With an entry but no allowlist, any valid name may be read; an empty allowlist permits
        // none. With no entry, only the default env provider's name is accepted.
        if (config != nullptr) {
            if (const auto* allowlist = find_member(*config, "allowlist"); allowlist != nullptr) {
                if (!allowlist->is_array()) return fail(generic_message(member));
                bool allowed = false;
                for (const auto& entry : *allowlist)
                    allowed = allowed || (entry.is_string() && entry.get_ref<const std::string&>() == id);
                if (!allowed) return fail(generic_message(member));
            }
        } else if (provider != default_provider(root, "env")) {
            return fail(generic_message(member));
        }
        const char* variable = std::getenv(id.c_str());
        // A variable set to nothing is treated like one that is not set.
        if (variable == nullptr || *variable == '\0' || !platform::text::is_valid_utf8(variable))
            return fail(generic_message(member));
        return std::optional<SecretString>(SecretString(std::string_view(variable)));
    }
    return fail(generic_message(member));
}

namespace testing {

// Remembers an override already in force, so scopes can nest. The override is process-wide, not
// per thread.
ScopedEffectiveUid::ScopedEffectiveUid(uid_t uid) {
    if (g_uid_override_set.load()) m_previous = g_uid_override.load();
    g_uid_override.store(uid);
    g_uid_override_set.store(true);
}

ScopedEffectiveUid::~ScopedEffectiveUid() {
    // An inner scope puts back the outer uid, and the outermost returns to the real effective uid.
    // Scopes must therefore end in reverse order.
    if (m_previous) {
        g_uid_override.store(*m_previous);
    } else {
        g_uid_override_set.store(false);
    }
}

}  // namespace testing

}  // namespace zentrova_desktop::secret_refs
