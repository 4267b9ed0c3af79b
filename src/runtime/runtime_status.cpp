/*
 * Runs the CLI's deep Gateway status, parses it and decides from the document whether the
 * service's runtime may be switched. The text goes through a parser callback that drops a runtime
 * intent with repeated pin members. The resulting JSON value is then passed to the readers, which
 * keep no state between calls and look members up through at_pointer. The switch check reads the
 * pin first, then the paused state, then the definition, and stops at the first failure with a
 * fixed text.
 */
#include "runtime/runtime_status.hpp"

#include <vector>

#include "runtime/cli_run.hpp"

namespace zentrova_desktop::runtime_status {

using nlohmann::json;
using platform::fail;

namespace {

// Remembers, while nlohmann parses, which keys the object being read has
// named so far, so that a repeated pin member can be told from a single one.
struct Frame {
    bool object = false;
    std::string key;
    int revisions = 0;
    int definitions = 0;
};

// The stack must be exactly three deep: the document, its "service" object and the "runtimeIntent"
// object in that. A member called "revision" elsewhere, such as /service/revision with a stack of
// two, is therefore not counted.
bool is_intent_frame(const std::vector<Frame>& stack) {
    return stack.size() == 3 && stack[0].object && stack[0].key == "service" && stack[1].object &&
           stack[1].key == "runtimeIntent" && stack[2].object;
}

std::optional<ExpectedPin> pin_from(const json& value) {
    ExpectedPin pin;
    const json* revision = nullptr;
    const json* definition = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("revision"); it != value.end()) revision = &*it;
        if (auto it = value.find("definition"); it != value.end()) definition = &*it;
    } else if (value.is_array()) {
        if (value.size() != 2) return std::nullopt;
        revision = &value[0];
        definition = &value[1];
    } else {
        return std::nullopt;
    }
    if (!revision || !revision->is_string()) return std::nullopt;
    pin.revision = revision->get<std::string>();
    // An absent definition and an explicit null both give a pin without one; a definition of
    // another type refuses the whole pin.
    if (definition && !definition->is_null()) {
        if (!definition->is_string()) return std::nullopt;
        pin.definition = definition->get<std::string>();
    }
    return pin;
}

platform::Result<> unsafe() { return fail(std::string(k_unsafe_definition_text)); }

}  // namespace

// Walks one token a step and answers a pointer into doc, so the result lives no longer than doc
// does. An empty pointer answers doc itself, and one that does not begin with a slash answers
// null.
const json* at_pointer(const json& doc, std::string_view pointer) {
    const json* here = &doc;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const auto end = pointer.find('/');
        const std::string token(pointer.substr(0, end));
        // The rest keeps its leading slash for the next round: "/service/loaded" gives the token
        // "service" and leaves "/loaded".
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        if (here->is_object()) {
            auto it = here->find(token);
            if (it == here->end()) return nullptr;
            here = &*it;
        } else if (here->is_array()) {
            // Nine digits at most keep the index below 1,000,000,000, so std::stoul neither throws
            // nor overflows.
            if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos || token.size() > 9)
                return nullptr;
            const auto index = std::stoul(token);
            if (index >= here->size()) return nullptr;
            here = &(*here)[index];
        } else {
            return nullptr;
        }
    }
    return here;
}

