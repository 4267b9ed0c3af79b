// The Primary Gateway as the connection sees it.
#pragma once

#include <optional>
#include <string>

#include "platform/secret_string.hpp"

namespace zentrova_desktop::gateway_target {

struct GatewayTarget {
    // What the connection dials.
    std::string url;
    // The Gateway itself, byte for byte the key that binds a stored device
    // token: its URL, except for an SSH Gateway, which is known by its target
    // and remote port, since every tunnel on the default remote port comes
    // out at the same loopback URL.
    std::string key;
    std::optional<platform::SecretString> token;
    std::optional<platform::SecretString> password;
    std::optional<std::string> tls_fingerprint;
    bool remote = false;

    static GatewayTarget from(std::string url, std::optional<platform::SecretString> token = std::nullopt,
                              std::optional<platform::SecretString> password = std::nullopt,
                              std::optional<std::string> tls_fingerprint = std::nullopt, bool remote = false) {
        GatewayTarget target;
        target.key = url;
        target.url = std::move(url);
        target.token = std::move(token);
        target.password = std::move(password);
        target.tls_fingerprint = std::move(tls_fingerprint);
        target.remote = remote;
        return target;
    }
};

}  // namespace zentrova_desktop::gateway_target
