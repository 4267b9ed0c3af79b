// The deduced shapes' reading and writing, and the frames of lists, maps and
// converted values.
#include <string>

#include "engine.hpp"
#include "platform/json/convert.hpp"

namespace platform::json::detail {

namespace {

// Reads a list one element at a time: append() supplies a fresh slot and the element's shape fills
// it, or pushes a frame of its own to do so. The slot is not kept between calls, so nothing here
// depends on earlier elements staying where they were.
class SequenceFrame final : public Frame {
public:
    SequenceFrame(const ShapeBase& element, const SequenceOps& ops, void* target)
        : m_element(element), m_ops(ops), m_target(target) {}

    bool scalar(Engine& engine, Scalar& value) override {
        return m_element.read_scalar(engine, value, m_ops.append(m_target));
    }
    bool open(Engine& engine, bool object) override { return m_element.open(engine, object, m_ops.append(m_target)); }
    bool close(Engine& /*engine*/) override { return true; }
    bool offer(Engine& /*engine*/, const nlohmann::json& value, bool movable) override {
        // Asked before anything is appended, which saves adding and dropping a slot for each
        // element whose shape cannot take whole values.
        if (!m_element.may_take_whole()) return false;
        if (m_element.take_whole(value, movable, m_ops.append(m_target))) return true;
        // The slot just added has to go: the refused value comes back through scalar() or open(),
        // which append again, and the list would end up with one element too many.
        m_ops.drop_last(m_target);
        return false;
    }

private:
    const ShapeBase& m_element;
    const SequenceOps& m_ops;
    void* m_target;
};

// Reads a map entry in two steps: key() makes the slot and remembers it in m_slot, and the value
// that follows is read into it. m_slot is null until the first key, so a value must not come
// before one.
class MapFrame final : public Frame {
public:
    MapFrame(const ShapeBase& value, const MapOps& ops, void* target) : m_value(value), m_ops(ops), m_target(target) {}

    bool key(Engine& /*engine*/, std::string& name) override {
        m_slot = m_ops.slot(m_target, std::move(name));
        return true;
    }
    bool scalar(Engine& engine, Scalar& value) override { return m_value.read_scalar(engine, value, m_slot); }
    bool open(Engine& engine, bool object) override { return m_value.open(engine, object, m_slot); }
    bool close(Engine& /*engine*/) override { return true; }
    bool offer(Engine& /*engine*/, const nlohmann::json& value, bool movable) override {
        // Unlike in a list there is nothing to undo after a refusal: the slot belongs to the key
        // and is used again by scalar() or open().
        return m_value.may_take_whole() && m_value.take_whole(value, movable, m_slot);
    }

private:
    const ShapeBase& m_value;
    const MapOps& m_ops;
    void* m_target;
    void* m_slot = nullptr;
};

// Sits below the frame (or capture) that reads the inner value, and converts
// once that value is complete.
class ConvertFrame final : public Frame {
public:
    // The frame owns the conversion and with it the storage of the inner value, so that storage
    // lasts as long as the frame is on the stack.
    explicit ConvertFrame(std::unique_ptr<PendingConversion> pending) : m_pending(std::move(pending)) {}

