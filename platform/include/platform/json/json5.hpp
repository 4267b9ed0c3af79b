// The JSON5 reader: the shared configuration file is JSON5, which the JSON
// library cannot read. It accepts comments, trailing commas, unquoted member
// names, single-quoted strings, hexadecimal numbers, leading and trailing
// decimal points, an explicit plus sign, Infinity and NaN, and strings
// continued over lines, and produces the same nlohmann::json values as the
// JSON reader (a repeated member name keeps its last value).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace platform::json {

struct Json5Options {
    // Infinity and NaN (with either sign) are read as numbers; off, they are faults.
    bool allow_non_finite = true;
    // Arrays and objects may nest this many levels; deeper is a fault.
    std::size_t max_depth = 128;
};

// The fault sentence names the line and column (in characters, from 1) where
// reading stopped: "unterminated string at line 3 column 9".
Result<nlohmann::json> read_json5(std::string_view text, const Json5Options& options = {});

}  // namespace platform::json
