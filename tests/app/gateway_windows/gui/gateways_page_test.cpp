// The Gateways page in its window, as the user meets it: one manager window
// however often it is asked for, the list and the editor with their
// validation, the remove dialog, the recovery page that opens the failed
// Gateway's editor, outside text that carries markup, and screenshots in
// both palettes.
#include <gtk/gtk.h>

#include "gateway_windows/document_loads.hpp"
#include "manager_fixture.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

// Drives the manager page by script inside a real web view and checks each outcome on two sides,
// in the DOM and in the store. The helpers build small scripts around the fixture's eval; a click
// or a changed value only starts an action, so a test waits for a visible sign in the page before
// it reads the result of a command. Gateways saved straight into the store reach an open page when
// its window is asked for again or a change notice is dispatched. The recovery tests load the same
// HTML in a Gateway's own window, and the screenshot suite derives from this class to reuse its
// helpers.
class GatewaysPage : public Manager {
protected:
    // The value of the script's last expression comes back as JSON. Scripts run for their effect
    // therefore end in 0, which leaves a plain number to hand back.
    json js(const korvi::WebView& page, const std::string& script) { return eval(page, script); }
    // Dumping the id as JSON gives a quoted and escaped JavaScript string. An id that is not on
    // the page makes the script throw, so a test must name an element that exists.
    std::string text(const korvi::WebView& page, const std::string& id) {
        return js(page, "document.getElementById(" + json(id).dump() + ").textContent.trim()").get<std::string>();
    }
    // Reads the element's own hidden property. A field inside a hidden section still counts as
    // shown, so a test about a whole view has to ask for that view's id.
    bool shown(const korvi::WebView& page, const std::string& id) {
        return js(page, "!document.getElementById(" + json(id).dump() + ").hidden") == json(true);
    }
    // Takes the first match, so "#profiles li .remove-button" means the first row. A click on a
    // disabled button does nothing and reports nothing, which is why tests wait for settled()
    // before using buttons that a command holds back.
    void click(const korvi::WebView& page, const std::string& selector) {
        js(page, "document.querySelector(" + json(selector).dump() + ").click(), 0");
    }
    // Assigning a value by script fires no events, so both are dispatched by hand; without them
    // the page would not notice the edit. The same call serves text fields and the transport and
    // method selectors. The events do not bubble.
    void set_value(const korvi::WebView& page, const std::string& id, const std::string& value) {
        js(page, "(() => { const e = document.getElementById(" + json(id).dump() + "); e.value = " + json(value).dump() +
                     "; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); })(), 0");
    }
    // Until no command is in flight.
    bool settled(const korvi::WebView& page) {
        // A missing aria-busy attribute counts as settled too. The mark can be read while the
        // editor is hidden, so this also serves the list view.
        return wait_for_page(page, "document.getElementById('editor').getAttribute('aria-busy') !== 'true'");
    }
    // The rows as the user reads them.
    json rows(const korvi::WebView& page) {
        return js(page, "[...document.querySelectorAll('#profiles li')].map(r => [...r.querySelectorAll("
                        "'.gateway-name, .gateway-endpoint, .gateway-tag')].map(e => e.textContent))");
    }
};

