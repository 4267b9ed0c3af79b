// Writing JSON text: compact with sorted keys (what goes to the Gateway),
// compact in insertion order (records with a fixed key order), the pretty form
// of the shared configuration file, and records through their shapes. No
// writer throws on invalid UTF-8: such bytes become U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/shape.hpp"

namespace platform::json {

// No whitespace between tokens; object members in ascending byte order of
// their names at every level.
std::string to_compact_text(const nlohmann::json& value);

// No whitespace between tokens; object members in the order they were added.
std::string to_compact_text(const nlohmann::ordered_json& value);

// Two spaces of indentation per level, ": " between name and value, each
// member and element on its own line, empty containers as {} and [], names in
// ascending byte order, and one line feed after the last line.
std::string to_pretty_text(const nlohmann::json& value);

// Whether the value holds a number strict JSON has no form for (infinity or
// NaN, which JSON5 reads). The writers put null in its place, so a caller that
// must keep every value it read checks first.
bool has_non_finite_number(const nlohmann::json& value);

// A value through its shape, compactly: records in table order with every
// member (an empty optional as null, or left out where the member says so).
// Fails only when a converted member cannot be written back.
template <class T>
Result<std::string> write_text(const Shape<T>& shape, const T& value) {
    detail::Writer out;
    shape.base().write(out, &value);
    return out.finish();
}

}  // namespace platform::json
