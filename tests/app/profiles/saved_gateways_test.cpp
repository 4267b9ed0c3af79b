// The saved-Gateway registry codec, the store's operations on a backend held
// in memory, summaries, browser storage clean-up, the preference flags, and a
// registry as a released build stored it.
#include "profiles/saved_gateways.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "profiles_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop::saved_gateways;
using zentrova_desktop::remote_gateway::RemoteGatewayRequest;
using platform::SecretString;

// The message names the version found, so this text fits only registries marked as version 2.
const std::string k_version_2 =
    "Saved Gateways require a different Zentrova-Korvi version (registry 2). The existing credential record has been "
    "preserved.";

using profiles_test::direct_request;

// The result is dereferenced unchecked, so the URL has to pass the Gateway URL policy.
std::string id_of(const std::string& url) { return *saved_gateway_id(direct_request(url)); }

// The text is taken by value because decode_registry empties the string it is given. The table's
// rows stay intact and can still be printed when a check fails.
std::string decode_error(std::string text) {
    auto r = decode_registry(text);
    return r ? "ok" : r.error().message;
}

// --- codec -------------------------------------------------------------------

TEST(ProfileRegistryCodec, DefaultsAndTheExactEncodedForm) {
    // The id has to be derived from the URL stored in the entry; an entry whose id does not match
    // its connection makes the whole registry unreadable.
    const std::string id = id_of("wss://g.example.com/");
    // The optional members are left out, and one unknown member is placed in the entry and another
    // at the top level. Both are accepted on reading and are gone from the encoded text below.
    std::string text = R"({"version":1,"profiles":[{"id":")" + id +
                       R"(","revision":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"G","extra":[1],)"
                       R"("request":{"transport":"direct","url":"wss://g.example.com/","token":"t"}}],"unknown":{}})";
    auto registry = decode_registry(text);
    ASSERT_TRUE(registry) << registry.error().message;
    EXPECT_TRUE(text.empty());  // the secret's buffer is wiped
    EXPECT_FALSE(registry->keep_computer_awake);
    // Absent here, not stored as false: the encoded form below leaves this key out, while it
    // writes keep_computer_awake with its default.
    EXPECT_FALSE(registry->desktop_sharing_enabled);
    EXPECT_FALSE(registry->selected);
    // The revision keeps its upper-case digits; it is checked as a UUID but not rewritten.
    EXPECT_EQ(registry->profiles[0].revision, "6F9619FF-8B86-D011-B42D-00C04FC964FF");

    // The text is compared whole, which fixes the order of the keys as well. An absent selection
    // is written as null, but an absent browserStorage or desktop_sharing_enabled leaves no key
    // behind.
    EXPECT_EQ(*encode_registry(*registry),
              R"({"version":1,"profiles":[{"id":")" + id +
                  R"(","revision":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"G","request":{"transport":"direct",)"
                  R"("url":"wss://g.example.com/","sshTarget":null,"token":"t","password":null,"remotePort":null,)"
                  R"("tlsFingerprint":null}}],"selected":null,"keep_computer_awake":false})");

    // The optional values are now set to show where they appear: browserStorage after the request,
    // and desktop_sharing_enabled as the last member of the registry.
    registry->profiles[0].browserStorage = "00000000-0000-4000-8000-000000000000";
    registry->desktop_sharing_enabled = true;
    registry->selected = id;
    const auto encoded = *encode_registry(*registry);
    EXPECT_NE(encoded.find(R"("tlsFingerprint":null},"browserStorage":"00000000-0000-4000-8000-000000000000"}])"),
              std::string::npos);
    EXPECT_TRUE(encoded.ends_with(R"("selected":")" + id + R"(","keep_computer_awake":false,"desktop_sharing_enabled":true})"));
    // Decoding wipes its input, so it gets a copy of the constant text.
    std::string round = encoded;
    EXPECT_EQ(*decode_registry(round), *registry);
}

TEST(ProfileRegistryCodec, SelectedThatNamesNoEntryReadsAsNone) {
    // The three forms are an explicit null, a missing key and an id that matches no profile. A
    // dangling selection costs only the selection and does not make the registry unreadable.
    for (const std::string selected : {R"("selected":null,)", "", R"("selected":"manual-x",)"}) {
        std::string text = R"({"version":1,)" + selected + R"("profiles":[]})";
        auto registry = decode_registry(text);
        ASSERT_TRUE(registry) << selected;
        EXPECT_FALSE(registry->selected);
    }
}

