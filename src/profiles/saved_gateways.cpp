// The registry codec, summaries, and the saved-Gateway store's operations.
#include "profiles/saved_gateways.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "platform/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/secret_string.hpp"
#include "platform/text.hpp"
#include "profiles/saved_gateways_secret_service.hpp"

namespace zentrova_desktop::saved_gateways {

using platform::fail;
namespace json = platform::json;

namespace {

// Built once, on first use, and shared by later calls. The quoted names are the JSON keys of the
// stored secret, so renaming one changes what existing registries must contain.
const json::Record<SavedGateway>& saved_gateway_record() {
    static const auto record =
        json::Record<SavedGateway>("struct SavedGateway")
            .member("id", &SavedGateway::id)
            .member("revision", &SavedGateway::revision)
            .member("name", &SavedGateway::name)
            .member("request", &SavedGateway::request, remote_gateway::remote_gateway_request_record())
            .member("browserStorage", &SavedGateway::browserStorage, json::Flag::omit_none);
    return record;
}

}  // namespace

const json::Record<Registry>& registry_record() {
    static const auto record =
        json::Record<Registry>("struct Registry")
            .member("version", &Registry::version)
            .member("profiles", &Registry::profiles, saved_gateway_record())
            .member("selected", &Registry::selected)
            .member("keep_computer_awake", &Registry::keep_computer_awake, json::Flag::defaulted)
            .member("desktop_sharing_enabled", &Registry::desktop_sharing_enabled, json::Flag::omit_none);
    return record;
}

namespace {

// Only the version: a registry of another version may not fit our records
// at all, and is still refused as another version rather than as unreadable.
struct VersionOnly {
    std::uint32_t version = 0;
};

const json::Record<VersionOnly>& version_record() {
    static const auto record = json::Record<VersionOnly>("struct Registry").member("version", &VersionOnly::version);
    return record;
}

std::string other_version_message(std::uint32_t version) {
    return "Saved Gateways require a different Zentrova-Korvi version (registry " + std::to_string(version) +
           "). The existing credential record has been preserved.";
}

// Empty text passes, so callers fix the length first. The ranges are spelled out to keep the test
// independent of the locale.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Lower-cases Unicode text, not just ASCII. GLib allocates the result, so it is copied into a
// std::string before being freed.
std::string lower_case(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered != nullptr ? lowered : std::string(text);
    g_free(lowered);
    return out;
}

// Wipes an encoded registry when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { platform::wipe(text); }
};

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
    // The prefix has 9 characters. The forms do not combine: a URN with braces still has 38
    // characters after the prefix is removed and fails the length tests.
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        // Braces are accepted around the hyphenated form: 38 characters less the two braces leaves
        // 36. A braced run of 32 digits has 34 characters and is refused.
        text = text.substr(1, 36);
    }
    if (text.size() == 32) return all_hex(text);
    if (text.size() != 36) return false;
    // The hyphens at 8, 13, 18 and 23 separate groups of 8, 4, 4, 4 and 12 digits, which start at
    // 0, 9, 14, 19 and 24.
    for (std::size_t i : {8u, 13u, 18u, 23u})
        if (text[i] != '-') return false;
    return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
           all_hex(text.substr(19, 4)) && all_hex(text.substr(24, 12));
}

// The id is derived from the connection, not assigned, so the same connection identity gives the
// same id each time. decode_registry relies on this to check stored entries.
Result<std::string> saved_gateway_id(const RemoteGatewayRequest& request) {
    auto identity = remote_gateway::connection_identity(request);
    if (!identity) return std::unexpected(identity.error());
    return "manual-" + platform::crypto::digest_prefix_hex(identity->identity);
}

