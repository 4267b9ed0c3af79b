// The saved-Gateway store against gnome-keyring on the private session bus
// that the test environment starts: the item's names, a round trip through
// a second store, a registry of another version left as it was, and the
// "no credential store" outcome that lasts for the rest of the run.
#include "profiles/saved_gateways.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "profiles/saved_gateways_secret_service.hpp"
#include "profiles_test_support.hpp"

namespace {

using namespace zentrova_desktop::saved_gateways;
using zentrova_desktop::remote_gateway::RemoteGatewayRequest;

// Every request built here carries the same fixed token, so a test can recognise it after a trip
// through the keyring.
RemoteGatewayRequest direct(std::string url) {
    RemoteGatewayRequest r;
    r.transport = "direct";
    r.url = std::move(url);
    r.token = platform::SecretString("keyring-token");
    return r;
}

// The attributes and secret of every item whose "service" attribute is
// `service`, found without the store's own code.
struct FoundItem {
    // An attribute or secret that the item lacks leaves its string empty.
    std::string service;
    std::string username;
    std::string secret;
};

// Asks libsecret directly, so the tests check what is really in the keyring and not what a store
// reports about itself. A failed search is recorded as a test failure and still returns a list,
// since a gtest ASSERT cannot be used in a function that returns a value.
std::vector<FoundItem> find_items(const std::string& service) {
    GError* error = nullptr;
    // The table gets no destroy functions and only borrows its strings, so `service` must outlive
    // the synchronous search below; the later unref frees the table alone.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // SEARCH_ALL returns every match instead of just one, which lets callers prove there is
    // exactly one item. Without LOAD_SECRETS the items would come back without their secret
    // values.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                                             SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    std::vector<FoundItem> out;
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // This is a new reference to the attribute table. The strings looked up in it belong to
        // the table, so they are copied into `found` before the unref.
        GHashTable* attrs = secret_item_get_attributes(item);
        FoundItem found;
        if (auto* s = static_cast<const char*>(g_hash_table_lookup(attrs, "service"))) found.service = s;
        if (auto* u = static_cast<const char*>(g_hash_table_lookup(attrs, "username"))) found.username = u;
        g_hash_table_unref(attrs);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // The explicit length keeps the bytes exact, without relying on a terminating null.
            found.secret.assign(bytes, length);
            secret_value_unref(value);
        }
        out.push_back(std::move(found));
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

// Runs first, before anything in the process has reached the bus.
TEST(SavedGatewaysKeyring, NoStoreLastsForTheRun) {
    // Copied into a string, because the pointer from getenv may not survive the change of the
    // variable.
    const std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto client = std::make_shared<SecretServiceClient>();
    SavedGatewayStore store("org.zentrova.korvi.gateway-profiles.nostore",
                            std::make_unique<SecretServiceRegistryBackend>(
                                "org.zentrova.korvi.gateway-profiles.nostore", client));
    const std::string unavailable =
        "The system credential store is unavailable. Check that your keychain or credential vault is configured, "
        "then restart Zentrova-Korvi.";
    {
        // The bad address lasts only for this block; the destructor of `env` puts the real one
        // back.
        profiles_test::ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zentrova-no-bus");
        EXPECT_EQ(store.list_saved_gateways().error().message, unavailable);
    }
    // With the address proved to be restored, the failures below can only come from the remembered
    // outcome, not from the environment. Both a read and a write are tried.
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), real);
    EXPECT_EQ(store.list_saved_gateways().error().message, unavailable);
    EXPECT_EQ(store.set_keep_computer_awake(true).error().message, unavailable);
}

