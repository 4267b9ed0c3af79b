// The records Quick Chat keeps between a page's calls: the agent entries the
// page lists, and the one send that may be retried with its acknowledged
// routing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway_client/results.hpp"

namespace zentrova_desktop::quickchat {

// One selectable agent as the page sees it.
struct QuickChatAgent {
    std::string id;
    std::string name;
    std::optional<std::string> emoji;
    std::optional<std::string> avatarUrl;
    bool isDefault = false;

    friend bool operator==(const QuickChatAgent&, const QuickChatAgent&) = default;
};

// Keys in the field order; an absent emoji or avatar is null, never left out.
nlohmann::ordered_json to_json(const QuickChatAgent& agent);

// The acknowledged routing of one turn.
struct QuickChatReceipt {
    std::string sessionKey;
    std::optional<std::string> agentId;
    gateway::QuickChatAck ack;
    std::uint64_t gatewayGeneration = 0;
};

using AttemptId = std::array<std::uint8_t, 16>;

// The one send that a retry of the same message reuses.
struct PendingQuickChatSend {
    std::string message;
    QuickChatAgent agent;
    std::string scope;
    std::string mainKey;
    std::string idempotencyKey;
    std::optional<QuickChatReceipt> receipt;
    std::uint64_t gatewayGeneration = 0;
    std::optional<std::string> recoverySessionId;
    AttemptId attemptId{};
};

}  // namespace zentrova_desktop::quickchat
