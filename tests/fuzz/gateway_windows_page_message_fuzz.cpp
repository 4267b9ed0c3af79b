// A dashboard's gateway_request message is outside input: whatever JSON it
// is, reading its type, id and challenge must answer a value or one of the
// named sentences, and an accepted challenge must meet every rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_windows/page_messages.hpp"

namespace gw = zentrova_desktop::gateway_windows;
namespace auth = zentrova_desktop::native_control_auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto message = nlohmann::json::parse(input, nullptr, false);
    if (message.is_discarded()) return 0;
    if (auto read = gw::read_page_message(message)) {
        if (!message.is_object() || !message["type"].is_string()) std::abort();
        const bool named = message.contains("id") && message["id"].is_string();
        if (read->id != (named ? message["id"].get<std::string>() : std::string("primary"))) std::abort();
    } else if (read.error().message != gw::k_missing_action) {
        std::abort();
    }
    if (!message.is_object()) return 0;
    auto challenge = gw::read_page_challenge(message);
    if (!challenge) {
        const auto& text = challenge.error().message;
        if (text != auth::k_invalid_challenge && text != auth::k_missing_challenge) std::abort();
        return 0;
    }
    if (challenge->id.empty() || challenge->id.size() > auth::k_challenge_id_max_bytes) std::abort();
    if (challenge->nonce.size() > auth::k_challenge_nonce_max_bytes) std::abort();
    if (challenge->nonce.find('|') != std::string::npos) std::abort();
    if (challenge->signedAt < 1 || challenge->signedAt > auth::k_challenge_signed_at_max) std::abort();
    return 0;
}