TEST_F(GatewaysPage, OneWindowThatListsAgainWhenAskedForAgain) {
    auto page = open_manager();
    auto window = handle->get_window("gateway-settings");
    ASSERT_TRUE(window);
    EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Gateways \u2014 Zentrova");
    // Without a size the comparison falls back to an empty Size and fails, where reading a missing
    // value would not be allowed.
    EXPECT_EQ(window->inner_size().value_or(korvi::Size{}), (korvi::Size{800, 680}));
    EXPECT_EQ(js(page, "document.title"), "Manage Gateways · Zentrova");
    EXPECT_TRUE(shown(page, "empty"));
    EXPECT_FALSE(shown(page, "status")) << "no count without Gateways";
    EXPECT_FALSE(shown(page, "error"));

    // Outside text goes in as text.
    const std::string odd = "<img src=x onerror=\"window.pwned=1\">";
    save(odd, *gateway);
    save("Studio", *other);
    // The two saves above went past the page, so this second request is what makes the open page
    // read the store again.
    ASSERT_TRUE(gateway_settings_window(*handle));
    ASSERT_TRUE(wait_for_page(page, "document.querySelectorAll('#profiles li').length === 2"));
    const auto labels = handle->window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "gateway-settings"), 1);
    EXPECT_EQ(text(page, "status"), "2 saved Gateways");
    EXPECT_FALSE(shown(page, "empty"));
    const json listed = rows(page);
    EXPECT_EQ(listed[0][0], odd) << listed.dump();
    // The address was saved without a path and is listed in its normal form, with the closing
    // slash.
    EXPECT_EQ(listed[0][1], "ws://127.0.0.1:" + std::to_string(gateway->port()) + "/");
    EXPECT_EQ(listed[1][0], "Studio");
    // Had the name been parsed as markup, the row would hold an img element, and its failed load
    // would set window.pwned, which is checked at the end.
    EXPECT_EQ(js(page, "document.querySelectorAll('#profiles img').length"), 0);
    EXPECT_EQ(js(page, "document.querySelector('#profiles li .remove-button').getAttribute('aria-label')"),
              "Remove " + odd);
    EXPECT_EQ(js(page, "document.querySelector('#profiles li button').getAttribute('aria-label')"), "Open " + odd);

    // It stays on its page.
    js(page, "location.href = " + json(dashboard("/")).dump() + ", 0");
    // A global lives as long as its document. Finding the marker afterwards shows that the
    // document was not replaced, not even by a fresh load of the same address.
    js(page, "window.marker = 1, 0");
    ASSERT_TRUE(pump_until([&] { return view("gateway-settings").url().value_or("") == "korvi://localhost/gateways.html"; }));
    EXPECT_EQ(js(page, "window.marker"), 1);
    EXPECT_EQ(js(page, "typeof window.pwned"), "undefined");
}

