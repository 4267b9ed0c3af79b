/*
 * Answers a dashboard's connect challenge with a proof signed by this device, and builds the
 * script injected into the dashboard's page. A challenge is read for shape first, then checked for
 * its values, and signed only once the client's generation, state, target and document address
 * agree. Both entry points, native_sign_in and build_native_control_script, take the client's
 * configuration lock first and work on the target and grant behind it. Signing also takes the
 * identity lock, always second. Plain copies of a legacy credential made along the way are
 * overwritten, while the finished script still contains it.
 */
#include "connection/native_control_auth.hpp"

#include <optional>
#include <utility>

#include "platform/secret_string.hpp"
#include "platform/text.hpp"
#include "tunnel/ssh_tunnel.hpp"

namespace zentrova_desktop::native_control_auth {

namespace detail {
// The bytes of ui/pages/native-control-auth.js, generated at build time.
extern const unsigned char page_function_bytes[];
// The array is declared without a bound, so sizeof cannot give its length here and the size needs
// its own symbol.
extern const std::size_t page_function_size;
}  // namespace detail

namespace {

using device_proof::ConnectAuth;
using platform::fail;

// The failure converts to whichever Result the caller returns, so the reader and the validator
// share one message despite their different value types.
auto invalid_challenge() { return fail(std::string(k_invalid_challenge)); }

// The path a base URL stands for: every trailing "/" removed, "" for the
// root.
std::string_view base_path(const platform::url::Url& base) {
    // Only trailing slashes go: "/control//" gives "/control", and "/" gives "". The result is a
    // view, not a copy, so the URL has to outlive it.
    std::string_view path = base.pathname();
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

platform::Result<Challenge> read_native_auth_challenge(const nlohmann::json& value) {
    // Exactly three members here, together with the three lookups below, leaves no room for an
    // unknown one.
    if (!value.is_object() || value.size() != 3) return invalid_challenge();
    const auto id = value.find("id");
    const auto nonce = value.find("nonce");
    const auto signed_at = value.find("signedAt");
    if (id == value.end() || nonce == value.end() || signed_at == value.end()) return invalid_challenge();
    if (!id->is_string() || !nonce->is_string() || !signed_at->is_number_integer()) return invalid_challenge();
    // A JSON integer may be stored as signed even when it is not negative, so both forms are
    // accepted and only a value below zero is refused. Without this test -1 would turn into a huge
    // number in the unsigned read below.
    if (!signed_at->is_number_unsigned() && signed_at->get<std::int64_t>() < 0) return invalid_challenge();
    Challenge challenge;
    challenge.id = id->get<std::string>();
    challenge.nonce = nonce->get<std::string>();
    challenge.signedAt = signed_at->get<std::uint64_t>();
    return challenge;
}

platform::Result<void> validate_native_auth_challenge(const Challenge& challenge) {
    // Sizes count bytes, not characters. Trimming serves only the blank test: " a " passes and
    // counts as 3 bytes, while "   " fails.
    const bool valid = !challenge.id.empty() && challenge.id.size() <= k_challenge_id_max_bytes &&
                       !platform::text::trim(challenge.nonce).empty() &&
                       challenge.nonce.size() <= k_challenge_nonce_max_bytes &&
                       challenge.nonce.find('|') == std::string::npos && challenge.signedAt >= 1 &&
                       challenge.signedAt <= k_challenge_signed_at_max;
    if (!valid) return invalid_challenge();
    return {};
}

// The result holds plain copies of the secret outside the grant, so the caller has to wipe them
// once used.
nlohmann::json legacy_auth_fields(const ConnectAuth& auth) {
    switch (auth.kind) {
        case ConnectAuth::Kind::Token: return nlohmann::json{{"token", std::string(auth.text.expose())}};
        case ConnectAuth::Kind::Password: return nlohmann::json{{"password", std::string(auth.text.expose())}};
        case ConnectAuth::Kind::DeviceToken:
        case ConnectAuth::Kind::None: break;
    }
    return nlohmann::json::object();
}

platform::Result<ConnectAuth> resolve_native_grant_auth(const ConnectAuth& grant_auth,
                                                        const gateway_identity::DeviceIdentityState& identity,
                                                        std::string_view gateway_key) {
    switch (grant_auth.kind) {
        case ConnectAuth::Kind::DeviceToken: {
            // The stored identity is consulted again with no other credential offered, so a token
            // replaced since the grant is picked up. Any other kind in the answer means this
            // Gateway's device token is gone.
            ConnectAuth now = device_proof::select_connect_auth(identity, gateway_key, std::nullopt, std::nullopt);
            if (now.kind == ConnectAuth::Kind::DeviceToken) return now;
            return fail(std::string(k_grant_changed));
        }
        // No credential is passed on as it is: signing refuses it.
        case ConnectAuth::Kind::Token:
        case ConnectAuth::Kind::Password:
        case ConnectAuth::Kind::None: break;
    }
    return grant_auth;
}

platform::Result<nlohmann::json> sign_native_connect_auth(const gateway_identity::GatewayDeviceIdentity& identity,
                                                          const ConnectAuth& auth,
                                                          const std::vector<std::string>& scopes,
                                                          const Challenge& challenge) {
    // Built before signing, so that a grant without a usable credential ends here and no signature
    // is made.
    auto auth_object = device_proof::connect_auth_object(auth);
    if (!auth_object) return fail(std::string(k_not_accepted));
    // The scopes signed here are the same list sent in the answer below; changing one without the
    // other would make the proof disagree with the message.
    auto device = device_proof::sign_connect_device(identity, auth, challenge.nonce, challenge.signedAt, scopes);
    if (!device) return std::unexpected(std::move(device.error()));
    return nlohmann::json{
        {"auth", std::move(*auth_object)},
        {"client",
         {{"deviceFamily", device_proof::k_device_family},
          {"id", device_proof::k_client_id},
          {"mode", device_proof::k_client_mode},
          {"platform", device_proof::k_platform},
          {"version", device_proof::k_client_version}}},
        {"device", std::move(*device)},
        {"scopes", scopes},
    };
}

std::string_view native_control_auth_page_function() noexcept {
    // The length comes from the stored size, so the bytes need no terminating zero. They have
    // static storage, so the view stays valid for the whole run.
    return {reinterpret_cast<const char*>(detail::page_function_bytes), detail::page_function_size};
}

nlohmann::json native_control_auth_config(const platform::url::Url& http_url, const platform::url::Url& gateway_url,
                                          const nlohmann::json& legacy_auth) {
    return nlohmann::json{
        {"base", std::string(base_path(http_url))},
        {"gatewayUrl", gateway_url.href()},
        {"legacyAuth", legacy_auth.is_object() ? legacy_auth : nlohmann::json::object()},
        {"origin", http_url.origin().serialize()},
    };
}

std::string native_control_auth_script(const platform::url::Url& http_url, const platform::url::Url& gateway_url,
                                       const nlohmann::json& legacy_auth) {
    // The configuration carries the legacy credential: the copies made on
    // the way are wiped.
    nlohmann::json config = native_control_auth_config(http_url, gateway_url, legacy_auth);
    // Invalid UTF-8 is replaced rather than thrown on; an exception here would leave before the
    // wipes below.
    std::string text = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (auto& [key, value] : config["legacyAuth"].items()) {
        (void)key;
        // The reference reaches the string inside the JSON value, so its own buffer is overwritten
        // and not a copy.
        if (value.is_string()) platform::wipe(value.get_ref<std::string&>());
    }
    const std::string_view page = native_control_auth_page_function();
    std::string script;
    // The added punctuation takes 6 characters (1 + 3 + 2), within the 8 allowed. The string
    // therefore does not grow while appending, which could leave the credential behind in a
    // released buffer.
    script.reserve(page.size() + text.size() + 8);
    script += '(';
    script += page;
    // The newline ends any line comment on the page function's last line, which would otherwise
    // swallow the closing parenthesis.
    script += "\n)(";
    script += text;
    script += ");";
    platform::wipe(text);
    return script;
}

bool url_is_within_base(const platform::url::Url& url, const platform::url::Url& base) {
    if (!is_web_scheme(url.scheme()) || !is_web_scheme(base.scheme())) return false;
    if (!url.origin().same_origin(base.origin())) return false;
    const std::string_view prefix = base_path(base);
    const std::string_view path = url.pathname();
    // A base at the root covers every path of its origin.
    if (prefix.empty()) return true;
    if (!path.starts_with(prefix)) return false;
    // The prefix must end at a segment boundary: for "/control", both "/control" and "/control/x"
    // match, but "/controls" does not, since its next character is "s".
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool url_is_within_base(std::string_view url, const platform::url::Url& base) {
    auto parsed = platform::url::Url::parse(url);
    return parsed && url_is_within_base(*parsed, base);
}

platform::Result<nlohmann::json> native_sign_in(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                std::string_view document_url, const Challenge& challenge) {
    if (auto valid = validate_native_auth_challenge(challenge); !valid) return std::unexpected(valid.error());
    auto config = client.config.lock_or(k_configuration_unavailable);
    if (!config) return std::unexpected(config.error());
    // This reference and the grant below point into the locked configuration, so the guard must
    // live until the function returns.
    const auto& target = (*config)->target;
    if (!target || target->url.empty()) return fail(std::string(k_connect_first));
    auto gateway_url = platform::url::Url::parse(target->url);
    if (!gateway_url) return fail(std::string(k_invalid_address));
    auto http_url = ssh_tunnel::gateway_http_url(*gateway_url);
    if (!http_url) return std::unexpected(http_url.error());
    // The document is compared with the converted web address because url_is_within_base refuses
    // every scheme but http and https. A window opened under generation 7 is turned away once the
    // client is at 8, even if the address is unchanged.
    const bool current = client.generation.load() == generation &&
                         client.current_state() == gateway_ws::GatewayConnectionState::Up && target->remote &&
                         url_is_within_base(document_url, *http_url);
    if (!current) return fail(std::string(k_connection_changed));
    const auto& grant = (*config)->native_control_grant;
    if (!grant) return fail(std::string(k_not_accepted));
    auto identity = client.identity.lock_or(k_identity_unavailable);
    // A failed lock and an identity not loaded yet give the same message. The first test must come
    // first, since the second looks through the guard.
    if (!identity || !**identity) return fail(std::string(k_identity_unavailable));
    // The grant decides the kind of credential; for a device token, the text comes from the
    // identity held under the lock.
    auto credential = resolve_native_grant_auth(grant->auth, ***identity, target->key);
    if (!credential) return std::unexpected(credential.error());
    const auto copy = gateway_identity::clone_device_identity((**identity)->identity);
    return sign_native_connect_auth(copy, *credential, grant->scopes, challenge);
}

platform::Result<std::string> build_native_control_script(gateway_ws::GatewayClient& client,
                                                          std::uint64_t expected_generation) {
    auto config = client.config.lock_or(k_configuration_unavailable);
    if (!config) return std::unexpected(config.error());
    const auto& target = (*config)->target;
    if (!target || target->url.empty()) return fail(std::string(k_configuration_unavailable));
    if (client.generation.load() != expected_generation || !target->remote)
        return fail(std::string(k_native_connection_changed));
    const auto& grant = (*config)->native_control_grant;
    const bool up = client.current_state() == gateway_ws::GatewayConnectionState::Up;
    // A connection that is not up does not fail the call, unlike in native_sign_in: the script is
    // still built, with an empty object. From here on, each return has to wipe these copies first.
    nlohmann::json legacy = grant && up ? legacy_auth_fields(grant->auth) : nlohmann::json::object();
    auto wipe_legacy = [&legacy] {
        for (auto& [key, value] : legacy.items()) {
            (void)key;
            if (value.is_string()) platform::wipe(value.get_ref<std::string&>());
        }
    };
    auto gateway_url = platform::url::Url::parse(target->url);
    if (!gateway_url) {
        wipe_legacy();
        return fail(std::string(k_invalid_address));
    }
    auto http_url = ssh_tunnel::gateway_http_url(*gateway_url);
    if (!http_url) {
        wipe_legacy();
        return std::unexpected(http_url.error());
    }
    // The script takes its own copy of the credential, so the wipe must follow this call; wiping
    // earlier would put the overwritten value into the page.
    std::string script = native_control_auth_script(*http_url, *gateway_url, legacy);
    wipe_legacy();
    return script;
}

}  // namespace zentrova_desktop::native_control_auth
