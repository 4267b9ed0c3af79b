// The application/x-www-form-urlencoded parser and serialiser.
#include "platform/url/form_urlencoded.hpp"

#include "platform/url/percent_encoding.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace platform::url {

namespace {

// "+" becomes a space before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives "a
// b+c". In the reverse order both would end up as spaces.
std::string decode_part(std::string_view part) {
    std::string text(part);
    std::replace(text.begin(), text.end(), '+', ' ');
    if (text.find('%') != std::string::npos) text = percent_decode(text);
    // Percent-decoding can produce bytes that are not UTF-8; each ill-formed part becomes U+FFFD,
    // so "%FF" decodes to that one character.
    if (!platform::text::is_valid_utf8(text)) text = platform::text::decode_utf8_lossy(text);
    return text;
}

// Encodes the stretches between spaces and writes "+" for each space, so "a b" comes out as "a+b".
// An empty part makes one pass and adds nothing.
void encode_part(std::string& out, std::string_view part) {
    std::size_t start = 0;
    while (start <= part.size()) {
        const std::size_t space = std::min(part.find(' ', start), part.size());
        percent_encode_to(out, part.substr(start, space - start), EncodeSet::form_urlencoded);
        if (space == part.size()) break;
        out.push_back('+');
        start = space + 1;
    }
}

}  // namespace

QueryPairs parse_form_urlencoded(std::string_view input) {
    QueryPairs pairs;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t amp = std::min(input.find('&', start), input.size());
        const std::string_view piece = input.substr(start, amp - start);
        // Empty pieces give no pair: "a=1&&b" yields ("a", "1") and ("b", "").
        if (!piece.empty()) {
            // Only the first "=" separates, so "a=b=c" has the value "b=c".
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.push_back({decode_part(piece), std::string()});
            } else {
                pairs.push_back({decode_part(piece.substr(0, eq)), decode_part(piece.substr(eq + 1))});
            }
        }
        start = amp + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
    std::string out;
    for (const QueryPair& pair : pairs) {
        if (!out.empty() || &pair != &pairs.front()) out.push_back('&');
        encode_part(out, pair.name);
        out.push_back('=');
        encode_part(out, pair.value);
    }
    return out;
}

}  // namespace platform::url