TEST(ProfileRegistryCodec, Refusals) {
    const std::string id = id_of("wss://g.example.com/");
    // Varies the id and the revision while the URL stays fixed, so passing the id of another URL
    // produces an entry that contradicts its own connection.
    const auto entry = [&](const std::string& entry_id, const std::string& revision) {
        return R"({"id":")" + entry_id + R"(","revision":")" + revision +
               R"(","name":"G","request":{"transport":"direct","url":"wss://g.example.com/"}})";
    };
    // The accepted rows spell this one UUID in four ways: with hyphens, in braces, with the
    // urn:uuid: prefix and as 32 bare digits.
    const std::string uuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    // The version is judged before the layout of the profiles: an unknown layout under version 2
    // gives the version message, and the same layout under version 1 is unreadable. A version of
    // "1" or -1 is unreadable, not another version. A null keep_computer_awake is refused although
    // a missing one has a default. A duplicate id is refused, and so are 130 nested arrays, even
    // under an unknown key.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"version":2,"profiles":[]})", k_version_2},
        {R"({"version":2,"profiles":[{"other":"layout"}]})", k_version_2},
        {R"({"version":1,"profiles":[{"other":"layout"}]})", std::string(k_unreadable)},
        {R"({"version":"1","profiles":[]})", std::string(k_unreadable)},
        {R"({"version":-1,"profiles":[]})", std::string(k_unreadable)},
        {R"({"profiles":[]})", std::string(k_unreadable)},
        {R"({"version":1,"profiles":[],"keep_computer_awake":null})", std::string(k_unreadable)},
        {R"({"version":1,"profiles":[]} x)", std::string(k_unreadable)},
        {R"({"version":1,"version":1,"profiles":[]})", std::string(k_unreadable)},
        {R"({"version":1,"profiles":[)" + entry(id, uuid) + "]}", "ok"},
        {R"({"version":1,"profiles":[)" + entry(id, "{" + uuid + "}") + "]}", "ok"},
        {R"({"version":1,"profiles":[)" + entry(id, "urn:uuid:" + uuid) + "]}", "ok"},
        {R"({"version":1,"profiles":[)" + entry(id, "6f9619ff8b86d011b42d00c04fc964ff") + "]}", "ok"},
        {R"({"version":1,"profiles":[)" + entry(id, "not-a-uuid") + "]}", std::string(k_unreadable)},
        {R"({"version":1,"profiles":[)" + entry(id_of("wss://other.example.com/"), uuid) + "]}",
         std::string(k_unreadable)},
        {R"({"version":1,"profiles":[)" + entry(id, uuid) + "," + entry(id, uuid) + "]}", std::string(k_unreadable)},
        {R"({"version":1,"profiles":[],"deep":)" + std::string(130, '[') + std::string(130, ']') + "}",
         std::string(k_unreadable)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.expected) << c.text;
}

// --- the store on a backend in memory ------------------------------------------

struct FakeItem {
    // No value means that no item exists, which the store reads as an empty registry and not as an
    // error.
    std::optional<std::string> secret;
    // Both counters include attempts that fail, as they are raised before a failure is checked.
    int loads = 0;
    int saves = 0;
    // The error is returned on each load until a test resets it.
    std::optional<platform::Error> load_error;
    std::optional<platform::Error> save_error;
    // A backend that throws, as a broken Secret Service binding might.
    bool load_throws = false;
};

class FakeBackend final : public SavedGatewayStoreBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeItem> item) : m_item(std::move(item)) {}
    Result<std::optional<std::string>> load_registry_secret() override {
        ++m_item->loads;
        // The throw comes before the ordinary error, so it wins when both are set.
        if (m_item->load_throws) throw std::runtime_error("backend broke");
        if (m_item->load_error) return std::unexpected(*m_item->load_error);
        return m_item->secret;
    }
    Result<> save_registry_secret(std::string_view bytes) override {
        ++m_item->saves;
        // A refused save returns before the secret is replaced, so the item keeps its earlier text
        // as if nothing had been written.
        if (m_item->save_error) return std::unexpected(*m_item->save_error);
        m_item->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<FakeItem> m_item;
};

