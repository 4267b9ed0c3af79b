// Quick Chat's agents: the Gateway's agents list turned into the entries the
// page shows, the user's choice of agent (none: follow the Gateway's
// default), and the rule that picks the agent a message goes to. Every step
// that stores something checks the connection generation under the
// configuration lock, so a choice made against one connection never lands
// on the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_ws.hpp"
#include "gateway_client/results.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "quickchat/quickchat_records.hpp"

namespace zentrova_desktop::quickchat {
class QuickChatState;
}

namespace zentrova_desktop::quickchat_agents {

using quickchat::QuickChatAgent;
using Entries = std::vector<QuickChatAgent>;

inline constexpr std::string_view k_no_agents = "Zentrova did not report any selectable agents.";
inline constexpr std::string_view k_no_default = "Zentrova did not report a default agent.";
inline constexpr std::string_view k_selection_unavailable = "Quick Chat agent selection is unavailable.";
inline constexpr std::string_view k_retry_unavailable = "Quick Chat retry state is unavailable.";
inline constexpr std::string_view k_agent_gone = "The selected agent is no longer available.";
inline constexpr std::string_view k_dashboard_closed = "The Primary Gateway window closed.";
inline constexpr std::chrono::seconds k_cache_age{60};

// The clock the agents cache is judged by; the application may manage one
// (tests move time on), else the steady clock.
struct AgentsCacheClock {
    std::function<gateway_ws::Clock::time_point()> now = [] { return gateway_ws::Clock::now(); };
};

platform::Result<Entries> quickchat_agent_entries(const gateway::AgentsListResult& list);

// From the agents cache when it was filled under the current generation less
// than 60 whole seconds ago, else by an agents.list request whose answer
// fills the cache; then forgets a stored choice that the list no longer holds.
boost::asio::awaitable<platform::Result<Entries>> load_quickchat_agents(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    AgentsCacheClock clock);

struct LoadedAgents {
    gateway::AgentsListResult list;
    Entries entries;
};
// The same for a caller that captured `generation` earlier and needs the
// list's routing as well; `refresh` always asks the Gateway.
boost::asio::awaitable<platform::Result<LoadedAgents>> load_quickchat_agent_list(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    std::uint64_t generation, AgentsCacheClock clock, bool refresh);

platform::Result<void> reconcile_quickchat_agent_selection(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                           quickchat::QuickChatState& state, const Entries& entries);
platform::Result<void> store_quickchat_agent_selection(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                       quickchat::QuickChatState& state, const QuickChatAgent& entry);
// The stored choice while listed, else (not strict) the default entry.
platform::Result<std::optional<QuickChatAgent>> resolve_quickchat_agent(const std::optional<std::string>& stored,
                                                                        const Entries& entries, bool strict);

// The commands' bodies.
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> quickchat_agents(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    AgentsCacheClock clock);
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> quickchat_identity(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    AgentsCacheClock clock);
boost::asio::awaitable<platform::Result<nlohmann::ordered_json>> quickchat_select_agent(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    std::string agent_id, AgentsCacheClock clock);
// Waits for the main thread; for the blocking pool, not a run-time worker.
platform::Result<nlohmann::ordered_json> quickchat_show_dashboard(const korvi::AppHandle& app);

}  // namespace zentrova_desktop::quickchat_agents
