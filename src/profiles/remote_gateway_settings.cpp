// The remote Gateway settings under "/gateway" in the shared configuration
// file: the summary for the main page, the full request with resolved
// credentials, the TLS fingerprint, borrowing configured credentials, and
// recording a connected remote Gateway.
#include <string>

#include "profiles/gateway_config.hpp"
#include "profiles/remote_gateway_settings.hpp"
#include "profiles/secret_refs.hpp"

#include "platform/text.hpp"

namespace zentrova_desktop::remote_gateway {

using platform::fail;
using platform::url::Url;

namespace {

// Returns a pointer into the given object, so it is valid just as long as that object lives and
// the key stays in place. A non-object, including null, answers nullptr like a missing key, which
// lets callers walk nested keys without checking each level first.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so a number under "url" reads the same as no "url" at
// all.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An absent or non-string "transport" means "direct". The readers and the comparison in
// configured_remote_gateway_matches both go through here, so a file without the key matches a
// request whose transport is "direct".
std::string transport_of(const nlohmann::json& remote) {
    return string_member(remote, "transport").value_or("direct");
}

// The document when it says a remote Gateway is configured.
Result<std::optional<nlohmann::json>> read_remote_document() {
    // A failure to find or read the file is an error. A missing file, or a mode other than
    // "remote", is a successful empty result, and callers must test the two levels in that order.
    auto path = gateway_config::resolve_config_path();
    if (!path) return std::unexpected(path.error());
    auto document = gateway_config::read_config_file(*path);
    if (!document) return std::unexpected(document.error());
    if (!*document) return std::optional<nlohmann::json>{};
    const auto* mode = member(**document, "gateway");
    // Reuses the pointer for the second step: first the "gateway" object, then its "mode". A
    // missing "gateway" leaves it null, and the test below then answers none.
    mode = mode != nullptr ? member(*mode, "mode") : nullptr;
    if (mode == nullptr || !mode->is_string() || mode->get_ref<const std::string&>() != "remote")
        return std::optional<nlohmann::json>{};
    return document;
}

// The result refers into `root`, so the document must outlive it. When either level is missing it
// refers to a shared null value instead, which the member helpers treat as having no keys; callers
// that need a real object test is_object() themselves.
const nlohmann::json& remote_of(const nlohmann::json& root) {
    static const nlohmann::json k_none;
    const auto* gateway = member(root, "gateway");
    const auto* remote = gateway != nullptr ? member(*gateway, "remote") : nullptr;
    return remote != nullptr ? *remote : k_none;
}

// The URL without user name, password, query and fragment; no policy.
std::optional<std::string> summary_url(const std::string& text) {
    // Text that does not parse gives none, so the summary shows no URL rather than the raw text,
    // which might contain a password.
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    if (url->has_credentials()) {
        // The URL type has no user name setter: build it again without them.
        auto bare = Url::parse(url->protocol() + "//" + url->host() + std::string(url->pathname()));
        if (!bare) return std::nullopt;
        url = std::move(bare);
    }
    // Query and fragment are cleared on both paths, since a URL without credentials skips the
    // rebuild above.
    if (!url->set_search("") || !url->set_hash("")) return std::nullopt;
    return url->href();
}

// "remotePort" as an integer of the given range; none otherwise.
std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // Unsigned values above INT64_MAX are clamped before the cast. 18446744073709551615 would
    // otherwise turn into -1 and pass for an ignorable negative port; clamped, it fails the 65535
    // check in read_remote_gateway_config.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    }
    return value->get<std::int64_t>();
}

}  // namespace

Result<std::optional<RemoteGatewaySummary>> read_remote_gateway_summary() {
    auto document = read_remote_document();
    if (!document) return std::unexpected(document.error());
    if (!*document) return std::optional<RemoteGatewaySummary>{};
    // `remote` points into `document`, which therefore stays alive until the summary is filled.
    const auto& remote = remote_of(**document);

    RemoteGatewaySummary summary;
    // The summary is lenient where the full request is strict: a missing or unparsable URL leaves
    // the field empty instead of failing, so the page can still show the rest.
    if (auto url = string_member(remote, "url")) summary.url = summary_url(*url);
    summary.transport = transport_of(remote);
    summary.sshTarget = string_member(remote, "sshTarget");
    // The range test comes before the narrowing cast, which would turn 65537 into 1. An
    // out-of-range port is left out here, while the full request refuses one above 65535.
    if (auto port = integer_member(remote, "remotePort"); port && *port >= 0 && *port <= 65535)
        summary.remotePort = static_cast<std::uint16_t>(*port);
    return std::optional<RemoteGatewaySummary>(std::move(summary));
}