// One draft runs through the first half of this test, and later steps build on what earlier ones
// typed: the name "Studio" entered for the URL check is the one saved over SSH.
TEST_F(GatewaysPage, TheEditorChecksItsFieldsBeforeItSends) {
    auto page = open_manager();
    click(page, "#add");
    EXPECT_TRUE(shown(page, "editor"));
    EXPECT_TRUE(shown(page, "back"));
    EXPECT_FALSE(shown(page, "list-view"));
    EXPECT_EQ(text(page, "editor-heading"), "Add Gateway");
    EXPECT_EQ(js(page, "document.activeElement.id"), "gateway-name");

    // A blank name is refused on its field, and nothing is sent.
    set_value(page, "gateway-name", "   ");
    click(page, "#save");
    // Three spaces satisfy the browser's own required check, which refuses just the empty string.
    // The page has to set this message itself.
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').validationMessage"), "Enter a Gateway name.");
    set_value(page, "gateway-name", "Studio");
    // A custom message keeps a field invalid until it is cleared, so one left behind would block
    // the next save of a good name.
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').validationMessage"), "") << "typing clears it";
    click(page, "#save");
    // With the name accepted, the empty URL is what holds the form back, this time through the
    // browser's built-in check.
    EXPECT_EQ(js(page, "document.getElementById('gateway-url').validity.valueMissing"), true);

    // The SSH fields replace the URL, which no longer counts.
    set_value(page, "gateway-transport", "ssh");
    EXPECT_FALSE(shown(page, "url-field"));
    EXPECT_TRUE(shown(page, "ssh-fields"));
    // A disabled field is left out of form validation. If the URL were merely hidden, its empty
    // required value would still block an SSH Gateway.
    EXPECT_EQ(js(page, "document.getElementById('gateway-url').disabled"), true);
    EXPECT_EQ(js(page, "document.getElementById('gateway-ssh-target').required"), true);
    set_value(page, "gateway-port", "0");
    EXPECT_EQ(js(page, "document.getElementById('gateway-port').validity.rangeUnderflow"), true);
    set_value(page, "gateway-port", "65536");
    EXPECT_EQ(js(page, "document.getElementById('editor').checkValidity()"), false);
    set_value(page, "gateway-port", "2222");
    set_value(page, "gateway-ssh-target", "-oProxyCommand=touch /tmp/pwned");
    // For the form the target is just filled in, so it passes. A leading dash would make ssh read
    // the text as an option instead of a host, and that is caught behind the page, by the
    // command's answer.
    EXPECT_EQ(js(page, "document.getElementById('editor').checkValidity()"), true);
    EXPECT_TRUE(store->list_saved_gateways()->empty());

    // The desktop refuses an option in place of the target.
    click(page, "#save");
    ASSERT_TRUE(wait_for_page(page, "!document.getElementById('error').hidden"));
    EXPECT_EQ(text(page, "error"), k_invalid_ssh_target);
    EXPECT_TRUE(shown(page, "editor")) << "the draft stays";
    EXPECT_TRUE(store->list_saved_gateways()->empty());

    set_value(page, "gateway-ssh-target", " me@studio.local ");
    click(page, "#save");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('status').textContent === 'Saved Studio.'"));
    EXPECT_FALSE(shown(page, "editor"));
    EXPECT_FALSE(shown(page, "error"));
    // The save button vanishes with the editor, so focus moves to the heading of the list.
    EXPECT_EQ(js(page, "document.activeElement.id"), "manage-heading");
    EXPECT_EQ(rows(page), json::array({json::array({"Studio", "me@studio.local · SSH · port 2222"})}));

    // Editing a Gateway with a saved token: the credential stays hidden and,
    // left blank, is kept.
    const std::string id = save("Team", *gateway, "team-secret");
    ASSERT_TRUE(gateway_settings_window(*handle));
    ASSERT_TRUE(wait_for_page(page, "document.querySelectorAll('#profiles li').length === 2"));
    click(page, "#profiles li[data-id='" + id + "'] button[aria-label='Edit Team']");
    EXPECT_EQ(text(page, "editor-heading"), "Edit Gateway");
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').value"), "Team");
    // The field is empty although the store holds "team-secret"; the hint below tells the user
    // that something is saved.
    EXPECT_EQ(js(page, "document.getElementById('gateway-token').value"), "");
    EXPECT_EQ(text(page, "credential-hint"),
              "Saved credentials stay hidden. Leave blank to keep them for the same connection.");
    set_value(page, "gateway-token", "typed");
    click(page, "#toggle-credential");
    EXPECT_EQ(js(page, "document.getElementById('gateway-token').type"), "text");
    set_value(page, "gateway-auth-method", "password");
    EXPECT_EQ(js(page, "document.getElementById('gateway-token').value"), "") << "another method empties both";
    // Revealing the token does not carry over to the password field, which starts masked.
    EXPECT_EQ(js(page, "document.getElementById('gateway-password').type"), "password");
    EXPECT_TRUE(shown(page, "gateway-password"));
    EXPECT_FALSE(shown(page, "gateway-token"));
    // Switching the method emptied the field and switching back does not bring "typed" back. The
    // save below thus sends a blank token for an unchanged address, the case in which the stored
    // one is kept.
    set_value(page, "gateway-auth-method", "token");
    set_value(page, "gateway-name", "Team Studio");
    click(page, "#save");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('status').textContent === 'Saved Team Studio.'"));
    // Reading by the old id shows that the edit changed the entry in place. The count of 2 at the
    // end of the test confirms that no second entry was made.
    auto kept = store->get_saved_gateway(id);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->name, "Team Studio");
    ASSERT_TRUE(kept->request.token);
    EXPECT_EQ(kept->request.token->expose(), "team-secret");

    // "Back to Gateways" gives up the draft.
    click(page, "#add");
    set_value(page, "gateway-name", "Draft");
    click(page, "#back");
    EXPECT_TRUE(shown(page, "list-view"));
    EXPECT_EQ(js(page, "document.activeElement.id"), "add");
    EXPECT_EQ(store->list_saved_gateways()->size(), 2u);
}

