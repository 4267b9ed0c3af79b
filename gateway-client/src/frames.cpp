// Reading and writing the protocol's frames through the strict record reader.
#include "gateway_client/frames.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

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

// One pass over a frame's text straight into the frame it holds, for the
// form frames come in: an object with its members in any order (the tag
// often last, as in frames whose members are sorted). It accepts no more
// than both the frame reader and the event reader would, with their values:
// the same lexer under the same rules, the same depth limit, and payloads
// built as the strict reader captures them. Whatever it is not sure of (any
// fault, a member given twice, an error object, a member of the wrong type
// even where the strict readers would skip it, the positional form, where
// the frame and the event read the array's elements differently) it gives
// up on, and the strict readers read the frame instead.
// The containers of a free value being built, innermost last: the first
// few levels in place, so that a frame of shallow payload allocates none.
class CaptureStack {
public:
    bool empty() const noexcept { return m_size == 0; }
    nlohmann::json* back() const noexcept { return m_size <= in_place ? m_near[m_size - 1] : m_far.back(); }
    void push_back(nlohmann::json* value) {
        if (m_size < in_place) m_near[m_size] = value;
        else m_far.push_back(value);
        ++m_size;
    }
    void pop_back() noexcept {
        if (m_size > in_place) m_far.pop_back();
        --m_size;
    }

private:
    static constexpr std::size_t in_place = 8;
    std::array<nlohmann::json*, in_place> m_near{};
    std::vector<nlohmann::json*> m_far;
    std::size_t m_size = 0;
};

class OnePassFrame {
public:
    using string_t = std::string;
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using binary_t = nlohmann::json::binary_t;

    bool null() {
        if (inside()) return put(nullptr);
        switch (member()) {
            // Null is none; an error object is left to the strict reader.
            case Member::seq:
            case Member::error: return true;
            default: return other(nullptr);
        }
    }
    bool boolean(bool b) {
        if (inside()) return put(b);
        if (member() != Member::ok) return other(b);
        m_ok = b;
        return true;
    }
    bool number_integer(std::int64_t n) { return inside() ? put(n) : other(n); }
    bool number_unsigned(std::uint64_t n) {
        if (inside()) return put(n);
        if (member() != Member::seq) return other(n);
        m_seq = n;
        return true;
    }
    bool number_float(double d, const std::string& /*text*/) { return inside() ? put(d) : other(d); }
    bool string(std::string& text) {
        if (inside()) return put(std::move(text));
        switch (member()) {
            case Member::type:
                m_variant = text == "event" ? Variant::event : text == "res" ? Variant::response : Variant::other;
                return true;
            case Member::event: m_event = std::move(text); return true;
            case Member::id: m_id = std::move(text); return true;
            default: return other(std::move(text));
        }
    }
    bool binary(binary_t& /*bytes*/) { return false; }  // not produced by JSON text

