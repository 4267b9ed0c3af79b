// Percent-encoding as the URL Standard defines it: the encode sets that the
// URL components use, and the lenient decoder that leaves a malformed escape
// as it is.
#pragma once

#include <string>
#include <string_view>

namespace platform::url {

// Each set includes the one before it, in the Standard's order, except that
// `special_query` and `path` both extend `query`.
enum class EncodeSet {
    c0_control,       // C0 controls and every byte above 0x7E
    fragment,         // + space " < > `
    query,            // + space " # < >
    special_query,    // query + '
    path,             // query + ? ` { }
    userinfo,         // path + / : ; = @ [ \ ] ^ |
    component,        // userinfo + $ % & + ,
    form_urlencoded,  // component + ! ' ( ) ~
};

// True when the byte must be written as %XX in the given set. Bytes of a
// multi-byte UTF-8 sequence are always encoded.
bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// The text with every byte of the set written as %XX (upper-case hex). The
// input is taken as UTF-8; encoding byte by byte gives the same result as
// encoding each code point's UTF-8 form.
std::string percent_encode(std::string_view input, EncodeSet set);
void percent_encode_to(std::string& out, std::string_view input, EncodeSet set);

// Every "%" followed by two hex digits becomes that byte; anything else,
// a malformed escape included, is copied unchanged. The result is bytes and
// need not be UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace platform::url
