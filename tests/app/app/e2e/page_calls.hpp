// What the end-to-end tests do through the running program's pages and its
// desktop bridge: call a command from a page as the page would, and open
// Quick Chat as a desktop panel opens it; and a Gateway answer that records
// the chat.send requests it answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "platform/process.hpp"
#include "program_harness.hpp"

namespace app_test {

// Records the chat.send requests it answers.
class ChatLog {
public:
    std::optional<fake_gateway::MethodHandler> operator()(const std::string& method, const nlohmann::json& params) {
        if (method != "chat.send") return std::nullopt;
        std::lock_guard lock(m_mutex);
        m_messages.push_back(params.value("message", ""));
        fake_gateway::MethodHandler handler;
        handler.payload = {{"runId", params.value("idempotencyKey", "")}, {"status", "started"}};
        return handler;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    bool received(const std::string& message) {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Starts a call of `command` in the web view and leaves its answer in
// window.__answers[key], then reads it back once it is there.
inline nlohmann::json invoke_in(Program& program, const std::string& webview, const std::string& command,
                                const nlohmann::json& args, const std::string& key, std::chrono::seconds bound) {
    using nlohmann::json;
    const std::string start = "(window.__answers = window.__answers || {}, window.__answers[" + json(key).dump() +
                              "] = null, window.__KORVI_INTERNALS__.invoke(" + json(command).dump() + ", " +
                              args.dump() + ").then(v => window.__answers[" + json(key).dump() +
                              "] = {ok: v}, e => window.__answers[" + json(key).dump() +
                              "] = {err: String(e)}), true)";
    const json started = program.request({{"op", "eval"}, {"webview", webview}, {"script", start}});
    if (!started.contains("ok")) return json{{"err", "could not start the call: " + started.dump()}};
    json answer;
    const std::string read = "JSON.stringify(window.__answers[" + json(key).dump() + "])";
    test_support::wait_for(
        [&] {
            const json text = program.request({{"op", "eval"}, {"webview", webview}, {"script", read}}).value("ok", json());
            answer = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
            return answer.is_object();
        },
        bound);
    return answer.is_object() ? answer : json{{"err", "no answer within the bound"}};
}

// The app's own page has loaded in the web view (not the blank document a
// new view starts on) and can call commands.
inline bool app_page_ready(Program& program, const std::string& webview) {
    const std::string probe =
        "location.protocol === 'korvi:' && document.readyState === 'complete' && !!window.__KORVI_INTERNALS__";
    return program.request({{"op", "eval"}, {"webview", webview}, {"script", probe}}).value("ok", nlohmann::json()) ==
           true;
}

// The desktop bridge's answer to a method of its interface, through the
// session bus the test environment gave the program.
inline std::string desktop_call(const std::string& method, const std::vector<std::string>& args) {
    platform::process::Command command;
    command.program = "/usr/bin/gdbus";
    command.args = {"call", "--session", "--dest", "org.zentrova.Desktop", "--object-path", "/org/zentrova/Desktop",
                    "--method", "org.zentrova.Desktop1." + method};
    command.args.insert(command.args.end(), args.begin(), args.end());
    platform::process::CaptureLimits limits;
    limits.time_limit = std::chrono::milliseconds(20'000);
    auto ran = platform::process::run_captured(command, limits);
    if (!ran) return "error: " + ran.error().message;
    return ran->stdout_bytes + ran->stderr_bytes;
}

// The route id in GetState's answer, "('{...}',)" as gdbus prints it.
inline std::string route_id() {
    const std::string printed = desktop_call("GetState", {});
    const auto open = printed.find('{');
    const auto close = printed.rfind('}');
    if (open == std::string::npos || close == std::string::npos) return "";
    const nlohmann::json state = nlohmann::json::parse(printed.substr(open, close - open + 1), nullptr, false);
    return state.is_object() ? state.value("routeId", "") : "";
}

// Opens Quick Chat as a desktop panel does and sends `message` from it to
// agent "main": empty when the Gateway received it, else what went wrong.
inline std::string send_from_quick_chat(Program& program, ChatLog& chats, const std::string& message) {
    using namespace std::chrono_literals;
    std::string route;
    if (!test_support::wait_for([&] { return !(route = route_id()).empty(); }, 30s))
        return "no route: " + desktop_call("GetState", {});
    const std::string activated = desktop_call("Activate", {route, "quickchat", "", ""});
    if (activated != "()\n") return "Activate answered " + activated;
    if (!test_support::wait_for([&] { return app_page_ready(program, "quickchat"); }, 60s))
        return "Quick Chat's page never loaded";
    // While the connection is not up (a start, or a selection that moved
    // it), a send is answered that the Gateway is unreachable, and nothing
    // is sent: the program is usable once a send goes through. Any other
    // answer, or none, is a failure.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    nlohmann::json sent;
    for (;;) {
        sent = invoke_in(program, "quickchat", "quickchat_send", {{"message", message}, {"displayedAgentId", "main"}},
                         "send", 60s);
        if (sent.contains("ok")) break;
        const auto err = sent.find("err");
        const bool reconnecting =
            err != sent.end() && err->is_string() && err->get<std::string>() == "Gateway unreachable — retrying";
        if (!reconnecting || std::chrono::steady_clock::now() > give_up) return "quickchat_send answered " + sent.dump();
        std::this_thread::sleep_for(250ms);
    }
    if (!test_support::wait_for([&] { return chats.received(message); }, 30s)) return "the Gateway received no chat.send";
    return "";
}

}  // namespace app_test
