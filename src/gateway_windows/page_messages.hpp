// The Gateway actions dashboards ask for through gateway_request: the
// caller must be the document the registry granted its token to, and every
// step after a wait or on the main thread checks it again. The message is
// outside input: it is read here, field by field, and nothing else of it is
// used.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/native_control_auth.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/app.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::gateway_windows {

inline constexpr std::string_view k_missing_action = "Missing Gateway action.";
inline constexpr std::string_view k_unknown_action = "Unknown Gateway action.";
inline constexpr std::string_view k_connection_not_ready =
    "The native Gateway connection is not ready. Retry after the app connects.";
inline constexpr std::string_view k_needs_saved_token = "Only a Gateway with a saved token can be made Primary.";
inline constexpr std::string_view k_confirmation_closed = "Primary Gateway confirmation was closed.";
inline constexpr std::string_view k_worker_stopped = "Gateway operation worker stopped unexpectedly.";

// How long "connectAuth" waits for the connection; tests shorten it.
struct GatewayPageTiming {
    std::chrono::milliseconds connection_wait{std::chrono::seconds(15)};
};

struct PageMessage {
    std::string type;
    std::string id;  // "primary" when the message names none
};
// The type and Gateway id of a message: "Missing Gateway action." unless
// it is an object with a string "type".
platform::Result<PageMessage> read_page_message(const nlohmann::json& message);
// The "challenge" of a "connectAuth" message: an object with "id", "nonce"
// and "signedAt" (other keys ignored) or the array of those three values,
// then validated.
platform::Result<native_control_auth::Challenge> read_page_challenge(const nlohmann::json& message);

// With the registry lock held: only the current document of a remote
// Primary Gateway, still holding the caller's token, may have a challenge
// signed.
platform::Result<void> check_primary_auth_caller(const GatewayWindowsState& state, const AuthorizedPage& caller,
                                                 std::string_view page_url);

// A task of the run time: the answer to one message, JSON or the error
// sentence.
boost::asio::awaitable<platform::Result<nlohmann::json>> handle_gateway_page_message(korvi::AppHandle app,
                                                                                     korvi::WebView caller,
                                                                                     nlohmann::json message,
                                                                                     std::string token);

// Gives up a document a message staged, then restores the window's
// document and reports a failed one.
void finish_staged_document(const korvi::AppHandle& app, const WindowDocument& document);

}  // namespace zentrova_desktop::gateway_windows
