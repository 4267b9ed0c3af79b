// Carrying out one request of the bridged dashboard: opening a tab, moving
// it through its history, reloading, stopping, closing it, taking a
// snapshot, inspecting an element, saving what it shows, and presenting
// tabs in the dashboard's panels or releasing them.
//
// Every request runs under the state lock. The snapshot, the inspection and
// the download let go of it for their long part and look at the tab again
// at the end, by its view's label as well as its id, so that an answer
// about a tab that was closed and opened anew under the same id is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "native_browser/native_browser_messages.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::native_browser_execution {

inline constexpr std::string_view k_document_changed = "The native browser document changed.";
inline constexpr std::string_view k_tab_changed = "This browser tab has changed.";
inline constexpr std::string_view k_download_running = "This browser tab already has a download in progress.";
inline constexpr std::string_view k_invalid_bounds = "Invalid browser panel bounds.";
inline constexpr std::string_view k_invalid_coordinates = "Invalid browser inspection coordinates.";
inline constexpr std::string_view k_inspection_unavailable = "Browser inspection script is unavailable.";
inline constexpr std::string_view k_viewport_empty = "The browser viewport is empty.";
inline constexpr std::string_view k_closed_before_saving = "The browser closed before saving completed.";
inline constexpr std::string_view k_viewport_script = "({width:innerWidth,height:innerHeight})";

// A coordinate as the page's script reads it: the shortest decimal that
// reads back to the same value, without an exponent, and without a
// fraction for whole numbers.
std::string script_number(double value);

// The script module that holds the page's inspection function,
// `browserInspectScript`, as a raw template.
std::string_view browser_inspection_module();

// The call of the page function inside the inspection module's template at
// (x, y); k_inspection_unavailable when the module holds no template.
platform::Result<std::string> inspection_call(std::string_view module, double x, double y);

// The bounds of a presentation in the main window's logical pixels: scaled
// by the page's pixel ratio over the window's scale factor when the page
// gave a ratio greater than 0.
native_browser_messages::Rect presentation_bounds(const native_browser_messages::Rect& rect,
                                                  std::optional<double> device_pixel_ratio, double scale_factor);

// Runs `message` for the bridged document of `document_generation`: the
// answer's JSON object, or the sentence of what failed.
boost::asio::awaitable<platform::Result<nlohmann::json>> execute_native_browser_request(
    korvi::AppHandle app, std::uint64_t document_generation, nlohmann::json message);

}  // namespace zentrova_desktop::native_browser_execution
