// Runs the shared case table (data/url_cases.json, also fed to the Node
// cross-check) through the parser and checks every expectation it lists.
#include "platform/url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

using platform::url::Url;

// A missing or malformed data file makes the JSON parser throw, so the test fails instead of
// passing with no cases run.
nlohmann::json load_cases() {
    std::ifstream in(std::string(ZENTROVA_TEST_DATA_DIR) + "/platform/url/data/url_cases.json");
    return nlohmann::json::parse(in);
}

// Maps a key of the case table to the accessor of that name. An unknown key is reported as a
// failure, so a misspelled expectation can't go unnoticed.
std::string field(const Url& url, const std::string& name) {
    if (name == "href") return url.href();
    if (name == "origin") return url.origin().serialize();
    if (name == "protocol") return url.protocol();
    if (name == "username") return std::string(url.username());
    if (name == "password") return std::string(url.password());
    if (name == "host") return url.host();
    if (name == "hostname") return std::string(url.hostname());
    // The table writes an absent port as an empty string, so the optional is flattened here.
    if (name == "port") return url.port() ? std::to_string(*url.port()) : std::string();
    if (name == "pathname") return std::string(url.pathname());
    if (name == "search") return url.search();
    if (name == "hash") return url.hash();
    ADD_FAILURE() << "unknown field " << name;
    return {};
}

TEST(UrlCaseTable, EveryCaseGivesItsExpectedComponents) {
    const nlohmann::json cases = load_cases();
    ASSERT_TRUE(cases.is_array());
    for (const auto& c : cases) {
        const std::string input = c.at("input").get<std::string>();
        SCOPED_TRACE("input " + input + (c.contains("base") ? " against " + c["base"].get<std::string>() : ""));
        // parse() takes the base by pointer, with null meaning none, so the parsed base is kept in
        // a local that outlives the call below.
        std::optional<Url> base;
        if (c.contains("base")) {
            auto parsed = Url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(parsed) << parsed.error().message;
            base = *parsed;
        }
        const auto url = Url::parse(input, base ? &*base : nullptr);
        // This has to come before the component checks: the parse is expected to fail, so there is
        // no URL to read them from.
        if (c.contains("idna_difference")) {
            // libidn2 refuses what a browser's UTS #46 accepts; see idna.cpp.
            ASSERT_FALSE(url) << url->href();
            EXPECT_EQ(url.error().kind, "domain-to-ASCII");
            continue;
        }
        if (c.value("failure", false)) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << url.error().message;
        for (const auto& [name, value] : c.items()) {
            // Each key not listed here is taken as a component to compare, so a new kind of
            // annotation in the table has to be added to this list.
            if (name == "input" || name == "base" || name == "note" || name == "node_deviation" || name == "node_href") {
                continue;
            }
            EXPECT_EQ(field(*url, name), value.get<std::string>()) << name;
        }
        // A serialisation parses back to itself.
        const auto again = Url::parse(url->href());
        // No base is passed, because a serialised URL must stand on its own.
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->href(), url->href());
    }
}

}  // namespace
