// Records: a table of members that maps a JSON object (or the positional array
// of its members' values) onto a C++ struct, with strict rules. Members come in
// any order; members of other names are skipped; a member met twice, a required
// member missing and a value of the wrong type each make the record
// unreadable; the positional form holds one element per member in table order.
//
//   struct Event { std::string event; nlohmann::json payload; std::optional<std::uint64_t> seq; };
//
//   const json::Record<Event>& event_record() {
//       static const auto r = json::Record<Event>("struct Event")
//           .member("event", &Event::event)
//           .member("payload", &Event::payload, json::Flag::defaulted)
//           .member("seq", &Event::seq);
//       return r;
//   }
//
// Per member:
// - kind: deduced from the C++ type (see shape.hpp), or a shape passed after
//   the member pointer for nested records, unions and converted values; the
//   member may be that shape's type or an optional, vector or string map of it;
// - presence: required unless the type is std::optional or a Flag says
//   otherwise; a member that is absent keeps the value the struct was
//   constructed with, so defaults are the struct's own initialisers;
// - null: means none for std::optional members, is a value of its own for
//   nlohmann::json members, and is a type fault for every other member;
// - position: the order of declaration.
// A record is built once (a function-local static, as above) and may then be
// used by any number of threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/shape.hpp"

namespace platform::json {

enum class Flag : std::uint8_t {
    // May be absent from an object (the struct's own value stays); must still
    // be given in the positional form. Implied for std::optional members.
    optional = 1,
    // May be absent from an object and from the end of the positional form.
    defaulted = 2,
    // The value never appears in a fault sentence. Implied for SecretString.
    secret = 4,
    // The writer leaves the member out when it is an empty std::optional
    // (instead of writing null).
    omit_none = 8,
};

class Flags {
public:
    constexpr Flags() = default;
    constexpr Flags(Flag f) : m_bits(static_cast<std::uint8_t>(f)) {}  // NOLINT: implicit on purpose
    constexpr bool has(Flag f) const noexcept { return (m_bits & static_cast<std::uint8_t>(f)) != 0; }
    friend constexpr Flags operator|(Flags a, Flags b) {
        Flags r;
        r.m_bits = static_cast<std::uint8_t>(a.m_bits | b.m_bits);
        return r;
    }

private:
    std::uint8_t m_bits = 0;
};

constexpr Flags operator|(Flag a, Flag b) { return Flags(a) | Flags(b); }

// A member's name, or its names: the first is the one fault sentences use, the
// others are aliases that fill the same member.
class Names {
public:
    Names(const char* name) : m_names{std::string(name)} {}               // NOLINT: implicit on purpose
    Names(std::string_view name) : m_names{std::string(name)} {}          // NOLINT
    Names(std::initializer_list<std::string_view> names) : m_names(names.begin(), names.end()) {}
    std::vector<std::string> take() && { return std::move(m_names); }

private:
    std::vector<std::string> m_names;
};

namespace detail {

class MemberAccess {
public:
    virtual ~MemberAccess() = default;
    virtual void* get(void* object) const noexcept = 0;
    virtual const void* get(const void* object) const noexcept = 0;
};

template <class T, class M>
class MemberAccessOf final : public MemberAccess {
public:
    explicit MemberAccessOf(M T::*member) : m_member(member) {}
    void* get(void* object) const noexcept override { return &(static_cast<T*>(object)->*m_member); }
    const void* get(const void* object) const noexcept override {
        return &(static_cast<const T*>(object)->*m_member);
    }

private:
    M T::*m_member;
};

struct MemberDesc {
    std::vector<std::string> names;
    ShapePtr shape;
    std::shared_ptr<const MemberAccess> access;
    bool absent_ok = false;           // object form
    bool positional_default = false;  // positional form
    bool secret = false;
    bool omit_none = false;
};

class RecordShape final : public ShapeBase {
public:
    explicit RecordShape(std::string name);

    void add(MemberDesc member);

    const std::vector<MemberDesc>& members() const noexcept { return m_members; }
    // The positional form's expectation: "struct X with 5 elements".
    const std::string& positional_expecting() const noexcept { return m_positional; }
    // Index of the member that `name` fills, or -1.
    int find(std::string_view name) const noexcept;

    bool open(Engine& engine, bool object, void* target) const override;
    bool reads_container(bool /*object*/) const noexcept override { return true; }
    bool write(Writer& out, const void* source) const override;
    // The members as `"name":value` pairs, each preceded by a comma unless
    // `first` and it is the first one written.
    bool write_members(Writer& out, const void* source, bool first) const;

private:
    std::vector<MemberDesc> m_members;
    std::unordered_map<std::string_view, int> m_index;
    std::string m_positional;
};

}  // namespace detail

template <class T>
class Record : public Shape<T> {
public:
    // `name` is how faults name the record: "struct HelloOk".
    explicit Record(std::string name)
        : Shape<T>(nullptr), m_record(std::make_shared<detail::RecordShape>(std::move(name))) {
        this->m_shape = m_record;
    }

    template <class M>
    Record& member(Names names, M T::*member, Flags flags = {}) & {
        add(std::move(names).take(), detail::deduce_shape<M>(), member, flags);
        return *this;
    }
    template <class M>
    Record&& member(Names names, M T::*member, Flags flags = {}) && {
        return std::move(this->member(std::move(names), member, flags));
    }

    template <class M, class E>
    Record& member(Names names, M T::*member, const Shape<E>& shape, Flags flags = {}) & {
        add(std::move(names).take(), detail::wrap_shape<M, E>(shape.ptr()), member, flags);
        return *this;
    }
    template <class M, class E>
    Record&& member(Names names, M T::*member, const Shape<E>& shape, Flags flags = {}) && {
        return std::move(this->member(std::move(names), member, shape, flags));
    }

    const detail::RecordShape& record() const noexcept { return *m_record; }

private:
    template <class M>
    void add(std::vector<std::string> names, detail::ShapePtr shape, M T::*member, Flags flags) {
        detail::MemberDesc d;
        d.names = std::move(names);
        d.absent_ok = shape->nullable() || flags.has(Flag::optional) || flags.has(Flag::defaulted);
        d.positional_default = flags.has(Flag::defaulted);
        d.secret = flags.has(Flag::secret) || shape->holds_secret();
        d.omit_none = flags.has(Flag::omit_none);
        d.shape = std::move(shape);
        d.access = std::make_shared<detail::MemberAccessOf<T, M>>(member);
        m_record->add(std::move(d));
    }

    std::shared_ptr<detail::RecordShape> m_record;
};

}  // namespace platform::json