class ProfileStore : public ::testing::Test {
protected:
    // The item has to exist before reopen() hands it to the backend, so it is created in the
    // initialiser list.
    ProfileStore() : m_item(std::make_shared<FakeItem>()) { reopen(); }
    // Replaces the store with one that has nothing in memory but works on the same item, so what
    // was saved remains available to it.
    void reopen() {
        m_store = std::make_unique<SavedGatewayStore>("org.zentrova.korvi.gateway-profiles.test",
                                                      std::make_unique<FakeBackend>(m_item));
    }
    // Decodes the item itself and not the store's copy in memory, so it shows what was really
    // written. An item must already exist, and the text is copied because decoding wipes it.
    Registry stored() const {
        std::string copy = *m_item->secret;
        return *decode_registry(copy);
    }
    // A failure is reported without ending the test, and a blank summary is returned so that the
    // caller never dereferences an error. The message after EXPECT_TRUE is evaluated only when the
    // check fails, so error() is not called on a success.
    SavedGatewaySummary save(const std::string& name, const RemoteGatewayRequest& request,
                             std::optional<std::string> edited = std::nullopt) {
        auto summary = m_store->save_saved_gateway(name, edited, request);
        EXPECT_TRUE(summary) << summary.error().message;
        return summary ? *summary : SavedGatewaySummary{};
    }

    std::shared_ptr<FakeItem> m_item;
    std::unique_ptr<SavedGatewayStore> m_store;
};

TEST_F(ProfileStore, NoItemReadsEmptyAndWritesNothing) {
    // There is no cached registry until a load has succeeded, and this accessor does not start
    // one.
    EXPECT_EQ(m_store->cached_registry(), nullptr);
    EXPECT_TRUE(m_store->list_saved_gateways()->empty());
    EXPECT_FALSE(*m_store->selected_saved_gateway_id());
    EXPECT_FALSE(*m_store->keep_computer_awake_setting());
    EXPECT_FALSE(*m_store->desktop_sharing_setting());
    // Reading the defaults does not write them back; the item is created by the first real change
    // below.
    EXPECT_EQ(m_item->saves, 0);
    EXPECT_EQ(m_item->loads, 1);  // read once, then answered from memory
    ASSERT_NE(m_store->cached_registry(), nullptr);
    save("G", direct_request("wss://g.example.com"));
    EXPECT_EQ(m_item->saves, 1);
    EXPECT_EQ(stored().profiles.size(), 1u);
}

TEST_F(ProfileStore, SavingTheSameConnectionUpdatesOneEntry) {
    auto request = direct_request("https://a.example.com");
    request.token = SecretString("first");
    save("A", request);
    save("B", direct_request("wss://b.example.com"));
    // New entries are appended, so the first one is A. The copy is taken before the next save
    // because that save moves the entry to the end.
    const auto before = stored().profiles[0];

    auto second = save("A again", direct_request("wss://a.example.com/"));  // no credential: the stored one stays
    const auto after = stored();
    ASSERT_EQ(after.profiles.size(), 2u);
    // The updated entry is found at the back, behind B, and the count of two shows that it was
    // moved and not added a second time. Its id and browserStorage stay; the name and revision
    // change.
    const auto& moved = after.profiles.back();
    EXPECT_EQ(moved.id, before.id);
    EXPECT_EQ(moved.name, "A again");
    EXPECT_NE(moved.revision, before.revision);
    EXPECT_EQ(moved.browserStorage, before.browserStorage);
    EXPECT_EQ(moved.request.token->expose(), "first");
    EXPECT_TRUE(second.hasToken);

    // A new password replaces the stored token instead of joining it, as a request may hold only
    // one of the two. Compare the save above, where giving no credential kept the token.
    auto with_password = direct_request("wss://a.example.com/");
    with_password.password = SecretString("pw");
    save("A", with_password);
    EXPECT_FALSE(stored().profiles.back().request.token);
    EXPECT_EQ(stored().profiles.back().request.password->expose(), "pw");
}

TEST_F(ProfileStore, BlankNameIsTheIdentity) {
    // The fallback name is the normalised identity, so the https URL that was entered appears as
    // wss with a final slash.
    EXPECT_EQ(save("  \t", direct_request("https://a.example.com")).name, "wss://a.example.com/");
}

