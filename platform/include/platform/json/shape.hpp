// The building blocks of the strict record reader. A Shape<T> says how one JSON
// value becomes one C++ value of type T (and, for the record writer, how it goes
// back). Shapes for strings, booleans, integers, floating point numbers, free
// JSON values, optionals, lists and string-keyed maps are deduced from the C++
// type; records (record.hpp), tagged unions (tagged.hpp) and converted values
// (convert.hpp) are declared by hand.
//
// Everything in `detail` is the contract between the templates in these
// headers and the reading engine in src/json; callers never touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/secret_string.hpp"

namespace platform::json {

namespace detail {

class Engine;

// One JSON scalar as the reader meets it. A shape may move the string away.
struct Scalar {
    enum class Kind : std::uint8_t { null, boolean, negative, unsigned_integer, floating, string };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t negative = 0;  // kind negative; 0 only for the text "-0"
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    std::string* string = nullptr;
};

// Output of the record writer: compact JSON text. The buffer grows by hand so
// that no earlier copy of the text, which may hold secrets, is freed unwiped.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    void raw(std::string_view text);
    // A JSON string with the standard escapes; invalid UTF-8 becomes U+FFFD.
    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void value(const nlohmann::json& value);
    bool fail(std::string message);

    bool failed() const noexcept { return m_error.has_value(); }
    Result<std::string> finish();

private:
    void reserve(std::size_t more);

    std::string m_text;
    std::optional<Error> m_error;
};

class ShapeBase {
public:
    explicit ShapeBase(std::string expecting) : m_expecting(std::move(expecting)) {}
    ShapeBase(const ShapeBase&) = delete;
    ShapeBase& operator=(const ShapeBase&) = delete;
    virtual ~ShapeBase() = default;

    // How fault sentences name what this shape expects: "a string", "u64",
    // "struct HelloOk".
    const std::string& expecting() const noexcept { return m_expecting; }

    // Each returns false once a fault has been raised on the engine.
    virtual bool read_scalar(Engine& engine, Scalar& value, void* target) const;
    virtual bool open(Engine& engine, bool object, void* target) const;
    // Which values the shape reads at all (others are type faults).
    virtual bool reads_scalar(Scalar::Kind /*kind*/) const noexcept { return false; }
    virtual bool reads_container(bool /*object*/) const noexcept { return false; }

    // Reading from a parsed value: a shape that can take a whole value at once
    // (a free JSON value, a list of them) does so without a walk. False leaves
    // the target untouched.
    virtual bool may_take_whole() const noexcept { return false; }
    virtual bool take_whole(const nlohmann::json& value, bool movable, void* target) const;

    // std::optional: a missing member and null both mean none.
    virtual bool nullable() const noexcept { return false; }
    virtual bool is_none(const void* source) const noexcept;
    // Values of this shape never appear in fault sentences. Records and unions
    // answer no: their members say so one by one.
    virtual bool holds_secret() const noexcept { return false; }

