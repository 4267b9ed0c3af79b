// Reading and writing the protocol's frames through the strict record reader.
#include "gateway_client/frames.hpp"

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/tagged.hpp"
#include "platform/json/write.hpp"
#include "platform/text.hpp"

namespace gateway {

namespace json = platform::json;
using json::Flag;

namespace {

// Frames may nest 127 levels, the frame's own object being the first.
constexpr json::ReadOptions frame_read_options{.max_depth = 127};

const json::Record<GatewayErrorShape>& error_shape_record() {
    static const auto r = json::Record<GatewayErrorShape>("struct GatewayErrorShape")
                              .member("code", &GatewayErrorShape::code, Flag::defaulted)
                              .member("message", &GatewayErrorShape::message, Flag::defaulted)
                              .member("details", &GatewayErrorShape::details, Flag::defaulted)
                              .member("retryable", &GatewayErrorShape::retryable, Flag::defaulted)
                              .member("retryAfterMs", &GatewayErrorShape::retryAfterMs, Flag::defaulted);
    return r;
}

// The response variant, shared by the frame reader and the event-first reader.
const json::Record<incoming::Response>& response_record() {
    static const auto record =
        json::Record<incoming::Response>("struct variant IncomingFrame::Response")
            .member("id", &incoming::Response::id)
            .member("ok", &incoming::Response::ok)
            .member("payload", &incoming::Response::payload, Flag::defaulted)
            .member("error", &incoming::Response::error, error_shape_record(), Flag::defaulted);
    return record;
}

const json::Tagged<IncomingFrame>& incoming_frame_shape() {
    static const auto event = json::Record<incoming::Event>("struct variant IncomingFrame::Event")
                                  .member("event", &incoming::Event::event)
                                  .member("payload", &incoming::Event::payload, Flag::defaulted);
    static const auto tagged = json::Tagged<IncomingFrame>("internally tagged enum IncomingFrame", "type")
                                   .variant("event", event)
                                   .variant("res", response_record());
    return tagged;
}

const json::Record<Event>& event_record() {
    static const auto r = json::Record<Event>("struct Event")
                              .member("event", &Event::event)
                              .member("payload", &Event::payload, Flag::defaulted)
                              .member("seq", &Event::seq, Flag::defaulted);
    return r;
}

// The frame's own members with its tag read as one more member: a plain
// record reads its members as they come, where the tagged reader has to hold
// every member before a late tag (as in frames whose members are sorted) and
// read them again.
struct TypedEventFrame {
    std::string type;
    std::string event;
    nlohmann::json payload;
    std::optional<std::uint64_t> seq;
};

struct TypedResponseFrame {
    std::string type;
    std::string id;
    bool ok = false;
    nlohmann::json payload;
    std::optional<GatewayErrorShape> error;
};

const json::Record<TypedEventFrame>& typed_event_record() {
    static const auto r = json::Record<TypedEventFrame>("struct Event")
                              .member("type", &TypedEventFrame::type)
                              .member("event", &TypedEventFrame::event)
                              .member("payload", &TypedEventFrame::payload, Flag::defaulted)
                              .member("seq", &TypedEventFrame::seq, Flag::defaulted);
    return r;
}

const json::Record<TypedResponseFrame>& typed_response_record() {
    static const auto r =
        json::Record<TypedResponseFrame>("struct variant IncomingFrame::Response")
            .member("type", &TypedResponseFrame::type)
            .member("id", &TypedResponseFrame::id)
            .member("ok", &TypedResponseFrame::ok)
            .member("payload", &TypedResponseFrame::payload, Flag::defaulted)
            .member("error", &TypedResponseFrame::error, error_shape_record(), Flag::defaulted);
    return r;
}

std::optional<ReadFrame> read_typed_event(std::string_view text) {
    auto frame = json::read_text(typed_event_record(), text, frame_read_options);
    if (!frame || frame->type != "event") return std::nullopt;
    return ReadFrame(std::in_place_index<0>,
                     Event{std::move(frame->event), std::move(frame->payload), frame->seq});
}

std::optional<ReadFrame> read_typed_response(std::string_view text) {
    auto frame = json::read_text(typed_response_record(), text, frame_read_options);
    if (!frame || frame->type != "res") return std::nullopt;
    return ReadFrame(std::in_place_index<1>, incoming::Response{std::move(frame->id), frame->ok,
                                                                std::move(frame->payload), std::move(frame->error)});
}

const json::Tagged<ReadFrame>& read_frame_shape() {
    static const auto tagged = json::Tagged<ReadFrame>("internally tagged enum IncomingFrame", "type")
                                   .variant("event", event_record())
                                   .variant("res", response_record());
    return tagged;
}

std::optional<std::string> detail_text(const nlohmann::json& details, const char* name, std::size_t limit) {
    const auto it = details.find(name);
    if (it == details.end() || !it->is_string()) return std::nullopt;
    const std::string collapsed = platform::text::collapse_white_space(it->get_ref<const std::string&>());
    if (collapsed.empty()) return std::nullopt;
    return std::string(platform::text::truncate_chars(collapsed, limit));
}

std::optional<bool> detail_flag(const nlohmann::json& details, const char* name) {
    const auto it = details.find(name);
    if (it == details.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

std::string request_frame_text(std::string_view id, std::string_view method, const nlohmann::json& params) {
    // Built by hand around the caller's params so that a large params value
    // is not copied into a new object first.
    std::string text = "{\"id\":";
    text += json::to_compact_text(nlohmann::json(std::string(id)));
    text += ",\"method\":";
    text += json::to_compact_text(nlohmann::json(std::string(method)));
    text += ",\"params\":";
    text += json::to_compact_text(params);
    text += ",\"type\":\"req\"}";
    return text;
}

platform::Result<IncomingFrame> read_incoming_frame(std::string_view text) {
    return json::read_text(incoming_frame_shape(), text, frame_read_options);
}

platform::Result<Event> read_event(std::string_view text) {
    return json::read_text(event_record(), text, frame_read_options);
}

platform::Result<ReadFrame> read_frame_once(std::string_view text) {
    // A record with the tag as a member accepts just what the tagged reader
    // does for that tag (both refuse a repeated member), so either one that
    // reads the text and finds its tag answers; the text decides which to
    // try first. Anything else goes to the tagged reader itself.
    const bool looks_like_response = text.find(R"("type":"res")") != std::string_view::npos;
    if (looks_like_response) {
        if (auto frame = read_typed_response(text)) return std::move(*frame);
    } else if (auto frame = read_typed_event(text)) {
        return std::move(*frame);
    }
    return json::read_text(read_frame_shape(), text, frame_read_options);
}

GatewayErrorDetails read_error_details(const nlohmann::json* details) {
    GatewayErrorDetails out;
    if (details == nullptr || !details->is_object()) return out;
    out.code = detail_text(*details, "code", 80);
    out.deviceId = detail_text(*details, "deviceId", 128);
    out.remediationHint = detail_text(*details, "remediationHint", 240);
    out.retryable = detail_flag(*details, "retryable");
    out.pauseReconnect = detail_flag(*details, "pauseReconnect");
    return out;
}

}  // namespace gateway
