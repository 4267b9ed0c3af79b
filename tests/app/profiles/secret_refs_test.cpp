// Resolving credential values: literals, the environment shorthand, env and
// file providers, and the sources that need the Gateway's secrets runtime.
#include "profiles/secret_refs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "profiles_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentrova_desktop::secret_refs;
using nlohmann::json;
using profiles_test::ScopedEnv;

// Passes credential values through resolve_secret_reference and compares the outcome as plain
// text. The resolve helper folds a secret, an absent credential and an error into one string, so
// literals, environment references and file references share one style of check. Environment cases
// set their variables before resolving. File cases write a fresh file, describe it in a provider
// and resolve a reference naming that provider. Most refusals expect the same generic sentence, so
// the cases keep everything but one detail valid to show what was refused.
const std::string k_generic_token =
    "Gateway token secret reference could not be resolved. Check its provider, permissions, and configured value.";

// The secret, "<none>" for no credential, or the error message.
std::string resolve(const json& value, const json& root = json::object(), std::string_view member = "token") {
    // A pointer is passed because null stands for an absent member. The default root is an empty
    // object, with no providers or defaults configured.
    auto r = resolve_secret_reference(&value, member, root);
    if (!r) return "error: " + r.error().message;
    // Two layers are unwrapped: r tells success from failure, and the optional inside it tells a
    // secret from no credential.
    return *r ? std::string((*r)->expose()) : "<none>";
}

TEST(ProfileSecretReference, LiteralsAndShorthand) {
    ScopedEnv env;
    // ZT_EMPTY exists with no text while ZT_UNSET is given no value at all; the table expects an
    // error for both.
    env.set("ZT_SET", "  spaced value ").set("ZT_EMPTY", "").set("ZT_UNSET", std::nullopt);
    // Literals are trimmed, but a variable's value is returned untouched: " $ZT_SET " loses its
    // outer spaces and still yields "  spaced value ". A lower-case name or an unclosed brace is
    // no shorthand, so that text comes back as a literal. Null and blank strings mean no
    // credential; other JSON types are errors.
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {nullptr, "<none>"},
        {"   ", "<none>"},
        {"  literal  ", "literal"},
        {"${ZT_SET}", "  spaced value "},
        {" $ZT_SET ", "  spaced value "},
        {"$zt_set", "$zt_set"},
        {"${ZT_SET", "${ZT_SET"},
        {"$ZT_EMPTY", "error: " + k_generic_token},
        {"$ZT_UNSET", "error: " + k_generic_token},
        {true, "error: " + k_generic_token},
        {7, "error: " + k_generic_token},
        {json::array({"x"}), "error: " + k_generic_token},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.value), c.expected) << c.value.dump();
    // Called directly because the helper passes a real address. An absent member is a success
    // holding an empty optional, like JSON null.
    EXPECT_EQ(resolve_secret_reference(nullptr, "token", json::object())->has_value(), false);
}

TEST(ProfileSecretReference, EnvProvidersAndAllowlists) {
    ScopedEnv env;
    env.set("ZT_ALLOWED", "yes").set("ZT_OTHER", "no");
    const json reference = {{"source", "env"}, {"provider", "vault"}, {"id", "ZT_ALLOWED"}};
    // ZT_ALLOWED is set, so the refusal is due to "vault", which an empty root neither configures
    // nor makes the default.
    EXPECT_EQ(resolve(reference), "error: " + k_generic_token);
    // Naming "vault" as the default for env is enough; it needs no entry under providers.
    const json named_default = {{"secrets", {{"defaults", {{"env", "vault"}}}}}};
    EXPECT_EQ(resolve(reference, named_default), "yes");

    // The inner braces make a JSON array of one name. The shorthand goes through the provider
    // called "default", so this list governs it too.
    const json allowlisted = {
        {"secrets", {{"providers", {{"default", {{"source", "env"}, {"allowlist", {"ZT_ALLOWED"}}}}}}}}};
    EXPECT_EQ(resolve("$ZT_ALLOWED", allowlisted), "yes");
    // ZT_OTHER has a value, so it is the list that refuses it.
    EXPECT_EQ(resolve("$ZT_OTHER", allowlisted), "error: " + k_generic_token);

    // A bare string is not taken as a list of one: even the name it spells is refused.
    const json bad_allowlist = {{"secrets", {{"providers", {{"default", {{"source", "env"}, {"allowlist", "ZT_ALLOWED"}}}}}}}};
    EXPECT_EQ(resolve("$ZT_ALLOWED", bad_allowlist), "error: " + k_generic_token);

    // A provider of another source does not serve env references; the
    // reference then needs the default provider, which "vault" is not.
    const json file_provider = {{"secrets", {{"providers", {{"vault", {{"source", "file"}, {"path", "/x"}}}}}}}};
    EXPECT_EQ(resolve(reference, file_provider), "error: " + k_generic_token);

    EXPECT_EQ(resolve(json{{"source", "env"}, {"id", "lower"}}), "error: " + k_generic_token);
    EXPECT_EQ(resolve(json{{"source", "env"}, {"provider", "Bad"}, {"id", "ZT_ALLOWED"}}), "error: " + k_generic_token);
    EXPECT_EQ(resolve(json{{"source", "env"}}), "error: " + k_generic_token);
    // An unknown source gets the generic sentence, unlike store and exec in the next test.
    EXPECT_EQ(resolve(json{{"source", "nope"}, {"id", "x"}}), "error: " + k_generic_token);
}

