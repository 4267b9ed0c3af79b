// Internally tagged unions. Until the tag is met, the members before it are
// held as events (or, from a parsed value, as references to whole values) and
// handed to the chosen record afterwards, so that their faults keep their
// order and positions.
#include "platform/json/tagged.hpp"

#include "engine.hpp"
#include "platform/fatal.hpp"
#include "platform/json/convert.hpp"
#include "record_frames.hpp"

namespace platform::json::detail {

namespace {

// Used by both the object and the array form, so a tag of the wrong type reads the same in either.
bool tag_type_fault(Engine& engine, const std::string& found) {
    return engine.fault("invalid type: " + found + ", expected variant identifier");
}

HeldEvent& hold(std::vector<HeldEvent>& held, const Engine& engine, HeldEvent::Kind kind) {
    auto& event = held.emplace_back();
    event.kind = kind;
    // The position is taken now, because by the time the event is replayed the engine has moved
    // on.
    event.at = engine.at();
    // The reference holds only until the next event is added to the same vector, which may move
    // its elements; callers fill it in at once.
    return event;
}

void hold_scalar(std::vector<HeldEvent>& held, const Engine& engine, Scalar& value) {
    auto& event = hold(held, engine, HeldEvent::Kind::scalar);
    // The copied scalar still points at the reader's string, so the text is moved into the event
    // itself and the pointer is cleared, for the other kinds as well.
    event.scalar = value;
    if (value.kind == Scalar::Kind::string) event.text = std::move(*value.string);
    event.scalar.string = nullptr;
}

// Records the events of one held container (one frame per nesting level).
class HoldFrame final : public Frame {
public:
    // Frames at all nesting levels append to the one vector owned by TaggedObjectFrame, which
    // therefore has to stay on the stack below them.
    explicit HoldFrame(std::vector<HeldEvent>& held) : m_held(held) {}

    bool key(Engine& engine, std::string& name) override {
        hold(m_held, engine, HeldEvent::Kind::key).text = std::move(name);
        return true;
    }
    bool scalar(Engine& engine, Scalar& value) override {
        hold_scalar(m_held, engine, value);
        return true;
    }
    bool open(Engine& engine, bool object) override {
        // The opening is recorded here and the matching close by the new frame. A member
        // `"a":[1,2]` is held as key a, open_array, scalar 1, scalar 2, close.
        hold(m_held, engine, object ? HeldEvent::Kind::open_object : HeldEvent::Kind::open_array);
        engine.push(std::make_unique<HoldFrame>(m_held));
        return true;
    }
    bool close(Engine& engine) override {
        // One kind closes both objects and arrays; which one is meant follows from the nesting.
        hold(m_held, engine, HeldEvent::Kind::close);
        return true;
    }

private:
    std::vector<HeldEvent>& m_held;
};

// Holds every member it meets until the tag's value arrives, then puts the chosen record's frame
// in its own place and hands the held events over. If the tag comes first, the held list is simply
// empty.
class TaggedObjectFrame final : public Frame {
public:
    TaggedObjectFrame(const TaggedShape& shape, void* target) : m_shape(shape), m_target(target) {}

    bool key(Engine& engine, std::string& name) override {
        // The tag's key is not held, as the record has no such member; its frame gets the tag's
        // name separately, to spot a second one.
        if (name == m_shape.tag()) {
            m_tag_next = true;
            return true;
        }
        hold(m_held, engine, HeldEvent::Kind::key).text = std::move(name);
        return true;
    }

    bool scalar(Engine& engine, Scalar& value) override {
        // m_tag_next is never lowered again: the value after the tag either replaces this frame or
        // ends in a fault.
        if (m_tag_next) {
            if (value.kind != Scalar::Kind::string) return tag_type_fault(engine, describe(value, engine.secret()));
            return select(engine, *value.string);
        }
        hold_scalar(m_held, engine, value);
        return true;
    }

    bool open(Engine& engine, bool object) override {
        if (m_tag_next) return tag_type_fault(engine, describe_container(object));
        hold(m_held, engine, object ? HeldEvent::Kind::open_object : HeldEvent::Kind::open_array);
        engine.push(std::make_unique<HoldFrame>(m_held));
        return true;
    }

    // The union ended before its tag.
    bool close(Engine& engine) override { return engine.fault("missing field `" + m_shape.tag() + "`"); }

