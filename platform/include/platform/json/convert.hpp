// Converted values: read a value of one shape, then turn it into the member's
// own type with a function that may refuse it (a URL text that must parse, a
// code that must be one of a few). The refusal's sentence becomes the fault.
// one_of() is the common case of a fixed set of names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/shape.hpp"

namespace platform::json {

namespace detail {

// Holds the inner value while a container is read into it.
class PendingConversion {
public:
    virtual ~PendingConversion() = default;
    virtual void* inner() noexcept = 0;
    virtual bool finish(Engine& engine) = 0;
};

bool open_converted(Engine& engine, bool object, std::unique_ptr<PendingConversion> pending, const ShapeBase& inner);
// A refused conversion; under a secret member the sentence is replaced by one
// that names only what was expected.
bool conversion_fault(Engine& engine, const ShapeBase& shape, std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(const std::vector<std::string>& names);

template <class U, class T>
class ConvertShape final : public ShapeBase {
public:
    using From = std::function<Result<U>(T&&)>;
    using To = std::function<Result<T>(const U&)>;

    ConvertShape(ShapePtr inner, From from, To to, std::string expecting)
        : ShapeBase(expecting.empty() ? inner->expecting() : std::move(expecting)),
          m_inner(std::move(inner)),
          m_from(std::move(from)),
          m_to(std::move(to)) {}

    bool read_scalar(Engine& engine, Scalar& value, void* target) const override {
        if (!m_inner->reads_scalar(value.kind)) return type_fault(engine, value, *this);
        T inner{};
        if (!m_inner->read_scalar(engine, value, &inner)) return false;
        return convert(engine, std::move(inner), target);
    }

    bool open(Engine& engine, bool object, void* target) const override {
        if (!m_inner->reads_container(object)) return container_type_fault(engine, object, *this);
        auto pending = std::make_unique<Pending>(*this, target);
        return open_converted(engine, object, std::move(pending), *m_inner);
    }

    bool reads_scalar(Scalar::Kind kind) const noexcept override { return m_inner->reads_scalar(kind); }
    bool reads_container(bool object) const noexcept override { return m_inner->reads_container(object); }
    bool holds_secret() const noexcept override { return m_inner->holds_secret(); }

    bool write(Writer& out, const void* source) const override {
        if (!m_to) return out.fail("a converted member has no writer");
        auto inner = m_to(*static_cast<const U*>(source));
        if (!inner) return out.fail(std::move(inner.error().message));
        return m_inner->write(out, &*inner);
    }

private:
    class Pending final : public PendingConversion {
    public:
        Pending(const ConvertShape& shape, void* target) : m_shape(shape), m_target(target) {}
        void* inner() noexcept override { return &m_value; }
        bool finish(Engine& engine) override { return m_shape.convert(engine, std::move(m_value), m_target); }

    private:
        const ConvertShape& m_shape;
        void* m_target;
        T m_value{};
    };

    bool convert(Engine& engine, T&& inner, void* target) const {
        auto converted = m_from(std::move(inner));
        if (!converted) return conversion_fault(engine, *this, std::move(converted.error().message));
        *static_cast<U*>(target) = std::move(*converted);
        return true;
    }

    ShapePtr m_inner;
    From m_from;
    To m_to;
};

}  // namespace detail

// A value read as `inner` and converted by `from`; `to` converts back for the
// writer (without it the member cannot be written). `expecting` names the
// value in type faults; by default the inner shape's name is used.
template <class U, class T>
Shape<U> converted(const Shape<T>& inner, std::function<Result<U>(T&&)> from,
                   std::function<Result<T>(const U&)> to = nullptr, std::string expecting = {}) {
    return Shape<U>(std::make_shared<detail::ConvertShape<U, T>>(inner.ptr(), std::move(from), std::move(to),
                                                                 std::move(expecting)));
}

// The same with the inner shape deduced from T.
template <class U, class T>
Shape<U> converted(std::function<Result<U>(T&&)> from, std::function<Result<T>(const U&)> to = nullptr,
                   std::string expecting = {}) {
    return converted<U, T>(shape_of<T>(), std::move(from), std::move(to), std::move(expecting));
}

// A string that must be one of the given names (exact, case-sensitive); any
// other fails with "unknown variant `x`, expected ...". `expecting` names the
// value when it is not a string at all.
template <class E>
Shape<E> one_of(std::string expecting, std::vector<std::pair<std::string, E>> names) {
    auto table = std::make_shared<const std::vector<std::pair<std::string, E>>>(std::move(names));
    std::vector<std::string> listed;
    for (const auto& [name, value] : *table) listed.push_back(name);
    auto expected = std::make_shared<const std::string>(detail::expected_names(listed));
    return converted<E, std::string>(
        [table, expected](std::string&& text) -> Result<E> {
            for (const auto& [name, value] : *table)
                if (name == text) return value;
            return fail("unknown variant `" + text + "`, expected " + *expected);
        },
        [table](const E& value) -> Result<std::string> {
            for (const auto& [name, v] : *table)
                if (v == value) return name;
            return fail("a value outside its list of names cannot be written");
        },
        std::move(expecting));
}

}  // namespace platform::json
