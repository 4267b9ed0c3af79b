// The agents list comes from the Gateway: read as the protocol's record and
// turned into Quick Chat's entries, it must never crash; every entry has a
// name unless its id is empty, every agent but those of kind "system" is listed, only the
// default id is marked default, and the page's JSON form can be written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_client/results.hpp"
#include "quickchat/quickchat_agents.hpp"

namespace qa = zentrova_desktop::quickchat_agents;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = nlohmann::json::parse(text, nullptr, false);
    if (payload.is_discarded()) return 0;
    auto list = gateway::parse_gateway_response<gateway::AgentsListResult>("agents.list", std::move(payload));
    if (!list) return 0;
    auto entries = qa::quickchat_agent_entries(*list);
    if (!entries) {
        if (entries.error().message != qa::k_no_agents && entries.error().message != qa::k_no_default) std::abort();
        return 0;
    }
    if (entries->empty()) std::abort();
    for (const auto& entry : *entries) {
        if (entry.name.empty() && !entry.id.empty()) std::abort();
        if (entry.isDefault && (list->selectionRequired || entry.id != list->defaultId)) std::abort();
        if (entry.emoji && entry.emoji->empty()) std::abort();
        (void)zentrova_desktop::quickchat::to_json(entry).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace);
    }
    std::size_t selectable = 0;
    for (const auto& agent : list->agents) selectable += !(agent.kind && *agent.kind == "system");
    if (entries->size() != selectable) std::abort();
    return 0;
}
