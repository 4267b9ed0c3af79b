// The hello record a Gateway answers a connect request with, and its
// validation down to what the connection keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway {

struct HelloFeatures {
    std::vector<std::string> methods;
};

struct HelloAuth {
    std::optional<std::string> deviceToken;
    std::optional<std::string> method;
    std::optional<std::string> role;
    std::optional<std::vector<std::string>> scopes;
};

struct HelloPolicy {
    std::optional<std::uint64_t> tickIntervalMs;
};

struct HelloOk {
    std::string type;
    std::uint32_t protocol = 0;
    HelloFeatures features;
    HelloAuth auth;
    std::optional<HelloPolicy> policy;
    std::optional<std::map<std::string, std::string>> pluginSurfaceUrls;
};

struct ValidatedHello {
    std::optional<std::string> device_token;
    std::optional<std::string> auth_method;
    std::optional<std::vector<std::string>> operator_scopes;
    std::optional<std::string> canvas_surface_url;
    // Twice the tick interval, in a representation that holds twice the
    // largest 64-bit millisecond count without wrapping.
    std::chrono::duration<long double, std::milli> tick_timeout{60000};
};

// The failure is the text the connection attempt shows.
std::expected<ValidatedHello, std::string> validate_hello(const nlohmann::json& payload);

}  // namespace gateway
