// Reading values through shapes: from JSON text with the strict rules (one
// value, no trailing characters, a nesting limit, faults with their line and
// column), or from a value that was parsed already (no positions; objects
// arrive with their keys in ascending byte order and repeated names collapsed,
// the last one winning).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/shape.hpp"

namespace platform::json {

struct ReadOptions {
    // Arrays and objects may nest this many levels, the outermost counting as
    // the first; one more level is refused with "recursion limit exceeded".
    std::size_t max_depth = 128;
};

namespace detail {
Result<> read_text_into(const ShapeBase& shape, void* target, std::string_view text, const ReadOptions& options);
Result<> read_value_into(const ShapeBase& shape, void* target, const nlohmann::json& value, bool movable);
}  // namespace detail

// How a fault sentence names a value that was found: "null", "boolean `true`",
// "integer `7`", "floating point `5.0`", "string \"x\"", "sequence", "map".
// For readers that look at a parsed value themselves before a shape does.
std::string describe_value(const nlohmann::json& value);

// The first fault in text order ends the read; its sentence ends with
// " at line L column C".
template <class T>
Result<T> read_text(const Shape<T>& shape, std::string_view text, const ReadOptions& options = {}) {
    T value{};
    if (auto done = detail::read_text_into(shape.base(), &value, text, options); !done)
        return std::unexpected(std::move(done.error()));
    return value;
}

template <class T>
Result<T> read_value(const Shape<T>& shape, const nlohmann::json& value) {
    T out{};
    if (auto done = detail::read_value_into(shape.base(), &out, value, false); !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

// Free JSON values inside `value` are moved into the result instead of copied.
template <class T>
Result<T> read_value(const Shape<T>& shape, nlohmann::json&& value) {
    T out{};
    if (auto done = detail::read_value_into(shape.base(), &out, value, true); !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace platform::json
