// application/x-www-form-urlencoded, the form of URL queries that pages and
// the Gateway read as name-value pairs: "+" stands for a space, everything
// outside a small safe set is percent-encoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct QueryPair {
    std::string name;
    std::string value;

    friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

using QueryPairs = std::vector<QueryPair>;

// Splits at "&" (empty pieces skipped) and each piece at its first "=";
// "+" becomes a space, escapes are decoded, and bytes that are not UTF-8
// become U+FFFD.
QueryPairs parse_form_urlencoded(std::string_view input);

// name=value pairs joined by "&", spaces written as "+".
std::string serialize_form_urlencoded(const QueryPairs& pairs);

}  // namespace platform::url
