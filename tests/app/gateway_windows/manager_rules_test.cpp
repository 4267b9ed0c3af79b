// The rules of the saved-Gateway requests, the Gateways menus and hub links
// without a display: how a message is read, which windows an edit touches
// and whether it follows the selection, the menu's items for a snapshot, and
// the review page of each kind of hub link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_windows/gateway_profile_request.hpp"
#include "gateway_windows/gateways_menus.hpp"
#include "gateway_windows/hub_links.hpp"
#include "korvi/services/tray.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using nlohmann::json;
using platform::url::Url;

// Only "action" is required, and it must be a string. The other known keys are optional, and how a
// wrong type is treated depends on the key, so the two successful reads below pin each case.
TEST(ProfileMessage, OnlyItsFourKeysOfTheirTypesAreRead) {
    // The first three values are not objects at all; the rest are objects whose "action" is absent
    // or not a string. They share one error text, so a caller cannot tell these cases apart.
    for (const json& message : {json(nullptr), json::array({"list"}), json("list"), json::object(),
                                json{{"action", 7}}, json{{"action", nullptr}}, json{{"type", "list"}}}) {
        auto read = read_profile_message(message);
        ASSERT_FALSE(read) << message.dump();
        EXPECT_EQ(read.error().message, "Missing saved Gateway action.");
    }
    // A wrongly typed "id" is dropped instead of failing the read, and the unknown "extra" is
    // ignored, so one bad optional key does not cost the caller its action.
    auto read = read_profile_message(
        {{"action", "save"}, {"id", 12}, {"name", "Studio"}, {"connection", nullptr}, {"extra", true}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->action, "save");
    EXPECT_FALSE(read->id) << "a number is no id";
    EXPECT_EQ(read->name, "Studio");
    // The connection is kept as raw JSON and not checked at this stage. An explicit null therefore
    // gives a set optional holding JSON null, unlike the missing key at the end of this test,
    // which leaves the optional empty.
    EXPECT_EQ(read->connection, json(nullptr)) << "present, whatever it holds";
    // An empty action is still a string, so it is read and not reported as missing. Whoever
    // dispatches on the action has to cope with "".
    read = read_profile_message({{"action", ""}, {"id", "manual-1"}, {"name", false}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->action, "");
    EXPECT_EQ(read->id, "manual-1");
    EXPECT_FALSE(read->name);
    EXPECT_FALSE(read->connection);
}

// Second stage of the read: the raw connection that read_profile_message passes through unchecked
// is given its types here, and this is where a null or misshapen one is turned away.
TEST(ProfileMessage, TheConnectionReadsAsARemoteGatewayRequest) {
    // Null for "token" and "password" is accepted and does not spoil the request.
    auto direct = read_profile_connection({{"transport", "direct"}, {"url", "wss://gw.example:443"},
                                           {"token", nullptr}, {"password", nullptr}});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->transport, "direct");
    EXPECT_EQ(direct->url, "wss://gw.example:443");
    auto ssh = read_profile_connection({{"transport", "ssh"}, {"sshTarget", "me@host"}, {"remotePort", 18789},
                                        {"tlsFingerprint", nullptr}, {"token", "secret"}, {"password", nullptr}});
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->remotePort, 18789);
    EXPECT_EQ(ssh->token->expose(), "secret");
    // "transport" must be present and a string. The port must be a JSON number that fits a port:
    // 70000 is above 65535, and "22" is refused because text is not converted.
    for (const json& bad : {json(nullptr), json("direct"), json::object(), json{{"transport", 1}},
                            json{{"transport", "ssh"}, {"remotePort", 70000}},
                            json{{"transport", "ssh"}, {"remotePort", "22"}}}) {
        auto read = read_profile_connection(bad);
        ASSERT_FALSE(read) << bad.dump();
        EXPECT_EQ(read.error().message, "Invalid Gateway connection.");
        // No fault sentence of the reader, which could quote a secret.
        EXPECT_EQ(read.error().message.find("secret"), std::string::npos);
    }
}

// An id that is not given leaves its key out altogether; it is not sent as null. With neither id
// the detail is still an object, an empty one.
TEST(ProfileChanges, TheDetailNamesOnlyWhatIsGiven) {
    EXPECT_EQ(profiles_changed_detail(std::nullopt, std::nullopt), json::object());
    EXPECT_EQ(profiles_changed_detail("manual-a", std::nullopt), json({{"previousId", "manual-a"}}));
    EXPECT_EQ(profiles_changed_detail("manual-a", "manual-b"), json({{"previousId", "manual-a"}, {"id", "manual-b"}}));
}