    virtual bool write(Writer& out, const void* source) const = 0;

private:
    std::string m_expecting;
};

using ShapePtr = std::shared_ptr<const ShapeBase>;

// The engine's services for the shapes.
bool type_fault(Engine& engine, const Scalar& found, const ShapeBase& expected);
bool value_fault(Engine& engine, const Scalar& found, const ShapeBase& expected);
bool container_type_fault(Engine& engine, bool object, const ShapeBase& expected);
bool begin_capture(Engine& engine, nlohmann::json* target, bool object);

struct SequenceOps {
    void (*clear)(void* container);
    void* (*append)(void* container);
    void (*drop_last)(void* container);
};
bool open_sequence(Engine& engine, const ShapeBase& element, const SequenceOps& ops, void* target);

struct MapOps {
    void (*clear)(void* container);
    // The slot for a key, reset to a fresh value: with repeated keys the last wins.
    void* (*slot)(void* container, std::string&& key);
};
bool open_map(Engine& engine, const ShapeBase& value, const MapOps& ops, void* target);

// --- deduced shapes ---------------------------------------------------------

class StringShape final : public ShapeBase {
public:
    StringShape() : ShapeBase("a string") {}
    bool read_scalar(Engine& engine, Scalar& value, void* target) const override;
    bool reads_scalar(Scalar::Kind kind) const noexcept override { return kind == Scalar::Kind::string; }
    bool write(Writer& out, const void* source) const override;
};

class SecretShape final : public ShapeBase {
public:
    SecretShape() : ShapeBase("a string") {}
    bool read_scalar(Engine& engine, Scalar& value, void* target) const override;
    bool reads_scalar(Scalar::Kind kind) const noexcept override { return kind == Scalar::Kind::string; }
    bool holds_secret() const noexcept override { return true; }
    bool write(Writer& out, const void* source) const override;
};

class BoolShape final : public ShapeBase {
public:
    BoolShape() : ShapeBase("a boolean") {}
    bool read_scalar(Engine& engine, Scalar& value, void* target) const override;
    bool reads_scalar(Scalar::Kind kind) const noexcept override { return kind == Scalar::Kind::boolean; }
    bool write(Writer& out, const void* source) const override;
};

class AnyShape final : public ShapeBase {
public:
    AnyShape() : ShapeBase("any valid JSON value") {}
    bool read_scalar(Engine& engine, Scalar& value, void* target) const override;
    bool open(Engine& engine, bool object, void* target) const override;
    bool reads_scalar(Scalar::Kind /*kind*/) const noexcept override { return true; }
    bool reads_container(bool /*object*/) const noexcept override { return true; }
    bool may_take_whole() const noexcept override { return true; }
    bool take_whole(const nlohmann::json& value, bool movable, void* target) const override;
    bool write(Writer& out, const void* source) const override;
};

template <class I>
constexpr const char* integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// Integers are strict: no fraction, no exponent, and for unsigned types no sign.
template <class I>
class IntegerShape final : public ShapeBase {
public:
    IntegerShape() : ShapeBase(integer_name<I>()) {}

    bool reads_scalar(Scalar::Kind kind) const noexcept override {
        return kind == Scalar::Kind::unsigned_integer || kind == Scalar::Kind::negative;
    }

