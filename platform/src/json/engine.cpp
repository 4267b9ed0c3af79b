// The reading engine: event dispatch, captured free values, skipped members,
// the walk over parsed values, and the wording of faults.
#include "engine.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::json::detail {

namespace {

// The bottom of the stack: reads the document's one value into the target.
class RootFrame final : public Frame {
public:
    RootFrame(const ShapeBase& shape, void* target) : m_shape(shape), m_target(target) {}

    bool scalar(Engine& engine, Scalar& value) override { return m_shape.read_scalar(engine, value, m_target); }
    bool open(Engine& engine, bool object) override { return m_shape.open(engine, object, m_target); }
    // The root has no container of its own; a container value is handed to the shape through
    // open().
    bool close(Engine& /*engine*/) override { return true; }
    bool offer(Engine& /*engine*/, const nlohmann::json& value, bool movable) override {
        return m_shape.take_whole(value, movable, m_target);
    }

private:
    const ShapeBase& m_shape;
    void* m_target;
};

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    const double magnitude = std::fabs(value);
    // Plain decimals are used from 1e-5 up to but not including 1e16: 0.00001 prints as written,
    // while 1e16 prints as 1e+16. Zero is named apart because it lies below the lower limit. The
    // limits also keep the text far shorter than the buffer.
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   fixed ? std::chars_format::fixed : std::chars_format::scientific);
    if (ec != std::errc()) return "?";
    std::string text(buffer, end);
    // A whole number keeps a decimal point, so that 5.0 does not read as an integer.
    if (fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
}

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", u);
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
}

// A parsed scalar as the reader's events carry it. A string is lent from
// the value when it may be moved away, else copied into `copy`.
Scalar scalar_of(const nlohmann::json& v, bool movable, std::string& copy) {
    // A string scalar only points at its text, either in `v` or in `copy`, so both must outlive
    // the use of the result.
    Scalar s;
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            s.kind = Scalar::Kind::boolean;
            s.boolean = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            s.kind = Scalar::Kind::unsigned_integer;
            s.unsigned_integer = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            // The parsed type may be signed even for a value that is not negative. Such values are
            // sent as unsigned, so 5 looks the same to a reader whichever way it was stored, and
            // only values such as -3 arrive as negative.
            if (i >= 0) {
                s.kind = Scalar::Kind::unsigned_integer;
                s.unsigned_integer = static_cast<std::uint64_t>(i);
            } else {
                s.kind = Scalar::Kind::negative;
                s.negative = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            s.kind = Scalar::Kind::floating;
            s.floating = v.get<double>();
            break;
        case nlohmann::json::value_t::string:
            s.kind = Scalar::Kind::string;
            if (movable) {
                // Casting const away is sound only because `movable` promises that the caller
                // gives the value up; the reader may empty this string.
                s.string = const_cast<nlohmann::json&>(v).get_ptr<std::string*>();
            } else {
                copy = v.get_ref<const std::string&>();
                s.string = &copy;
            }
            break;
        default:  // null, discarded, binary; containers never come here
            s.kind = Scalar::Kind::null;
            break;
    }
    return s;
}

}  // namespace

// Accepts and ignores the name, so frames that have no use for member names need not override it.
bool Frame::key(Engine& /*engine*/, std::string& /*name*/) { return true; }

Engine::Engine(const ShapeBase& root, void* target, std::string_view text, bool text_mode)
    : m_text(text), m_text_mode(text_mode) {
    // The root frame stays below all others, so a finished outermost container still has a parent
    // to report to.
    m_frames.push_back(std::make_unique<RootFrame>(root, target));
}

Engine::~Engine() = default;

// Events follow the same order of precedence throughout: a skipped value swallows them, then an
// open capture stores them, and only otherwise do they reach a frame.
bool Engine::on_scalar(Scalar& value) {
    if (m_skip != 0) return true;
    if (!m_capture.empty()) return capture_scalar(value);
    return dispatch().scalar(*this, value);
}

// During a capture, the name creates or finds the member and its slot is remembered for the value
// that must follow.
bool Engine::on_key(std::string& name) {
    if (m_skip != 0) return true;
    if (!m_capture.empty()) {
        // A repeated name inside a free value: the last one wins.
        m_member_slot = &(*m_capture.back())[std::move(name)];
        return true;
    }
    return dispatch().key(*this, name);
}

bool Engine::on_open(bool object) {
    if (m_skip != 0) {
        // m_skip counts the containers still open inside the skipped value. If the outer bracket
        // of [[1]] has set it to 1, the inner one raises it to 2, and the two closes bring it back
        // to 0.
        ++m_skip;
        return true;
    }
    if (!m_capture.empty()) return capture_open(object);
    return dispatch().open(*this, object);
}

