// The failures the async primitives answer as values. Callers tell them apart
// by kind and put their own sentence in front of the user.
#pragma once

#include <platform/error.hpp>

#include <string_view>

namespace platform::async {

inline constexpr std::string_view timeout_kind = "timeout";
inline constexpr std::string_view closed_kind = "closed";
inline constexpr std::string_view full_kind = "full";
inline constexpr std::string_view sender_gone_kind = "sender_gone";
inline constexpr std::string_view cancelled_kind = "cancelled";

// A deadline or time limit passed first.
Error timed_out_error();
// The channel, semaphore or slot was closed.
Error closed_error();
// A channel had no room for a value offered without waiting.
Error full_error();
// A one-shot slot's sender went away without filling it: "sender gone".
Error sender_gone_error();
// Carried by a wait that ended because its coroutine was cancelled; the
// coroutine itself sees the cancellation as Asio's operation_aborted.
Error cancelled_error();

}  // namespace platform::async
