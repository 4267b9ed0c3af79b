// The saved-Gateway registry's item in the Secret Service, through libsecret.
#include "profiles/saved_gateways_secret_service.hpp"

#include <libsecret/secret.h>

namespace zentrova_desktop::saved_gateways {

using platform::fail;

namespace {

// Items are found by these two attributes alone.
const SecretSchema* credential_schema() {
    // Built once, on first use, and kept for the life of the process. The empty initialiser also
    // zeroes every later attribute slot, and the first null name ends libsecret's attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.zentrova.korvi.Credential";
        // Leaves the schema name out of matching, so an item stored under another schema name is
        // still found.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Owns a GHashTable of borrowed strings.
struct Attributes {
    // The table has no destroy functions and stores only pointers, so both strings must outlive
    // this object. The callers declare their copies before it, so they are destroyed after it.
    Attributes(const std::string& service, const std::string& user)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// Takes ownership of `error` and frees it, so the match has to come first. A null error gives the
// general kind.
std::unexpected<platform::Error> store_failure(GError* error) {
    std::string_view kind = k_store_failure;
    if (error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) kind = k_store_too_long;
    if (error != nullptr) g_error_free(error);
    return fail(credential_store_error(kind), std::string(kind));
}

}  // namespace

// The general kind and any unknown kind fall through to the last sentence.
std::string credential_store_error(std::string_view kind) {
    if (kind == k_store_bad_data) return std::string(k_unreadable);
    if (kind == k_store_too_long)
        return "These saved Gateways exceed the system credential store's size limit. Shorten or remove an entry, "
               "then try again.";
    if (kind == k_store_unavailable)
        return "The system credential store is unavailable. Check that your keychain or credential vault is "
               "configured, then restart Zentrova-Korvi.";
    return "Could not access saved Gateways in the system credential store. Check that your keychain or credential "
           "vault is available, then try again.";
}

// Back ends that use this client share one set-up, including a failed one.
std::shared_ptr<SecretServiceClient> SecretServiceClient::process_default() {
    static const auto client = std::make_shared<SecretServiceClient>();
    return client;
}

SecretServiceClient::~SecretServiceClient() {
    if (m_service != nullptr) g_object_unref(m_service);
}

// Concurrent first callers wait in call_once until the open ends, so m_service can be read
// afterwards without a lock. A null pointer is the remembered failure.
Result<void*> SecretServiceClient::service() {
    std::call_once(m_once, [this] {
        GError* error = nullptr;
        SecretService* service =
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        // The error's details are dropped here; callers see only the unavailable kind.
        if (error != nullptr) g_error_free(error);
        m_service = service;
    });
    if (m_service == nullptr)
        return fail(credential_store_error(k_store_unavailable), std::string(k_store_unavailable));
    return m_service;
}

Result<std::optional<std::string>> SecretServiceClient::get_credential_secret(std::string_view service_name,
                                                                              std::string_view user) {
    auto service = this->service();
    if (!service) return std::unexpected(service.error());
    // The hash table needs null-terminated strings, which a string_view does not promise.
    const std::string service_text(service_name), user_text(user);
    Attributes attributes(service_text, user_text);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(static_cast<SecretService*>(*service), credential_schema(),
                                                    attributes.table, nullptr, &error);
    // The error is tested before the value, because a null value also comes back when no item
    // matches.
    if (error != nullptr) return store_failure(error);
    // Null without an error is a success with no secret, distinct from an item whose secret is
    // empty.
    if (value == nullptr) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes == nullptr) {
        secret_value_unref(value);
        return fail(credential_store_error(k_store_bad_data), std::string(k_store_bad_data));
    }
    // Copies by length, so embedded zero bytes survive, and does so before the unref, because
    // `bytes` belongs to `value`.
    std::optional<std::string> out(std::in_place, bytes, length);
    secret_value_unref(value);
    return out;
}

Result<> SecretServiceClient::set_credential_secret(std::string_view service_name, std::string_view user,
                                                   std::string_view bytes) {
    auto service = this->service();
    if (!service) return std::unexpected(service.error());
    const std::string service_text(service_name), user_text(user);
    Attributes attributes(service_text, user_text);
    // The label is for people browsing the keyring and plays no part in lookups. User "u" and
    // service "s" give "u@s".
    const std::string label = user_text + "@" + service_text;
    // The explicit length lets the secret hold zero bytes.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored =
        secret_service_store_sync(static_cast<SecretService*>(*service), credential_schema(), attributes.table,
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // Released before the result is tested, so success and failure both free it.
    secret_value_unref(value);
    if (!stored) return store_failure(error);
    return {};
}

SecretServiceRegistryBackend::SecretServiceRegistryBackend(std::string service_name)
    : SecretServiceRegistryBackend(std::move(service_name), SecretServiceClient::process_default()) {}

// Passing a client other than the process's one gives the back end a separate connection and
// set-up outcome.
SecretServiceRegistryBackend::SecretServiceRegistryBackend(std::string service_name,
                                                           std::shared_ptr<SecretServiceClient> client)
    : m_service_name(std::move(service_name)), m_client(std::move(client)) {}

// The user name is fixed, so the service name alone tells one store's item from another's. Saving
// must use the same pair, or a later load would miss the item.
Result<std::optional<std::string>> SecretServiceRegistryBackend::load_registry_secret() {
    return m_client->get_credential_secret(m_service_name, k_registry_user);
}

Result<> SecretServiceRegistryBackend::save_registry_secret(std::string_view bytes) {
    return m_client->set_credential_secret(m_service_name, k_registry_user, bytes);
}

}  // namespace zentrova_desktop::saved_gateways