bool Engine::on_close() {
    if (m_skip != 0) {
        // Only the close that ends the whole skipped value tells the waiting frame that its child
        // is done; inner closes just count down.
        if (--m_skip == 0) return dispatch().child_done(*this);
        return true;
    }
    if (!m_capture.empty()) {
        // The stack runs empty when the captured value itself closes, and the frame that began the
        // capture then hears child_done().
        m_capture.pop_back();
        if (m_capture.empty()) return dispatch().child_done(*this);
        return true;
    }
    // The frame may still refuse at its end, in which case it stays on the stack and its parent is
    // not told.
    if (!dispatch().close(*this)) return false;
    return finish_top();
}

bool Engine::on_value(const nlohmann::json& value, bool movable) {
    if (m_skip == 0) {
        if (!m_capture.empty()) return capture_whole(value, movable);
        // A true result from offer() means the frame dealt with the value, possibly by recording a
        // fault, hence the check. When it returns false, the value is broken into events by
        // walk().
        if (dispatch().offer(*this, value, movable)) return !failed();
    }
    return walk(value, movable);
}

void Engine::push(std::unique_ptr<Frame> frame) {
    // A new frame inherits the secret mark in force when it is pushed.
    frame->secret = m_secret;
    m_frames.push_back(std::move(frame));
}

bool Engine::finish_top() {
    // The finished frame must go first, so that child_done() reaches its parent.
    m_frames.pop_back();
    return dispatch().child_done(*this);
}

// Swaps the top frame for another and feeds it the events held back so far, as if they had just
// arrived. The assignment destroys the old frame, so `held` is taken by value to outlive it, and a
// frame that replaces itself must not touch its own members afterwards. Replay stops at the first
// refusal.
bool Engine::replace_top(std::unique_ptr<Frame> frame, std::vector<HeldEvent> held) {
    frame->secret = m_frames.back()->secret;
    m_frames.back() = std::move(frame);
    for (auto& event : held) {
        // Restores the position of the held event, so a fault raised during replay points at the
        // place it came from.
        m_at = event.at;
        bool ok = true;
        switch (event.kind) {
            case HeldEvent::Kind::key: ok = on_key(event.text); break;
            case HeldEvent::Kind::scalar:
                // The scalar refers to its string by pointer, which must be aimed at the text held
                // in this event before use.
                if (event.scalar.kind == Scalar::Kind::string) event.scalar.string = &event.text;
                ok = on_scalar(event.scalar);
                break;
            case HeldEvent::Kind::open_object: ok = on_open(true); break;
            case HeldEvent::Kind::open_array: ok = on_open(false); break;
            case HeldEvent::Kind::close: ok = on_close(); break;
            case HeldEvent::Kind::whole: ok = on_value(*event.whole, event.movable); break;
        }
        if (!ok) return false;
    }
    return true;
}

// Overwrites the target and makes it the bottom of the capture stack. It must stay at the same
// address until the matching close.
void Engine::begin_capture(nlohmann::json* target, bool object) {
    *target = object ? nlohmann::json::object() : nlohmann::json::array();
    m_capture.push_back(target);
}

nlohmann::json* Engine::capture_slot() {
    nlohmann::json& parent = *m_capture.back();
    // An array gets a new null element to fill; an object uses the slot set by the last on_key().
    // Growing an array can move its elements, but none of them is open at that moment, so the
    // pointers on the capture stack stay valid.
    if (parent.is_array()) return &parent.emplace_back();
    return m_member_slot;
}

bool Engine::capture_scalar(Scalar& value) {
    nlohmann::json& slot = *capture_slot();
    switch (value.kind) {
        case Scalar::Kind::null: slot = nullptr; break;
        case Scalar::Kind::boolean: slot = value.boolean; break;
        case Scalar::Kind::negative: slot = value.negative; break;
        case Scalar::Kind::unsigned_integer: slot = value.unsigned_integer; break;
        case Scalar::Kind::floating: slot = value.floating; break;
        // Takes the text away from the sender, which must not rely on it afterwards.
        case Scalar::Kind::string: slot = std::move(*value.string); break;
    }
    return true;
}

bool Engine::capture_open(bool object) {
    nlohmann::json* slot = capture_slot();
    *slot = object ? nlohmann::json::object() : nlohmann::json::array();
    m_capture.push_back(slot);
    return true;
}

bool Engine::capture_whole(const nlohmann::json& value, bool movable) {
    nlohmann::json& slot = *capture_slot();
    // Moving leaves null behind in the source, so it is done only when the caller has given the
    // value up.
    if (movable) slot = std::move(const_cast<nlohmann::json&>(value));
    else slot = value;
    return true;
}

