// fake-gateway: the test Gateway as a program, for end-to-end runs of the app.
//
//   fake-gateway [--port N] [--tls] [--scenario FILE] [--dashboard]
//
// With --dashboard it also serves, on the same port, a small dashboard page
// at "/" and a health answer at "/health", as a Gateway serves its dashboard
// beside its socket; our development CLI runs it this way.
//
// Prints the URL (and, with --tls, the certificate's SHA-256 pin) on standard
// output and serves until it receives SIGINT or SIGTERM. A scenario file is a
// JSON object with any of: "nonce", "ts", "challengeDelayMs", "challenge"
// ("normal", "missing"), "connect" ("hello", "reject", "wrong-id", "silence"),
// "hello", "rejectError", "afterConnect" (texts), and "handlers": an object of
// method name to {"kind": "payload"|"error"|"none"|"close", "payload", "error",
// "delayMs", "closeCode", "closeReason"}, and "chatReply": a text with which
// every chat.send is answered, its run acknowledged as started and then
// finished by one final chat event that carries the text.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/crypto.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    std::cerr << "usage: fake-gateway [--port N] [--tls] [--scenario FILE] [--dashboard]\n";
    return 2;
}

std::optional<fake_gateway::HttpAnswer> dashboard_page(const std::string& method, const std::string& target) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/health") return fake_gateway::HttpAnswer{200, "application/json", "{\"ok\":true}\n"};
    if (path != "/" && path != "/index.html") return std::nullopt;
    return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8",
                                    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                    "<title>Zentrova development Gateway</title></head>\n<body><h1>Zentrova "
                                    "development Gateway</h1>\n<p>This is the development Gateway of the "
                                    "desktop companion's tests, not the product's Gateway.</p></body></html>\n"};
}

fake_gateway::Script read_scenario(const nlohmann::json& s) {
    using fake_gateway::MethodHandler;
    using fake_gateway::Script;
    Script script;
    script.nonce = s.value("nonce", script.nonce);
    script.ts = s.value("ts", script.ts);
    script.challenge_delay = std::chrono::milliseconds(s.value("challengeDelayMs", 0));
    if (s.value("challenge", "normal") == "missing") script.challenge = Script::Challenge::missing;
    const std::string connect = s.value("connect", "hello");
    if (connect == "reject") script.connect_answer = Script::ConnectAnswer::reject;
    if (connect == "wrong-id") script.connect_answer = Script::ConnectAnswer::wrong_id;
    if (connect == "silence") script.connect_answer = Script::ConnectAnswer::silence;
    if (s.contains("hello")) script.hello = s["hello"];
    if (s.contains("rejectError")) script.reject_error = s["rejectError"];
    if (s.contains("afterConnect"))
        for (const auto& text : s["afterConnect"]) script.after_connect.push_back(text.get<std::string>());
    if (s.contains("handlers")) {
        for (const auto& [method, h] : s["handlers"].items()) {
            MethodHandler handler;
            const std::string kind = h.value("kind", "payload");
            if (kind == "error") handler.kind = MethodHandler::Kind::error;
            if (kind == "none") handler.kind = MethodHandler::Kind::none;
            if (kind == "close") handler.kind = MethodHandler::Kind::close;
            if (h.contains("payload")) handler.payload = h["payload"];
            if (h.contains("error")) handler.error = h["error"];
            handler.delay = std::chrono::milliseconds(h.value("delayMs", 0));
            if (h.contains("closeCode")) handler.close_code = h["closeCode"].get<std::uint16_t>();
            handler.close_reason = h.value("closeReason", "");
            script.handlers[method] = handler;
        }
    }
    return script;
}

// Answers chat.send with a started run, then ends the run with `text` on the
// same connection. The event is posted behind the acknowledgement, so the
// client reads it second.
void reply_to_chat(fake_gateway::Script& script, std::string text,
                   std::shared_ptr<std::atomic<fake_gateway::FakeGateway*>> gateway) {
    script.responder = [text = std::move(text), gateway](const std::string& method, const nlohmann::json& params)
        -> std::optional<fake_gateway::MethodHandler> {
        fake_gateway::FakeGateway* const server = gateway->load();
        if (method != "chat.send" || !server) return std::nullopt;
        const auto run = params.value("idempotencyKey", "");
        // The connection that sent this request has recorded it last.
        const auto records = server->connections();
        std::size_t connection = records.size();
        for (std::size_t i = records.size(); i-- > 0 && connection == records.size();) {
            const auto& frames = records[i].frames;
            if (!frames.empty() && frames.back().find(run) != std::string::npos) connection = i;
        }
        if (run.empty() || connection == records.size()) return std::nullopt;
        fake_gateway::MethodHandler ack;
        ack.payload = {{"runId", run}, {"status", "started"}};
        nlohmann::json message{{"role", "assistant"},
                               {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
        server->send_event_on(connection, "chat",
                              {{"runId", run},
                               {"sessionKey", params.value("sessionKey", "")},
                               {"state", "final"},
                               {"message", std::move(message)}});
        return ack;
    };
}

}  // namespace

int main(int argc, char** argv) {
    fake_gateway::Options options;
    auto gateway_slot = std::make_shared<std::atomic<fake_gateway::FakeGateway*>>(nullptr);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--dashboard") {
            options.http = dashboard_page;
        } else if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--scenario" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            std::stringstream text;
            text << in.rdbuf();
            auto scenario = nlohmann::json::parse(text.str(), nullptr, false);
            if (!in || !scenario.is_object()) {
                std::cerr << "fake-gateway: the scenario file is not a JSON object\n";
                return 2;
            }
            options.script = read_scenario(scenario);
            if (scenario.contains("chatReply")) {
                if (!scenario["chatReply"].is_string()) {
                    std::cerr << "fake-gateway: the scenario's chatReply is not a text\n";
                    return 2;
                }
                reply_to_chat(options.script, scenario["chatReply"].get<std::string>(), gateway_slot);
            }
        } else {
            return usage();
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    fake_gateway::FakeGateway gateway(options);
    gateway_slot->store(&gateway);
    std::cout << gateway.url() << "\n";
    if (options.tls) std::cout << platform::crypto::hex_lower(gateway.certificate_sha256()) << "\n";
    std::cout.flush();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
