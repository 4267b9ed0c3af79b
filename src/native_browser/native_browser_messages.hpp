// What the dashboard says to the native browser and what it hears back: the
// request message, a union of twelve variants tagged by "type" (as an object,
// or positionally as an array whose first element is the tag), its panel
// bounds, and the record of one browser tab that the dashboard receives.
//
// The reader is strict about what a variant needs and lenient about the rest:
// a required field that is missing or of the wrong JSON type refuses the
// whole message, keys no variant knows are skipped. Why a message was refused
// never reaches the page: every refusal is the one sentence below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/tagged.hpp"

namespace zentrova_desktop::native_browser_messages {

inline constexpr std::string_view k_invalid_request = "Invalid native browser request.";

// A panel's bounds in the dashboard page: an object with these keys, or an
// array of exactly four numbers in this order.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Open {
    std::string tabId;
    std::string url;
    std::string sessionKey;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Navigate {
    std::string tabId;
    std::string url;
    friend bool operator==(const Navigate&, const Navigate&) = default;
};
// The requests about one tab and nothing else share a shape, but each is a
// type of its own so that the union tells them apart.
template <int Kind>
struct TabRequest {
    std::string tabId;
    friend bool operator==(const TabRequest&, const TabRequest&) = default;
};
using Back = TabRequest<0>;
using Forward = TabRequest<1>;
using Reload = TabRequest<2>;
using Stop = TabRequest<3>;
using Close = TabRequest<4>;
using Snapshot = TabRequest<5>;
using Download = TabRequest<6>;
struct Inspect {
    std::string tabId;
    double x = 0;
    double y = 0;
    friend bool operator==(const Inspect&, const Inspect&) = default;
};
struct Present {
    std::string scope;
    std::optional<std::string> tabId;
    std::optional<Rect> rect;
    bool visible = false;
    std::optional<double> devicePixelRatio;
    friend bool operator==(const Present&, const Present&) = default;
};
struct ReleaseScope {
    std::string scope;
    friend bool operator==(const ReleaseScope&, const ReleaseScope&) = default;
};

// In declaration order, which is the order of the positional form's tags.
using Request = std::variant<Open, Navigate, Back, Forward, Reload, Stop, Close, Snapshot, Inspect, Download, Present,
                             ReleaseScope>;

// The request's tag value ("open", "release-scope", ...).
std::string_view request_type(const Request& request);

// The message as the page sent it, already parsed: the request, or
// k_invalid_request whatever the reason.
platform::Result<Request> read_native_browser_request(const nlohmann::json& message);

// The shape the reader uses; its writer gives a request's object form.
const platform::json::Tagged<Request>& request_shape();

// One tab as the dashboard sees it. `openerTabId` is left out entirely when
// the tab has no opener.
struct BrowserTabState {
    std::string id;
    std::string sessionKey;
    std::string url;
    std::string title;
    bool loading = false;
    bool canGoBack = false;
    bool canGoForward = false;
    std::string openedBy;  // "web" or "native"
    std::optional<std::string> openerTabId;
};

// Its keys sorted, as every object the system writes.
nlohmann::json write_browser_tab_state(const BrowserTabState& tab);

}  // namespace zentrova_desktop::native_browser_messages
