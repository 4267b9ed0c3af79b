// The frames of the Gateway control protocol: the request frame the client
// writes, the event and response frames the Gateway sends, the error object of
// a failed response, the Event record a consumer reads, and the few facts the
// desktop draws from an error's free-form details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace gateway {

struct GatewayErrorShape {
    std::string code;
    std::string message;
    std::optional<nlohmann::json> details;
    std::optional<bool> retryable;
    std::optional<std::uint64_t> retryAfterMs;
};

namespace incoming {
struct Event {
    std::string event;
    nlohmann::json payload;
};
struct Response {
    std::string id;
    bool ok = false;
    nlohmann::json payload;
    std::optional<GatewayErrorShape> error;
};
}  // namespace incoming

// An event (index 0) or a response (index 1).
using IncomingFrame = std::variant<incoming::Event, incoming::Response>;

struct Event {
    std::string event;
    nlohmann::json payload;
    std::optional<std::uint64_t> seq;
};

// An incoming frame read once for both the session and the consumer: an event
// (index 0) already in the form the consumer reads, or a response.
using ReadFrame = std::variant<Event, incoming::Response>;

struct GatewayErrorDetails {
    std::optional<std::string> code;
    std::optional<std::string> deviceId;
    std::optional<std::string> remediationHint;
    std::optional<bool> retryable;
    std::optional<bool> pauseReconnect;

    friend bool operator==(const GatewayErrorDetails&, const GatewayErrorDetails&) = default;
};

// Compact JSON with the members of every object in ascending byte order:
// {"id":…,"method":…,"params":…,"type":"req"}. Cannot fail.
std::string request_frame_text(std::string_view id, std::string_view method, const nlohmann::json& params);
// The same text at the end of `text`, for a writer that keeps one buffer.
void append_request_frame_text(std::string& text, std::string_view id, std::string_view method,
                               const nlohmann::json& params);

// The text of one text message read as a frame; the failure's message is the
// reader's fault text (with its position for faults found in the text).
platform::Result<IncomingFrame> read_incoming_frame(std::string_view text);

// The Event record of an event frame's text.
platform::Result<Event> read_event(std::string_view text);

// Succeeds only where read_incoming_frame would, and with an event only where
// read_event would too (the values being theirs): a frame in the object form
// is read once, for both; anything else is read by those two. A failure's
// message is the fault text of the one that failed.
platform::Result<ReadFrame> read_frame_once(std::string_view text);

// Never fails: whatever is missing or malformed stays absent.
GatewayErrorDetails read_error_details(const nlohmann::json* details);
inline GatewayErrorDetails read_error_details(const std::optional<nlohmann::json>& details) {
    return read_error_details(details ? &*details : nullptr);
}

}  // namespace gateway
