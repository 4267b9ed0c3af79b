// A Gateways page's gateway_profile_request message is outside input:
// whatever JSON it is, reading it must answer the message's own strings or
// the missing-action sentence, its connection must read as a request or give
// the one invalid-connection sentence, and a connection that passes the
// store's checks never hands ssh a target that reads as an option.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_profile_request.hpp"
#include "profiles/remote_gateway.hpp"

namespace gw = zentrova_desktop::gateway_windows;
namespace remote = zentrova_desktop::remote_gateway;

namespace {

bool same_text(const nlohmann::json& message, const char* key, const std::optional<std::string>& read) {
    const auto it = message.find(key);
    const bool text = it != message.end() && it->is_string();
    return text ? read == it->get<std::string>() : !read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto message = nlohmann::json::parse(input, nullptr, false);
    if (message.is_discarded()) return 0;
    auto read = gw::read_profile_message(message);
    if (!read) {
        if (read.error().message != gw::k_missing_profile_action) std::abort();
        if (message.is_object() && message.contains("action") && message["action"].is_string()) std::abort();
        return 0;
    }
    if (!message.is_object() || !same_text(message, "action", read->action) || !same_text(message, "id", read->id) ||
        !same_text(message, "name", read->name)) {
        std::abort();
    }
    if (read->connection.has_value() != message.contains("connection")) std::abort();
    if (!read->connection) return 0;
    auto connection = gw::read_profile_connection(*read->connection);
    if (!connection) {
        if (connection.error().message != gw::k_invalid_gateway_connection) std::abort();
        return 0;
    }
    auto identity = remote::connection_identity(std::move(*connection));
    if (!identity) return 0;
    const auto& target = identity->request.sshTarget;
    if (identity->request.transport == "ssh") {
        if (!target || target->empty() || target->front() == '-') std::abort();
        const auto at = target->find('@');
        if (at != std::string::npos && (at + 1 >= target->size() || (*target)[at + 1] == '-')) std::abort();
    } else if (target) {
        std::abort();  // a direct connection passes no SSH target on
    }
    return 0;
}
