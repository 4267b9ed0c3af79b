// Reading and judging the Gateway's hello.
#include "gateway_client/hello.hpp"

#include <algorithm>

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/text.hpp"

namespace gateway {

namespace json = platform::json;

namespace {

// Reads the payload of the Gateway's hello and decides whether this client can work with it. The
// records describe the expected shape, and validate_hello() reads the payload through them, checks
// protocol and methods, then derives the session's settings. The first failed check ends the work
// with a text for display, so no partly filled result gets out.
const json::Record<HelloOk>& hello_record() {
    static const auto features = json::Record<HelloFeatures>("struct HelloFeatures").member("methods", &HelloFeatures::methods);
    static const auto auth = json::Record<HelloAuth>("struct HelloAuth")
                                 .member("deviceToken", &HelloAuth::deviceToken)
                                 .member("method", &HelloAuth::method)
                                 .member("role", &HelloAuth::role)
                                 .member("scopes", &HelloAuth::scopes);
    static const auto policy = json::Record<HelloPolicy>("struct HelloPolicy").member("tickIntervalMs", &HelloPolicy::tickIntervalMs);
    static const auto hello = json::Record<HelloOk>("struct HelloOk")
                                  .member("type", &HelloOk::type)
                                  .member("protocol", &HelloOk::protocol)
                                  .member("features", &HelloOk::features, features)
                                  .member("auth", &HelloOk::auth, auth)
                                  .member("policy", &HelloOk::policy, policy)
                                  .member("pluginSurfaceUrls", &HelloOk::pluginSurfaceUrls);
    return hello;
}

}  // namespace

std::expected<ValidatedHello, std::string> validate_hello(const nlohmann::json& payload) {
    auto hello = json::read_value(hello_record(), payload);
    if (!hello) return std::unexpected("Invalid Gateway hello response: " + hello.error().message);
    // Both must match: a well-formed hello with protocol 3 or 5 is refused just like one of
    // another type.
    if (hello->type != "hello-ok" || hello->protocol != 4)
        return std::unexpected(std::string("Gateway negotiated an unsupported protocol."));
    const auto& methods = hello->features.methods;
    // Checked in this order, so if both methods are absent the message names agents.list.
    for (const char* required : {"agents.list", "chat.send"})
        if (std::find(methods.begin(), methods.end(), required) == methods.end())
            return std::unexpected("Gateway does not advertise required method " + std::string(required) + ".");
    ValidatedHello out;
    std::uint64_t interval = 30000;
    // An interval of 0 is raised to 1, since doubling 0 would give a timeout of no length.
    if (hello->policy && hello->policy->tickIntervalMs) interval = std::max<std::uint64_t>(*hello->policy->tickIntervalMs, 1);
    // Two intervals may pass: the default 30000 gives 60000 ms, and 0 gives 2 ms. Converting
    // before doubling keeps a huge interval from wrapping in 64 bits.
    out.tick_timeout = std::chrono::duration<long double, std::milli>(static_cast<long double>(interval) * 2);
    if (hello->pluginSurfaceUrls) {
        const auto it = hello->pluginSurfaceUrls->find("canvas");
        if (it != hello->pluginSurfaceUrls->end()) {
            const auto trimmed = platform::text::trim(it->second);
            // A URL of nothing but white space counts as no URL.
            if (!trimmed.empty()) out.canvas_surface_url = std::string(trimmed);
        }
    }
    // Scopes are taken over only for the exact role "operator"; token and method below are copied
    // whatever the role.
    if (hello->auth.role && *hello->auth.role == "operator") out.operator_scopes = hello->auth.scopes;
    out.device_token = hello->auth.deviceToken;
    out.auth_method = hello->auth.method;
    return out;
}

}  // namespace gateway
