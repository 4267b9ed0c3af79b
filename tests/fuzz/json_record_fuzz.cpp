// Fuzzes the strict record reader from text and from parsed values, with a
// tagged union of records and a record that uses every kind of member. Beyond
// "no crash, no leak, no sanitizer report" it checks two properties: what was
// read from text is read the same from the parsed value, and what the record
// writer writes reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/tagged.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;

namespace {

// One input text is read through two shapes, a tagged union of frames and a record that nests that
// union among its other members. The shape functions build their descriptions once, on first use,
// and every later run shares them. For each shape, check reads the text directly and by way of a
// parsed JSON value, compares the two results in written form, then reads the written text again.
// Any disagreement ends in broken.
struct ErrorShape {
    std::string code;
    std::optional<nlohmann::json> details;
    std::optional<std::uint64_t> retryAfterMs;
};
struct EventFrame {
    std::string event;
    nlohmann::json payload;
    std::optional<std::uint64_t> seq;
};
struct ResponseFrame {
    std::string id;
    bool ok = false;
    nlohmann::json payload;
    std::optional<ErrorShape> error;
};
using Frame = std::variant<EventFrame, ResponseFrame>;

enum class Mode { a, b, c };

struct Item {
    std::string name;
    std::optional<std::int32_t> weight;
};
struct Everything {
    std::string id;
    platform::SecretString token;
    bool flag = false;
    std::uint8_t small = 0;
    std::int64_t wide = 0;
    double ratio = 0;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::map<std::string, std::uint16_t> ports;
    std::vector<nlohmann::json> free;
    Mode mode = Mode::a;
    std::optional<Frame> frame;
    // The default has to be valid JSON text, because the converter in everything_shape parses this
    // string again when the record is written, with exceptions left on.
    std::string shaped = "null";  // a free value kept as its compact text
};

// The inner shapes are function statics like the union itself, so they stay valid for later runs
// however the union refers to them.
const json::Tagged<Frame>& frame_shape() {
    using json::Flag;
    static const auto error = json::Record<ErrorShape>("struct ErrorShape")
                                  .member("code", &ErrorShape::code, Flag::defaulted)
                                  .member("details", &ErrorShape::details, Flag::defaulted)
                                  .member("retryAfterMs", &ErrorShape::retryAfterMs, Flag::defaulted);
    static const auto event = json::Record<EventFrame>("struct variant Frame::Event")
                                  .member("event", &EventFrame::event)
                                  .member("payload", &EventFrame::payload, Flag::defaulted)
                                  .member("seq", &EventFrame::seq, Flag::defaulted);
    static const auto response = json::Record<ResponseFrame>("struct variant Frame::Response")
                                     .member("id", &ResponseFrame::id)
                                     .member("ok", &ResponseFrame::ok)
                                     .member("payload", &ResponseFrame::payload, Flag::defaulted)
                                     .member("error", &ResponseFrame::error, error, Flag::defaulted);
    // The "type" member picks the alternative: {"type":"res","id":"1","ok":true} is matched to the
    // response record, whose payload and error carry the defaulted flag while id and ok do not.
    static const auto frame = json::Tagged<Frame>("internally tagged enum Frame", "type")
                                  .variant("event", event)
                                  .variant("res", response);
    return frame;
}

const json::Record<Everything>& everything_shape() {
    using json::Flag;
    // Here weight is optional but not flagged as defaulted, unlike the optional members of the
    // other records, so both combinations are exercised.
    static const auto item = json::Record<Item>("struct Item").member("name", &Item::name).member("weight", &Item::weight);
    static const auto mode = json::one_of<Mode>("enum Mode", {{"a", Mode::a}, {"b", Mode::b}, {"c", Mode::c}});
    // The first function turns JSON into the stored text on reading, and the second turns that
    // text back into JSON on writing. The two must stay inverse, or the round trip in check
    // breaks.
    static const auto shaped = json::converted<std::string, nlohmann::json>(
        [](nlohmann::json&& v) -> platform::Result<std::string> {
            // The limit counts array elements only: [1,2,3] is kept as "[1,2,3]", [1,2,3,4] is
            // refused, and an object with four members passes.
            if (v.is_array() && v.size() > 3) return platform::fail("at most three elements");
            return json::to_compact_text(v);
        },
        [](const std::string& text) -> platform::Result<nlohmann::json> { return nlohmann::json::parse(text); });
    // The first member is registered under two names, "id" and "ident", and both fill the same
    // field.
    static const auto r = json::Record<Everything>("struct Everything")
                              .member({"id", "ident"}, &Everything::id)
                              .member("token", &Everything::token, Flag::defaulted)
                              .member("flag", &Everything::flag, Flag::defaulted)
                              .member("small", &Everything::small, Flag::defaulted)
                              .member("wide", &Everything::wide, Flag::defaulted)
                              .member("ratio", &Everything::ratio, Flag::defaulted)
                              .member("note", &Everything::note, Flag::defaulted)
                              .member("items", &Everything::items, item, Flag::defaulted)
                              .member("ports", &Everything::ports, Flag::defaulted)
                              .member("free", &Everything::free, Flag::defaulted)
                              .member("mode", &Everything::mode, mode, Flag::defaulted)
                              .member("frame", &Everything::frame, frame_shape(), Flag::defaulted)
                              .member("shaped", &Everything::shaped, shaped, Flag::defaulted);
    return r;
}

// Aborting raises a signal that libFuzzer catches, so the failing input is kept for replay.
[[noreturn]] void broken() { std::abort(); }

// The options, with their depth limit, go to the text reads alone. A value that reads where the
// text did not is therefore let through, while the reverse is an error.
template <class T>
void check(const json::Shape<T>& shape, std::string_view text, const json::ReadOptions& options) {
    auto from_text = json::read_text(shape, text, options);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        auto from_value = json::read_value(shape, parsed);
        // The copy is handed over as a temporary, so reading from an rvalue is tried as well as
        // reading from a const or named value. Only success is compared between them, not content.
        auto moved = json::read_value(shape, nlohmann::json(parsed));
        if (from_value.has_value() != moved.has_value()) broken();
        if (from_text) {
            if (!from_value) broken();
            // The records define no equality, so their written texts stand in for it. A write that
            // fails counts as a break too.
            auto a = json::write_text(shape, *from_text);
            auto b = json::write_text(shape, *from_value);
            if (!a || !b || *a != *b) broken();
            // The writer's text reads back and writes the same again.
            auto again = json::read_text(shape, *a, options);
            if (!again) broken();
            // The second text is compared with the first one written, not with the input, whose
            // spacing or member order may differ without being wrong.
            auto c = json::write_text(shape, *again);
            if (!c || *c != *a) broken();
        }
    } else if (from_text) {
        broken();  // text that the JSON library refuses must not read
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The limit of 127 also applies when check reads the written text back, so writing must not
    // nest deeper than reading accepts.
    check(frame_shape(), text, json::ReadOptions{.max_depth = 127});
    // Runs even when the text was no frame, so one input can exercise either shape, here with the
    // default options.
    check(static_cast<const json::Shape<Everything>&>(everything_shape()), text, json::ReadOptions{});
    return 0;
}