// A keyring that refuses the write: the page says so in the store's words,
// the draft stays for another try, and neither the list nor the store takes
// a change that was never written.
TEST_F(GatewaysPage, AKeyringThatRefusesTheWriteKeepsTheDraftAndTheListAsTheyWere) {
    const std::string refused =
        saved_gateways::credential_store_error(saved_gateways::k_store_failure);
    // The sentence is spelled out once, so that a change to its wording fails here and not just in
    // step with the function that produces it.
    ASSERT_EQ(refused, "Could not access saved Gateways in the system credential store. Check that your keychain or "
                       "credential vault is available, then try again.");
    // This save needs the same store, so it has to come before the refusal is switched on.
    save("Studio", *other);
    auto page = open_manager();
    ASSERT_TRUE(wait_for_page(page, "document.querySelectorAll('#profiles li').length === 1"));
    // From here on the store's writes fail, removals included, while reads still work: the list
    // sizes below are read during the refusal.
    store_refuses_saves->store(true);

    click(page, "#add");
    set_value(page, "gateway-name", "Team");
    set_value(page, "gateway-url", "ws://127.0.0.1:" + std::to_string(gateway->port()));
    click(page, "#save");
    ASSERT_TRUE(wait_for_page(page, "!document.getElementById('error').hidden"));
    // The error text and the end of the busy state are two separate signs. The clicks that follow
    // need the second one.
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(text(page, "error"), refused);
    EXPECT_TRUE(shown(page, "editor")) << "the draft stays";
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').value"), "Team");
    EXPECT_EQ(store->list_saved_gateways()->size(), 1u);

    // Removing is a write too.
    click(page, "#back");
    click(page, "#profiles li .remove-button");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('remove-dialog').open"));
    click(page, "#remove-confirm");
    ASSERT_TRUE(wait_for_page(page, "!document.getElementById('error').hidden"));
    EXPECT_EQ(text(page, "error"), refused);
    // The row leaves the list after a removal has been written, not when it is confirmed, so a
    // refused one leaves page and store in agreement.
    EXPECT_EQ(js(page, "document.querySelectorAll('#profiles li').length"), 1);
    EXPECT_EQ(store->list_saved_gateways()->size(), 1u);

    // Once the keyring takes writes again, the same save goes through.
    store_refuses_saves->store(false);
    // The first draft was given up with the Back button, so the form is filled in from the start.
    click(page, "#add");
    set_value(page, "gateway-name", "Team");
    set_value(page, "gateway-url", "ws://127.0.0.1:" + std::to_string(gateway->port()));
    click(page, "#save");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('status').textContent === 'Saved Team.'"));
    EXPECT_FALSE(shown(page, "error"));
    EXPECT_EQ(store->list_saved_gateways()->size(), 2u);
}

TEST_F(GatewaysPage, RemovingAsksFirstAndTheDialogFollowsChanges) {
    const std::string id = save("Team", *gateway);
    auto page = open_manager();
    // Records the modal notices in order and must be in place before the first dialog opens.
    // Opening and cancelling once gives [true, false].
    js(page, "window.modal = []; addEventListener('zentrova:native-modal-state', e => modal.push(e.detail.open)), 0");
    click(page, "#profiles li .remove-button");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('remove-dialog').open"));
    EXPECT_EQ(text(page, "remove-description"), "Remove \u201cTeam\u201d from this computer? Its Gateway will keep running.");
    // Focus starts on Cancel, so that a stray Enter keeps the Gateway.
    EXPECT_EQ(js(page, "document.activeElement.id"), "remove-cancel");
    click(page, "#remove-cancel");
    ASSERT_TRUE(wait_for_page(page, "window.modal.length === 2"));
    EXPECT_EQ(js(page, "window.modal"), json::array({true, false}));
    EXPECT_EQ(store->list_saved_gateways()->size(), 1u);

    // Removed elsewhere while the dialog asks about it: the dialog goes.
    click(page, "#profiles li .remove-button");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('remove-dialog').open"));
    // The notice names a previousId and no new id, which the page takes as a removal. It is made
    // up by the test: the store still holds "Team", so the reloaded list shows the row again and
    // the next step can edit it.
    js(page, "dispatchEvent(new CustomEvent('zentrova:gateway-profiles-changed', {detail: {previousId: " +
                 json(id).dump() + "}})), 0");
    ASSERT_TRUE(wait_for_page(page, "!document.getElementById('remove-dialog').open"));
    // The change notice reloads the list, and its buttons wait meanwhile.
    ASSERT_TRUE(settled(page));

    // Removing the Gateway the editor shows closes the editor.
    click(page, "#profiles li button[aria-label='Edit Team']");
    EXPECT_TRUE(shown(page, "editor"));
    // A script click reaches the row's button even where the open editor covers the list's place,
    // a path the user would not have.
    js(page, "document.querySelector('#profiles li .remove-button').click(), 0");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('remove-dialog').open"));
    click(page, "#remove-confirm");
    // Two signs are awaited together, the row gone and the empty notice visible, since either
    // could come first.
    ASSERT_TRUE(wait_for_page(page, "document.querySelectorAll('#profiles li').length === 0 && "
                                    "!document.getElementById('empty').hidden"));
    ASSERT_TRUE(settled(page));
    EXPECT_FALSE(shown(page, "editor"));
    EXPECT_TRUE(store->list_saved_gateways()->empty());
}