TEST(ProfileSecretReference, RuntimeSourcesAreRefusedWithTheirOwnMessage) {
    EXPECT_EQ(resolve(json{{"source", "store"}, {"id", "x"}}, json::object(), "password"),
              "error: Gateway password uses a store secret provider that requires the Gateway secrets runtime. "
              "Configure an environment-backed or private file-backed secret for this desktop.");
    EXPECT_EQ(resolve(json{{"source", "exec"}, {"id", "x"}}),
              "error: Gateway token uses a exec secret provider that requires the Gateway secrets runtime. "
              "Configure an environment-backed or private file-backed secret for this desktop.");
}

// Builds the three parts of a file case: the file, a root holding its provider, and a reference.
// The provider name "files" ties root_with to ref, so both must change together.
class ProfileFileSecret : public ::testing::Test {
protected:
    void SetUp() override { m_dir = profiles_test::fresh_dir(); }

    fs::path secret_file(const std::string& bytes, mode_t mode = 0600) {
        // Numbered names keep several files of one test apart. GoogleTest makes a new fixture for
        // each test, so the first is s-0 again.
        const auto path = m_dir / ("s-" + std::to_string(m_count++));
        // The chmod after the write fixes the exact mode whatever the umask is.
        profiles_test::write_file(path, bytes);
        ::chmod(path.c_str(), mode);
        return path;
    }
    static json root_with(const json& provider) {
        return {{"secrets", {{"providers", {{"files", provider}}}}}};
    }
    static json provider(const fs::path& path, const std::string& mode = "json") {
        return {{"source", "file"}, {"path", path.string()}, {"mode", mode}};
    }
    // The id is a JSON pointer in json mode and the fixed word "value" in singleValue mode.
    static json ref(const std::string& id) { return {{"source", "file"}, {"provider", "files"}, {"id", id}}; }

    fs::path m_dir;
    int m_count = 0;
};

TEST_F(ProfileFileSecret, JsonModeReadsThePointer) {
    const auto path = secret_file(R"({"gateway": {"a/b": "slashed", "plain": "  kept  ", "n": 5}})");
    const auto root = root_with(provider(path));
    // In a JSON pointer ~1 stands for a slash, so a~1b finds the key "a/b" instead of descending a
    // level.
    EXPECT_EQ(resolve(ref("/gateway/a~1b"), root), "slashed");
    EXPECT_EQ(resolve(ref("/gateway/plain"), root), "  kept  ");
    EXPECT_EQ(resolve(ref("/gateway/n"), root), "error: " + k_generic_token);
    // Only ~0 and ~1 are valid escapes in a JSON pointer.
    EXPECT_EQ(resolve(ref("/gateway/a~2b"), root), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref("/missing"), root), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref("value"), root), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref(""), root), "error: " + k_generic_token);
    // Strict JSON, not JSON5.
    EXPECT_EQ(resolve(ref("/a"), root_with(provider(secret_file("{a: 'x'}")))), "error: " + k_generic_token);
    // A leading byte order mark is dropped.
    EXPECT_EQ(resolve(ref("/a"), root_with(provider(secret_file("\xEF\xBB\xBF{\"a\": \"bom\"}")))), "bom");
}