    bool read_scalar(Engine& engine, Scalar& value, void* target) const override {
        auto& out = *static_cast<I*>(target);
        if (value.kind == Scalar::Kind::unsigned_integer) {
            if (value.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return value_fault(engine, value, *this);
            out = static_cast<I>(value.unsigned_integer);
            return true;
        }
        if (value.kind == Scalar::Kind::negative) {
            if constexpr (std::is_unsigned_v<I>) {
                return value_fault(engine, value, *this);
            } else {
                if (value.negative < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                    return value_fault(engine, value, *this);
                out = static_cast<I>(value.negative);
                return true;
            }
        }
        return type_fault(engine, value, *this);
    }

    bool write(Writer& out, const void* source) const override {
        const I v = *static_cast<const I*>(source);
        if constexpr (std::is_unsigned_v<I>) out.unsigned_integer(v);
        else out.integer(v);
        return true;
    }
};

template <class F>
class FloatShape final : public ShapeBase {
public:
    FloatShape() : ShapeBase(sizeof(F) == 4 ? "f32" : "f64") {}

    bool reads_scalar(Scalar::Kind kind) const noexcept override {
        return kind == Scalar::Kind::unsigned_integer || kind == Scalar::Kind::negative ||
               kind == Scalar::Kind::floating;
    }

    bool read_scalar(Engine& engine, Scalar& value, void* target) const override {
        auto& out = *static_cast<F*>(target);
        switch (value.kind) {
            case Scalar::Kind::floating: out = static_cast<F>(value.floating); return true;
            case Scalar::Kind::unsigned_integer: out = static_cast<F>(value.unsigned_integer); return true;
            case Scalar::Kind::negative: out = static_cast<F>(value.negative); return true;
            default: return type_fault(engine, value, *this);
        }
    }

    bool write(Writer& out, const void* source) const override {
        out.floating(static_cast<double>(*static_cast<const F*>(source)));
        return true;
    }
};

template <class X>
class OptionalShape final : public ShapeBase {
public:
    explicit OptionalShape(ShapePtr inner) : ShapeBase(inner->expecting()), m_inner(std::move(inner)) {}

    bool read_scalar(Engine& engine, Scalar& value, void* target) const override {
        auto& out = *static_cast<std::optional<X>*>(target);
        if (value.kind == Scalar::Kind::null) {
            out.reset();
            return true;
        }
        return m_inner->read_scalar(engine, value, &out.emplace());
    }
    bool open(Engine& engine, bool object, void* target) const override {
        return m_inner->open(engine, object, &static_cast<std::optional<X>*>(target)->emplace());
    }
    bool reads_scalar(Scalar::Kind kind) const noexcept override {
        return kind == Scalar::Kind::null || m_inner->reads_scalar(kind);
    }
    bool reads_container(bool object) const noexcept override { return m_inner->reads_container(object); }
    bool may_take_whole() const noexcept override { return m_inner->may_take_whole(); }
    bool take_whole(const nlohmann::json& value, bool movable, void* target) const override {
        auto& out = *static_cast<std::optional<X>*>(target);
        if (value.is_null()) {
            out.reset();
            return true;
        }
        X inner{};
        if (!m_inner->take_whole(value, movable, &inner)) return false;
        out.emplace(std::move(inner));
        return true;
    }
    bool nullable() const noexcept override { return true; }
    bool is_none(const void* source) const noexcept override {
        return !static_cast<const std::optional<X>*>(source)->has_value();
    }
    bool holds_secret() const noexcept override { return m_inner->holds_secret(); }
    bool write(Writer& out, const void* source) const override {
        const auto& v = *static_cast<const std::optional<X>*>(source);
        if (!v) {
            out.raw("null");
            return true;
        }
        return m_inner->write(out, &*v);
    }

private:
    ShapePtr m_inner;
};

template <class V>
class SequenceShape final : public ShapeBase {
    using E = typename V::value_type;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element addresses; use std::vector<char>");

public:
    explicit SequenceShape(ShapePtr element) : ShapeBase("a sequence"), m_element(std::move(element)) {}

    bool open(Engine& engine, bool object, void* target) const override {
        if (object) return container_type_fault(engine, object, *this);
        static constexpr SequenceOps ops{
            [](void* c) { static_cast<V*>(c)->clear(); },
            [](void* c) -> void* { return &static_cast<V*>(c)->emplace_back(); },
            [](void* c) { static_cast<V*>(c)->pop_back(); },
        };
        return open_sequence(engine, *m_element, ops, target);
    }
    bool reads_container(bool object) const noexcept override { return !object; }
    bool may_take_whole() const noexcept override { return std::is_same_v<E, nlohmann::json>; }
    bool take_whole(const nlohmann::json& value, bool movable, void* target) const override {
        if constexpr (std::is_same_v<E, nlohmann::json>) {
            if (!value.is_array()) return false;
            auto& out = *static_cast<V*>(target);
            if (movable) out = std::move(const_cast<nlohmann::json&>(value).get_ref<nlohmann::json::array_t&>());
            else out.assign(value.begin(), value.end());
            return true;
        } else {
            (void)value, (void)movable, (void)target;
            return false;
        }
    }
    bool holds_secret() const noexcept override { return m_element->holds_secret(); }
    bool write(Writer& out, const void* source) const override {
        out.raw("[");
        bool first = true;
        for (const auto& e : *static_cast<const V*>(source)) {
            if (!first) out.raw(",");
            first = false;
            if (!m_element->write(out, &e)) return false;
        }
        out.raw("]");
        return true;
    }

private:
    ShapePtr m_element;
};

template <class M>
class MapShape final : public ShapeBase {
public:
    explicit MapShape(ShapePtr value) : ShapeBase("a map"), m_value(std::move(value)) {}

    bool open(Engine& engine, bool object, void* target) const override {
        if (!object) return container_type_fault(engine, object, *this);
        static constexpr MapOps ops{
            [](void* c) { static_cast<M*>(c)->clear(); },
            [](void* c, std::string&& key) -> void* {
                auto& slot = (*static_cast<M*>(c))[std::move(key)];
                slot = typename M::mapped_type{};
                return &slot;
            },
        };
        return open_map(engine, *m_value, ops, target);
    }
    bool reads_container(bool object) const noexcept override { return object; }
    bool holds_secret() const noexcept override { return m_value->holds_secret(); }
    bool write(Writer& out, const void* source) const override {
        out.raw("{");
        bool first = true;
        for (const auto& [k, v] : *static_cast<const M*>(source)) {
            if (!first) out.raw(",");
            first = false;
            out.string(k);
            out.raw(":");
            if (!m_value->write(out, &v)) return false;
        }
        out.raw("}");
        return true;
    }

private:
    ShapePtr m_value;
};

template <class T> struct is_optional : std::false_type {};
template <class X> struct is_optional<std::optional<X>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class X, class A> struct is_vector<std::vector<X, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class X, class C, class A> struct is_string_map<std::map<std::string, X, C, A>> : std::true_type {};
template <class X, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, X, H, E, A>> : std::true_type {};

template <class T> inline constexpr bool always_false = false;

template <class M>
ShapePtr deduce_shape();

// The shape of M where M is E, or optionals, lists and maps of it, with `leaf`
// as the shape of E.
template <class M, class E>
ShapePtr wrap_shape(const ShapePtr& leaf) {
    if constexpr (std::is_same_v<M, E>) {
        return leaf;
    } else if constexpr (is_optional<M>::value) {
        return std::make_shared<OptionalShape<typename M::value_type>>(wrap_shape<typename M::value_type, E>(leaf));
    } else if constexpr (is_vector<M>::value) {
        return std::make_shared<SequenceShape<M>>(wrap_shape<typename M::value_type, E>(leaf));
    } else if constexpr (is_string_map<M>::value) {
        return std::make_shared<MapShape<M>>(wrap_shape<typename M::mapped_type, E>(leaf));
    } else {
        static_assert(always_false<M>, "the member's type is not the given shape's type, nor an optional, list or map of it");
        return {};
    }
}

template <class M>
ShapePtr deduce_shape() {
    if constexpr (std::is_same_v<M, std::string>) {
        static const ShapePtr s = std::make_shared<StringShape>();
        return s;
    } else if constexpr (std::is_same_v<M, SecretString>) {
        static const ShapePtr s = std::make_shared<SecretShape>();
        return s;
    } else if constexpr (std::is_same_v<M, bool>) {
        static const ShapePtr s = std::make_shared<BoolShape>();
        return s;
    } else if constexpr (std::is_integral_v<M>) {
        static const ShapePtr s = std::make_shared<IntegerShape<M>>();
        return s;
    } else if constexpr (std::is_floating_point_v<M>) {
        static const ShapePtr s = std::make_shared<FloatShape<M>>();
        return s;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        static const ShapePtr s = std::make_shared<AnyShape>();
        return s;
    } else if constexpr (is_optional<M>::value) {
        return std::make_shared<OptionalShape<typename M::value_type>>(deduce_shape<typename M::value_type>());
    } else if constexpr (is_vector<M>::value) {
        return std::make_shared<SequenceShape<M>>(deduce_shape<typename M::value_type>());
    } else if constexpr (is_string_map<M>::value) {
        return std::make_shared<MapShape<M>>(deduce_shape<typename M::mapped_type>());
    } else {
        static_assert(always_false<M>, "no shape is deduced for this type: give its Record, Tagged or converted shape");
        return {};
    }
}

}  // namespace detail

// A handle on how values of T are read and written. Cheap to copy; the shape
// itself is shared and immutable once built.
template <class T>
class Shape {
public:
    using value_type = T;

    explicit Shape(detail::ShapePtr shape) : m_shape(std::move(shape)) {}

    const detail::ShapeBase& base() const noexcept { return *m_shape; }
    const detail::ShapePtr& ptr() const noexcept { return m_shape; }

protected:
    detail::ShapePtr m_shape;
};

// The deduced shape of T: std::string, SecretString, bool, integers, floating
// point, nlohmann::json, and optionals, vectors and string maps of those.
template <class T>
Shape<T> shape_of() {
    return Shape<T>(detail::deduce_shape<T>());
}

// A list (vector) of values of an element shape.
template <class E>
Shape<std::vector<E>> list_of(const Shape<E>& element) {
    return Shape<std::vector<E>>(detail::wrap_shape<std::vector<E>, E>(element.ptr()));
}

}  // namespace platform::json
