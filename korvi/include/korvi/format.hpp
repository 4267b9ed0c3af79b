// A small "{}" formatter for the shell's sentences (the compiler's library
// has no std::format yet). Each "{}" takes the next argument in turn.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvi {

namespace detail {
inline void append_arg(std::string& out, std::string_view text) { out += text; }
inline void append_arg(std::string& out, const std::string& text) { out += text; }
inline void append_arg(std::string& out, const char* text) { out += text ? text : ""; }
template <class T>
    requires std::integral<T> && (!std::same_as<T, char>) && (!std::same_as<T, bool>)
void append_arg(std::string& out, T value) {
    out += std::to_string(value);
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::size_t pos = 0;
    auto next = [&](const auto& arg) {
        const auto hole = pattern.find("{}", pos);
        if (hole == std::string_view::npos) return;
        out.append(pattern.substr(pos, hole - pos));
        detail::append_arg(out, arg);
        pos = hole + 2;
    };
    (next(args), ...);
    out.append(pattern.substr(pos));
    return out;
}

}  // namespace korvi
