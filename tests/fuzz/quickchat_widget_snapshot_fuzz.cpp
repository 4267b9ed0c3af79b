// A layout snapshot comes from the Quick Chat page: read as the command's
// arguments and checked as the sync checks it, it must never crash; a
// snapshot that passes holds at most 32 layouts, at most one visible, each
// inside the window with the widget height, under the snapshot's surface,
// with distinct keys and distinct identity labels.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quickchat/quickchat_widget_sync.hpp"
#include "quickchat/quickchat_widget_url.hpp"

namespace widget_sync = zentrova_desktop::quickchat_widget_sync;
namespace url_policy = zentrova_desktop::quickchat_widget_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) return 0;
    auto snapshot = widget_sync::read_widget_snapshot(args);
    if (!snapshot) {
        if (snapshot.error().message.find("for command `quickchat_sync_widgets`") == std::string::npos) std::abort();
        return 0;
    }
    if (!widget_sync::check_widget_count(*snapshot)) return 0;
    auto widgets = widget_sync::validate_widget_layouts(*snapshot);
    if (!widgets) return 0;
    if (widgets->size() != snapshot->widgets.size() || widgets->size() > widget_sync::k_max_widgets) std::abort();
    if (!snapshot->surfaceUrl && !widgets->empty()) std::abort();
    std::set<std::string> keys;
    std::set<std::string> labels;
    std::size_t visible = 0;
    for (const auto& widget : *widgets) {
        const auto& l = widget.layout;
        if (!keys.insert(l.key).second || !labels.insert(widget.label).second) std::abort();
        if (widget.label.size() != 17 + 64 || !widget.label.starts_with("quickchat-widget-")) std::abort();
        if (!(l.x >= 0 && l.y >= 0 && l.width >= 1 && l.x + l.width <= 641 && l.y + l.height <= 561)) std::abort();
        if (std::fabs(l.height - 160) > 0.5) std::abort();
        if (l.sandbox != "scripts" && l.sandbox != "strict") std::abort();
        if (!url_policy::widget_url_within_surface(widget.url, *snapshot->surfaceUrl)) std::abort();
        visible += l.visible;
    }
    if (visible > 1) std::abort();
    return 0;
}