// GoogleTest builds a new fixture for each test, so every test starts from an empty registry and
// no label or sequence number leaks from one to the next.
class Registry : public ::testing::Test {
protected:
    // A document that already holds a grant. The caller's token and the fixed "granted" let a test
    // see afterwards whether an edit replaced the one and withdrew the other.
    ActiveDocument active(std::string token) {
        ActiveDocument document;
        document.document_token = std::move(token);
        document.base_url = *Url::parse("http://127.0.0.1:1/");
        document.granted_token = "granted";
        return document;
    }
    GatewayWindowsState state;
};

TEST_F(Registry, AnEditTouchesTheWindowsThatShowTheGatewayAndStopsLoadsOfIt) {
    // "gateway-a" shows the Gateway; "gateway-b" shows another and is loading
    // it; "main" shows it and is loading something else; "gateway-c" shows
    // another.
    window_entry(state, "gateway-a").gateway_id = "manual-x";
    // window_entry creates the entry, so it has to come before at(), which throws for an unknown
    // label.
    state.windows.at("gateway-a").active = active("doc-a");
    window_entry(state, "gateway-b").gateway_id = "manual-y";
    state.windows.at("gateway-b").active = active("doc-b");
    // This starts a load beside the document already in place: "gateway-b" goes on showing
    // "manual-y" while its pending load aims at "manual-x".
    begin_window_document(state, "gateway-b", "manual-x", std::nullopt);
    window_entry(state, "main").gateway_id = "manual-x";
    begin_window_document(state, "main", "primary", std::nullopt);
    window_entry(state, "gateway-c").gateway_id = "manual-y";
    // Reads the live registry on each call. The values before the edit are taken after all the
    // setup, so whatever starting a load does to a generation is not counted as the edit's doing.
    const auto generation = [&](const char* label) { return state.windows.at(label).generation; };
    const auto before_a = generation("gateway-a");
    const auto before_b = generation("gateway-b");
    const auto before_main = generation("main");
    const auto before_c = generation("gateway-c");

    // The returned labels are the windows that show the Gateway, not all that were touched:
    // "gateway-b" is left out although its generation moves too. The comparison also fixes the
    // order of the labels.
    const auto labels = invalidate_gateway_documents(state, "manual-x");
    EXPECT_EQ(labels, (std::vector<std::string>{"gateway-a", "main"}));
    EXPECT_EQ(generation("gateway-a"), before_a + 1);
    // The document stays in its slot under a new token and without its grant, so anything still
    // holding "doc-a" no longer matches it.
    EXPECT_NE(state.windows.at("gateway-a").active->document_token, "doc-a");
    EXPECT_FALSE(state.windows.at("gateway-a").active->granted_token);
    // Only its load stopped: the document it shows stays in service.
    EXPECT_EQ(generation("gateway-b"), before_b + 1);
    EXPECT_FALSE(state.windows.at("gateway-b").pending);
    EXPECT_EQ(state.windows.at("gateway-b").active->document_token, "doc-b");
    EXPECT_EQ(state.windows.at("gateway-b").active->granted_token, "granted");
    // One step only, although "main" both shows the Gateway and has a load under way. That load
    // goes too, even though it aims at "primary": for a window that shows the edited Gateway, the
    // target of its load does not matter.
    EXPECT_EQ(generation("main"), before_main + 1);
    EXPECT_FALSE(state.windows.at("main").pending);
    EXPECT_EQ(generation("gateway-c"), before_c);
    EXPECT_TRUE(invalidate_gateway_documents(state, "manual-none").empty());
}

