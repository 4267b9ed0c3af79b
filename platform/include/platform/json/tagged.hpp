// Internally tagged unions: an object whose tag member (such as "type") picks
// which record the other members form. The tag may stand anywhere among the
// members; members before it are held and read once the tag is known, so
// faults keep their text order. In the positional form the first element is
// the tag and the chosen record's members follow.
//
//   using IncomingFrame = std::variant<EventFrame, ResponseFrame>;
//   json::Tagged<IncomingFrame>("internally tagged enum IncomingFrame", "type")
//       .variant("event", event_frame_record())
//       .variant("res", response_frame_record());
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"

namespace platform::json {

namespace detail {

class TaggedShape final : public ShapeBase {
public:
    struct Variant {
        std::string value;
        std::shared_ptr<const RecordShape> record;
        std::size_t index = 0;                       // in the std::variant
        void* (*emplace)(void* target) = nullptr;    // makes the alternative, returns it
        const void* (*get)(const void* source) = nullptr;  // the alternative, if it is this one
    };

    TaggedShape(std::string name, std::string tag);

    void add(Variant variant);
    const std::string& tag() const noexcept { return m_tag; }
    const Variant* find(std::string_view value) const noexcept;
    // "unknown variant `x`, expected `a` or `b`"
    std::string unknown_variant(std::string_view value) const;

    bool open(Engine& engine, bool object, void* target) const override;
    bool reads_container(bool /*object*/) const noexcept override { return true; }
    bool write(Writer& out, const void* source) const override;

private:
    std::string m_tag;
    std::vector<Variant> m_variants;
};

template <class A, class V> struct variant_index;
template <class A, class... Ts>
struct variant_index<A, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<A, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (same[i]) return i;
        return sizeof...(Ts);
    }();
    static_assert(value < sizeof...(Ts), "the record's type is not an alternative of the variant");
};

}  // namespace detail

template <class V>
class Tagged : public Shape<V> {
public:
    // `name` is how faults name the union; `tag` is the tag member's name.
    Tagged(std::string name, std::string tag)
        : Shape<V>(nullptr), m_tagged(std::make_shared<detail::TaggedShape>(std::move(name), std::move(tag))) {
        this->m_shape = m_tagged;
    }

    template <class A>
    Tagged& variant(std::string value, const Record<A>& record) & {
        constexpr std::size_t index = detail::variant_index<A, V>::value;
        detail::TaggedShape::Variant v;
        v.value = std::move(value);
        v.record = std::static_pointer_cast<const detail::RecordShape>(record.ptr());
        v.index = index;
        v.emplace = [](void* target) -> void* { return &static_cast<V*>(target)->template emplace<index>(); };
        v.get = [](const void* source) -> const void* { return std::get_if<index>(static_cast<const V*>(source)); };
        m_tagged->add(std::move(v));
        return *this;
    }
    template <class A>
    Tagged&& variant(std::string value, const Record<A>& record) && {
        return std::move(this->variant(std::move(value), record));
    }

private:
    std::shared_ptr<detail::TaggedShape> m_tagged;
};

}  // namespace platform::json
