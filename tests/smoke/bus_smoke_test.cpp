// The private buses and the Secret Service that the test environment starts
// are real: a name can be owned on the session bus, the system stand-in bus
// answers, and a secret stored through libsecret is read back.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/process.hpp"

#include <string>

namespace {

// Returns the bus's unique id, or text starting with "error: " when connecting or the call fails.
// Callers must check for that prefix before using the id.
std::string bus_id(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
    if (!bus) {
        std::string message = error->message;
        g_error_free(error);
        return "error: " + message;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    std::string id;
    if (reply) {
        const char* text = nullptr;
        // "&s" borrows the string from the reply instead of copying it, so it must be copied into
        // id before the reply is released.
        g_variant_get(reply, "(&s)", &text);
        id = text;
        g_variant_unref(reply);
    } else {
        id = std::string("error: ") + error->message;
        g_error_free(error);
    }
    // g_bus_get_sync hands out a shared connection, so this gives up one reference and doesn't
    // close the bus for others.
    g_object_unref(bus);
    return id;
}

TEST(BusSmoke, SessionAndSystemBusesArePrivateAndDistinct) {
    const auto session = bus_id(G_BUS_TYPE_SESSION);
    const auto system = bus_id(G_BUS_TYPE_SYSTEM);
    // rfind with position 0 is a prefix test. Both ids are checked before the comparison, since
    // two different error texts would otherwise count as two distinct buses.
    ASSERT_EQ(session.rfind("error", 0), std::string::npos) << session;
    ASSERT_EQ(system.rfind("error", 0), std::string::npos) << system;
    EXPECT_NE(session, system);
}

const SecretSchema* test_schema() {
    // The schema is static, so the returned pointer stays valid between calls. It starts zeroed,
    // which leaves a null name after the one attribute to end the list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.zentrova.test.Smoke";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

TEST(BusSmoke, SecretServiceStoresAndReturnsASecret) {
    GError* error = nullptr;
    // The attributes are name and value pairs closed by a null pointer. The lookup below has to
    // pass the same schema and pair to find the item.
    const gboolean stored = secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "smoke",
                                                       "hunter2", nullptr, &error, "user", "smoke", nullptr);
    ASSERT_TRUE(stored) << (error ? error->message : "");
    gchar* secret = secret_password_lookup_sync(test_schema(), nullptr, &error, "user", "smoke", nullptr);
    ASSERT_NE(secret, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(secret, "hunter2");
    // Wipes the secret from memory before freeing it, which g_free would not do.
    secret_password_free(secret);
}

}  // namespace

namespace {

// python3-dbusmock can stand in for a system service on the private system bus.
TEST(BusSmoke, MockedLogindAnswersOnTheSystemBus) {
    platform::process::Command command;
    command.program = "python3";
    command.args = {"-m", "dbusmock", "--system", "--template", "logind"};
    command.stdout_mode = platform::process::Stdio::null_device;
    auto mock = platform::process::spawn(command);
    ASSERT_TRUE(mock.has_value()) << mock.error().message;

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    GVariant* reply = nullptr;
    // spawn() returns before the Python process has claimed its name on the bus, so early calls
    // are expected to fail. With 20 ms between tries, 500 quick failures take about ten seconds; a
    // call that hangs can add up to one second each.
    for (int attempt = 0; attempt < 500 && !reply; ++attempt) {
        // GLib requires the error to be null before it is passed in again. Clearing it at the
        // start of a try, not at the end, keeps the last failure for the assertion's message.
        g_clear_error(&error);
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "CanSuspend", nullptr,
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
        if (!reply) g_usleep(20 * 1000);
    }
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    const char* answer = nullptr;
    // The answer points into the reply, so the reply is released after the comparison.
    g_variant_get(reply, "(&s)", &answer);
    EXPECT_STREQ(answer, "yes");
    g_variant_unref(reply);
    g_object_unref(bus);
}

}  // namespace