std::optional<std::string> text_at(const json& doc, std::string_view pointer) {
    const json* value = at_pointer(doc, pointer);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> integer_at(const json& doc, std::string_view pointer) {
    const json* value = at_pointer(doc, pointer);
    if (!value) return std::nullopt;
    // The parser stores 5 as unsigned, while a value built in code may hold it as signed; both are
    // taken. -1 and 5.0 give nothing.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

bool is_true_at(const json& doc, std::string_view pointer) {
    const json* value = at_pointer(doc, pointer);
    return value && value->is_boolean() && value->get<bool>();
}

platform::Result<json> parse_deep_status(std::string_view text) {
    std::vector<Frame> stack;
    json::parser_callback_t watch = [&stack](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                stack.push_back(Frame{event == json::parse_event_t::object_start, {}, 0, 0});
                break;
            case json::parse_event_t::key:
                if (!stack.empty()) {
                    stack.back().key = parsed.is_string() ? parsed.get<std::string>() : std::string();
                    if (is_intent_frame(stack)) {
                        if (stack.back().key == "revision") ++stack.back().revisions;
                        if (stack.back().key == "definition") ++stack.back().definitions;
                    }
                }
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: {
                bool keep = true;
                // Answering false makes the parser discard the finished object. With "revision"
                // named twice the count is 2, the intent goes, and read_expected_pin later fails
                // as for a CLI without one. The test must precede the pop, which removes the frame
                // it reads.
                if (is_intent_frame(stack) && (stack.back().revisions > 1 || stack.back().definitions > 1))
                    keep = false;
                if (!stack.empty()) stack.pop_back();
                return keep;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), watch, false);
    if (doc.is_discarded()) return fail(std::string(k_invalid_json_text));
    return doc;
}

platform::Result<json> gateway_runtime_status(const LocalCli& cli, bool probe) {
    std::vector<std::string> args{"gateway", "status", "--deep", "--json"};
    if (!probe) args.emplace_back("--no-probe");
    auto command = cli_location::cli_command(cli, args);
    if (!command) return fail(command.error().text());
    auto output = cli_run::run_cli_step(std::move(*command), k_status_step);
    if (!output) return std::unexpected(output.error());
    auto doc = parse_deep_status(output->stdout_bytes);
    if (!doc) return doc;
    const json* service = at_pointer(*doc, "/service");
    if (!service || !service->is_object()) return fail(std::string(k_old_cli_text));
    return doc;
}

platform::Result<ExpectedPin> read_expected_pin(const json& status) {
    const json* intent = at_pointer(status, "/service/runtimeIntent");
    // A missing status compares unequal to "known" as well, so an intent of unknown state is
    // refused before its pin is read.
    if (!intent || !intent->is_object() || text_at(*intent, "/status") != "known")
        return fail(std::string(k_old_cli_text));
    auto pin = pin_from(*intent);
    if (!pin) return fail(std::string(k_old_cli_text));
    return *pin;
}

std::string expected_pin_json(const ExpectedPin& pin) {
    nlohmann::ordered_json doc;
    doc["revision"] = pin.revision;
    doc["definition"] = pin.definition ? nlohmann::ordered_json(*pin.definition) : nlohmann::ordered_json(nullptr);
    // Invalid UTF-8 in the pin is replaced instead of making dump throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absence has to be stated: loaded must be present and false. Without that member the service does
// not count as absent.
bool service_absent(const json& status) {
    const json* loaded = at_pointer(status, "/service/loaded");
    const json* command = at_pointer(status, "/service/command");
    return loaded && loaded->is_boolean() && !loaded->get<bool>() && (!command || command->is_null());
}

bool service_paused(const json& status) {
    const json* args = at_pointer(status, "/service/command/programArguments");
    // Without a command there is no service to start, so a fresh install is not taken for a paused
    // one.
    if (!args || !args->is_array()) return false;
    const json* loaded = at_pointer(status, "/service/loaded");
    const bool not_loaded = loaded && loaded->is_boolean() && !loaded->get<bool>();
    return not_loaded || text_at(status, "/service/runtime/status") == "stopped";
}

platform::Result<> check_runtime_intent(const json& status, bool fresh_install) {
    auto pin = read_expected_pin(status);
    if (!pin) return std::unexpected(pin.error());
    if (service_paused(status)) return fail(std::string(k_paused_text));
    const auto mutation = text_at(status, "/service/definitionMutation");
    // A fresh install is refused just for "sealed", so a missing value passes; replacing an
    // existing definition needs "writable" spelled out, so a missing value fails.
    if (fresh_install ? mutation == "sealed" : mutation != "writable") return unsafe();
    if (is_true_at(status, "/service/launcherOverridden")) return unsafe();
    if (is_true_at(status, "/config/mismatch")) return unsafe();
    if (!text_at(status, "/service/revision")) return unsafe();
    const auto daemon = text_at(status, "/config/daemon/path");
    if (!daemon || daemon->empty() || daemon->front() != '/') return unsafe();
    if (fresh_install) {
        if (!service_absent(status) || pin->definition) return fail(std::string(k_changed_text));
        return {};
    }
    const json* args = at_pointer(status, "/service/command/programArguments");
    // An existing service must be loaded and running with a known definition; anything less, a
    // missing member included, ends as an unknown state.
    if (!args || !args->is_array() || !pin->definition || !is_true_at(status, "/service/loaded") ||
        text_at(status, "/service/runtime/status") != "running" || text_at(status, "/service/targetRole") != "target")
        return fail(std::string(k_unknown_state_text));
    return {};
}

std::string describe_service_runtime(const json& status) {
    const json* args = at_pointer(status, "/service/command/programArguments");
    if (!args || !args->is_array() || args->empty() || !(*args)[0].is_string()) return std::string(k_no_service_text);
    const std::string word = text_at(status, "/service/runtimeIntent/pin/runtime").value_or("runtime");
    return word + ": " + (*args)[0].get<std::string>();
}

}  // namespace zentrova_desktop::runtime_status
