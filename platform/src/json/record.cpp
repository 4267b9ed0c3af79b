// Records: the member table and the two frames that read a record from an
// object or from the positional array of its members' values.
#include "platform/json/record.hpp"

#include <string>

#include "engine.hpp"
#include "platform/fatal.hpp"
#include "record_frames.hpp"

namespace platform::json::detail {

namespace {

// Raises the engine's secret flag while a secret member's value is read.
class SecretScope {
public:
    // Saves the flag as it stands before touching it. Passing false never lowers it, so a plain
    // member read while the flag is already up stays under it.
    SecretScope(Engine& engine, bool secret) : m_engine(engine), m_saved(engine.secret()) {
        if (secret) engine.set_secret(true);
    }
    // Puts back the saved value rather than false, so a scope that ends inside an already secret
    // read leaves the flag raised.
    ~SecretScope() { m_engine.set_secret(m_saved); }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

private:
    Engine& m_engine;
    bool m_saved;
};

}  // namespace

// The positional text is set here as well because add() may never be called for a record without
// members.
RecordShape::RecordShape(std::string name) : ShapeBase(std::move(name)) { m_positional = expecting() + " with 0 elements"; }

// The names are checked before the table changes. The first name is the one that is written out
// and quoted in faults; the others only count when reading, which is why an empty list is refused.
void RecordShape::add(MemberDesc member) {
    if (member.names.empty()) fatal("json record " + expecting() + ": a member without a name");
    for (const auto& name : member.names)
        if (find(name) >= 0) fatal("json record " + expecting() + ": member name given twice: " + name);
    m_members.push_back(std::move(member));
    // The index maps each name to its member's position in the table: a member at position 2 with
    // the names a and b gets two entries, both 2.
    m_index.clear();
    for (std::size_t i = 0; i < m_members.size(); ++i)
        for (const auto& name : m_members[i].names) m_index.emplace(name, static_cast<int>(i));
    const auto n = m_members.size();
    m_positional = expecting() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Answers the member's position in the table, or -1 for an unknown name. Callers must test the
// sign before casting the result to an index.
int RecordShape::find(std::string_view name) const noexcept {
    const auto it = m_index.find(name);
    return it == m_index.end() ? -1 : it->second;
}

bool RecordShape::open(Engine& engine, bool object, void* target) const {
    // Nothing is read yet: the values arrive later through the frame, which keeps a reference to
    // this record and the bare target pointer, so both must outlive the read.
    if (object) engine.push(std::make_unique<RecordObjectFrame>(*this, target));
    else engine.push(std::make_unique<RecordArrayFrame>(*this, target, 0));
    return true;
}

bool RecordShape::write(Writer& out, const void* source) const {
    out.raw("{");
    if (!write_members(out, source, true)) return false;
    out.raw("}");
    return true;
}

// `first` tells whether the object is still empty. write() passes true; TaggedShape::write passes
// false because the tag is already there, so that even the first member gets a comma before it.
bool RecordShape::write_members(Writer& out, const void* source, bool first) const {
    for (const auto& m : m_members) {
        const void* value = m.access->get(source);
        // Decided before the comma is written, so an omitted member leaves no stray one: with b
        // omitted from a, b and c, the output is `"a":1,"c":3`.
        if (m.omit_none && m.shape->is_none(value)) continue;
        if (!first) out.raw(",");
        first = false;
        out.string(m.names.front());
        out.raw(":");
        if (!m.shape->write(out, value)) return false;
    }
    return true;
}

// --- object form -------------------------------------------------------------------

RecordObjectFrame::RecordObjectFrame(const RecordShape& record, void* target, std::string_view tag)
    : m_record(record), m_target(target), m_tag(tag), m_seen(record.members().size(), 0) {}

// Chooses where the next value goes: m_current is the member's position, or -1 for a value to be
// dropped. The scalar(), open() or offer() that follows relies on it.
bool RecordObjectFrame::key(Engine& engine, std::string& name) {
    const int index = m_record.find(name);
    if (index < 0) {
        // The tag is no member of the record, since TaggedShape::add refuses that, so find()
        // misses it and it has to be recognised here.
        if (!m_tag.empty() && name == m_tag) return engine.fault("duplicate field `" + std::string(m_tag) + "`");
        m_current = -1;
        return true;
    }
    // Seen is kept by member, not by name: two different names of one member in the same object
    // are a duplicate too, and the fault quotes the first name whichever was used.
    if (m_seen[static_cast<std::size_t>(index)] != 0)
        return engine.fault("duplicate field `" + m_record.members()[static_cast<std::size_t>(index)].names.front() + "`");
    m_seen[static_cast<std::size_t>(index)] = 1;
    m_current = index;
    return true;
}

bool RecordObjectFrame::scalar(Engine& engine, Scalar& value) {
    if (m_current < 0) return true;
    const auto& m = m_record.members()[static_cast<std::size_t>(m_current)];
    SecretScope scope(engine, m.secret);
    return m.shape->read_scalar(engine, value, m.access->get(m_target));
}

bool RecordObjectFrame::open(Engine& engine, bool object) {
    if (m_current < 0) {
        // No frame is pushed for an unknown member's container; the engine is told to skip it, and
        // no target is touched.
        engine.begin_skip();
        return true;
    }
    const auto& m = m_record.members()[static_cast<std::size_t>(m_current)];
    SecretScope scope(engine, m.secret);
    return m.shape->open(engine, object, m.access->get(m_target));
}

bool RecordObjectFrame::close(Engine& engine) {
    // Missing members are looked for only now, in table order.
    const auto& members = m_record.members();
    // Stops at the first gap, so with a and b both missing only a is named. A member with
    // absent_ok is passed over and its target stays as it was.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (m_seen[i] == 0 && !members[i].absent_ok) return engine.fault("missing field `" + members[i].names.front() + "`");
    return true;
}

bool RecordObjectFrame::offer(Engine& /*engine*/, const nlohmann::json& value, bool movable) {
    if (m_current < 0) return true;  // skipped whole
    const auto& m = m_record.members()[static_cast<std::size_t>(m_current)];
    // On a refusal m_current still points at the member, so the same value can come again through
    // scalar() or open().
    return m.shape->take_whole(value, movable, m.access->get(m_target));
}

// --- positional form -----------------------------------------------------------------

RecordArrayFrame::RecordArrayFrame(const RecordShape& record, void* target, std::size_t offset)
    : m_record(record), m_target(target), m_offset(offset) {}

bool RecordArrayFrame::scalar(Engine& engine, Scalar& value) {
    const auto& members = m_record.members();
    if (m_position >= members.size()) {
        // Surplus elements are only counted here, because the fault in close() gives the full
        // length of the array, which is not known before its end.
        ++m_extra;
        return true;
    }
    const auto& m = members[m_position++];
    SecretScope scope(engine, m.secret);
    return m.shape->read_scalar(engine, value, m.access->get(m_target));
}

bool RecordArrayFrame::open(Engine& engine, bool object) {
    const auto& members = m_record.members();
    if (m_position >= members.size()) {
        ++m_extra;
        engine.begin_skip();
        return true;
    }
    const auto& m = members[m_position++];
    SecretScope scope(engine, m.secret);
    return m.shape->open(engine, object, m.access->get(m_target));
}

bool RecordArrayFrame::close(Engine& engine) {
    const auto& members = m_record.members();
    // The length counts the elements before the record too: offset 1, two members and three
    // surplus elements give 1 + 2 + 3 = 6.
    if (m_extra != 0) {
        const auto length = m_offset + members.size() + m_extra;
        return engine.fault("invalid length " + std::to_string(length) + ", expected fewer elements in array");
    }
    // Names the index of the first member with neither an element nor a default. With three
    // members, one element read and a default on the second only, i stops at 2 and the fault says
    // "invalid length 2".
    for (std::size_t i = m_position; i < members.size(); ++i)
        if (!members[i].positional_default)
            return engine.fault("invalid length " + std::to_string(i) + ", expected " + m_record.positional_expecting());
    return true;
}

bool RecordArrayFrame::offer(Engine& /*engine*/, const nlohmann::json& value, bool movable) {
    const auto& members = m_record.members();
    if (m_position >= members.size()) {
        ++m_extra;
        return true;
    }
    const auto& m = members[m_position];
    // The position moves on only after success. A refused value is offered to the same member
    // again through scalar() or open(), which advance it themselves.
    if (!m.shape->take_whole(value, movable, m.access->get(m_target))) return false;
    ++m_position;
    return true;
}

}  // namespace platform::json::detail