    bool offer(Engine& engine, const nlohmann::json& value, bool movable) override {
        // The tag must not be taken whole, since only scalar() leads to select(). The refusal
        // makes it come that way.
        if (m_tag_next) return false;
        auto& event = hold(m_held, engine, HeldEvent::Kind::whole);
        // Only the address is kept, so the parsed value has to stay alive and in place until the
        // event is replayed.
        event.whole = &value;
        event.movable = movable;
        return true;
    }

private:
    bool select(Engine& engine, const std::string& value) {
        const auto* variant = m_shape.find(value);
        if (variant == nullptr) return engine.fault(m_shape.unknown_variant(value));
        // Makes the chosen alternative current in the target before any member is read; the record
        // frame then writes straight into it.
        void* alternative = variant->emplace(m_target);
        auto frame = std::make_unique<RecordObjectFrame>(*variant->record, alternative, m_shape.tag());
        // The frame is built first because it needs m_shape, and nothing of this object may be
        // used once the call has been made.
        return engine.replace_top(std::move(frame), std::move(m_held));  // destroys this frame
    }

    const TaggedShape& m_shape;
    void* m_target;
    std::vector<HeldEvent> m_held;
    bool m_tag_next = false;
};

// Here the tag has to be the first element, so nothing needs to be held: in `["a",5]` the "a"
// picks the variant and the 5 goes to the record's frame.
class TaggedArrayFrame final : public Frame {
public:
    TaggedArrayFrame(const TaggedShape& shape, void* target) : m_shape(shape), m_target(target) {}

    bool scalar(Engine& engine, Scalar& value) override {
        if (value.kind != Scalar::Kind::string) return tag_type_fault(engine, describe(value, engine.secret()));
        const auto* variant = m_shape.find(*value.string);
        if (variant == nullptr) return engine.fault(m_shape.unknown_variant(*value.string));
        void* alternative = variant->emplace(m_target);
        // Offset 1 stands for the tag already consumed. For a variant with two members, a tag and
        // four values leave two over, and the fault reports 1 + 2 + 2 = 5.
        auto frame = std::make_unique<RecordArrayFrame>(*variant->record, alternative, 1);
        return engine.replace_top(std::move(frame), {});  // destroys this frame
    }
    bool open(Engine& engine, bool object) override { return tag_type_fault(engine, describe_container(object)); }
    // An empty array ends up here, as a first scalar either replaces this frame or is faulted.
    bool close(Engine& engine) override { return engine.fault("missing field `" + m_shape.tag() + "`"); }

private:
    const TaggedShape& m_shape;
    void* m_target;
};

}  // namespace

TaggedShape::TaggedShape(std::string name, std::string tag) : ShapeBase(std::move(name)), m_tag(std::move(tag)) {}

// Both checks run before the variant is stored. The second looks at all of the record's names, so
// an alternative name equal to the tag is refused as well.
void TaggedShape::add(Variant variant) {
    if (find(variant.value) != nullptr) fatal("json union " + expecting() + ": variant given twice: " + variant.value);
    // The tag is the union's: a variant member of that name could never be read.
    if (variant.record->find(m_tag) >= 0) fatal("json union " + expecting() + ": a variant declares the tag " + m_tag);
    m_variants.push_back(std::move(variant));
}

// The pointer leads into m_variants and may dangle after a later add(), so variants have to be
// complete before reading starts.
const TaggedShape::Variant* TaggedShape::find(std::string_view value) const noexcept {
    for (const auto& v : m_variants)
        if (v.value == value) return &v;
    return nullptr;
}

// With variants a and b, the value x gives: unknown variant `x`, expected `a` or `b`.
std::string TaggedShape::unknown_variant(std::string_view value) const {
    std::vector<std::string> names;
    for (const auto& v : m_variants) names.push_back(v.value);
    return "unknown variant `" + std::string(value) + "`, expected " + expected_names(names);
}

bool TaggedShape::open(Engine& engine, bool object, void* target) const {
    if (object) engine.push(std::make_unique<TaggedObjectFrame>(*this, target));
    else engine.push(std::make_unique<TaggedArrayFrame>(*this, target));
    return true;
}

bool TaggedShape::write(Writer& out, const void* source) const {
    for (const auto& v : m_variants) {
        // A null answer means the union does not hold this variant; the first one that answers
        // otherwise is written and ends the loop.
        const void* alternative = v.get(source);
        if (alternative == nullptr) continue;
        out.raw("{");
        out.string(m_tag);
        out.raw(":");
        out.string(v.value);
        // False because the tag stands before the members. A record without members still gives a
        // complete object holding just the tag.
        if (!v.record->write_members(out, alternative, false)) return false;
        out.raw("}");
        return true;
    }
    // Reached with nothing written, as the opening brace comes only after a match.
    return out.fail("a union without a written variant");
}

}  // namespace platform::json::detail