TEST_F(ProfileStore, EditsAndThePrimary) {
    const auto a = save("A", direct_request("wss://a.example.com"));
    const auto b = save("B", direct_request("wss://b.example.com"));
    ASSERT_TRUE(m_store->select_saved_gateway(a.id));

    // The count is taken before the two refused edits so that the check after them can show that
    // neither wrote to the item.
    const auto saves = m_item->saves;
    // Turning A into B's connection would leave two entries with one id, which the decoder
    // refuses.
    EXPECT_EQ(m_store->save_saved_gateway("A", a.id, direct_request("wss://b.example.com")).error().message,
              "That Gateway is already saved. Edit its existing entry.");
    // The edited id has to exist, even though the connection in the request is already saved under
    // another id.
    EXPECT_EQ(m_store->save_saved_gateway("A", "manual-gone", direct_request("wss://a.example.com")).error().message,
              std::string(k_no_such_gateway));
    EXPECT_EQ(m_item->saves, saves);

    // The id comes from the connection and not from the name, so a rename leaves it unchanged and
    // the selection still matches.
    save("A renamed", direct_request("wss://a.example.com"), a.id);  // same connection: stays Primary
    EXPECT_EQ(*m_store->selected_saved_gateway_id(), a.id);

    // A new connection means a new id. The selection named the old one, so it is cleared and does
    // not follow the edit to C.
    const auto c = save("C", direct_request("wss://c.example.com"), a.id);  // new connection: the Primary falls back
    EXPECT_FALSE(*m_store->selected_saved_gateway_id());
    // Built by a lambda called on the spot so that the list can be const. The order shows that A's
    // old entry is gone and C was added after B.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& e : stored().profiles) out.push_back(e.id);
        return out;
    }();
    EXPECT_EQ(ids, (std::vector<std::string>{b.id, c.id}));
    // The entry for the new connection has a browser storage name of its own.
    EXPECT_NE(stored().profiles.back().browserStorage, std::nullopt);
}

TEST_F(ProfileStore, RemoveAndSelect) {
    const auto a = save("A", direct_request("wss://a.example.com"));
    ASSERT_TRUE(m_store->select_saved_gateway(a.id));
    const auto saves = m_item->saves;
    // Selecting the entry that is already selected succeeds without touching the item.
    ASSERT_TRUE(m_store->select_saved_gateway(a.id));
    EXPECT_EQ(m_item->saves, saves);
    EXPECT_EQ(m_store->select_saved_gateway(std::string("manual-nothing")).error().message,
              std::string(k_no_such_gateway));

    // Removing the selected entry clears the selection too. Any later use of its id, whether to
    // remove or to get it, reports that there is no such Gateway.
    ASSERT_TRUE(m_store->remove_saved_gateway(a.id));
    EXPECT_FALSE(*m_store->selected_saved_gateway_id());
    EXPECT_EQ(m_store->remove_saved_gateway(a.id).error().message, std::string(k_no_such_gateway));
    EXPECT_EQ(m_store->get_saved_gateway(a.id).error().message, std::string(k_no_such_gateway));
    // No id clears the selection, and this succeeds even when nothing is selected.
    ASSERT_TRUE(m_store->select_saved_gateway(std::nullopt));
}

TEST_F(ProfileStore, ListIsOrderedByLowerCasedNameThenId) {
    // Both names become "zeta" in lower case, so the id decides between them.
    const auto upper = save("Zeta", direct_request("wss://1.example.com"));
    const auto lower = save("zeta", direct_request("wss://2.example.com"));
    save("\xC3\x89lan", direct_request("wss://3.example.com"));  // "Élan" sorts as "élan", after ASCII names
    // Comparing the names as written would put "Zeta" first, because an upper-case Z sorts before
    // a lower-case a.
    save("alpha", direct_request("wss://4.example.com"));
    std::vector<std::string> names;
    const auto list = m_store->list_saved_gateways();
    ASSERT_TRUE(list);
    for (const auto& s : *list) names.push_back(s.name);
    // The ids are derived from the URLs, so which comes first is worked out here and not assumed.
    const bool upper_first = upper.id < lower.id;
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", upper_first ? "Zeta" : "zeta", upper_first ? "zeta" : "Zeta",
                                               "\xC3\x89lan"}));
}