Result<std::optional<RemoteGatewayRequest>> read_remote_gateway_config() {
    auto document = read_remote_document();
    if (!document) return std::unexpected(document.error());
    if (!*document) return std::optional<RemoteGatewayRequest>{};
    const auto& root = **document;
    const auto& remote = remote_of(root);
    // Mode "remote" without a "remote" object arrives here as the shared null from remote_of.
    // Unlike the summary, a request cannot be built from that, so it is an error.
    if (!remote.is_object()) return fail("Remote Gateway configuration is missing its connection settings.");
    auto url = string_member(remote, "url");
    if (!url) return fail("Remote Gateway configuration is missing its URL.");

    RemoteGatewayRequest request;
    request.url = std::move(url);
    request.transport = transport_of(remote);
    // A negative port is treated as not configured, and a port above 65535 is an error: -1 leaves
    // remotePort empty, 70000 fails, 18789 is stored.
    if (auto port = integer_member(remote, "remotePort"); port && *port >= 0) {
        if (*port > 65535) return fail("Remote Gateway port is invalid.");
        request.remotePort = static_cast<std::uint16_t>(*port);
    }
    request.sshTarget = string_member(remote, "sshTarget");
    // The value is passed on as raw JSON together with the whole document, because resolving a
    // reference may need more than the "remote" object. A failure for either credential fails the
    // whole read, so no request comes back with one silently dropped.
    auto token = secret_refs::resolve_secret_reference(member(remote, "token"), "token", root);
    if (!token) return std::unexpected(token.error());
    request.token = std::move(*token);
    auto password = secret_refs::resolve_secret_reference(member(remote, "password"), "password", root);
    if (!password) return std::unexpected(password.error());
    request.password = std::move(*password);
    auto fingerprint = read_tls_fingerprint(remote);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    request.tlsFingerprint = std::move(*fingerprint);
    return std::optional<RemoteGatewayRequest>(std::move(request));
}

Result<std::optional<std::string>> read_tls_fingerprint(const nlohmann::json& remote) {
    const auto* value = member(remote, "tlsFingerprint");
    // Absent and null both mean that no fingerprint is configured. Anything else must be a string
    // that normalizes, so a malformed fingerprint stops the caller instead of passing for none.
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return fail("Gateway TLS fingerprint must be 64 hexadecimal characters.");
    auto fingerprint = normalize_tls_fingerprint(value->get_ref<const std::string&>());
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return std::optional<std::string>(std::move(*fingerprint));
}

// Success does not mean that the Gateways matched: a mismatch also returns success and leaves the
// fingerprint empty. The caller learns the outcome from request.tlsFingerprint.
Result<> configured_remote_gateway_matches(RemoteGatewayRequest& request, std::string_view gateway_url) {
    // A fingerprint already in the request wins over the file. It is normalized in place and the
    // configuration is not read at all.
    if (request.tlsFingerprint) {
        auto fingerprint = normalize_tls_fingerprint(*request.tlsFingerprint);
        if (!fingerprint) return std::unexpected(fingerprint.error());
        request.tlsFingerprint = std::move(*fingerprint);
        return {};
    }
    auto path = gateway_config::resolve_config_path();
    if (!path) return std::unexpected(path.error());
    auto document = gateway_config::read_config_file(*path);
    if (!document) return std::unexpected(document.error());
    if (!*document) return {};
    const auto& remote = remote_of(**document);
    auto url = string_member(remote, "url");
    if (!remote.is_object() || !url) return {};
    auto configured = check_gateway_url_policy(*url);
    if (!configured) return std::unexpected(configured.error());

    // The configured URL is compared in its serialized form, so `gateway_url` must be serialized
    // too; differences in spelling that serialization removes do not count.
    if (configured->href() != gateway_url || transport_of(remote) != request.transport) return {};
    // The SSH target matters just for the "ssh" transport. Two absent targets compare equal, and
    // an absent one differs from any text.
    if (request.transport == "ssh" && string_member(remote, "sshTarget") != request.sshTarget) return {};
    auto fingerprint = read_tls_fingerprint(remote);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    request.tlsFingerprint = std::move(*fingerprint);
    return {};
}

