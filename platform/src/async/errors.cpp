// Error values of the async primitives.
#include <platform/async/errors.hpp>

#include <string>

namespace platform::async {

// Each function builds a new Error from a fixed message and the matching kind constant, so the
// kind can be tested without relying on the wording.
Error timed_out_error() { return Error("timed out", std::string(timeout_kind)); }
Error closed_error() { return Error("closed", std::string(closed_kind)); }
Error full_error() { return Error("full", std::string(full_kind)); }
Error sender_gone_error() { return Error("sender gone", std::string(sender_gone_kind)); }
Error cancelled_error() { return Error("cancelled", std::string(cancelled_kind)); }

}  // namespace platform::async
