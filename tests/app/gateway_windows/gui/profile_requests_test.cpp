// gateway_profile_request in the real shell: who may call it, what each
// action answers, and how the windows follow a change of the store: an edit
// that changes the connection moves "main" to the new id, a removal closes
// the Gateway's own windows and gives "main" the Primary Gateway, and the
// other Gateways pages hear of both.
#include "manager_fixture.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

class ProfileRequests : public Manager {
protected:
    // The edit of a saved Gateway to the dashboard of `server`.
    json move_to(const korvi::WebView& page, const std::string& id, const std::string& name,
                 const fake_gateway::FakeGateway& server) {
        const json connection{{"transport", "direct"}, {"url", "ws://127.0.0.1:" + std::to_string(server.port())}};
        return profile_request(page, {{"action", "save"}, {"id", id}, {"name", name}, {"connection", connection}});
    }

    // The command's body as the dispatcher runs it, a task of the run time.
    platform::Result<json> direct_request(const korvi::WebView& caller, const json& message) {
        auto answer = test_support::spawn_for_future(**app_runtime::app_runtime(*handle),
                                                     gateway_profile_request(*handle, caller, message));
        EXPECT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }
};

TEST_F(ProfileRequests, OnlyTheGatewaysPagesMayManageSavedGateways) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    const std::string id = save("Team", *gateway);
    const std::string label = open_in_new_window(id);
    ASSERT_TRUE(wait_for_page(view(label), "window.readies && window.readies.length === 1"));

    // A Gateways page in a Gateway window whose entry shows no recovery.
    korvi::WindowRecord record;
    record.label = "gateway-pretend";
    korvi::WebViewSettings settings;
    settings.url = "gateways.html";
    ASSERT_TRUE(handle->create_window(record, std::move(settings)));
    ASSERT_TRUE(pump_until([&] { return handle->get_webview("gateway-pretend").has_value(); }));
    ASSERT_TRUE(wait_for_page(view("gateway-pretend"), "document.readyState === 'complete'"));
    window_entry(*windows->registry.lock(), "gateway-pretend");

    for (const std::string caller : {"main", label.c_str(), "gateway-pretend"}) {
        // Refused before the action is read.
        for (const json& message : {json{{"action", "list"}}, json("nonsense")}) {
            auto answer = direct_request(view(caller), message);
            ASSERT_FALSE(answer) << caller;
            EXPECT_EQ(answer.error().message, "Saved Gateways can only be managed from Gateway settings.") << caller;
        }
    }
    // The manager may.
    auto manager = open_manager();
    auto listed = direct_request(manager, {{"action", "list"}});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["profiles"].size(), 1u);
}

