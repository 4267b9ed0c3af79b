// Chat history records as a Gateway writes them, for the tests of reply
// recovery: a record with its transcript identity, a user turn of a run and
// an assistant record of a run.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zentrova_desktop::quickchat_history_records {

using nlohmann::json;

inline constexpr const char* k_run = "2f1c3a7e-5b6d-4e8f-9a0b-1c2d3e4f5a6b";

// A history record: `fields` with the transcript identity put under
// "__zentrova" (keys already there, such as "runId", are kept).
inline json record(const std::string& id, std::uint64_t seq, std::uint64_t raw_seq, json fields = json::object(),
                   const std::string& source = "main.jsonl") {
    json& meta = fields["__zentrova"];
    if (!meta.is_object()) meta = json::object();
    meta["id"] = id;
    meta["seq"] = seq;
    meta["transcriptPosition"] = {{"source", source}, {"rawSeq", raw_seq}};
    return fields;
}

inline json user_turn(const std::string& id, std::uint64_t seq, std::uint64_t raw_seq,
                      const std::string& run = k_run) {
    return record(id, seq, raw_seq, {{"role", "user"}, {"content", "hello"}, {"idempotencyKey", run + ":user"}});
}

inline json reply_record(const std::string& id, std::uint64_t seq, std::uint64_t raw_seq, const std::string& text,
                         const std::string& stop = "stop", const std::string& run = k_run) {
    return record(id, seq, raw_seq,
                  {{"role", "assistant"},
                   {"content", json::array({{{"type", "text"}, {"text", text}}})},
                   {"stopReason", stop},
                   {"provider", "anthropic"},
                   {"__zentrova", {{"runId", run}}}});
}

}  // namespace zentrova_desktop::quickchat_history_records
