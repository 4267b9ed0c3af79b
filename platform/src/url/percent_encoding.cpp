// Percent-encode sets as 256-bit tables, built at compile time from the
// Standard's definitions, so that encoding is one lookup per byte.
#include "platform/url/percent_encoding.hpp"

#include <array>
#include <cstdint>

#include "platform/text.hpp"

namespace platform::url {

namespace {

using Table = std::array<bool, 256>;

// Decides which bytes a URL part may hold as they are, and converts between raw bytes and "%XX"
// form. Each encode set is a table that extends a smaller one, all resting on the set of controls
// and non-ASCII bytes; table_for maps an EncodeSet to its table, and the encoder and in_encode_set
// read the answer from there. Decoding needs no set.
constexpr Table add(Table table, std::string_view bytes) {
    for (const char c : bytes) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr Table c0_control_table() {
    Table table{};
    // The upper test takes in DEL and every byte from 0x80, so all the sets encode non-ASCII text.
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = i < 0x20 || i > 0x7E;
    return table;
}

constexpr Table kC0 = c0_control_table();
constexpr Table kFragment = add(kC0, " \"<>`");
constexpr Table kQuery = add(kC0, " \"#<>");
constexpr Table kSpecialQuery = add(kQuery, "'");
constexpr Table kPath = add(kQuery, "?`{}");
constexpr Table kUserinfo = add(kPath, "/:;=@[\\]^|");
// The first set here to contain "%". The smaller ones leave it alone, so text that is already
// encoded is not encoded twice.
constexpr Table kComponent = add(kUserinfo, "$%&+,");
constexpr Table kForm = add(kComponent, "!'()~");

constexpr const Table& table_for(EncodeSet set) noexcept {
    switch (set) {
        case EncodeSet::c0_control: return kC0;
        case EncodeSet::fragment: return kFragment;
        case EncodeSet::query: return kQuery;
        case EncodeSet::special_query: return kSpecialQuery;
        case EncodeSet::path: return kPath;
        case EncodeSet::userinfo: return kUserinfo;
        case EncodeSet::component: return kComponent;
        case EncodeSet::form_urlencoded: return kForm;
    }
    return kC0;
}

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) noexcept { return platform::text::hex_digit_value(static_cast<unsigned char>(c)); }

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept { return table_for(set)[byte]; }

// Appends to `out` without clearing it. `input` must not view `out`'s own storage, which may move
// as it grows. Bytes that need no encoding are copied in runs: "a b" with the path set gives "a",
// "%20", then "b".
void percent_encode_to(std::string& out, std::string_view input, EncodeSet set) {
    const Table& table = table_for(set);
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        if (!table[byte]) continue;
        out.append(input.substr(run, i - run));
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        run = i + 1;
    }
    out.append(input.substr(run));
}

std::string percent_encode(std::string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    percent_encode_to(out, input, set);
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A "%" without two hex digits after it is kept as it is, so "%4" and "%zz" come out
        // unchanged.
        if (input[i] == '%' && i + 2 < input.size()) {
            const int high = hex_value(input[i + 1]);
            const int low = hex_value(input[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits, so decoded output is not scanned again: "%2541" gives
                // "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(input[i]);
    }
    return out;
}

}  // namespace platform::url
