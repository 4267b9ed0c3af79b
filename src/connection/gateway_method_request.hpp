// The Gateway methods other parts of the desktop ask the connection for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway_client/results.hpp"

namespace zentrova_desktop::gateway_method_request {

enum class RawGatewayMethod { AgentsList, SessionsList, ChatSend, SessionsCreate };
std::string_view raw_method_name(RawGatewayMethod method) noexcept;

struct AgentsList {};
// Carries its method as an enumerator and not as text, so params made by a caller never come with
// a method name made by that caller.
struct RawMethod {
    RawGatewayMethod method = RawGatewayMethod::AgentsList;
    nlohmann::json params;
    // Compared at dispatch with the client's live generation and with that of the connection
    // attempt. A request made for generation 3 is refused once the target has moved on to 4.
    std::uint64_t gatewayGeneration = 0;
};
struct ChatSend {
    gateway::ChatSendParams params;
    std::uint64_t gatewayGeneration = 0;
};
struct ChatAbort {
    std::string sessionKey;
    std::string runId;
    // Absent leaves the key out of the params; no null is sent.
    std::optional<std::string> agentId;
    std::uint64_t gatewayGeneration = 0;
};
struct AgentWait {
    std::string runId;
    std::uint64_t gatewayGeneration = 0;
};
struct SurfaceRefresh {
    std::string observedUrl;
    std::uint64_t gatewayGeneration = 0;
};
struct ChatHistory {
    std::string sessionKey;
    std::optional<std::string> agentId;
    std::optional<std::uint64_t> offset;
    // Takes the place of the deadline the connection task hands to run_gateway_method, for the
    // send and for the dispatch guard alike.
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t gatewayGeneration = 0;
};
struct SuspendPrepare {
    std::string requestId;
    // Stays out of the params: the dispatch guard compares it, character for character, with the
    // URL of the current target.
    std::string routeUrl;
    std::uint64_t gatewayGeneration = 0;
};
struct SuspendResume {
    std::string suspensionId;
    std::string routeUrl;
    std::uint64_t gatewayGeneration = 0;
};

using GatewayMethodRequest = std::variant<AgentsList, RawMethod, ChatSend, ChatAbort, AgentWait, SurfaceRefresh,
                                          ChatHistory, SuspendPrepare, SuspendResume>;

std::string method_name(const GatewayMethodRequest& request);
// Absent for AgentsList, which is bound to no generation.
std::optional<std::uint64_t> request_generation(const GatewayMethodRequest& request);

}  // namespace zentrova_desktop::gateway_method_request