TEST_F(ProfileFileSecret, SingleValueModeDropsOneLineEnding) {
    // One line ending goes, with \r\n counting as one: "secret\n\n" keeps its second newline.
    // Other spaces stay, yet content that is blank as a whole is refused.
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"secret\n\n", "secret\n"},
        {"secret\r\n", "secret"},
        {" secret ", " secret "},
        {"\n", "error: " + k_generic_token},
        {"   \n", "error: " + k_generic_token},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(ref("value"), root_with(provider(secret_file(c.content), "singleValue"))), c.expected)
            << c.content;
    EXPECT_EQ(resolve(ref("/a"), root_with(provider(secret_file("x"), "singleValue"))), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref("value"), root_with(provider(secret_file("x"), "other"))), "error: " + k_generic_token);
}

TEST_F(ProfileFileSecret, OwnerModeAndLinksAreChecked) {
    const auto path = secret_file("s", 0600);
    const auto root = root_with(provider(path, "singleValue"));
    EXPECT_EQ(resolve(ref("value"), root), "s");

    EXPECT_EQ(resolve(ref("value"), root_with(provider(secret_file("s", 0640), "singleValue"))),
              "error: " + k_generic_token);
    {
        // Stands in for a file owned by another user, which an unprivileged test could not make
        // with chown. The braces end it before the link cases.
        zentrova_desktop::secret_refs::testing::ScopedEffectiveUid other(::geteuid() + 1);
        EXPECT_EQ(resolve(ref("value"), root), "error: " + k_generic_token);
    }
    // The link leads to the file accepted above, so the link itself is the reason for the refusal.
    fs::create_symlink(path, m_dir / "link");
    EXPECT_EQ(resolve(ref("value"), root_with(provider(m_dir / "link", "singleValue"))), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref("value"), root_with(provider(m_dir, "singleValue"))), "error: " + k_generic_token);
    EXPECT_EQ(resolve(ref("value"), root_with(provider("relative/path", "singleValue"))), "error: " + k_generic_token);

    // A provider of another source does not serve file references.
    json env_provider = provider(path, "singleValue");
    env_provider["source"] = "env";
    EXPECT_EQ(resolve(ref("value"), root_with(env_provider)), "error: " + k_generic_token);
}

TEST_F(ProfileFileSecret, HomeRelativePath) {
    ScopedEnv env;
    env.set("HOME", m_dir.string());
    // Must be the first file of this test, because the path below names s-0.
    secret_file("home secret");
    EXPECT_EQ(resolve(ref("value"), root_with({{"source", "file"}, {"path", "~/s-0"}, {"mode", "singleValue"}})),
              "home secret");
}

// A FIFO is refused without waiting for a writer.
TEST_F(ProfileFileSecret, FifoIsRefusedWithoutBlocking) {
    const auto fifo = m_dir / "fifo";
    // Without the FIFO the path would be missing, and the refusal below would prove nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(resolve(ref("value"), root_with(provider(fifo, "singleValue"))), "error: " + k_generic_token);
}

TEST_F(ProfileFileSecret, SizeLimits) {
    // Five bytes pass a limit of 5; with a limit of 4 the file is refused, not cut short.
    const auto exact = secret_file("12345");
    json p = provider(exact, "singleValue");
    p["maxBytes"] = 5;
    EXPECT_EQ(resolve(ref("value"), root_with(p)), "12345");
    p["maxBytes"] = 4;
    EXPECT_EQ(resolve(ref("value"), root_with(p)), "error: " + k_generic_token);
    // The largest limit is 20 * 1024 * 1024 = 20971520, so 20971521 is one too many. A bad limit
    // refuses the read even though the file is tiny.
    for (const json& limit : {json(0), json(20971521), json(2.5), json("5")}) {
        p["maxBytes"] = limit;
        EXPECT_EQ(resolve(ref("value"), root_with(p)), "error: " + k_generic_token) << limit.dump();
    }
    p["maxBytes"] = 20971520;
    EXPECT_EQ(resolve(ref("value"), root_with(p)), "12345");
}

}  // namespace
