// Reading a dashboard's Gateway messages and challenges, and who may have a
// challenge signed, without a window shell.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "gateway_windows/page_messages.hpp"

namespace zentrova_desktop::gateway_windows {
namespace {

using nlohmann::json;

// A message needs only a string `type`; a missing or non-string `id` falls back to "primary"
// instead of failing. Unknown keys are ignored and the case of the type is kept, so
// {"type":"Select"} reads as "Select" with id "primary".
TEST(GatewayPageMessages, TypeAndId) {
    struct Case {
        json message;
        // Empty when the message must be refused; the refusals all carry the same error text,
        // whatever was wrong with the message.
        std::optional<PageMessage> read;
    };
    const Case cases[] = {
        {json::object(), std::nullopt},
        {json("select"), std::nullopt},
        {json::array({"select"}), std::nullopt},
        {json(nullptr), std::nullopt},
        {json{{"type", 5}}, std::nullopt},
        {json{{"type", nullptr}}, std::nullopt},
        {json{{"type", "select"}}, PageMessage{"select", "primary"}},
        {json{{"type", "select"}, {"id", 7}}, PageMessage{"select", "primary"}},
        {json{{"type", "open-window"}, {"id", "manual-1"}, {"extra", true}}, PageMessage{"open-window", "manual-1"}},
        {json{{"type", "Select"}}, PageMessage{"Select", "primary"}},
    };
    for (const auto& c : cases) {
        auto read = read_page_message(c.message);
        if (!c.read) {
            // ASSERT and not EXPECT: a failure leaves the test here, so the next line never asks a
            // successful result for its error.
            ASSERT_FALSE(read) << c.message;
            EXPECT_EQ(read.error().message, "Missing Gateway action.") << c.message;
        } else {
            ASSERT_TRUE(read) << c.message;
            EXPECT_EQ(read->type, c.read->type);
            EXPECT_EQ(read->id, c.read->id);
        }
    }
}

TEST(GatewayPageMessages, Challenges) {
    // Lengths that must be refused, 129 for an id and 513 for a nonce. Each is used in a row whose
    // other fields are valid, so the length alone can be what fails it.
    const std::string long_id(129, 'i');
    const std::string long_nonce(513, 'n');
    struct Case {
        json message;
        const char* error;  // nullptr: accepted
    };
    // A missing "challenge" key has its own message; one that is present but unusable, null
    // included, gets the other. The object form may carry extra keys, while the array form must
    // hold exactly id, nonce and signedAt, in that order. signedAt must be a whole number from 1
    // to 9007199254740991 (2^53 - 1, the largest integer a JavaScript page holds exactly): 0, -1,
    // 1.5, "1" and 2^53 are all refused.
    const Case cases[] = {
        {json{{"type", "connectAuth"}}, "Missing native authentication challenge."},
        {json{{"challenge", nullptr}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1}}}}, nullptr},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1}, {"more", 1}}}}, nullptr},
        {json{{"challenge", json::array({"c1", "n", 9007199254740991ULL})}}, nullptr},
        {json{{"challenge", json::array({"c1", "n"})}}, "Invalid native authentication challenge."},
        {json{{"challenge", json::array({"c1", "n", 1, 2})}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", 1}, {"nonce", "n"}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", "1"}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1.5}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", -1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "a|b"}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", long_nonce}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", long_id}, {"nonce", "n"}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", ""}, {"nonce", "n"}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "  "}, {"signedAt", 1}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 0}}}}, "Invalid native authentication challenge."},
        {json{{"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 9007199254740992ULL}}}},
         "Invalid native authentication challenge."},
    };
    for (const auto& c : cases) {
        auto read = read_page_challenge(c.message);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful read.
            EXPECT_TRUE(read) << c.message << " " << read.error().message;
            if (read) {
                // Every accepted row uses the id "c1", so for the array form this also shows that
                // its first element is taken as the id.
                EXPECT_EQ(read->id, "c1");
            }
        } else {
            ASSERT_FALSE(read) << c.message;
            EXPECT_EQ(read.error().message, c.error) << c.message;
        }
    }
}

TEST(GatewayPageMessages, OnlyTheCurrentRemotePrimaryDocumentMaySign) {
    // Builds a state in which signing is allowed, afresh on each call, so that a row below differs
    // from it in exactly one respect.
    auto primary_state = [] {
        GatewayWindowsState state;
        state.primary_remote = true;
        state.primary_generation = 4;
        auto& entry = window_entry(state, "gateway-a");
        // The window has seen the same Primary generation, 4, as the state holds; the row that
        // raises the state to 5 makes this window an older Primary's.
        entry.primary_generation_seen = 4;
        entry.active.emplace();
        entry.active->document_token = "doc";
        entry.active->granted_token = "grant";
        entry.active->base_url = platform::url::Url::parse("https://gw.example/ui/").value();
        entry.active->phase = DocumentPhase::Attached;
        return state;
    };
    const AuthorizedPage caller{"gateway-a", "doc", "grant"};
    const std::string page = "https://gw.example/ui/chat";
    EXPECT_TRUE(check_primary_auth_caller(primary_state(), caller, page));

    struct Case {
        const char* name;
        std::function<void(GatewayWindowsState&)> change;
    };
    // Each change breaks a single condition of the accepted state, so none of the checks can hide
    // behind another. An unset primary_remote must refuse just as false does: not knowing the kind
    // is no permission.
    const Case refused[] = {
        {"local Primary", [](auto& s) { s.primary_remote = false; }},
        {"Primary kind unknown", [](auto& s) { s.primary_remote.reset(); }},
        {"a saved Gateway", [](auto& s) { s.windows.at("gateway-a").gateway_id = "manual-1"; }},
        {"an older Primary", [](auto& s) { s.primary_generation = 5; }},
        {"not attached", [](auto& s) { s.windows.at("gateway-a").active->phase = DocumentPhase::Created; }},
        {"failed", [](auto& s) { s.windows.at("gateway-a").active->phase = DocumentPhase::Failed; }},
        {"another document", [](auto& s) { s.windows.at("gateway-a").active->document_token = "doc-2"; }},
        {"token withdrawn", [](auto& s) { s.windows.at("gateway-a").active->granted_token.reset(); }},
        {"closing", [](auto& s) { s.closing = true; }},
        {"no window", [](auto& s) { s.windows.clear(); }},
    };
    for (const auto& c : refused) {
        auto state = primary_state();
        c.change(state);
        auto checked = check_primary_auth_caller(state, caller, page);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message, k_window_changed) << c.name;
    }
    // The state is good in both of these checks and the caller's side is wrong: first a page
    // outside the base /ui/, then a grant that is no longer the document's.
    EXPECT_FALSE(check_primary_auth_caller(primary_state(), caller, "https://gw.example/other"));
    EXPECT_FALSE(check_primary_auth_caller(primary_state(), AuthorizedPage{"gateway-a", "doc", "old"}, page));
}

}  // namespace
}  // namespace zentrova_desktop::gateway_windows