TEST_F(ProfileStore, RefusedWriteChangesNothing) {
    save("A", direct_request("wss://a.example.com"));
    // Set after the first save, so the store already holds one entry in memory that a refused
    // write could spoil.
    m_item->save_error = platform::Error("refused");
    EXPECT_EQ(m_store->save_saved_gateway("B", std::nullopt, direct_request("wss://b.example.com")).error().message, "refused");
    EXPECT_EQ(m_store->set_keep_computer_awake(true).error().message, "refused");
    // These answers come from the registry in memory. They show that the new entry and the flag
    // are not kept there when the write is refused; otherwise the store would report things the
    // item does not hold.
    EXPECT_EQ(m_store->list_saved_gateways()->size(), 1u);
    EXPECT_FALSE(*m_store->keep_computer_awake_setting());
    EXPECT_EQ(m_store->cached_registry()->profiles.size(), 1u);
}

TEST_F(ProfileStore, OtherVersionRefusesEveryOperationAndKeepsTheItem) {
    const std::string item = R"({"version":2,"profiles":[],"future":true})";
    // The item can be planted after the store was built because the store loads it on first use.
    m_item->secret = item;
    EXPECT_EQ(m_store->list_saved_gateways().error().message, k_version_2);
    EXPECT_EQ(m_store->save_saved_gateway("A", std::nullopt, direct_request("wss://a.example.com")).error().message, k_version_2);
    // Clearing a selection would change nothing, yet it is refused as well: the registry has to be
    // readable before any operation goes ahead.
    EXPECT_EQ(m_store->select_saved_gateway(std::nullopt).error().message, k_version_2);
    EXPECT_EQ(m_store->set_desktop_sharing_enabled(true).error().message, k_version_2);
    EXPECT_EQ(m_item->saves, 0);
    // Compared byte for byte. The unknown "future" member would be lost if this item were ever
    // decoded and written back in the version 1 form.
    EXPECT_EQ(*m_item->secret, item);
    EXPECT_EQ(m_store->cached_registry(), nullptr);
}

TEST_F(ProfileStore, FailedLoadIsTriedAgain) {
    // A failed load leaves nothing in memory, so the next call asks the backend again. That makes
    // two loads here, while a successful load is made once and reused.
    m_item->load_error = platform::Error("bus down");
    EXPECT_EQ(m_store->list_saved_gateways().error().message, "bus down");
    m_item->load_error.reset();
    EXPECT_TRUE(m_store->list_saved_gateways());
    EXPECT_EQ(m_item->loads, 2);
}

TEST_F(ProfileStore, PoisonedLockIsReported) {
    // A load that throws unwinds out of the store's lock and poisons it.
    m_item->load_throws = true;
    // The cast discards the result, as the call is made only for the exception it lets through.
    EXPECT_THROW((void)m_store->list_saved_gateways(), std::runtime_error);
    m_item->load_throws = false;
    // The backend works again by now, so this error comes from the store's own lock. It also stops
    // the write below, and the exception is not raised a second time.
    EXPECT_EQ(m_store->list_saved_gateways().error().message, std::string(k_unreadable));
    EXPECT_EQ(m_store->set_keep_computer_awake(true).error().message, std::string(k_unreadable));
}

TEST_F(ProfileStore, Preferences) {
    // False is already the value of an empty registry, so there is nothing to change and no item
    // is created.
    ASSERT_TRUE(m_store->set_keep_computer_awake(false));
    EXPECT_EQ(m_item->saves, 0);
    // Here false does cause a write, because an absent setting differs from one that was set to
    // false. Setting it to false again leaves the count at one save.
    ASSERT_TRUE(m_store->set_desktop_sharing_enabled(false));
    EXPECT_EQ(*m_item->secret,
              R"({"version":1,"profiles":[],"selected":null,"keep_computer_awake":false,"desktop_sharing_enabled":false})");
    ASSERT_TRUE(m_store->set_desktop_sharing_enabled(false));
    EXPECT_EQ(m_item->saves, 1);
    // Changing one flag leaves the other as it was stored.
    ASSERT_TRUE(m_store->set_keep_computer_awake(true));
    EXPECT_TRUE(*m_store->keep_computer_awake_setting());
    EXPECT_EQ(*m_store->desktop_sharing_setting(), false);
}

// --- summaries and browser storage --------------------------------------------

