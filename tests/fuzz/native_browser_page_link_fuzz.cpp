// What a dashboard page names to open outside or to download comes from a
// foreign page: whatever it is, a link that is accepted is a web link
// without a user name or password, a mail or a telephone link, and it reads
// back as itself; a page accepted for a download is a web page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native_browser/native_browser_command.hpp"
#include "native_browser/native_browser_downloads.hpp"
#include "platform/url/url.hpp"

namespace command = zentrova_desktop::native_browser_command;
namespace downloads = zentrova_desktop::native_browser_downloads;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json message = {{"type", "open-link"}, {"url", text}, {"target", "external"}};
    if (auto link = command::read_external_link(message)) {
        auto url = platform::url::Url::parse(*link);
        if (!url) std::abort();
        const std::string scheme(url->scheme());
        if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") std::abort();
        if ((scheme == "http" || scheme == "https") && (!url->username().empty() || !url->password().empty()))
            std::abort();
        if (url->href() != *link) std::abort();
        auto again = command::read_external_link({{"type", "open-link"}, {"url", *link}, {"target", "external"}});
        if (!again || *again != *link) std::abort();
    } else if (link.error().message != command::k_invalid_link) {
        std::abort();
    }
    if (auto page = downloads::check_download_url(text)) {
        auto url = platform::url::Url::parse(*page);
        if (!url || (url->scheme() != "http" && url->scheme() != "https")) std::abort();
    } else if (page.error().message != downloads::k_not_a_web_page) {
        std::abort();
    }
    return 0;
}