TEST_F(GatewaysPage, TheRecoveryPageOpensTheFailedGatewaysEditor) {
    const std::string id = save_unreachable("Unreachable");
    const std::string label = open_recovery_page(id);
    auto page = view(label);
    // The fixture waits for the document to load; the recovery is applied to it after that, so the
    // editor needs a wait of its own.
    ASSERT_TRUE(wait_for_page(page, "!document.getElementById('editor').hidden"));
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(text(page, "editor-heading"), "Edit Gateway");
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').value"), "Unreachable");
    EXPECT_EQ(text(page, "error"), k_load_failed);
    EXPECT_EQ(js(page, "window.__ZENTROVA_GATEWAY_RECOVERY__"), nullptr) << "taken when applied";

    // A recovery without a failure text clears the error box.
    js(page, "dispatchEvent(new CustomEvent('zentrova:gateway-recovery', {detail: {id: " + json(id).dump() +
                 ", error: ''}})), 0");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('error').hidden"));

    // The edited Gateway moved to an id the list does not have: the draft
    // stays, to be saved as a new Gateway.
    set_value(page, "gateway-name", "Unreachable draft");
    // Here the notice carries both ids. The previous one matches the Gateway being edited, the new
    // one is not in the reloaded list, and so the draft loses its tie to a saved entry: the
    // heading turns from "Edit Gateway" to "Add Gateway" while the typed name stays.
    js(page, "dispatchEvent(new CustomEvent('zentrova:gateway-profiles-changed', {detail: {previousId: " +
                 json(id).dump() + ", id: 'manual-elsewhere'}})), 0");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('status').textContent === " +
                                        json("This saved Gateway was removed elsewhere. Your draft is preserved; "
                                             "Save adds it again.")
                                            .dump()));
    EXPECT_EQ(text(page, "editor-heading"), "Add Gateway");
    EXPECT_EQ(js(page, "document.getElementById('gateway-name').value"), "Unreachable draft");
}

// Screenshots of the page in one palette, for a reviewer to look at.
class GatewaysPageShots : public GatewaysPage, public ::testing::WithParamInterface<bool> {
protected:
    // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. Fonts and logo are awaited first, as a picture taken earlier could
    // show fallback type or a gap.
    void shoot(const korvi::WebView& page, const std::string& name) {
        ASSERT_TRUE(wait_for_page(page, "document.fonts.status === 'loaded' && "
                                        "document.querySelector('.brand img').complete"));
        // The second animation frame callback runs after the first frame has been through, and 50
        // ms more let late changes land. The flag is reset each time because an earlier picture of
        // the same page left it true.
        js(page, "window.__settled = false; requestAnimationFrame(() => requestAnimationFrame(() => "
                 "setTimeout(() => { window.__settled = true; }, 50))); 0");
        ASSERT_TRUE(wait_for_page(page, "window.__settled === true"));
        // The outer optional tells whether the callback has run, the inner result whether the
        // snapshot worked. The callback writes to this local by reference, so the function waits
        // for it before going on.
        std::optional<platform::Result<std::vector<std::uint8_t>>> png;
        page.snapshot_png([&](platform::Result<std::vector<std::uint8_t>> r) { png = std::move(r); });
        ASSERT_TRUE(pump_until([&] { return png.has_value(); }));
        ASSERT_TRUE(*png) << png->error().message;
        const std::filesystem::path dir = std::filesystem::path(ZENTROVA_ARTIFACT_DIR) / "gateways-page";
        std::filesystem::create_directories(dir);
        // The palette becomes part of the name: "list" gives list-dark.png or list-light.png, so
        // the two runs do not overwrite each other. A picture from an earlier run is replaced.
        std::ofstream out(dir / (name + (GetParam() ? "-dark.png" : "-light.png")), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>((*png)->data()), static_cast<std::streamsize>((*png)->size()));
        ASSERT_TRUE(out.good());
    }
};

