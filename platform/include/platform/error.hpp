// Errors are values. An Error carries the sentence a user may read and, where
// callers must tell failures apart, a short kind.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

struct Error {
    std::string message;
    // Empty for an ordinary failure; otherwise a stable tag such as "timeout"
    // that callers compare instead of parsing the sentence.
    std::string kind;

    Error() = default;
    explicit Error(std::string message_, std::string kind_ = {})
        : message(std::move(message_)), kind(std::move(kind_)) {}

    bool is(std::string_view k) const noexcept { return kind == k; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Whether a type is some Result<T>: for helpers that pass a callee's own
// Result through rather than wrapping it again.
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

inline std::unexpected<Error> fail(std::string message, std::string kind = {}) {
    return std::unexpected<Error>(Error(std::move(message), std::move(kind)));
}

}  // namespace platform