// Two numbers decide: the first must not be zero and the second must equal load_sequence. With the
// sequence at 4, {1, 3} and {0, 4} fail and {1, 4} passes.
TEST_F(Registry, TheCurrentSelectionIsAStampOfTheLatestLoadSequence) {
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-x")) << "an empty registry";
    state.load_sequence = 4;
    WindowEntry& entry = window_entry(state, "gateway-a");
    entry.gateway_id = "manual-x";
    entry.active = active("doc");
    entry.active->carry = CarryState{1, 3};
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-x")) << "an older stamp";
    entry.active->carry = CarryState{0, 4};
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-x")) << "a carry of nothing";
    entry.active->carry = CarryState{1, 4};
    EXPECT_TRUE(gateway_in_current_selection(state, "manual-x"));
    // The stamp counts only for the Gateway its own window shows, so a current stamp on "manual-x"
    // says nothing about "manual-y".
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-y"));
    // The carry is cleared first so that only the recovery can give the answer.
    entry.active->carry.reset();
    entry.recovery = CarryState{2, 4};
    EXPECT_TRUE(gateway_in_current_selection(state, "manual-x")) << "a recovery that interrupted it";
    entry.recovery.reset();

    // A select request still loading, in another window.
    WindowDocument ticket = begin_window_document(state, "gateway-b", "manual-y", std::nullopt).document;
    // Starting the load left load_sequence at 4, so this stamp is current. The match comes from
    // the Gateway being loaded; this window was never set to show one.
    state.windows.at("gateway-b").pending->carry = CarryState{1, 4};
    EXPECT_TRUE(gateway_in_current_selection(state, "manual-y"));
    // Nothing but the closing flag changes here, and it is put back before the last check, so that
    // one fails on its old stamp alone.
    state.closing = true;
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-y")) << "a ticket that no longer matches";
    state.closing = false;
    state.windows.at("gateway-b").pending->carry = CarryState{1, 3};
    EXPECT_FALSE(gateway_in_current_selection(state, "manual-y"));
    (void)ticket;
}

// The shape gateway_menu_items reads: an object whose "gateways" is an array. Entries are plain
// JSON so that tests can also pass malformed ones.
json snapshot_of(const std::vector<json>& gateways) { return json{{"currentId", "primary"}, {"gateways", gateways}}; }

json gateway(const std::string& id, const std::string& name) { return json{{"id", id}, {"name", name}}; }

TEST(GatewaysMenu, EachGatewayHasTwoItemsAndTheFirstNineHaveShortcuts) {
    auto only_primary = gateway_menu_items(snapshot_of({gateway("primary", "Primary Gateway")}));
    ASSERT_TRUE(only_primary);
    EXPECT_EQ(korvi::TestTrayBackend::describe(*only_primary),
              "gateway-focus:primary \"Primary Gateway\" <Ctrl+Digit1>\n"
              "gateway-new:primary \"Open Primary Gateway in New Window\" <Ctrl+Alt+Digit1>\n"
              "---\n"
              "gateway-manage \"Manage Gateways\u2026\"\n");

    // Eleven Gateways, "primary" and ten manual ones, give 22 items; the separator and the manage
    // item bring the menu to 24.
    std::vector<json> many{gateway("primary", "Primary Gateway")};
    for (int i = 1; i < 11; ++i) many.push_back(gateway("manual-" + std::to_string(i), "Gateway " + std::to_string(i)));
    auto items = gateway_menu_items(snapshot_of(many));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 24u);
    // Gateway i owns items 2i and 2i + 1. The last with shortcuts is i = 8, on Digit9; i = 9, at
    // items 18 and 19, is the first without.
    for (std::size_t i = 0; i < 11; ++i) {
        const auto& show = (*items)[2 * i];
        const auto& open = (*items)[2 * i + 1];
        EXPECT_EQ(show.id, "gateway-focus:" + many[i]["id"].get<std::string>());
        EXPECT_EQ(open.text, "Open " + many[i]["name"].get<std::string>() + " in New Window");
        if (i < 9) {
            ASSERT_TRUE(show.accelerator) << i;
            EXPECT_EQ(show.accelerator->to_string(), "Ctrl+Digit" + std::to_string(i + 1));
            ASSERT_TRUE(open.accelerator) << i;
            EXPECT_EQ(open.accelerator->to_string(), "Ctrl+Alt+Digit" + std::to_string(i + 1));
        } else {
            EXPECT_FALSE(show.accelerator) << "the tenth and later Gateways have none";
            EXPECT_FALSE(open.accelerator);
        }
    }
}

