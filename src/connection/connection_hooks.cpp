/*
 * Relays Gateway events to the Quick Chat page, announces a prepared send there, and stops work
 * that belongs to a connection since replaced. What goes to the page leaves as JSON text through
 * the shell's emit, stamped with a generation. The guards compare a caller's generation with the
 * client's while holding the configuration lock, and fail with the k_generation_moved text when
 * they differ.
 */
#include "connection/connection_hooks.hpp"

#include "connection/connection_text.hpp"

#include "connection/gateway_ws.hpp"

namespace zentrova_desktop::connection_hooks {

// A chat event whose payload is an array, a string or a number is dropped, as is any event of
// another name.
void emit_quickchat_chat_event(const ConnectionApp& app, const gateway::Event& event, std::uint64_t generation,
                               std::atomic<bool>& accent_refresh) {
    // A frame without a payload is an empty one.
    if (event.event == "chat" && (event.payload.is_object() || event.payload.is_null())) {
        // The event is const, so the stamp goes on a copy; a "gatewayGeneration" already in the
        // payload is overwritten.
        nlohmann::json copy = event.payload.is_null() ? nlohmann::json::object() : event.payload;
        copy["gatewayGeneration"] = generation;
        // Only a shell that can no longer queue events refuses; its pages are gone.
        if (app.shell) (void)app.shell->emit(k_quickchat_window, "quickchat:chat-event", copy.dump());
    } else if (event.event == "config.changed") {
        // Only raises a flag, so several changes before the flag is next read count as one.
        accent_refresh.store(true);
    }
}

// `request_generation` is checked against the client, while `attempt_generation` is the one the
// page is told.
platform::Result<void> emit_quickchat_send_prepared(gateway_ws::GatewayClient& client,
                                                    std::uint64_t request_generation, const ConnectionApp& app,
                                                    const gateway::ChatSendParams& params,
                                                    std::uint64_t attempt_generation) {
    // Held until the function returns, so code that changes the generation under this lock cannot
    // slip in between the check and the emit.
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != request_generation)
        return platform::fail(std::string(gateway_ws::k_generation_moved));
    nlohmann::ordered_json payload;
    payload["sessionKey"] = params.sessionKey;
    // The key is present even without an agent; the page then gets null.
    payload["agentId"] = params.agentId ? nlohmann::ordered_json(*params.agentId) : nlohmann::ordered_json(nullptr);
    payload["runId"] = params.idempotencyKey;
    payload["gatewayGeneration"] = attempt_generation;
    // The shell's emit only queues, so holding the lock here never waits.
    if (!app.shell) return platform::fail("Could not prepare the Quick Chat reply: no shell");
    auto emitted = app.shell->emit(k_quickchat_window, "quickchat:send-prepared", payload.dump());
    if (!emitted) return platform::fail(connection_text::concat("Could not prepare the Quick Chat reply: ", emitted.error().message));
    return {};
}

platform::Result<gateway::AgentsListResult> keep_if_same_gateway_generation(gateway_ws::GatewayClient& client,
                                                                            std::uint64_t generation,
                                                                            gateway::AgentsListResult agents) {
    if (auto same = check_quickchat_gateway_generation(client, generation); !same) return std::unexpected(same.error());
    return agents;
}

// The lock is released on return, so success describes only the moment of the check.
platform::Result<void> check_quickchat_gateway_generation(gateway_ws::GatewayClient& client,
                                                          std::uint64_t generation) {
    auto config = client.config.lock_or(gateway_ws::k_config_unavailable);
    if (!config) return std::unexpected(config.error());
    if (client.generation.load() != generation) return platform::fail(std::string(gateway_ws::k_generation_moved));
    return {};
}

}  // namespace zentrova_desktop::connection_hooks