Result<Registry> decode_registry(std::string& bytes) {
    WipeOnExit wipe{bytes};
    // The reader's own intermediate strings are freed by the JSON library
    // and are not wiped; the secret's buffer and the SecretString fields are.
    auto read = json::read_text(registry_record(), bytes, json::ReadOptions{128});
    // The full record did not fit, so the version alone is read to choose the message. A damaged
    // version 1 registry, or one without a readable version, falls through to the unreadable text.
    if (!read) {
        auto version = json::read_text(version_record(), bytes, json::ReadOptions{128});
        if (version && version->version != 1) return fail(other_version_message(version->version));
        return fail(std::string(k_unreadable));
    }
    Registry registry = std::move(*read);
    // A registry of another version can still fit the record, so the version is checked on this
    // path as well.
    if (registry.version != 1) return fail(other_version_message(registry.version));

    std::set<std::string> seen;
    for (const auto& entry : registry.profiles) {
        auto id = saved_gateway_id(entry.request);
        // One bad entry refuses the whole registry: its id must match its own request, its UUIDs
        // must be well formed and its id must not have occurred before. The insertion comes last
        // and doubles as the duplicate test; the second of two equal ids makes `.second` false.
        if (!id || *id != entry.id || !is_uuid_text(entry.revision) ||
            (entry.browserStorage && !is_uuid_text(*entry.browserStorage)) || !seen.insert(entry.id).second)
            return fail(std::string(k_unreadable));
    }
    // A selection that names no entry is dropped rather than treated as damage, so later code can
    // rely on `selected` being empty or naming a profile.
    if (registry.selected && !seen.contains(*registry.selected)) registry.selected.reset();
    return registry;
}

Result<std::string> encode_registry(const Registry& registry) {
    auto text = json::write_text(registry_record(), registry);
    if (!text) return fail(std::string(k_unreadable));
    return text;
}

SavedGatewaySummary summarize_saved_gateway(const SavedGateway& gateway) {
    SavedGatewaySummary summary;
    summary.id = gateway.id;
    summary.name = gateway.name;
    summary.transport = gateway.request.transport;
    summary.url = gateway.request.url;
    summary.sshTarget = gateway.request.sshTarget;
    summary.remotePort = gateway.request.remotePort;
    summary.tlsFingerprint = gateway.request.tlsFingerprint;
    // The secrets themselves stay behind; the summary says just whether each is present, so it can
    // be handed to a page.
    summary.hasToken = gateway.request.token.has_value();
    summary.hasPassword = gateway.request.password.has_value();
    return summary;
}

nlohmann::json saved_gateway_summary_value(const SavedGatewaySummary& summary) {
    const auto or_null = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    return nlohmann::json{
        {"id", summary.id},
        {"name", summary.name},
        {"transport", summary.transport},
        {"url", or_null(summary.url)},
        {"sshTarget", or_null(summary.sshTarget)},
        {"remotePort", or_null(summary.remotePort)},
        {"tlsFingerprint", or_null(summary.tlsFingerprint)},
        {"hasToken", summary.hasToken},
        {"hasPassword", summary.hasPassword},
    };
}

std::vector<SavedGatewaySummary> sorted_summaries(const Registry& registry) {
    struct Keyed {
        std::string name;
        SavedGatewaySummary summary;
    };
    // Each name is lower-cased once here instead of in each comparison. "beta" and "Alpha" sort as
    // "alpha", "beta", while the summaries keep the original spelling. Equal names fall back to
    // the id, which makes their order repeatable.
    std::vector<Keyed> keyed;
    keyed.reserve(registry.profiles.size());
    for (const auto& entry : registry.profiles) keyed.push_back({lower_case(entry.name), summarize_saved_gateway(entry)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.name, a.summary.id) < std::tie(b.name, b.summary.id);
    });
    std::vector<SavedGatewaySummary> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.summary));
    return out;
}

// Returns a copy, credentials included, so the caller can use it after the store's lock is
// released.
Result<SavedGateway> find_saved_gateway(const Registry& registry, std::string_view id) {
    for (const auto& entry : registry.profiles)
        if (entry.id == id) return entry;
    return fail(std::string(k_no_such_gateway));
}

std::string storage_dir_name(const SavedGateway& gateway) {
    // Both the id and the storage UUID go into the digest, so an entry that is removed and later
    // saved again with a new UUID gets a fresh directory instead of the old data.
    return platform::crypto::digest_prefix_hex(gateway.id + "\n" + gateway.browserStorage.value_or(""));
}

