// A widget URL is outside input twice over: the page sends it, and it names
// a document of the Gateway. Whatever the text, the rule must not crash, and
// a URL it accepts is HTTPS (or HTTP to this computer), carries no
// credentials and lies in the Canvas documents of a capability; a view may
// go to it under a surface that is its own prefix.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quickchat/quickchat_widget_url.hpp"

namespace url_policy = zentrova_desktop::quickchat_widget_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = url_policy::validate_quickchat_widget_url(text);
    if (!url) return 0;
    if (text.size() > url_policy::k_max_url_bytes) std::abort();
    if (url->scheme() != "https" && !(url->scheme() == "http" && url_policy::is_loopback_host(*url))) std::abort();
    if (url->has_credentials() || !url->has_host()) std::abort();
    const std::string_view path = url->pathname();
    const auto documents = path.rfind("/__zentrova__/canvas/documents/");
    const auto scope = path.rfind("/__zentrova__/cap/");
    if (documents == std::string_view::npos || scope == std::string_view::npos || scope > documents) std::abort();
    if (path.find("//") != std::string_view::npos || path.ends_with('/')) std::abort();
    // The prefix of the path up to its capability token is a surface it
    // belongs to.
    const auto token_end = path.find('/', scope + std::string_view("/__zentrova__/cap/").size());
    const std::string surface = url->origin().serialize() + std::string(path.substr(0, token_end));
    if (!url_policy::widget_url_within_surface(*url, surface)) std::abort();
    if (!url_policy::widget_navigation_allowed(url->href(), false, surface)) std::abort();
    if (url_policy::widget_navigation_allowed(url->href(), true, surface)) std::abort();
    return 0;
}