TEST(SavedGatewaysKeyring, RoundTripThroughTheItem) {
    const auto dir = profiles_test::fresh_dir();
    const auto config = dir / "zentrova.json";
    SavedGatewayStore store(config);
    EXPECT_TRUE(store.list_saved_gateways()->empty());
    EXPECT_TRUE(find_items(store.service_name()).empty());  // reading creates nothing

    auto saved = store.save_saved_gateway("Keyring", std::nullopt, direct("https://keyring.example.com"));
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(store.select_saved_gateway(saved->id));

    const auto items = find_items(store.service_name());
    // The save and the selection were two writes, yet one item remains: the second replaced the
    // first. The ASSERT also guards the indexing below.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].service, registry_service_name(config));
    EXPECT_EQ(items[0].username, "registry-v1");
    // The whole registry is a single secret, equal byte for byte to the encoding of what the store
    // has cached.
    EXPECT_EQ(items[0].secret, *encode_registry(*store.cached_registry()));

    // A second store of the same file, with a client of its own, reads it.
    SavedGatewayStore again(registry_service_name(config),
                            std::make_unique<SecretServiceRegistryBackend>(registry_service_name(config),
                                                                           std::make_shared<SecretServiceClient>()));
    // `again` shares neither cache nor client with `store`, so the entry, its token and the
    // selection must have come from the keyring.
    auto entry = again.get_saved_gateway(saved->id);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->request.token->expose(), "keyring-token");
    EXPECT_EQ(*again.selected_saved_gateway_id(), saved->id);
}

TEST(SavedGatewaysKeyring, UnknownVersionIsLeftUntouched) {
    const std::string service = "org.zentrova.korvi.gateway-profiles.future";
    const std::string future = R"({"version":7,"profiles":[{"anything":true}]})";
    auto client = std::make_shared<SecretServiceClient>();
    // The client writes the record under the username the store uses, before the store exists, so
    // the store's first read already meets version 7.
    ASSERT_TRUE(client->set_credential_secret(service, "registry-v1", future));

    SavedGatewayStore store(service, std::make_unique<SecretServiceRegistryBackend>(service, client));
    const std::string refused =
        "Saved Gateways require a different Zentrova-Korvi version (registry 7). The existing credential record has "
        "been preserved.";
    // A read, a save and a settings change must all be refused. The last two matter most, since
    // writing a registry would replace the record.
    EXPECT_EQ(store.list_saved_gateways().error().message, refused);
    EXPECT_EQ(store.save_saved_gateway("X", std::nullopt, direct("wss://x.example.com")).error().message, refused);
    EXPECT_EQ(store.set_desktop_sharing_enabled(true).error().message, refused);
    const auto items = find_items(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, future);
}

// Runs last: the login keyring stays locked, and with no one to type its
// password (no prompter on the private bus) a write to it fails.
TEST(SavedGatewaysKeyring, ALockedKeyringRefusesTheWriteAndTheStoreKeepsWhatItHad) {
    const auto dir = profiles_test::fresh_dir();
    SavedGatewayStore store(dir / "zentrova.json");
    auto before = store.save_saved_gateway("Before", std::nullopt, direct("https://before.example.com"));
    ASSERT_TRUE(before) << before.error().message;

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    // A missing default collection gives null without setting an error, hence the check of `error`
    // in the message below.
    SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(login) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, login);
    // The return value is the number of objects locked, so 1 means the login collection. The list
    // only borrows `login`, which is why it is freed apart from it, and everything is released
    // before the ASSERT that could leave the test.
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(login);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");

    const std::string refused =
        "Could not access saved Gateways in the system credential store. Check that your keychain or credential "
        "vault is available, then try again.";
    auto after = store.save_saved_gateway("After", std::nullopt, direct("https://after.example.com"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, refused);
    EXPECT_EQ(store.select_saved_gateway(before->id).error().message, refused);
    // What was not written is not kept either.
    auto listed = store.list_saved_gateways();
    // Listing still works with the keyring locked, because the store answers from what it already
    // held.
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "Before");
    // The outer result is a success holding an empty optional: the refused selection of "Before"
    // did not stick in memory.
    EXPECT_FALSE(*store.selected_saved_gateway_id());
}

}  // namespace