TEST(ProfileSummaries, CarryNoSecrets) {
    SavedGateway entry;
    // This id does not come from the connection. The summary copies it without checking it, so any
    // text will do here.
    entry.id = "manual-x";
    entry.name = "G";
    entry.request = direct_request("wss://g.example.com/");
    entry.request.token = SecretString("s3cret-token");
    const auto summary = summarize_saved_gateway(entry);
    // A summary tells whether a credential is stored, never what it is.
    EXPECT_TRUE(summary.hasToken);
    EXPECT_FALSE(summary.hasPassword);
    const auto value = saved_gateway_summary_value(summary);
    // The keys come out in alphabetical order because nlohmann::json sorts object members, unlike
    // the registry encoder, which keeps its own order. Comparing the whole text means a credential
    // added to the summary later would fail here.
    EXPECT_EQ(value.dump(),
              R"({"hasPassword":false,"hasToken":true,"id":"manual-x","name":"G","remotePort":null,)"
              R"("sshTarget":null,"tlsFingerprint":null,"transport":"direct","url":"wss://g.example.com/"})");
}

TEST(ProfileStorageNames, PerConfigurationFileAndPerEntry) {
    // The two configuration files have the same name, so only their directories can make the
    // namespaces differ. Neither file is created: the names depend on the path and not on any
    // content.
    const auto dir = profiles_test::fresh_dir();
    SavedGatewayStore one(dir / "a" / "zentrova.json");
    SavedGatewayStore two(dir / "b" / "zentrova.json");
    EXPECT_NE(one.storage_namespace(), two.storage_namespace());
    EXPECT_EQ(one.storage_namespace().size(), 32u);
    EXPECT_TRUE(one.service_name().starts_with("org.zentrova.korvi.gateway-profiles."));
    EXPECT_EQ(one.service_name().size(), std::string("org.zentrova.korvi.gateway-profiles.").size() + 32);

    // A relative path names the same store as the absolute one.
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back straight after the one
    // call that needs it; other tests would otherwise run inside this directory.
    fs::current_path(dir);
    EXPECT_EQ(registry_service_name("a/zentrova.json"), one.service_name());
    fs::current_path(cwd);

    SavedGateway entry;
    entry.id = "manual-x";
    // An entry without browserStorage still gets a directory name. Setting browserStorage changes
    // that name, so adding one to an existing entry would cut it off from the data it had.
    const auto without = storage_dir_name(entry);
    entry.browserStorage = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    EXPECT_NE(storage_dir_name(entry), without);
    EXPECT_EQ(storage_dir_name(entry).size(), 32u);
}

TEST_F(ProfileStore, StoragePathStaysAcrossSavesOfTheSameConnection) {
    const fs::path base = "/base";
    const auto a = save("A", direct_request("wss://a.example.com"));
    const auto path = *m_store->saved_gateway_storage_path(base, a.id);
    EXPECT_EQ(path.parent_path(), base / m_store->storage_namespace());
    // This save changes the name and the revision but keeps the entry's browserStorage, and the
    // path with it. If the path moved, the Gateway's cookies would stay behind in a directory the
    // clean-up regards as unknown.
    save("A2", direct_request("wss://a.example.com"));
    EXPECT_EQ(*m_store->saved_gateway_storage_path(base, a.id), path);
    EXPECT_EQ(m_store->saved_gateway_storage_path(base, "manual-gone").error().message, std::string(k_no_such_gateway));
}

TEST_F(ProfileStore, CleanUpKeepsKnownNamesAndRemovesTheRest) {
    const auto base = profiles_test::fresh_dir();
    ASSERT_TRUE(m_store->delete_gateway_browser_storage(base));
    EXPECT_EQ(m_item->loads, 0);  // nothing stored yet: the store is not read

    const auto a = save("A", direct_request("wss://a.example.com"));
    // The store only computes this path; the directory is created below. Its parent is the store's
    // own directory, and that is where the clean-up works.
    const auto kept = *m_store->saved_gateway_storage_path(base, a.id);
    const auto dir = kept.parent_path();
    fs::create_directories(kept / "cookies");
    // The name has the same form as a real storage directory but belongs to no entry. It has
    // contents, so it must be removed with everything in it.
    fs::create_directories(dir / "0123456789abcdef0123456789abcdef" / "deep");
    profiles_test::write_file(dir / "stray-file", "x");
    // The byte FF is not valid in UTF-8, so this name cannot be turned into proper text. The
    // clean-up must still remove it and not stop at it.
    profiles_test::write_file(dir / "bad-\xff-name", "x");
    const auto outside = base / "outside";
    fs::create_directories(outside);
    profiles_test::write_file(outside / "keep-me", "x");
    // The link itself is a stray name and has to go, but what it points to lies outside the
    // store's directory and must survive.
    fs::create_directory_symlink(outside, dir / "link");

    ASSERT_TRUE(m_store->delete_gateway_browser_storage(base));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Exactly one name may remain, so the order in which the directory is read does not matter.
    EXPECT_EQ(left, std::vector<std::string>{kept.filename().string()});
    EXPECT_TRUE(fs::exists(kept / "cookies"));
    EXPECT_TRUE(fs::exists(outside / "keep-me"));
}

TEST_F(ProfileStore, CleanUpDoesNotFollowALinkedStoreDirectory) {
    const auto base = profiles_test::fresh_dir();
    const auto elsewhere = profiles_test::fresh_dir();
    profiles_test::write_file(elsewhere / "precious", "x");
    // Here the store's whole directory is a link. If it were followed, "precious" would match no
    // saved entry and be deleted as a stray; the clean-up reports success and leaves it alone.
    fs::create_directory_symlink(elsewhere, base / m_store->storage_namespace());
    ASSERT_TRUE(m_store->delete_gateway_browser_storage(base));
    EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

TEST_F(ProfileStore, CleanUpWithAnUnreadableRegistryDeletesNothing) {
    const auto base = profiles_test::fresh_dir();
    const auto dir = base / m_store->storage_namespace();
    fs::create_directories(dir / "whatever");
    // Without a readable registry there is no list of names to keep. Treating it as empty would
    // make each directory a stray, so the clean-up passes on the error before it deletes anything.
    m_item->secret = R"({"version":2,"profiles":[]})";
    EXPECT_EQ(m_store->delete_gateway_browser_storage(base).error().message, k_version_2);
    EXPECT_TRUE(fs::exists(dir / "whatever"));
}


// --- a registry as a released build wrote it -----------------------------------
//
// Installed builds have stored these names: the ids inside the Secret Service
// item, the item's service name, and the browser storage directories on disk.
// They are literals here, never computed, so that a change to any derivation
// fails this test instead of making every stored registry unreadable and the
// start-up clean-up delete every saved Gateway's browser storage.

const std::string k_released_registry =
    R"({"version":1,"profiles":[)"
    R"({"id":"manual-6d9a5efef5c9deb9c955a1fdb7947f64","revision":"0b7e4c2a-1d3f-4a5b-9c8d-7e6f5a4b3c2d",)"
    R"("name":"Office","request":{"transport":"direct","url":"wss://gateway.example.com/","sshTarget":null,)"
    R"("token":"office-token","password":null,"remotePort":null,"tlsFingerprint":null},)"
    R"("browserStorage":"3f2b8c1e-5a7d-4e9f-8b6a-0c1d2e3f4a5b"},)"
    R"({"id":"manual-e4b2f0236cd710de0ee9765810d7d642","revision":"5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b",)"
    R"("name":"Build box","request":{"transport":"ssh","url":null,"sshTarget":"ada@build-box","token":null,)"
    R"("password":null,"remotePort":18789,"tlsFingerprint":null},)"
    R"("browserStorage":"9d8c7b6a-5f4e-4d3c-a2b1-0f9e8d7c6b5a"},)"
    R"({"id":"manual-bba73e2ba71c212a6c6c6daa1ad609aa","revision":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",)"
    R"("name":"Lab","request":{"transport":"ssh","url":null,"sshTarget":"ada@build-box:2222","token":null,)"
    R"("password":"lab-password","remotePort":19000,"tlsFingerprint":null}}],)"
    R"("selected":"manual-e4b2f0236cd710de0ee9765810d7d642","keep_computer_awake":true,"desktop_sharing_enabled":false})";

TEST(ReleasedRegistry, IsReadWithTheNamesItWasStoredUnder) {
    // The service name depends on this exact path, so the path has to stay as it is. The file need
    // not exist, because the item comes from the backend in memory.
    const fs::path config = "/home/ada/.zentrova/zentrova.json";
    const std::string service = "org.zentrova.korvi.gateway-profiles.ee97efe5d7d1c673ce868609a9f9f267";
    const std::string space = "d8e50a0f10e796782af9cd28d50f56bc";
    const std::string office = "manual-6d9a5efef5c9deb9c955a1fdb7947f64";
    const std::string build_box = "manual-e4b2f0236cd710de0ee9765810d7d642";
    const std::string lab = "manual-bba73e2ba71c212a6c6c6daa1ad609aa";
    // (id, directory of its browser storage)
    const std::pair<std::string, std::string> directories[] = {
        {office, "3a5e3ef6ac00838195c8ab94b6fb4459"},
        {build_box, "16ed213e5f35594a447e5ea17d057205"},
        {lab, "e41b06ffef7efe8f3c82948919f239f2"},  // no browserStorage of its own
    };

    EXPECT_EQ(registry_service_name(config), service);
    auto item = std::make_shared<FakeItem>();
    item->secret = k_released_registry;
    // The store gets only the service name and a backend, so the storage namespace checked next
    // must come from the service name and not from the configuration path.
    SavedGatewayStore store(registry_service_name(config), std::make_unique<FakeBackend>(item));
    EXPECT_EQ(store.storage_namespace(), space);

    auto listed = store.list_saved_gateways();
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> ids;
    for (const auto& summary : *listed) ids.push_back(summary.id);
    // The item holds them in the order Office, Build box, Lab, so the list shows the sorting and
    // not the stored order.
    EXPECT_EQ(ids, (std::vector<std::string>{build_box, lab, office}));  // by name
    EXPECT_EQ(store.selected_saved_gateway_id().value(), build_box);
    EXPECT_TRUE(store.keep_computer_awake_setting().value());
    EXPECT_EQ(store.desktop_sharing_setting().value(), false);
    EXPECT_EQ(store.get_saved_gateway(lab)->request.password->expose(), "lab-password");

    // The connections stored still give the ids they were stored under.
    EXPECT_EQ(*saved_gateway_id(direct_request("wss://gateway.example.com/")), office);
    // No remote port is set, while the stored entry has 18789. The ids agree because the default
    // is filled in before the id is derived.
    RemoteGatewayRequest ssh;
    ssh.transport = "ssh";
    ssh.sshTarget = "ada@build-box";
    EXPECT_EQ(*saved_gateway_id(ssh), build_box);
    ssh.sshTarget = "ada@build-box:2222";
    ssh.remotePort = 19000;
    // The stored entry has a password and this request has none, yet the ids match: credentials
    // play no part in the id. Changing a password therefore keeps the entry and its storage.
    EXPECT_EQ(*saved_gateway_id(ssh), lab);

    // Written back unchanged, it is the same text.
    std::string copy = k_released_registry;
    // This works because the literal already has the encoder's form, with its key order, its nulls
    // and no browserStorage key for Lab. The entries must also keep their stored order, which
    // differs from the order of the list.
    EXPECT_EQ(*encode_registry(*decode_registry(copy)), k_released_registry);

    // Each saved Gateway finds the storage it had, and the start-up clean-up
    // keeps all of it.
    const auto base = profiles_test::fresh_dir();
    // The directories are created under the literal names and not under the paths the store
    // returns, so the clean-up is tested against what is already on users' disks.
    for (const auto& [id, name] : directories) {
        EXPECT_EQ(*store.saved_gateway_storage_path(base, id), base / space / name) << id;
        fs::create_directories(base / space / name / "Local Storage");
    }
    // One directory that belongs to no entry shows that the clean-up really ran and did not merely
    // leave everything in place.
    fs::create_directories(base / space / "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(store.delete_gateway_browser_storage(base));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(base / space)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{directories[0].second, directories[1].second, directories[2].second}));
    // Reading, listing and cleaning up have not rewritten the item, so a registry that is only
    // read stays as it was stored.
    EXPECT_EQ(item->saves, 0);

    // Saving a stored connection again edits its entry: same id, same storage.
    auto saved = store.save_saved_gateway("Office", std::nullopt, direct_request("wss://gateway.example.com/"));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->id, office);
    EXPECT_EQ(store.list_saved_gateways()->size(), 3u);
    EXPECT_EQ(*store.saved_gateway_storage_path(base, office), base / space / directories[0].second);
}

}  // namespace
