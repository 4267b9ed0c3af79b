/*
 * Turns the dashboard's parsed JSON into a typed Request and a tab's state back into JSON. A table
 * of field readers, one for each alternative, is built on first use and joined with the tag
 * strings into one shape that later reads share. A message passes a check of its JSON type, then
 * the shape, and a failure at either point becomes the same fixed sentence. The union, the tag
 * table, the records and the shape's chain of variants must keep one order, because a request's
 * index is what finds its tag.
 */
#include "native_browser/native_browser_messages.hpp"

#include "platform/json/read.hpp"
#include "platform/json/record.hpp"

namespace zentrova_desktop::native_browser_messages {

namespace {

namespace json = platform::json;

// Built on the first call and then kept, so the reference stays valid for later callers. The
// member order carries meaning for the array form: [10, 20, 300, 200] is x 10, y 20, width 300 and
// height 200.
const json::Record<Rect>& rect_record() {
    static const auto record = json::Record<Rect>("struct Rect")
                                   .member("x", &Rect::x)
                                   .member("y", &Rect::y)
                                   .member("width", &Rect::width)
                                   .member("height", &Rect::height);
    return record;
}

// For the variants whose one field is the tab id. R needs a tabId member, or the instantiation
// does not compile.
template <class R>
json::Record<R> tab_record(const char* name) {
    return json::Record<R>(name).member("tabId", &R::tabId);
}

// Holds the records together so that one static object in request_shape owns them all.
struct Variants {
    json::Record<Open> open = json::Record<Open>("struct variant Request::Open")
                                  .member("tabId", &Open::tabId)
                                  .member("url", &Open::url)
                                  .member("sessionKey", &Open::sessionKey);
    json::Record<Navigate> navigate = json::Record<Navigate>("struct variant Request::Navigate")
                                          .member("tabId", &Navigate::tabId)
                                          .member("url", &Navigate::url);
    json::Record<Back> back = tab_record<Back>("struct variant Request::Back");
    json::Record<Forward> forward = tab_record<Forward>("struct variant Request::Forward");
    json::Record<Reload> reload = tab_record<Reload>("struct variant Request::Reload");
    json::Record<Stop> stop = tab_record<Stop>("struct variant Request::Stop");
    json::Record<Close> close = tab_record<Close>("struct variant Request::Close");
    json::Record<Snapshot> snapshot = tab_record<Snapshot>("struct variant Request::Snapshot");
    json::Record<Inspect> inspect = json::Record<Inspect>("struct variant Request::Inspect")
                                        .member("tabId", &Inspect::tabId)
                                        .member("x", &Inspect::x)
                                        .member("y", &Inspect::y);
    json::Record<Download> download = tab_record<Download>("struct variant Request::Download");
    // The only record with a nested one: rect goes through rect_record. The struct holds tabId,
    // rect and devicePixelRatio as optionals, so code that uses a Present has to test them first.
    json::Record<Present> present = json::Record<Present>("struct variant Request::Present")
                                        .member("scope", &Present::scope)
                                        .member("tabId", &Present::tabId)
                                        .member("rect", &Present::rect, rect_record())
                                        .member("visible", &Present::visible)
                                        .member("devicePixelRatio", &Present::devicePixelRatio);
    json::Record<ReleaseScope> release_scope =
        json::Record<ReleaseScope>("struct variant Request::ReleaseScope").member("scope", &ReleaseScope::scope);
};

// The tag values, in the union's order.
constexpr std::string_view k_types[] = {"open",  "navigate", "back",    "forward",  "reload",  "stop",
                                        "close", "snapshot", "inspect", "download", "present", "release-scope"};
// Stops the build when an alternative is added without its tag or the other way round; both counts
// are twelve now. Only the counts are compared, so the order is left to whoever edits the lists.
static_assert(std::size(k_types) == std::variant_size_v<Request>);

}  // namespace

// The static v comes before shape, so it is built first and destroyed last, and the shape can rely
// on the records for its whole life. A new variant needs an entry in the union, in k_types, in
// Variants and in this chain, at the same position in each list that has an order.
const json::Tagged<Request>& request_shape() {
    static const Variants v;
    static const auto shape = json::Tagged<Request>("internally tagged enum Request", "type")
                                  .variant(std::string(k_types[0]), v.open)
                                  .variant(std::string(k_types[1]), v.navigate)
                                  .variant(std::string(k_types[2]), v.back)
                                  .variant(std::string(k_types[3]), v.forward)
                                  .variant(std::string(k_types[4]), v.reload)
                                  .variant(std::string(k_types[5]), v.stop)
                                  .variant(std::string(k_types[6]), v.close)
                                  .variant(std::string(k_types[7]), v.snapshot)
                                  .variant(std::string(k_types[8]), v.inspect)
                                  .variant(std::string(k_types[9]), v.download)
                                  .variant(std::string(k_types[10]), v.present)
                                  .variant(std::string(k_types[11]), v.release_scope);
    return shape;
}

// A Navigate has index 1 and so gives "navigate". The view points at static text and outlives the
// request. The request must hold a value: a valueless variant's index lies outside the table.
std::string_view request_type(const Request& request) { return k_types[request.index()]; }

// A bare string, number, boolean or null is turned away by the first check without consulting the
// shape; what an object or array holds is for read_value to judge.
platform::Result<Request> read_native_browser_request(const nlohmann::json& message) {
    // Only objects and arrays can be a request; the reader's own sentence
    // says why it refused and stays here.
    if (!message.is_object() && !message.is_array()) return platform::fail(std::string(k_invalid_request));
    auto read = json::read_value(request_shape(), message);
    if (!read) return platform::fail(std::string(k_invalid_request));
    // Moved out of the local result, so the request's strings are handed on without a copy.
    return std::move(*read);
}

nlohmann::json write_browser_tab_state(const BrowserTabState& tab) {
    // nlohmann takes a brace list as an object only while each element is a pair that starts with
    // a string; one entry of another form would make the whole an array.
    nlohmann::json out = {
        {"id", tab.id},
        {"sessionKey", tab.sessionKey},
        {"url", tab.url},
        {"title", tab.title},
        {"loading", tab.loading},
        {"canGoBack", tab.canGoBack},
        {"canGoForward", tab.canGoForward},
        {"openedBy", tab.openedBy},
    };
    // Added last but not written last: the object type sorts its keys, so openerTabId comes out
    // between openedBy and sessionKey.
    if (tab.openerTabId) out["openerTabId"] = *tab.openerTabId;
    return out;
}

}  // namespace zentrova_desktop::native_browser_messages
