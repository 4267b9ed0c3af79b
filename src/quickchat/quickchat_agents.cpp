/*
 * Supplies the agents that Quick Chat offers and keeps the stored choice in line with them. A load
 * takes the list from the cache if it belongs to the same connection generation and is recent
 * enough, and otherwise asks the Gateway; it then builds the entries and forgets a stored id that
 * is no longer among them. The generation noted at the start is compared again under the config
 * lock before the selection is written, so a list from one connection does not alter the choice
 * under another. Locks are taken in the order config, selection, retry, and those taken here are
 * released before a co_await.
 */
#include "quickchat/quickchat_agents.hpp"

#include <algorithm>
#include <future>

#include "connection/connection_hooks.hpp"
#include "connection/gateway_requests.hpp"
#include "korvi/format.hpp"
#include "korvi/main_thread.hpp"
#include "platform/fatal.hpp"
#include "platform/text.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_dashboard.hpp"
#include "quickchat/quickchat_records.hpp"

namespace zentrova_desktop::quickchat_agents {

namespace {

using Answer = platform::Result<nlohmann::ordered_json>;

// Blank text becomes none just like absent text, so that callers fall through to their next source
// instead of showing an empty label.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = platform::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The pointer leads into `entries` and holds only while that vector lives unchanged; null means
// that no entry has this id.
const QuickChatAgent* find_entry(const Entries& entries, std::string_view id) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const QuickChatAgent& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// A fresh copy from the cache, or none; the cache is only read here.
platform::Result<std::optional<gateway::AgentsListResult>> cached_agents(gateway_ws::GatewayClient& client,
                                                                         std::uint64_t generation,
                                                                         const AgentsCacheClock& clock) {
    auto cache = client.agents_cache.lock_or(gateway_ws::k_agents_unavailable);
    if (!cache) return std::unexpected(cache.error());
    const auto& entry = **cache;
    // A list from another generation is treated as a miss, not an error, so the caller goes on to
    // fetch a new one.
    if (!entry || entry->generation != generation) return std::optional<gateway::AgentsListResult>{};
    // Age is counted in whole seconds, rounded down, and reaching the limit already counts as too
    // old. With a limit of 10 seconds, an entry 9.9 seconds old counts as 9 and is used, while one
    // of 10.0 is not.
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock.now() - entry->fetched_at);
    if (elapsed >= k_cache_age) return std::optional<gateway::AgentsListResult>{};
    return std::optional<gateway::AgentsListResult>(entry->agents);
}

}  // namespace

platform::Result<Entries> quickchat_agent_entries(const gateway::AgentsListResult& list) {
    Entries entries;
    for (const auto& agent : list.agents) {
        // System agents are dropped before anything else is decided, so they can be neither
        // offered nor made the default.
        if (agent.kind && *agent.kind == "system") continue;
        QuickChatAgent entry;
        entry.id = agent.id;
        const auto identity_name = agent.identity ? trimmed_text(agent.identity->name) : std::nullopt;
        const auto own_name = trimmed_text(agent.name);
        // The identity's name wins, then the agent's own name, then the id, so a missing name
        // still leaves something to show. An identity name of "  " with an own name of "Ada" gives
        // "Ada"; with both blank, the agent "main" is shown as "main".
        entry.name = identity_name ? *identity_name : own_name ? *own_name : agent.id;
        if (agent.identity) {
            entry.emoji = trimmed_text(agent.identity->emoji);
            entry.avatarUrl = trimmed_text(agent.identity->avatarUrl);
        }
        entry.isDefault = !list.selectionRequired && agent.id == list.defaultId;
        entries.push_back(std::move(entry));
    }
    // Tested before selectionRequired, so a list of nothing but system agents fails even when the
    // user has to choose.
    if (entries.empty()) return platform::fail(std::string(k_no_agents));
    if (list.selectionRequired) return entries;
    // A default can be missing although defaultId is set: it may name an agent that is not listed,
    // or a system agent skipped above. When a selection is required no entry is marked, which is
    // why that case has already returned.
    if (std::none_of(entries.begin(), entries.end(), [](const QuickChatAgent& e) { return e.isDefault; }))
        return platform::fail(std::string(k_no_default));
    return entries;
}

boost::asio::awaitable<platform::Result<Entries>> load_quickchat_agents(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    AgentsCacheClock clock) {
    // Read before `client` is moved into the call below, where the pointer is given up.
    const std::uint64_t generation = client->generation.load();
    auto loaded = co_await load_quickchat_agent_list(std::move(client), std::move(state), generation,
                                                     std::move(clock), false);
    if (!loaded) co_return platform::Result<Entries>(std::unexpected(loaded.error()));
    co_return std::move(loaded->entries);
}

