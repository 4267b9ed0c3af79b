// The Primary Gateway as the connection sees it.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_string.hpp"

namespace zentrova_desktop::gateway_target {

struct GatewayTarget {
    // Its exact text is also the key that binds a stored device token.
    std::string url;
    std::string display_url;
    std::optional<platform::SecretString> token;
    std::optional<platform::SecretString> password;
    std::optional<std::string> tls_fingerprint;
    bool remote = false;

    static GatewayTarget from(std::string url, std::optional<platform::SecretString> token = std::nullopt,
                              std::optional<platform::SecretString> password = std::nullopt,
                              std::optional<std::string> tls_fingerprint = std::nullopt, bool remote = false) {
        GatewayTarget target;
        target.display_url = url;
        target.url = std::move(url);
        target.token = std::move(token);
        target.password = std::move(password);
        target.tls_fingerprint = std::move(tls_fingerprint);
        target.remote = remote;
        return target;
    }
};

}  // namespace zentrova_desktop::gateway_target
