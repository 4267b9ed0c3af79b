// Saved Gateways: the registry document that holds the user's saved
// Gateways, the Primary choice and two desktop preferences; the store that
// keeps it as one Secret Service item per configuration file; the summaries
// pages may see; each saved Gateway's browser storage directory.
//
// Threads: every store operation that may reach the Secret Service blocks
// (D-Bus, possibly an unlock prompt) and belongs on the blocking pool, never
// on the GTK main thread. Main-thread readers use cached_registry(), which
// answers the registry last read or written without touching the bus and
// without waiting for an operation in progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/sync.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::saved_gateways {

using platform::Result;
using remote_gateway::RemoteGatewayRequest;

inline constexpr std::string_view k_service_prefix = "org.zentrova.korvi.gateway-profiles";
inline constexpr std::string_view k_registry_user = "registry-v1";

inline constexpr std::string_view k_unreadable =
    "Saved Gateway settings could not be read. The existing credential record has been preserved.";
inline constexpr std::string_view k_no_such_gateway = "That saved Gateway no longer exists.";

// --- the registry document ----------------------------------------------------

struct SavedGateway {
    std::string id;
    std::string revision;
    std::string name;
    RemoteGatewayRequest request;
    std::optional<std::string> browserStorage;

    friend bool operator==(const SavedGateway&, const SavedGateway&) = default;
};

struct Registry {
    std::uint32_t version = 1;
    std::vector<SavedGateway> profiles;
    std::optional<std::string> selected;
    bool keep_computer_awake = false;
    std::optional<bool> desktop_sharing_enabled;

    friend bool operator==(const Registry&, const Registry&) = default;
};

// The registry's record. decode_registry answers every fault of the document
// with the one unreadable text; the record still names the fault.
const platform::json::Record<Registry>& registry_record();

// Reads a stored secret into a registry that meets every invariant, or
// refuses it. `bytes` is wiped (its whole capacity) whatever the outcome.
Result<Registry> decode_registry(std::string& bytes);

// The compact JSON the store saves. The caller wipes the text when the
// credential store has taken it.
Result<std::string> encode_registry(const Registry& registry);

// "manual-" and the digest prefix of the request's connection identity.
Result<std::string> saved_gateway_id(const RemoteGatewayRequest& request);

// Any textual UUID form: 32 hex digits, hyphenated, braced or URN.
bool is_uuid_text(std::string_view text) noexcept;

// --- summaries ---------------------------------------------------------------

struct SavedGatewaySummary {
    std::string id;
    std::string name;
    std::string transport;
    std::optional<std::string> url;
    std::optional<std::string> sshTarget;
    std::optional<std::uint16_t> remotePort;
    std::optional<std::string> tlsFingerprint;
    bool hasToken = false;
    bool hasPassword = false;

    friend bool operator==(const SavedGatewaySummary&, const SavedGatewaySummary&) = default;
};

SavedGatewaySummary summarize_saved_gateway(const SavedGateway& gateway);
// The nine keys, absent values as null, keys in byte order.
nlohmann::json saved_gateway_summary_value(const SavedGatewaySummary& summary);

// The summaries of a registry in list order: by lower-cased name, then id.
std::vector<SavedGatewaySummary> sorted_summaries(const Registry& registry);
// The entry with `id`, or "That saved Gateway no longer exists.".
Result<SavedGateway> find_saved_gateway(const Registry& registry, std::string_view id);

// The directory name of an entry's browser storage.
std::string storage_dir_name(const SavedGateway& gateway);

// --- the store ---------------------------------------------------------------

// Reads and writes the registry's secret.
class SavedGatewayStoreBackend {
public:
    virtual ~SavedGatewayStoreBackend() = default;
    // None when the item does not exist; errors carry the user's message.
    virtual Result<std::optional<std::string>> load_registry_secret() = 0;
    // Creates the item or replaces its secret.
    virtual Result<> save_registry_secret(std::string_view bytes) = 0;
};

// The service name of the store for a configuration file: the prefix, ".",
// and the digest prefix of the path made absolute (so that a relative
// ZENTROVA_CONFIG_PATH names the same store from any working directory).
std::string registry_service_name(const std::filesystem::path& config_path);

class SavedGatewayStore {
public:
    // The store of one configuration file, on the Secret Service. Touches
    // nothing until the first operation.
    explicit SavedGatewayStore(const std::filesystem::path& config_path);
    // A store on another backend (tests).
    SavedGatewayStore(std::string service_name, std::unique_ptr<SavedGatewayStoreBackend> backend);

    const std::string& service_name() const noexcept { return m_service_name; }
    const std::string& storage_namespace() const noexcept { return m_storage_namespace; }

    // The registry as last read or written, or null before the first
    // successful read. Never blocks on the bus or on a running operation.
    std::shared_ptr<const Registry> cached_registry() const;

    // Blocking operations (blocking pool).
    Result<SavedGateway> get_saved_gateway(std::string_view id);
    Result<std::vector<SavedGatewaySummary>> list_saved_gateways();
    Result<SavedGatewaySummary> save_saved_gateway(std::string_view name, const std::optional<std::string>& edited_id,
                                                   const RemoteGatewayRequest& connection);
    Result<> remove_saved_gateway(std::string_view id);
    Result<> select_saved_gateway(const std::optional<std::string>& id);
    Result<std::optional<std::string>> selected_saved_gateway_id();

    // `base` is the "gateway-profiles" directory of the application's data.
    Result<std::filesystem::path> saved_gateway_storage_path(const std::filesystem::path& base, std::string_view id);
    // Deletes the storage of Gateways that are no longer saved.
    Result<> delete_gateway_browser_storage(const std::filesystem::path& base);

    Result<bool> keep_computer_awake_setting();
    Result<> set_keep_computer_awake(bool value);
    Result<std::optional<bool>> desktop_sharing_setting();
    Result<> set_desktop_sharing_enabled(bool value);


private:
    struct State {
        std::unique_ptr<SavedGatewayStoreBackend> backend;
        std::optional<Registry> registry_cache;
    };
    using Locked = platform::Guard<State>;

    Result<Locked> lock_and_load();
    Result<> load_saved_gateways(Locked& state);
    Result<> write_registry(Locked& state, Registry next);
    void publish(const Registry& registry);

    std::string m_service_name;
    std::string m_storage_namespace;
    platform::Guarded<State> m_state;
    mutable std::mutex m_snapshot_mutex;
    std::shared_ptr<const Registry> m_snapshot;
};

}  // namespace zentrova_desktop::saved_gateways
