// Sentences built from fragments, for the connection's texts.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zentrova_desktop::connection_text {

inline void append_fragment(std::string& out, std::string_view fragment) { out += fragment; }
inline void append_fragment(std::string& out, const std::string& fragment) { out += fragment; }
// Without this overload a string literal would convert equally well to std::string_view and
// std::string, and the call would be ambiguous.
inline void append_fragment(std::string& out, const char* fragment) { out += fragment; }
inline void append_fragment(std::string& out, char fragment) { out += fragment; }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_fragment(std::string& out, T number) {
    out += std::to_string(number);
}

// The fold appends from left to right, so concat("v", 3, '|') gives "v3|"; no fragments give an
// empty string.
template <class... Fragments>
std::string concat(const Fragments&... fragments) {
    std::string out;
    (append_fragment(out, fragments), ...);
    return out;
}

}  // namespace zentrova_desktop::connection_text
