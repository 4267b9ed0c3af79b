// Resolved mDNS services come from anyone on the local network: reading one
// into a listed Gateway must never crash, the listed name is never empty and
// always UTF-8, the host is one the URL parser keeps as it is, and the page's
// JSON form can always be written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"
#include "platform/text.hpp"

namespace discovery = zentrova_desktop::discovery;

namespace {

// The input's fields, separated by NUL bytes.
std::vector<std::string_view> fields(std::string_view input) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto nul = input.find('\0');
        out.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return out;
        input.remove_prefix(nul + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fields(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view full_name = parts[0];
    const std::string_view host = parts.size() > 1 ? parts[1] : std::string_view("gw.local");
    discovery::TxtProperties txt;
    // Fields after the host alternate key and value; "=" alone is a key
    // without a value.
    for (std::size_t i = 2; i + 1 < parts.size(); i += 2) {
        if (parts[i + 1] == "=") txt.emplace_back(std::string(parts[i]), std::nullopt);
        else txt.emplace_back(std::string(parts[i]), std::string(parts[i + 1]));
    }
    auto gateway = discovery::discovered_gateway(full_name, host, static_cast<std::uint16_t>(size), {"192.168.1.2"}, txt);
    if (!gateway) return 0;
    if (gateway->name.empty() || !platform::text::is_valid_utf8(gateway->name)) std::abort();
    const auto again = discovery::validate_discovered_host(gateway->host);
    if (!again || *again != gateway->host) std::abort();
    (void)discovery::to_json(*gateway).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
