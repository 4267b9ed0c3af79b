/*
 * Answers two questions about a Gateway request held in a variant: which method name it goes by
 * and which generation it carries. Both visit the variant, and a raw request gets its name from
 * its enum value through raw_method_name.
 */
#include "connection/gateway_method_request.hpp"

namespace zentrova_desktop::gateway_method_request {

std::string_view raw_method_name(RawGatewayMethod method) noexcept {
    switch (method) {
        case RawGatewayMethod::AgentsList: return "agents.list";
        case RawGatewayMethod::SessionsList: return "sessions.list";
        case RawGatewayMethod::ChatSend: return "chat.send";
        case RawGatewayMethod::SessionsCreate: return "sessions.create";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "agents.list";
}

std::string method_name(const GatewayMethodRequest& request) {
    // There is no catch-all overload, so a new alternative that converts to none of these fails to
    // compile until it is named here.
    struct Visitor {
        std::string operator()(const AgentsList&) const { return "agents.list"; }
        std::string operator()(const RawMethod& r) const { return std::string(raw_method_name(r.method)); }
        std::string operator()(const ChatSend&) const { return "chat.send"; }
        std::string operator()(const ChatAbort&) const { return "chat.abort"; }
        std::string operator()(const AgentWait&) const { return "agent.wait"; }
        std::string operator()(const SurfaceRefresh&) const { return "plugin.surface.refresh"; }
        std::string operator()(const ChatHistory&) const { return "chat.history"; }
        std::string operator()(const SuspendPrepare&) const { return "gateway.suspend.prepare"; }
        std::string operator()(const SuspendResume&) const { return "gateway.suspend.resume"; }
    };
    return std::visit(Visitor{}, request);
}

std::optional<std::uint64_t> request_generation(const GatewayMethodRequest& request) {
    return std::visit(
        [](const auto& r) -> std::optional<std::uint64_t> {
            // if constexpr drops the other branch for AgentsList, which therefore needs no
            // gatewayGeneration member. decay_t strips the const reference, without which the
            // comparison would never match.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, AgentsList>) return std::nullopt;
            else return r.gatewayGeneration;
        },
        request);
}

}  // namespace zentrova_desktop::gateway_method_request
