/*
 * Admits a page's request, then routes it: a link goes through `read_external_link` and a blocking
 * job to the system opener, anything else to the tab execution. The generation read at the first
 * authorization travels with the request, so later steps can tell whether the same load still
 * stands. Each refusal reaches the page as an error sentence in the result.
 */
#include "native_browser/native_browser_command.hpp"

#include <utility>

#include "core/app_runtime.hpp"
#include "gateway_windows/gateway_windows.hpp"
#include "korvi/format.hpp"
#include "korvi/services/opener.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "native_browser/native_browser_execution.hpp"
#include "platform/url/url.hpp"

namespace zentrova_desktop::native_browser_command {

namespace {

using nlohmann::json;
using Answer = platform::Result<json>;

Answer fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }

// A message that is no object, or whose "type" is missing or no string, is not refused here: it
// counts as a tab request. The string test must come before `get_ref`, which throws on another
// type.
bool is_link_message(const json& message) {
    if (!message.is_object()) return false;
    auto type = message.find("type");
    return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "open-link";
}

// The schemes a link may open with, each only where read_external_link
// accepted it.
const std::vector<std::string>& link_schemes() {
    static const std::vector<std::string> schemes{"http", "https", "mailto", "tel"};
    return schemes;
}

platform::Result<void> open_with_system(const korvi::AppHandle& app, const std::string& url) {
    auto opener = app.try_state<korvi::Opener>();
    if (!opener) return platform::fail("the opener is unavailable");
    return opener->open_url(url, link_schemes());
}

// `message` is only a reference, so the caller must keep it alive until this coroutine ends;
// `native_browser_request` does, by awaiting it at once.
boost::asio::awaitable<Answer> open_link(korvi::AppHandle app, std::uint64_t generation, const json& message) {
    auto link = read_external_link(message);
    if (!link) co_return std::unexpected(link.error());
    // Checked before the handover, because an opened link cannot be taken back.
    if (!native_browser_bridge::native_browser_document_is_current(app, generation)) co_return fail(k_document_changed);
    auto runtime = app_runtime::app_runtime(app);
    if (!runtime) co_return std::unexpected(runtime.error());
    // Starting the handler may wait on the session bus.
    auto job = [app, url = std::move(*link)] { return open_with_system(app, url); };
    auto opened = co_await (*runtime)->spawn_blocking(std::move(job));
    if (!opened) co_return platform::fail(korvi::format("Could not open the external link: {}", opened.error().message));
    co_return json{{"ok", true}};
}

}  // namespace

platform::Result<std::string> read_external_link(const json& message) {
    const auto refuse = [] { return platform::fail(std::string(k_invalid_link)); };
    auto url_member = message.find("url");
    if (url_member == message.end() || !url_member->is_string()) return refuse();
    auto url = platform::url::Url::parse(url_member->get_ref<const std::string&>());
    if (!url) return refuse();
    if (!gateway_windows::is_http_url_without_credentials(*url) && url->scheme() != "mailto" && url->scheme() != "tel")
        return refuse();
    auto target = message.find("target");
    if (target == message.end() || !target->is_string() || target->get_ref<const std::string&>() != "external")
        return refuse();
    // The parsed form is returned, not the page's text, so what gets opened is what was checked.
    return url->href();
}

// The arguments are taken by value because they must outlive the waits below.
boost::asio::awaitable<Answer> native_browser_request(korvi::AppHandle app, korvi::WebView caller, json message,
                                                      std::string token) {
    auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>();
    if (!bridge) co_return fail(k_browser_unavailable);
    auto authority = native_browser_bridge::authorize_bridged_document(*bridge, caller, token);
    if (!authority) co_return fail(k_browser_unavailable);
    const std::uint64_t generation = authority->generation;
    if (is_link_message(message)) co_return co_await open_link(app, generation, message);

    auto answer = co_await native_browser_execution::execute_native_browser_request(app, generation, std::move(message));
    // Whatever it answered, it counts only for the document that asked.
    auto after = native_browser_bridge::authorize_bridged_document(*bridge, caller, token);
    // The token alone is not enough, since a reload can keep it: a request made under generation 7
    // and answered under 8 is refused here.
    if (!after || after->generation != generation) co_return fail(k_document_changed);
    co_return answer;
}

}  // namespace zentrova_desktop::native_browser_command
