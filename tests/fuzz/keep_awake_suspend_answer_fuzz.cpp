// The Gateway's answer to "gateway.suspend.prepare" is outside input: any
// payload is read into a record or refused, and a lease id, when there is
// one, is the answer's own text, never blank.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection/gateway_requests.hpp"
#include "gateway_client/results.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto payload = nlohmann::json::parse(input, nullptr, false);
    if (payload.is_discarded()) return 0;
    auto read = gateway::parse_gateway_response<gateway::SuspendPrepareResponse>("gateway.suspend.prepare", payload);
    if (!read) return 0;
    const auto raw = read->suspensionId;
    const auto status = read->status;
    auto id = zentrova_desktop::gateway_requests::ready_suspension_id(std::move(*read));
    if (!id) return 0;
    if (status != std::optional<std::string>("ready") || id != raw) std::abort();
    if (platform::text::trim(*id).empty()) std::abort();
    return 0;
}