boost::asio::awaitable<platform::Result<LoadedAgents>> load_quickchat_agent_list(
    std::shared_ptr<gateway_ws::GatewayClient> client, std::shared_ptr<quickchat::QuickChatState> state,
    std::uint64_t generation, AgentsCacheClock clock, bool refresh) {
    using Result = platform::Result<LoadedAgents>;
    // Comes before the cache lookup, so a cached list is not served while the connection is down.
    if (client->current_state() != gateway_ws::GatewayConnectionState::Up)
        co_return Result(platform::fail(std::string(gateway_ws::k_unreachable)));
    std::optional<gateway::AgentsListResult> cached;
    if (!refresh) {
        auto hit = cached_agents(*client, generation, clock);
        if (!hit) co_return Result(std::unexpected(hit.error()));
        cached = std::move(*hit);
    }
    LoadedAgents loaded;
    if (cached) {
        // The entry matched the generation asked for, but the connection may have moved on since
        // that number was read, and then the list must not be used.
        if (auto same = connection_hooks::check_quickchat_gateway_generation(*client, generation); !same)
            co_return Result(std::unexpected(same.error()));
        loaded.list = std::move(*cached);
    } else {
        auto fetched = co_await gateway_requests::call_gateway_method<gateway::AgentsListResult>(
            client, gateway_method_request::AgentsList{});
        if (!fetched) co_return Result(std::unexpected(fetched.error()));
        // The list is stored as received, before system agents are filtered out. A failure to
        // store ends the load, so the fetched list is not used either.
        if (auto stored = gateway_ws::cache_gateway_agents(*client, generation, *fetched); !stored)
            co_return Result(std::unexpected(stored.error()));
        loaded.list = std::move(*fetched);
    }
    auto entries = quickchat_agent_entries(loaded.list);
    if (!entries) co_return Result(std::unexpected(entries.error()));
    // Runs for cached and fetched lists alike, so each successful load leaves a stored id that is
    // in the entries, or none.
    if (auto kept = reconcile_quickchat_agent_selection(*client, generation, *state, *entries); !kept)
        co_return Result(std::unexpected(kept.error()));
    loaded.entries = std::move(*entries);
    co_return loaded;
}

platform::Result<void> reconcile_quickchat_agent_selection(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                           quickchat::QuickChatState& state, const Entries& entries) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    // The config lock stays held from this comparison until the selection is written, so a
    // generation change made under that lock cannot fall between the two.
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    auto selection = state.agent_selection().lock_or(k_selection_unavailable);
    if (!selection) return std::unexpected(selection.error());
    auto& stored = **selection;
    // With "b" stored and only "a" and "c" in the entries, the choice is cleared; with nothing
    // stored, nothing changes.
    if (stored && !find_entry(entries, *stored)) stored.reset();
    return {};
}

// The default agent is stored as none rather than by its id, so the choice follows the Gateway's
// default. If "a" is picked while it is the default and "b" becomes the default later, resolving
// gives "b"; an agent picked while it was not the default stays chosen by id.
platform::Result<void> store_quickchat_agent_selection(gateway_ws::GatewayClient& client, std::uint64_t generation,
                                                       quickchat::QuickChatState& state, const QuickChatAgent& entry) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    auto selection = state.agent_selection().lock_or(k_selection_unavailable);
    if (!selection) return std::unexpected(selection.error());
    // All locks are in hand before the first write, so a failure to get one leaves both the
    // selection and the pending send as they were.
    auto retry = state.retry_state().lock_or(k_retry_unavailable);
    if (!retry) return std::unexpected(retry.error());
    // A pending send to another agent must not lend its turn to this one.
    auto& pending = **retry;
    if (pending && pending->agent.id != entry.id) pending.reset();
    **selection = entry.isDefault ? std::nullopt : std::optional<std::string>(entry.id);
    return {};
}

platform::Result<std::optional<QuickChatAgent>> resolve_quickchat_agent(const std::optional<std::string>& stored,
                                                                        const Entries& entries, bool strict) {
    if (stored) {
        if (const auto* chosen = find_entry(entries, *stored)) return std::optional<QuickChatAgent>(*chosen);
        // A strict caller gets an error for a stored agent that has disappeared; otherwise the
        // search continues with the default.
        if (strict) return platform::fail(std::string(k_agent_gone));
    }
    auto it = std::find_if(entries.begin(), entries.end(), [](const QuickChatAgent& e) { return e.isDefault; });
    // None is a valid answer, not a failure: no usable choice is stored and no entry is the
    // default, as happens when a selection is required.
    if (it == entries.end()) return std::optional<QuickChatAgent>{};
    return std::optional<QuickChatAgent>(*it);
}