std::string registry_service_name(const std::filesystem::path& config_path) {
    std::error_code ec;
    // Making the path absolute does not resolve symbolic links, so two links to one file name two
    // stores. If it fails, the path is used as given.
    std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
    if (ec) absolute = config_path;
    return std::string(k_service_prefix) + "." +
           platform::crypto::digest_prefix_hex(platform::text::decode_utf8_lossy(absolute.native()));
}

// --- the store ---------------------------------------------------------------

SavedGatewayStore::SavedGatewayStore(const std::filesystem::path& config_path)
    : SavedGatewayStore(registry_service_name(config_path), nullptr) {}

// The namespace is computed from the member, because the parameter has been moved from by then.
// This needs m_service_name to stay declared before m_storage_namespace. A null backend selects
// the Secret Service.
SavedGatewayStore::SavedGatewayStore(std::string service_name, std::unique_ptr<SavedGatewayStoreBackend> backend)
    : m_service_name(std::move(service_name)),
      m_storage_namespace(platform::crypto::digest_prefix_hex(m_service_name)),
      m_state("saved Gateway store mutex") {
    auto state = m_state.lock();
    state->backend = backend ? std::move(backend) : std::make_unique<SecretServiceRegistryBackend>(m_service_name);
}

std::shared_ptr<const Registry> SavedGatewayStore::cached_registry() const {
    // This mutex covers just the pointer copy and is separate from the state lock, which is held
    // through backend calls. The returned registry is immutable and stays valid after a newer one
    // is published.
    std::lock_guard lock(m_snapshot_mutex);
    return m_snapshot;
}

void SavedGatewayStore::publish(const Registry& registry) {
    // The registry is copied before the lock is taken, so readers wait for no more than a pointer
    // assignment.
    auto copy = std::make_shared<const Registry>(registry);
    std::lock_guard lock(m_snapshot_mutex);
    m_snapshot = std::move(copy);
}

// Hands the lock to the caller together with a filled cache, so registry_cache can be dereferenced
// without a test. Operations keep the guard until they return, which makes each read, change and
// write one step to other threads. Code holding it should use the helpers that take Locked rather
// than an operation that locks again.
Result<SavedGatewayStore::Locked> SavedGatewayStore::lock_and_load() {
    auto state = m_state.lock_or(k_unreadable);
    if (!state) return std::unexpected(state.error());
    if (auto loaded = load_saved_gateways(*state); !loaded) return std::unexpected(loaded.error());
    return std::move(*state);
}

Result<> SavedGatewayStore::load_saved_gateways(Locked& state) {
    // Once loaded, the cache answers and the backend is not read again. A failed load leaves it
    // empty, so the next operation tries afresh.
    if (state->registry_cache) return {};
    auto secret = state->backend->load_registry_secret();
    if (!secret) return std::unexpected(secret.error());
    // A missing item is not an error: the default registry, version 1 with no profiles, is cached
    // and published, and nothing is saved until a change is made.
    Registry registry;
    if (*secret) {
        auto decoded = decode_registry(**secret);
        if (!decoded) return std::unexpected(decoded.error());
        registry = std::move(*decoded);
    }
    state->registry_cache = registry;
    publish(registry);
    return {};
}

Result<> SavedGatewayStore::write_registry(Locked& state, Registry next) {
    auto encoded = encode_registry(next);
    if (!encoded) return std::unexpected(encoded.error());
    WipeOnExit wipe{*encoded};
    // The backend comes first. If saving fails, the cache and the snapshot still show the registry
    // that was last stored.
    if (auto saved = state->backend->save_registry_secret(*encoded); !saved) return saved;
    // Publishing copies `next`, so it must come before the move into the cache.
    publish(next);
    state->registry_cache = std::move(next);
    return {};
}

Result<SavedGateway> SavedGatewayStore::get_saved_gateway(std::string_view id) {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    return find_saved_gateway(*(*state)->registry_cache, id);
}