Result<RemoteGatewayRequest> reuse_saved_gateway_credentials(const std::filesystem::path& config_path,
                                                             const RemoteGatewayRequest& request) {
    if (auto valid = validate_remote_gateway_request(request); !valid) return std::unexpected(valid.error());
    RemoteGatewayRequest copy = request;
    // A token takes precedence: when both credentials are filled in, the password is dropped.
    // Either way the file is not read, so a credential the user gave is not mixed with a saved
    // one.
    if (!is_blank_secret(copy.token)) {
        copy.password.reset();
        return copy;
    }
    if (!is_blank_secret(copy.password)) {
        copy.token.reset();
        return copy;
    }
    // Both are blank here. Clearing them makes "no credential" uniform for the early returns
    // below, which hand the request back without one.
    copy.token.reset();
    copy.password.reset();
    auto document = gateway_config::read_config_file(config_path);
    if (!document) return std::unexpected(document.error());
    if (!*document) return copy;
    const auto& root = **document;
    const auto& remote = remote_of(root);
    // Credentials are borrowed just for the same connection, so a saved token is not sent to a
    // different Gateway.
    if (!remote.is_object() || !same_remote_connection(remote, copy)) return copy;

    auto token = secret_refs::resolve_secret_reference(member(remote, "token"), "token", root);
    if (!token) return std::unexpected(token.error());
    auto password = secret_refs::resolve_secret_reference(member(remote, "password"), "password", root);
    if (!password) return std::unexpected(password.error());
    copy.token = std::move(*token);
    copy.password = std::move(*password);
    // The earlier check ran before the credentials were filled in, so the completed request is
    // checked again.
    if (auto valid = validate_remote_gateway_request(copy); !valid) return std::unexpected(valid.error());
    return copy;
}

Result<> write_remote_gateway_config(const std::filesystem::path& config_path, const RemoteGatewayRequest& request,
                                     const Url& gateway_url, bool persist) {
    if (!persist) return {};
    return gateway_config::replace_config_file(config_path, [&](nlohmann::json& root) -> Result<> {
        auto gateway_it = root.find("gateway");
        // A missing "gateway" is created, but one of another type is refused rather than
        // overwritten. The error leaves the callback before anything in the document has changed.
        if (gateway_it == root.end()) {
            root["gateway"] = nlohmann::json::object();
        } else if (!gateway_it->is_object()) {
            return fail("Zentrova Gateway configuration must contain a JSON object.");
        }
        auto& gateway = root["gateway"];
        gateway["mode"] = "remote";

        const auto* old_remote = member(gateway, "remote");
        // A copy, because the "remote" entry is replaced at the end while the old values are still
        // needed in between.
        const nlohmann::json old =
            old_remote != nullptr && old_remote->is_object() ? *old_remote : nlohmann::json::object();

        const auto old_url = string_member(old, "url");
        // Two separate questions about the old entry. The same target decides whether its other
        // settings carry over; the same connection decides whether its credentials do. The URL
        // must equal the serialized text exactly for the first.
        const bool same_target =
            old_url && *old_url == gateway_url.href() && string_member(old, "sshTarget") == request.sshTarget;
        const bool same_connection = same_remote_connection(old, request);

        nlohmann::json settings = same_target ? old : nlohmann::json::object();
        // Credentials are removed first and put back just for the same connection, so keeping the
        // other settings does not by itself keep a token. They are copied as raw JSON, which
        // leaves a secret reference a reference instead of writing out its resolved text.
        settings.erase("token");
        settings.erase("password");
        if (same_connection) {
            for (const char* key : {"token", "password"})
                if (const auto* kept = member(old, key)) settings[key] = *kept;
        }

        settings["url"] = gateway_url.href();
        settings["transport"] = request.transport;
        // Without a fingerprint in the request, one carried over from the same target stays.
        if (request.tlsFingerprint) settings["tlsFingerprint"] = *request.tlsFingerprint;
        // Leaving SSH removes its settings, so a later read of a direct connection finds no stale
        // target or port.
        if (request.transport != "ssh") {
            for (const char* key : {"sshTarget", "sshIdentity", "remotePort", "sshHostKeyPolicy"}) settings.erase(key);
        } else {
            settings["sshTarget"] = request.sshTarget ? nlohmann::json(*request.sshTarget) : nlohmann::json(nullptr);
            settings["remotePort"] = request.remotePort.value_or(k_default_remote_port);
        }
        // A new token replaces a kept password and the other way round, so a supplied credential
        // ends up as the single one. If both are blank, whatever was kept above stays.
        if (!is_blank_secret(request.token)) {
            settings.erase("password");
            settings["token"] = std::string(platform::text::trim(request.token->expose()));
        } else if (!is_blank_secret(request.password)) {
            settings.erase("token");
            settings["password"] = std::string(platform::text::trim(request.password->expose()));
        }
        gateway["remote"] = std::move(settings);
        return {};
    });
}

}  // namespace zentrova_desktop::remote_gateway
