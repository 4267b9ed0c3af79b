// Pages choose where a Gateway document navigates and what a notice says:
// the guard must never admit an address outside the document's origin or
// move a document that is not attached, and a notice's text must stay data
// inside the script that shows it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_notices.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "gateway_windows/navigation_guard.hpp"

namespace gw = zentrova_desktop::gateway_windows;
using platform::url::Url;

namespace {

// Each run uses one input twice: as the address of a navigation and as the text of a notice. This
// helper builds the state for the first use, a single window "gateway-a" whose active document
// "doc" sits in a chosen phase. The entry point asks the guard for a decision on that state, then
// records the navigation on it, and finally takes the notice script apart. A broken rule ends in
// abort, which libFuzzer reports as a crash.
gw::GatewayWindowsState document_in(gw::DocumentPhase phase, const Url& base) {
    gw::GatewayWindowsState state;
    auto& entry = gw::window_entry(state, "gateway-a");
    entry.active.emplace();
    entry.active->document_token = "doc";
    entry.active->base_url = base;
    entry.active->phase = phase;
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const Url base = Url::parse("https://gw.example:8443/app/").value();

    if (gw::url_is_within_base(input, base)) {
        auto url = Url::parse(input);
        if (!url || url->scheme() != "https" || url->hostname() != "gw.example" || url->port_or_default() != 8443) {
            std::abort();
        }
        if (!url->username().empty() || !url->password().empty()) std::abort();
    }

    for (auto phase : {gw::DocumentPhase::Created, gw::DocumentPhase::Attached, gw::DocumentPhase::Failed}) {
        auto state = document_in(phase, base);
        const auto kind = gw::decide_gateway_navigation(state, "gateway-a", "doc", input).kind;
        const bool allowed = kind == gw::NavigationDecision::Kind::Allow;
        // The comparison binds both ways: "about:blank" must be allowed and any other text must
        // not.
        if (phase == gw::DocumentPhase::Created && allowed != (input == "about:blank")) std::abort();
        if (phase == gw::DocumentPhase::Failed && kind != gw::NavigationDecision::Kind::Block) std::abort();
        if (phase == gw::DocumentPhase::Attached && !allowed) std::abort();
        // Checked before the recording below, so a changed generation can only come from the
        // decision.
        if (state.windows.at("gateway-a").generation != 0) std::abort();
        const bool recorded = gw::record_document_navigation(state, "gateway-a", "doc", input);
        if (recorded != (phase == gw::DocumentPhase::Attached)) std::abort();
    }

    constexpr std::string_view prefix = "window.dispatchEvent(new CustomEvent('zentrova:gateway-notice',{detail:";
    constexpr std::string_view suffix = "}));";
    const std::string script = gw::gateway_notice_script(input);
    if (!script.starts_with(prefix) || !script.ends_with(suffix)) std::abort();
    // The prefix ends in ':', which the suffix lacks, so the two cannot overlap and the
    // subtraction cannot wrap.
    const std::string detail = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    for (char c : detail) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r') std::abort();
    }
    auto parsed = nlohmann::json::parse(detail, nullptr, false);
    // A failed parse yields a discarded value, which is no object, so the lookup that could insert
    // "message" is never reached.
    if (!parsed.is_object() || parsed.size() != 1 || !parsed["message"].is_string()) std::abort();
    return 0;
}