Result<std::vector<SavedGatewaySummary>> SavedGatewayStore::list_saved_gateways() {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    return sorted_summaries(*(*state)->registry_cache);
}

Result<SavedGatewaySummary> SavedGatewayStore::save_saved_gateway(std::string_view name,
                                                                  const std::optional<std::string>& edited_id,
                                                                  const RemoteGatewayRequest& connection) {
    // Done before locking, so an invalid connection fails without reaching the backend or waiting
    // for another operation.
    auto identity = remote_gateway::connection_identity(connection);
    if (!identity) return std::unexpected(identity.error());
    RemoteGatewayRequest request = std::move(identity->request);
    const std::string id = "manual-" + platform::crypto::digest_prefix_hex(identity->identity);
    const auto trimmed = platform::text::trim(name);
    // A blank name falls back to the text of the connection identity, so an entry is not left
    // without a label.
    const std::string entry_name = trimmed.empty() ? identity->identity : std::string(trimmed);

    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    // Refers into the cache, as does `previous` below. Both stay valid until write_registry
    // replaces the cache, so nothing may use them after that call.
    const Registry& current = *(*state)->registry_cache;
    const auto has = [&](std::string_view wanted) {
        return std::any_of(current.profiles.begin(), current.profiles.end(),
                           [&](const SavedGateway& e) { return e.id == wanted; });
    };
    // An edit may change the connection and with it the id, but not onto another saved entry:
    // turning A into an existing B is refused. Without an edited id, saving a known connection
    // simply updates its entry.
    if (edited_id) {
        if (!has(*edited_id)) return fail(std::string(k_no_such_gateway));
        if (*edited_id != id && has(id)) return fail("That Gateway is already saved. Edit its existing entry.");
    }
    // Looked up by the new id, not by the edited one. Credentials and browser storage are
    // therefore inherited from an entry for the same connection, and an edit that points at
    // another Gateway starts without them.
    const SavedGateway* previous = nullptr;
    for (const auto& entry : current.profiles)
        if (entry.id == id) {
            previous = &entry;
            break;
        }

    // Saved credentials are kept just when the request has neither. A request with a token alone
    // thus also drops a saved password.
    if (previous != nullptr && !request.token && !request.password) {
        request.token = previous->request.token;
        request.password = previous->request.password;
    }
    SavedGateway entry;
    entry.id = id;
    // Each save gets a new revision, even when nothing else changed, while the storage UUID stays
    // the same for a known connection.
    entry.revision = platform::crypto::uuid_v4();
    entry.name = entry_name;
    entry.request = std::move(request);
    entry.browserStorage = previous != nullptr ? previous->browserStorage : platform::crypto::uuid_v4();
    // Taken before the entry is moved into the registry.
    SavedGatewaySummary summary = summarize_saved_gateway(entry);

    Registry next = current;
    // Removes the old entry for this connection and the edited one. If A is edited into B, A goes,
    // B is appended, and a selection of A is cleared below rather than moved to B.
    std::erase_if(next.profiles, [&](const SavedGateway& e) { return e.id == id || (edited_id && e.id == *edited_id); });
    next.profiles.push_back(std::move(entry));
    if (edited_id && *edited_id != id && next.selected == *edited_id) next.selected.reset();
    if (auto written = write_registry(*state, std::move(next)); !written) return std::unexpected(written.error());
    return summary;
}

Result<> SavedGatewayStore::remove_saved_gateway(std::string_view id) {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    Registry next = *(*state)->registry_cache;
    // The erased count doubles as the existence test, so an unknown id returns an error and
    // nothing is written.
    if (std::erase_if(next.profiles, [&](const SavedGateway& e) { return e.id == id; }) == 0)
        return fail(std::string(k_no_such_gateway));
    // Clears the selection with its entry, so `selected` does not name a missing profile. The
    // browser storage stays on disk until delete_gateway_browser_storage runs.
    if (next.selected == id) next.selected.reset();
    return write_registry(*state, std::move(next));
}