// Entries without a text id and name get no items but still use up a number: "manual-c" is fourth
// in the snapshot and keeps Digit4 though it is only the second Gateway shown. Shortcuts thus
// follow the snapshot's order, not the visible one.
TEST(GatewaysMenu, AGatewayWithoutTextsKeepsItsPosition) {
    auto items = gateway_menu_items(snapshot_of({gateway("primary", "Primary Gateway"),
                                                 json{{"id", "manual-a"}, {"name", 3}}, json("manual-b"),
                                                 gateway("manual-c", "Third")}));
    ASSERT_TRUE(items);
    EXPECT_EQ(korvi::TestTrayBackend::describe(*items),
              "gateway-focus:primary \"Primary Gateway\" <Ctrl+Digit1>\n"
              "gateway-new:primary \"Open Primary Gateway in New Window\" <Ctrl+Alt+Digit1>\n"
              "gateway-focus:manual-c \"Third\" <Ctrl+Digit4>\n"
              "gateway-new:manual-c \"Open Third in New Window\" <Ctrl+Alt+Digit4>\n"
              "---\n"
              "gateway-manage \"Manage Gateways\u2026\"\n");
    // A snapshot with no usable list is not an error: the separator and the manage item remain, so
    // the user can still reach the Gateways.
    for (const json& snapshot : {json(nullptr), json::object(), json{{"gateways", "none"}}}) {
        auto bare = gateway_menu_items(snapshot);
        ASSERT_TRUE(bare);
        EXPECT_EQ(korvi::TestTrayBackend::describe(*bare), "---\ngateway-manage \"Manage Gateways\u2026\"\n");
    }
    EXPECT_TRUE(new_gateway_submenu().id.starts_with("gateway-menu-"));
    // 13 is the length of the "gateway-menu-" prefix; the other 36 characters are the part that
    // differs from call to call.
    EXPECT_EQ(new_gateway_submenu().id.size(), 13u + 36u);
    EXPECT_NE(new_gateway_submenu().id, new_gateway_submenu().id);
}

// One row: a link's kind and name, the dashboard base it is opened against, and the complete
// address expected.
struct ReviewCase {
    HubLinkKind kind;
    std::string name;
    std::string base;
    std::string review;
};

// A skill's name goes into the query and a template's into one path segment. Both are
// percent-encoded, so the slash in "@acme/tools" becomes %2F and cannot split the path.
TEST(HubLinks, TheReviewPageLiesBelowTheDashboardsBase) {
    const std::vector<ReviewCase> cases = {
        {HubLinkKind::Skill, "@acme/tools", "https://gw.example/console/", "https://gw.example/console/skills?tessoria=%40acme%2Ftools"},
        {HubLinkKind::Template, "@acme/tools", "https://gw.example/console/",
         "https://gw.example/console/templates/packages/%40acme%2Ftools"},
        // The raw name's bytes, not the escaped ones: "@a/b" is four bytes.
        {HubLinkKind::Plugin, "@a/b", "https://gw.example/console", "https://gw.example/console/plugins/ch_QGEvYg"},
        {HubLinkKind::Plugin, "left-pad", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/plugins/ch_bGVmdC1wYWQ"},
        {HubLinkKind::Skill, "foo", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/skills?tessoria=foo"},
        {HubLinkKind::Template, "starter", "http://[::1]:9/", "http://[::1]:9/templates/packages/starter"},
        // Exactly one slash before the suffix, whatever the base ends with.
        {HubLinkKind::Skill, "foo", "https://gw.example/app///", "https://gw.example/app/skills?tessoria=foo"},
        // The base's query goes, its fragment stays.
        {HubLinkKind::Skill, "foo", "https://gw.example/app/?session=main#chat",
         "https://gw.example/app/skills?tessoria=foo#chat"},
        {HubLinkKind::Template, "foo", "https://gw.example/app/?session=main#chat",
         "https://gw.example/app/templates/packages/foo#chat"},
        // A base path that begins like another host stays a path.
        {HubLinkKind::Skill, "foo", "https://gw.example//evil.example/", "https://gw.example//evil.example/skills?tessoria=foo"},
    };
    for (const auto& c : cases) {
        // HubLink takes the name first and the kind second, the reverse of ReviewCase.
        auto url = hub_review_url(HubLink{c.name, c.kind}, *Url::parse(c.base));
        ASSERT_TRUE(url) << c.base;
        EXPECT_EQ(url->href(), c.review) << c.name << " on " << c.base;
        // Checked apart from the text because a path such as "//evil.example/" would be taken for
        // a host if it were resolved as a relative reference. The review page must stay on the
        // base's host.
        EXPECT_EQ(url->host(), Url::parse(c.base)->host());
    }
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
