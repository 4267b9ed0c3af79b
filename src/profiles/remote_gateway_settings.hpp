// The remote Gateway settings kept in the shared configuration file. The
// readers and the writer block on the file system and run on worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/url/url.hpp"
#include "profiles/remote_gateway.hpp"

namespace zentrova_desktop::remote_gateway {

// Read from the resolved configuration path. Absent when there is no file or
// "/gateway/mode" is not "remote".
Result<std::optional<RemoteGatewaySummary>> read_remote_gateway_summary();
Result<std::optional<RemoteGatewayRequest>> read_remote_gateway_config();

// The "tlsFingerprint" of a "/gateway/remote" object.
Result<std::optional<std::string>> read_tls_fingerprint(const nlohmann::json& remote);

// Fills in the request's TLS fingerprint from the configuration when the
// configured Gateway is the one `gateway_url` (serialized) points at.
Result<> configured_remote_gateway_matches(RemoteGatewayRequest& request, std::string_view gateway_url);

// A request without a credential borrows the one configured for the same
// connection in the file at `config_path`.
Result<RemoteGatewayRequest> reuse_saved_gateway_credentials(const std::filesystem::path& config_path,
                                                             const RemoteGatewayRequest& request);

// Records the connection as the configured remote Gateway (nothing at all
// when `persist` is false). Credentials the user gave are written as text.
Result<> write_remote_gateway_config(const std::filesystem::path& config_path, const RemoteGatewayRequest& request,
                                     const platform::url::Url& gateway_url, bool persist);

}  // namespace zentrova_desktop::remote_gateway