Result<> SavedGatewayStore::select_saved_gateway(const std::optional<std::string>& id) {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    const Registry& current = *(*state)->registry_cache;
    // No id means clearing the selection and needs no lookup.
    if (id && !find_saved_gateway(current, *id)) return fail(std::string(k_no_such_gateway));
    // An unchanged choice returns early and spares the backend a write.
    if (current.selected == id) return {};
    Registry next = current;
    next.selected = id;
    return write_registry(*state, std::move(next));
}

Result<std::optional<std::string>> SavedGatewayStore::selected_saved_gateway_id() {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    return (*state)->registry_cache->selected;
}

Result<std::filesystem::path> SavedGatewayStore::saved_gateway_storage_path(const std::filesystem::path& base,
                                                                            std::string_view id) {
    // Takes and releases the lock inside the call. The result is just a path; no directory is
    // created here.
    auto entry = get_saved_gateway(id);
    if (!entry) return std::unexpected(entry.error());
    return base / m_storage_namespace / storage_dir_name(*entry);
}

Result<> SavedGatewayStore::delete_gateway_browser_storage(const std::filesystem::path& base) {
    const std::filesystem::path dir = base / m_storage_namespace;
    // A link in place of the store's directory is not followed: the pass
    // would otherwise delete whatever the link points at.
    struct stat st {};
    // A missing directory means there is nothing to delete, and returning here avoids loading the
    // registry, which could bring up an unlock prompt.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};

    // If the registry cannot be loaded, the pass stops before deleting anything, since each
    // directory would then look unknown. The lock is held to the end, so no entry can be added
    // while its directory is being judged.
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    // The transparent comparator lets a string_view be looked up without building a string.
    std::set<std::string, std::less<>> known;
    for (const auto& entry : (*state)->registry_cache->profiles) known.insert(storage_dir_name(entry));

    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the listing owns the descriptor and closedir closes it. It is closed by hand just
    // when fdopendir fails.
    DIR* listing = dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr;
    if (listing == nullptr) {
        if (dir_fd >= 0) ::close(dir_fd);
        return fail("Could not read saved Gateway browser storage.");
    }
    for (;;) {
        const dirent* item = ::readdir(listing);
        if (item == nullptr) break;
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (platform::text::is_valid_utf8(name) && known.contains(name)) continue;
        bool removed = false;
        // A symbolic link is not reported as DT_DIR, so it goes to unlinkat, which removes the
        // link itself and leaves its target alone.
        if (item->d_type == DT_DIR) {
            std::error_code remove_error;
            std::filesystem::remove_all(dir / std::string(name), remove_error);
            removed = !remove_error;
        } else {
            removed = ::unlinkat(dir_fd, item->d_name, 0) == 0;
        }
        // A failed deletion is reported and the pass goes on, so one stubborn item does not keep
        // the others; the function still returns success.
        if (!removed) std::fputs("Browser storage for a removed Gateway could not be deleted.\n", stderr);
    }
    ::closedir(listing);
    return {};
}

Result<bool> SavedGatewayStore::keep_computer_awake_setting() {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    return (*state)->registry_cache->keep_computer_awake;
}

Result<> SavedGatewayStore::set_keep_computer_awake(bool value) {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    // Setting the current value again writes nothing.
    if ((*state)->registry_cache->keep_computer_awake == value) return {};
    Registry next = *(*state)->registry_cache;
    next.keep_computer_awake = value;
    return write_registry(*state, std::move(next));
}

// None means that no choice has been stored yet, which callers can tell apart from an explicit
// false.
Result<std::optional<bool>> SavedGatewayStore::desktop_sharing_setting() {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    return (*state)->registry_cache->desktop_sharing_enabled;
}

Result<> SavedGatewayStore::set_desktop_sharing_enabled(bool value) {
    auto state = lock_and_load();
    if (!state) return std::unexpected(state.error());
    // An unset option differs from false, so a first choice of false is written; repeating it is
    // not.
    if ((*state)->registry_cache->desktop_sharing_enabled == value) return {};
    Registry next = *(*state)->registry_cache;
    next.desktop_sharing_enabled = value;
    return write_registry(*state, std::move(next));
}

}  // namespace zentrova_desktop::saved_gateways