TEST_F(ProfileRequests, EachActionAnswersOrSaysWhatIsMissing) {
    auto page = open_manager();
    EXPECT_EQ(profile_request(page, {{"action", "list"}}),
              json({{"ok", {{"profiles", json::array()}, {"selectedId", nullptr}}}}));

    const json ssh_probe{{"transport", "ssh"}, {"sshTarget", "-oProxyCommand=touch /tmp/pwned"}};
    const std::vector<std::pair<json, std::string>> refusals = {
        {json::object(), "Missing saved Gateway action."},
        {{{"action", 7}}, "Missing saved Gateway action."},
        {{{"action", "rename"}, {"id", "manual-a"}}, "Unknown saved Gateway action."},
        {{{"action", ""}}, "Unknown saved Gateway action."},
        {{{"action", "open"}, {"id", 5}}, "Choose a saved Gateway."},
        {{{"action", "open"}, {"id", "manual-none"}}, "That saved Gateway no longer exists."},
        {{{"action", "remove"}}, "Choose a saved Gateway."},
        {{{"action", "remove"}, {"id", "manual-none"}}, "That saved Gateway no longer exists."},
        {{{"action", "save"}, {"name", "Studio"}}, "Enter a Gateway connection."},
        {{{"action", "save"}, {"connection", {{"transport", "direct"}, {"url", "wss://gw.example"}}}},
         "Enter a Gateway name."},
        {{{"action", "save"}, {"name", "Studio"}, {"connection", {{"transport", 1}}}}, "Invalid Gateway connection."},
        {{{"action", "save"}, {"name", "Studio"}, {"connection", {{"transport", "direct"}}}}, "Enter the Gateway URL."},
        // An SSH target the page sends goes to ssh as an argument: an option
        // in its place is refused, whoever writes it.
        {{{"action", "save"}, {"name", "Studio"}, {"connection", ssh_probe}}, std::string(k_invalid_ssh_target)},
        {{{"action", "save"},
          {"name", "Studio"},
          {"connection", {{"transport", "ssh"}, {"sshTarget", "me@-oProxyCommand=x"}}}},
         std::string(k_invalid_ssh_target)},
        {{{"action", "save"}, {"id", "manual-none"}, {"name", "Studio"},
          {"connection", {{"transport", "direct"}, {"url", "wss://gw.example"}}}},
         "That saved Gateway no longer exists."},
    };
    for (const auto& [message, sentence] : refusals) {
        EXPECT_EQ(profile_request(page, message), json({{"err", sentence}})) << message.dump();
    }
    EXPECT_TRUE(store->list_saved_gateways()->empty()) << "nothing was saved";

    // A new Gateway: its summary, with no secret in it.
    const json connection{{"transport", "direct"}, {"url", "ws://127.0.0.1:" + std::to_string(gateway->port())},
                          {"token", "  team-secret  "}, {"password", nullptr}};
    const json saved = profile_request(page, {{"action", "save"}, {"name", "  Team  "}, {"connection", connection}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const std::string id = saved["ok"]["id"];
    EXPECT_TRUE(id.starts_with("manual-"));
    EXPECT_EQ(saved["ok"]["name"], "Team");
    EXPECT_EQ(saved["ok"]["hasToken"], true);
    EXPECT_EQ(saved.dump().find("team-secret"), std::string::npos);
    const json listed = profile_request(page, {{"action", "list"}});
    EXPECT_EQ(listed, json({{"ok", {{"profiles", {saved["ok"]}}, {"selectedId", nullptr}}}}));
    EXPECT_EQ(profile_request(page, {{"action", "save"}, {"name", "Again"}, {"connection", connection}})["ok"]["id"],
              id) << "the same connection is the same entry";

    // "open" from the manager: a window of its own each time. (A window
    // whose page is not ready yet when the next one is asked for is never
    // shown, and goes once it has loaded.)
    EXPECT_EQ(profile_request(page, {{"action", "open"}, {"id", id}}), json({{"ok", nullptr}}));
    ASSERT_EQ(gateway_labels().size(), 1u);
    ASSERT_TRUE(wait_for_page(view(gateway_labels()[0]), "window.readies && window.readies.length === 1"));
    EXPECT_EQ(profile_request(page, {{"action", "open"}, {"id", id}}), json({{"ok", nullptr}}));
    const auto labels = gateway_labels();
    ASSERT_EQ(labels.size(), 2u);
    for (const auto& label : labels) {
        ASSERT_TRUE(wait_for_page(view(label), "window.readies && window.readies.length === 1")) << label;
    }

    // Removing it closes both.
    EXPECT_EQ(profile_request(page, {{"action", "remove"}, {"id", id}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(store->list_saved_gateways()->empty());
    ASSERT_TRUE(pump_until([&] { return gateway_labels().empty(); }));
    EXPECT_TRUE(windows->registry.lock()->windows.empty());
}

TEST_F(ProfileRequests, AnEditThatChangesTheConnectionMovesMainToTheNewId) {
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    ASSERT_NO_FATAL_FAILURE(publish_primary());
    const std::string id = save("Team", *gateway, "team-secret");
    ASSERT_NO_FATAL_FAILURE(show_in_main(id, dashboard("/")));
    const std::string recovery = open_recovery_page(save_unreachable("Unreachable"));
    auto manager = open_manager();
    hear_changes(manager);
    hear_changes(view(recovery));

    const json edited = move_to(manager, id, "Team", *other);
    ASSERT_TRUE(edited.contains("ok")) << edited.dump();
    const std::string moved = edited["ok"]["id"];
    EXPECT_NE(moved, id);
    // A new connection is another Gateway: its secret stays with the old one.
    EXPECT_EQ(edited["ok"]["hasToken"], false);

    ASSERT_TRUE(shows_ready("main", moved, dashboard("/", other.get())));
    EXPECT_EQ(eval(view("main"), "window.__ZENTROVA_NATIVE_GATEWAYS__.currentId"), moved);
    ASSERT_TRUE(wait_for_page(view(recovery), "window.changes.length === 1"));
    EXPECT_EQ(eval(view(recovery), "window.changes[0]"), json({{"previousId", id}, {"id", moved}}));
    EXPECT_EQ(eval(manager, "window.changes.length"), 0) << "the caller hears nothing";

    // Removed while "main" and a window of its own show it: the window goes,
    // "main" returns to the Primary Gateway.
    const std::string own = open_in_new_window(moved);
    ASSERT_TRUE(wait_for_page(view(own), "window.readies && window.readies.length === 1"));
    EXPECT_EQ(profile_request(manager, {{"action", "remove"}, {"id", moved}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return !handle->get_window(own).has_value(); }));
    const std::string primary = dashboard("/app/");
    ASSERT_TRUE(shows_ready("main", "primary", primary));
    EXPECT_FALSE(windows->registry.lock()->windows.contains(own));
    ASSERT_TRUE(wait_for_page(view(recovery), "window.changes.length === 2"));
    EXPECT_EQ(eval(view(recovery), "window.changes[1]"), json({{"previousId", moved}}));

    // A Gateway no window shows: nothing moves, the pages still hear of it.
    const std::string spare = save("Spare", *other);
    EXPECT_EQ(profile_request(manager, {{"action", "remove"}, {"id", spare}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(wait_for_page(view(recovery), "window.changes.length === 3"));
    EXPECT_EQ(eval(view(recovery), "window.changes[2]"), json({{"previousId", spare}}));
    EXPECT_EQ(eval(view("main"), "location.href"), primary);
}

TEST_F(ProfileRequests, ARecoveryPagesOpenSwitchesItsOwnWindowAndTheSelectionFollowsItsEdit) {
    const std::string failed = save_unreachable("Unreachable");
    const std::string label = open_recovery_page(failed);
    const std::string id = save("Team", *gateway);
    auto page = view(label);
    EXPECT_EQ(profile_request(page, {{"action", "list"}})["ok"]["profiles"].size(), 2u);
    // The page is replaced before the answer could reach it.
    eval(page, "__KORVI_INTERNALS__.invoke('gateway_profile_request', {message: {action: 'open', id: " +
                   json(id).dump() + "}}), 0");
    ASSERT_TRUE(shows_ready(label, id, dashboard("/")));
    EXPECT_EQ(gateway_labels(), std::vector<std::string>{label});
    {
        auto locked = windows->registry.lock();
        EXPECT_EQ(locked->windows.at(label).gateway_id, id);
        EXPECT_FALSE(locked->windows.at(label).recovery);
        EXPECT_EQ(locked->selected_gateway_id, id);
    }
    // Its ready page made it the store's selection too.
    ASSERT_TRUE(pump_until([&] { return store->cached_registry() && store->cached_registry()->selected == id; }));

    // Edited to another connection, the selected Gateway stays selected
    // under its new id, and its window shows it.
    auto manager = open_manager();
    const json edited = move_to(manager, id, "Team", *other);
    ASSERT_TRUE(edited.contains("ok")) << edited.dump();
    const std::string moved = edited["ok"]["id"];
    ASSERT_TRUE(shows_ready(label, moved, dashboard("/", other.get())));
    auto locked = windows->registry.lock();
    EXPECT_EQ(locked->windows.at(label).gateway_id, moved);
    EXPECT_EQ(locked->selected_gateway_id, moved);
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