// Emits the events of a parsed value, offering each member and element whole
// to the frame that reads it first. Iterative, so deep values cannot exhaust
// the stack.
bool Engine::walk(const nlohmann::json& root, bool movable) {
    struct Level {
        const nlohmann::json* node;
        nlohmann::json::const_iterator it;
    };
    std::vector<Level> stack;
    // One buffer serves the strings of the whole walk, so a reader must take or copy a string
    // before the next one is emitted.
    std::string copy;

    auto emit = [&](const nlohmann::json& v) -> bool {
        if (v.is_object() || v.is_array()) {
            if (!on_open(v.is_object())) return false;
            stack.push_back({&v, v.cbegin()});
            return true;
        }
        Scalar s = scalar_of(v, movable, copy);
        return on_scalar(s);
    };

    // The root is not offered whole here, because on_value() has already tried that or is inside a
    // skip. For {"a":[1]} the order is open, key, offer of [1] and, if refused, open, offer of 1,
    // and so on to the two closes. An empty container closes at once.
    if (!emit(root)) return false;
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.it == level.node->cend()) {
            stack.pop_back();
            if (!on_close()) return false;
            continue;
        }
        // Advance before handling the child: emit() may push onto the stack and move its levels,
        // after which `level` is no longer valid.
        const auto it = level.it++;
        if (level.node->is_object()) {
            // A copy, since on_key() may move the name away and the key in the parsed value must
            // not change.
            std::string name = it.key();
            if (!on_key(name)) return false;
        }
        const nlohmann::json& child = *it;
        // Checked again for each child, because the key just sent may have led the frame to skip
        // this value.
        if (m_skip == 0) {
            if (!m_capture.empty()) {
                capture_whole(child, movable);
                continue;
            }
            if (dispatch().offer(*this, child, movable)) {
                if (failed()) return false;
                continue;
            }
        }
        if (!emit(child)) return false;
    }
    return true;
}

bool Engine::fault(std::string message) { return fault_at(std::move(message), m_at); }

bool Engine::fault_at(std::string message, std::size_t at) {
    // The first fault is kept and later ones are dropped, since they may only follow from it. The
    // result is false in either case, so a caller can return it directly to stop the reading.
    if (!m_fault) m_fault = Fault{std::move(message), at};
    return false;
}

Error Engine::take_fault() {
    // Requires a recorded fault; without one the dereference is undefined.
    Fault f = std::move(*m_fault);
    m_fault.reset();
    // A line and column make sense only when there is source text and the fault has a position in
    // it.
    if (m_text_mode && f.at != no_position) f.message += position_suffix(m_text, f.at);
    return Error(std::move(f.message));
}

std::string position_suffix(std::string_view text, std::size_t at) {
    // A position past the end is reported as the end of the text.
    if (at > text.size()) at = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// With `secret` set, only the kind of value is named, so its content stays out of the message.
std::string describe(const Scalar& value, bool secret) {
    switch (value.kind) {
        case Scalar::Kind::null: return "null";
        case Scalar::Kind::boolean:
            if (secret) return "boolean";
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Scalar::Kind::unsigned_integer:
            if (secret) return "integer";
            return "integer `" + std::to_string(value.unsigned_integer) + "`";
        case Scalar::Kind::negative:
            if (secret) return "integer";
            // A zero held as negative stands for -0, whose sign std::to_string would lose.
            // scalar_of() sends zero as unsigned, so it does not arise from parsed values.
            if (value.negative == 0) return "integer `-0`";
            return "integer `" + std::to_string(value.negative) + "`";
        case Scalar::Kind::floating:
            if (secret) return "floating point";
            return "floating point `" + format_float(value.floating) + "`";
        case Scalar::Kind::string: {
            if (secret) return "string";
            std::string out = "string \"";
            append_escaped(out, *value.string);
            out += '"';
            return out;
        }
    }
    return "value";
}

std::string describe_container(bool object) { return object ? "map" : "sequence"; }

}  // namespace platform::json::detail

namespace platform::json {

std::string describe_value(const nlohmann::json& value) {
    // Containers are handled first, since scalar_of() would report them as null.
    if (value.is_object() || value.is_array()) return detail::describe_container(value.is_object());
    std::string copy;
    return detail::describe(detail::scalar_of(value, false, copy), false);
}

}  // namespace platform::json

namespace platform::json::detail {

// --- services for the shapes -------------------------------------------------

bool type_fault(Engine& engine, const Scalar& found, const ShapeBase& expected) {
    // Used when the kind of value is wrong; value_fault() words the case where the value itself is
    // unacceptable. Both name what was found, then what the shape expected.
    return engine.fault("invalid type: " + describe(found, engine.secret()) + ", expected " + expected.expecting());
}

bool value_fault(Engine& engine, const Scalar& found, const ShapeBase& expected) {
    return engine.fault("invalid value: " + describe(found, engine.secret()) + ", expected " + expected.expecting());
}

bool container_type_fault(Engine& engine, bool object, const ShapeBase& expected) {
    return engine.fault("invalid type: " + describe_container(object) + ", expected " + expected.expecting());
}

bool begin_capture(Engine& engine, nlohmann::json* target, bool object) {
    engine.begin_capture(target, object);
    // True lets a shape return this call directly as its answer to an opening bracket; the events
    // that follow then fill `target`.
    return true;
}

}  // namespace platform::json::detail