    void* inner() noexcept { return m_pending->inner(); }
    // This and the next two do nothing: the inner value's events go to the frame above, and the
    // work is done in child_done().
    bool scalar(Engine& /*engine*/, Scalar& /*value*/) override { return true; }
    bool open(Engine& /*engine*/, bool /*object*/) override { return true; }
    bool close(Engine& /*engine*/) override { return true; }
    // Called once the frame above is complete. A failed conversion returns at once and leaves this
    // frame in place.
    bool child_done(Engine& engine) override {
        if (!m_pending->finish(engine)) return false;
        // Must stay the last step, as no member may be used after it.
        return engine.finish_top();  // destroys this frame
    }

private:
    std::unique_ptr<PendingConversion> m_pending;
};

}  // namespace

// --- ShapeBase defaults --------------------------------------------------------

bool ShapeBase::read_scalar(Engine& engine, Scalar& value, void* /*target*/) const {
    // The default for shapes that take no scalar: whatever its kind, the value becomes a type
    // fault.
    return type_fault(engine, value, *this);
}

// The default for shapes that are neither object nor array, so a scalar shape needs no open() of
// its own.
bool ShapeBase::open(Engine& engine, bool object, void* /*target*/) const {
    return container_type_fault(engine, object, *this);
}

// False is a refusal, not a fault: the value is then read piece by piece.
bool ShapeBase::take_whole(const nlohmann::json& /*value*/, bool /*movable*/, void* /*target*/) const { return false; }

// A shape that does not override this is never none, so write_members writes such a member even
// when it has omit_none.
bool ShapeBase::is_none(const void* /*source*/) const noexcept { return false; }

// --- deduced shapes --------------------------------------------------------------

bool StringShape::read_scalar(Engine& engine, Scalar& value, void* target) const {
    // Has to come before the dereference, because value.string is meaningful only for the string
    // kind. The text is then moved, which leaves the reader's string spent.
    if (value.kind != Scalar::Kind::string) return type_fault(engine, value, *this);
    *static_cast<std::string*>(target) = std::move(*value.string);
    return true;
}

bool StringShape::write(Writer& out, const void* source) const {
    out.string(*static_cast<const std::string*>(source));
    return true;
}

bool SecretShape::read_scalar(Engine& engine, Scalar& value, void* target) const {
    if (value.kind != Scalar::Kind::string) return type_fault(engine, value, *this);
    // Takes the text and wipes the reader's copy.
    *static_cast<SecretString*>(target) = SecretString(std::move(*value.string));
    return true;
}

bool SecretShape::write(Writer& out, const void* source) const {
    // The text goes out in clear. The writer's buffer then holds it, which is why Writer calls
    // wipe() when it grows and when it is destroyed.
    out.string(static_cast<const SecretString*>(source)->expose());
    return true;
}

bool BoolShape::read_scalar(Engine& engine, Scalar& value, void* target) const {
    if (value.kind != Scalar::Kind::boolean) return type_fault(engine, value, *this);
    *static_cast<bool*>(target) = value.boolean;
    return true;
}

bool BoolShape::write(Writer& out, const void* source) const {
    out.raw(*static_cast<const bool*>(source) ? "true" : "false");
    return true;
}

bool AnyShape::read_scalar(Engine& /*engine*/, Scalar& value, void* target) const {
    auto& out = *static_cast<nlohmann::json*>(target);
    // Each kind is assigned from its own field, so the library keeps the matching number type: a
    // floating 2.0 stays a float and does not become the integer 2.
    switch (value.kind) {
        case Scalar::Kind::null: out = nullptr; break;
        case Scalar::Kind::boolean: out = value.boolean; break;
        case Scalar::Kind::negative: out = value.negative; break;
        case Scalar::Kind::unsigned_integer: out = value.unsigned_integer; break;
        case Scalar::Kind::floating: out = value.floating; break;
        case Scalar::Kind::string: out = std::move(*value.string); break;
    }
    return true;
}

bool AnyShape::open(Engine& engine, bool object, void* target) const {
    // Builds the nested value directly in the target, whatever is inside, so no shape is consulted
    // for the contents.
    return begin_capture(engine, static_cast<nlohmann::json*>(target), object);
}

bool AnyShape::take_whole(const nlohmann::json& value, bool movable, void* target) const {
    auto& out = *static_cast<nlohmann::json*>(target);
    // `movable` is the caller's word that the value may be emptied; the const_cast rests on it.
    // Without it the value is copied and the source stays intact.
    if (movable) out = std::move(const_cast<nlohmann::json&>(value));
    else out = value;
    return true;
}

bool AnyShape::write(Writer& out, const void* source) const {
    out.value(*static_cast<const nlohmann::json*>(source));
    return true;
}

// --- containers and conversions ------------------------------------------------

bool open_sequence(Engine& engine, const ShapeBase& element, const SequenceOps& ops, void* target) {
    // Cleared on opening, so the list read replaces what the target held instead of extending it,
    // and an empty array leaves an empty list.
    ops.clear(target);
    engine.push(std::make_unique<SequenceFrame>(element, ops, target));
    return true;
}

bool open_map(Engine& engine, const ShapeBase& value, const MapOps& ops, void* target) {
    // As for lists: entries the target held before must not mix with those read.
    ops.clear(target);
    engine.push(std::make_unique<MapFrame>(value, ops, target));
    return true;
}

// The conversion frame has to be pushed before the inner shape opens, since it must lie below the
// inner frame to be told when that one is done.
bool open_converted(Engine& engine, bool object, std::unique_ptr<PendingConversion> pending, const ShapeBase& inner) {
    auto frame = std::make_unique<ConvertFrame>(std::move(pending));
    // Fetched before the push, because `frame` is null once it has been moved from.
    void* inner_target = frame->inner();
    engine.push(std::move(frame));
    return inner.open(engine, object, inner_target);
}

bool conversion_fault(Engine& engine, const ShapeBase& shape, std::string message) {
    // The message of a conversion may quote the value, so under the secret flag it is replaced by
    // one that names only what was expected.
    if (engine.secret()) return engine.fault("invalid value, expected " + shape.expecting());
    return engine.fault(std::move(message));
}

// Lists the choices for a fault: one name gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`. An empty list gets a phrase of its own.
std::string expected_names(const std::vector<std::string>& names) {
    auto quoted = [](const std::string& n) { return "`" + n + "`"; };
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return quoted(names[0]);
        case 2: return quoted(names[0]) + " or " + quoted(names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i != 0) out += ", ";
                out += quoted(names[i]);
            }
            return out;
        }
    }
}

}  // namespace platform::json::detail
