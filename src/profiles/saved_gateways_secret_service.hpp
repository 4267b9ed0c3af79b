// The saved-Gateway store on the desktop's Secret Service: the client of the
// service on the session bus, and the store's back end that keeps the
// registry in one item.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::saved_gateways {

// Kinds of credential-store failures, which the store tells apart.
inline constexpr std::string_view k_store_bad_data = "bad_data";
inline constexpr std::string_view k_store_too_long = "too_long";
inline constexpr std::string_view k_store_unavailable = "no_store";
inline constexpr std::string_view k_store_failure = "platform";

// The user's sentence for a credential-store failure of `kind`.
std::string credential_store_error(std::string_view kind);

// A client of the Secret Service on the session bus. It is set up once, on
// its first use, and remembers the outcome: when that first set-up fails,
// every call fails as "no credential store" until the program restarts.
class SecretServiceClient {
public:
    // The process's one client.
    static std::shared_ptr<SecretServiceClient> process_default();

    SecretServiceClient() = default;
    ~SecretServiceClient();
    SecretServiceClient(const SecretServiceClient&) = delete;
    SecretServiceClient& operator=(const SecretServiceClient&) = delete;

    // The secret of the item with this service and user name; none when
    // there is no such item. Errors have one of the kinds above.
    Result<std::optional<std::string>> get_credential_secret(std::string_view service, std::string_view user);
    // Creates the item or replaces its secret.
    Result<> set_credential_secret(std::string_view service, std::string_view user, std::string_view bytes);

private:
    Result<void*> service();

    std::once_flag m_once;
    void* m_service = nullptr;  // SecretService*
};

// The Secret Service item of one store, opened afresh on every call.
class SecretServiceRegistryBackend final : public SavedGatewayStoreBackend {
public:
    // Uses the process's one Secret Service client.
    explicit SecretServiceRegistryBackend(std::string service_name);
    SecretServiceRegistryBackend(std::string service_name, std::shared_ptr<SecretServiceClient> client);

    Result<std::optional<std::string>> load_registry_secret() override;
    Result<> save_registry_secret(std::string_view bytes) override;

private:
    std::string m_service_name;
    std::shared_ptr<SecretServiceClient> m_client;
};

}  // namespace zentrova_desktop::saved_gateways