boost::asio::awaitable<Answer> quickchat_agents(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                std::shared_ptr<quickchat::QuickChatState> state,
                                                AgentsCacheClock clock) {
    auto entries = co_await load_quickchat_agents(std::move(client), std::move(state), std::move(clock));
    if (!entries) co_return Answer(std::unexpected(entries.error()));
    // Starts as an array, since a default-constructed value would be null. An empty list does not
    // get this far, because the load fails when there are no entries.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : *entries) list.push_back(quickchat::to_json(entry));
    co_return list;
}

boost::asio::awaitable<Answer> quickchat_identity(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                  std::shared_ptr<quickchat::QuickChatState> state,
                                                  AgentsCacheClock clock) {
    std::optional<std::string> stored;
    {
        // The inner block releases the lock before the load, which takes the same lock itself when
        // it reconciles the selection.
        auto selection = state->agent_selection().lock_or(k_selection_unavailable);
        if (!selection) co_return Answer(std::unexpected(selection.error()));
        stored = **selection;
    }
    // The load may forget the stored id; this answer goes by the copy.
    auto entries = co_await load_quickchat_agents(std::move(client), std::move(state), std::move(clock));
    if (!entries) co_return Answer(std::unexpected(entries.error()));
    auto chosen = resolve_quickchat_agent(stored, *entries, false);
    if (!chosen) co_return Answer(std::unexpected(chosen.error()));
    // Null tells the page that an agent still has to be chosen.
    if (!*chosen) co_return nlohmann::ordered_json(nullptr);
    co_return quickchat::to_json(**chosen);
}

boost::asio::awaitable<Answer> quickchat_select_agent(std::shared_ptr<gateway_ws::GatewayClient> client,
                                                      std::shared_ptr<quickchat::QuickChatState> state,
                                                      std::string agent_id, AgentsCacheClock clock) {
    const std::string wanted(platform::text::trim(agent_id));
    // Noted before the load, which reads the generation again for itself. If the connection
    // changes in between, storing is refused and the choice is not saved against the wrong agent
    // list.
    const std::uint64_t generation = client->generation.load();
    auto entries = co_await load_quickchat_agents(client, state, std::move(clock));
    if (!entries) co_return Answer(std::unexpected(entries.error()));
    const auto* entry = find_entry(*entries, wanted);
    // An unknown id ends the command before anything is stored, so the earlier choice remains
    // unless the load itself has cleared it.
    if (!entry) co_return Answer(platform::fail(korvi::format("Unknown Quick Chat agent \"{}\".", wanted)));
    const QuickChatAgent chosen = *entry;
    if (auto stored = store_quickchat_agent_selection(*client, generation, *state, chosen); !stored)
        co_return Answer(std::unexpected(stored.error()));
    co_return quickchat::to_json(chosen);
}

Answer quickchat_show_dashboard(const korvi::AppHandle& app) {
    // Shared with the reply closure, so the promise stays alive until set_value has finished
    // there, even if this function has already woken and returned.
    auto promise = std::make_shared<std::promise<platform::Result<void>>>();
    auto future = promise->get_future();
    const bool posted = app.main_thread().post_with_reply(
        [app]() -> platform::Result<void> {
            // The setup routine installs the step before any window exists.
            auto dashboard = app.state<quickchat::QuickChatDashboard>();
            if (!dashboard->show) platform::fatal("the Quick Chat dashboard step is not installed");
            return dashboard->show(app);
        },
        [promise](platform::Result<platform::Result<void>> reply) {
            // The outer result tells whether the step ran at all, and the inner one is the answer
            // of the dashboard step itself.
            if (!reply) {
                promise->set_value(platform::fail(std::string(k_dashboard_closed)));
            } else {
                promise->set_value(std::move(*reply));
            }
        });
    if (!posted) return platform::fail(korvi::event_loop_unavailable);
    // Blocks the calling thread until the reply arrives. Returning early when the post fails
    // matters, because there would be no step left to wait for.
    auto shown = future.get();
    if (!shown) return std::unexpected(shown.error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace zentrova_desktop::quickchat_agents