    bool start_object(std::size_t /*size*/) { return open(true); }
    bool start_array(std::size_t /*size*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        if (m_skip != 0) return true;
        if (!m_capture.empty()) {
            // A repeated name inside a free value: the last one wins.
            m_slot = &(*m_capture.back())[std::move(name)];
            return true;
        }
        m_member = member_named(name);
        if (m_member == Member::unknown) return true;
        if ((m_seen & bit(m_member)) != 0) return false;
        m_seen |= bit(m_member);
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) {
        return false;
    }

    // The frame, once the whole text has been read.
    std::optional<ReadFrame> take() {
        if (!m_done) return std::nullopt;
        switch (m_variant) {
            case Variant::event:
                if ((m_seen & bit(Member::event)) == 0) return std::nullopt;
                return ReadFrame(std::in_place_index<0>, Event{std::move(m_event), std::move(m_payload), m_seq});
            case Variant::response:
                if ((m_seen & bit(Member::id)) == 0 || (m_seen & bit(Member::ok)) == 0) return std::nullopt;
                return ReadFrame(std::in_place_index<1>,
                                 incoming::Response{std::move(m_id), m_ok, std::move(m_payload), std::nullopt});
            case Variant::none:
            case Variant::other: break;
        }
        return std::nullopt;
    }

private:
    enum class Member : unsigned { type, event, id, ok, payload, error, seq, unknown };
    enum class Variant { none, event, response, other };

    static constexpr unsigned bit(Member m) { return 1u << static_cast<unsigned>(m); }

    static Member member_named(std::string_view name) {
        switch (name.size()) {
            case 2: return name == "id" ? Member::id : name == "ok" ? Member::ok : Member::unknown;
            case 3: return name == "seq" ? Member::seq : Member::unknown;
            case 4: return name == "type" ? Member::type : Member::unknown;
            case 5: return name == "event" ? Member::event : name == "error" ? Member::error : Member::unknown;
            case 7: return name == "payload" ? Member::payload : Member::unknown;
            default: return Member::unknown;
        }
    }

    // Inside a value that is captured or skipped, or outside the frame's
    // own object (a bare scalar is no frame).
    bool inside() const noexcept { return m_depth != 1 || m_skip != 0 || !m_capture.empty(); }

    template <class V>
    bool put(V&& value) {
        if (m_skip != 0) return true;
        if (m_capture.empty()) return false;
        *slot() = std::forward<V>(value);
        return true;
    }

    // A value of the frame's own object that no member above took.
    template <class V>
    bool other(V&& value) {
        switch (member()) {
            case Member::payload: m_payload = std::forward<V>(value); return true;
            case Member::unknown: return true;  // skipped
            default: return false;
        }
    }

    // The member the next value of the frame's own object fills.
    Member member() const noexcept { return m_member; }

    nlohmann::json* slot() {
        nlohmann::json& parent = *m_capture.back();
        if (parent.is_array()) return &parent.emplace_back();
        return m_slot;
    }

    bool open(bool object) {
        if (++m_depth > frame_read_options.max_depth) return false;
        if (m_skip != 0) {
            ++m_skip;
            return true;
        }
        if (!m_capture.empty()) {
            nlohmann::json* target = slot();
            *target = object ? nlohmann::json::object() : nlohmann::json::array();
            m_capture.push_back(target);
            return true;
        }
        if (m_depth == 1) return object;
        switch (member()) {
            case Member::payload:
                m_payload = object ? nlohmann::json::object() : nlohmann::json::array();
                m_capture.push_back(&m_payload);
                return true;
            case Member::unknown:
                m_skip = 1;
                return true;
            default: return false;
        }
    }

    bool close() {
        --m_depth;
        if (m_skip != 0) {
            --m_skip;
        } else if (!m_capture.empty()) {
            m_capture.pop_back();
        } else if (m_depth == 0) {
            m_done = true;
        }
        return true;
    }

    std::size_t m_depth = 0;
    // Open containers of a member that is skipped.
    std::size_t m_skip = 0;
    // The free value being built, innermost container last.
    CaptureStack m_capture;
    nlohmann::json* m_slot = nullptr;
    bool m_done = false;
    Member m_member = Member::unknown;
    unsigned m_seen = 0;

    Variant m_variant = Variant::none;
    std::string m_event;
    std::string m_id;
    bool m_ok = false;
    nlohmann::json m_payload;
    std::optional<std::uint64_t> m_seq;
};

std::optional<ReadFrame> read_one_pass(std::string_view text) {
    OnePassFrame frame;
    try {
        if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &frame,
                                       nlohmann::json::input_format_t::json, true, false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return frame.take();
}

// A string as the compact writer writes it: one of printable ASCII without
// a quote or backslash as it is, anything else through the writer itself.
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    });
    if (!plain) {
        out += json::to_compact_text(nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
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
    std::string text;
    append_request_frame_text(text, id, method, params);
    return text;
}

void append_request_frame_text(std::string& text, std::string_view id, std::string_view method,
                               const nlohmann::json& params) {
    // Built by hand around the caller's params, so that a large params value
    // is not copied into a new object first.
    text.reserve(text.size() + 48 + id.size() + method.size());
    text += "{\"id\":";
    append_json_string(text, id);
    text += ",\"method\":";
    append_json_string(text, method);
    text += ",\"params\":";
    if (params.is_object() && params.empty()) text += "{}";
    else text += json::to_compact_text(params);
    text += ",\"type\":\"req\"}";
}

platform::Result<IncomingFrame> read_incoming_frame(std::string_view text) {
    return json::read_text(incoming_frame_shape(), text, frame_read_options);
}

platform::Result<Event> read_event(std::string_view text) {
    return json::read_text(event_record(), text, frame_read_options);
}

platform::Result<ReadFrame> read_frame_once(std::string_view text) {
    if (auto frame = read_one_pass(text)) return std::move(*frame);
    auto frame = read_incoming_frame(text);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (frame->index() == 1) return ReadFrame(std::in_place_index<1>, std::move(std::get<1>(*frame)));
    auto event = read_event(text);
    if (!event) return std::unexpected(std::move(event.error()));
    return ReadFrame(std::in_place_index<0>, std::move(*event));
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
