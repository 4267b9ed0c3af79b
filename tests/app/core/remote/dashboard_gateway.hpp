// The fake Gateway the remote tests connect to: it answers the agents and
// configuration the connection asks for, and serves a dashboard page beside
// its WebSocket.
#pragma once

#include <memory>
#include <string>

#include "fake_gateway/fake_gateway.hpp"

namespace zentrova_desktop::remote_test {

inline std::unique_ptr<fake_gateway::FakeGateway> dashboard_gateway(std::string page) {
    fake_gateway::Script script;
    fake_gateway::MethodHandler agents;
    agents.payload = {{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-sender"},
                      {"agents", {{{"id", "main"}}}}};
    script.handlers["agents.list"] = agents;
    fake_gateway::MethodHandler config;
    config.payload = {{"config", nlohmann::json::object()}};
    script.handlers["config.get"] = config;
    return std::make_unique<fake_gateway::FakeGateway>(fake_gateway::Options{
        .tls = false, .port = 0, .script = std::move(script),
        .http = [page = std::move(page)](const std::string&,
                                         const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", page};
        }});
}

}  // namespace zentrova_desktop::remote_test