TEST_P(GatewaysPageShots, OfEachView) {
    const bool dark = GetParam();
    // Set in both runs, since the GTK settings belong to the process and would carry over, and set
    // before the window opens so that the page starts in the right palette.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    const std::string selected = save("Home studio", *gateway, "secret");
    remote_gateway::RemoteGatewayRequest ssh;
    ssh.transport = "ssh";
    ssh.sshTarget = "me@basement.local";
    ssh.tlsFingerprint = std::string(64, 'a');
    ASSERT_TRUE(store->save_saved_gateway("Basement NAS", std::nullopt, ssh));
    // The selection gives one row its tag, which the list picture is meant to include.
    ASSERT_TRUE(store->select_saved_gateway(selected));
    auto page = open_manager();
    ASSERT_TRUE(wait_for_page(page, "document.querySelectorAll('#profiles li').length === 2"));
    // Checks the background colour the page resolved, so that a wrong palette fails the test and
    // does not just end up in a wrongly named picture.
    EXPECT_EQ(js(page, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()"),
              dark ? "#0e1015" : "#faf9f7");
    EXPECT_EQ(js(page, "document.querySelector('.gateway-tag').textContent"), "Selected Gateway");
    ASSERT_NO_FATAL_FAILURE(shoot(page, "list"));

    // Rows stand in name order here: "Basement NAS" was saved second and is row 1, "Home studio"
    // was saved first and is row 2.
    click(page, "#profiles li:nth-child(1) button[aria-label='Edit Basement NAS']");
    EXPECT_EQ(js(page, "document.getElementById('advanced').open"), true);
    ASSERT_NO_FATAL_FAILURE(shoot(page, "editor"));
    click(page, "#back");

    click(page, "#profiles li:nth-child(2) .remove-button");
    ASSERT_TRUE(wait_for_page(page, "document.getElementById('remove-dialog').open"));
    ASSERT_NO_FATAL_FAILURE(shoot(page, "remove"));
    click(page, "#remove-cancel");

    click(page, "#add");
    // A blank name is refused on its field, so no command runs and no answer could fill the error
    // box. The text is put there by hand below, to show both kinds of error in one picture.
    set_value(page, "gateway-name", " ");
    js(page, "document.getElementById('save').click(), 0");
    js(page, "document.getElementById('error').hidden = false; "
             "document.getElementById('error').textContent = 'Public Gateway hosts require HTTPS or WSS.'; 0");
    ASSERT_NO_FATAL_FAILURE(shoot(page, "add-with-error"));

    // The recovery page opens in a window of its own, so from here the pictures are taken from
    // that label's web view and not from the manager's.
    const std::string label = open_recovery_page(save_unreachable("Unreachable"));
    ASSERT_TRUE(wait_for_page(view(label), "!document.getElementById('editor').hidden && "
                                           "!document.getElementById('error').hidden"));
    ASSERT_NO_FATAL_FAILURE(shoot(view(label), "recovery"));
}

// Runs the test twice, with false and then true. The naming function makes the cases end in Light
// and Dark in place of the default names.
INSTANTIATE_TEST_SUITE_P(Palette, GatewaysPageShots, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
