// The deep status as the CLI prints it: reading it, its runtime pin, and the
// checks that decide whether a switch may start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime_status.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace zentrova_desktop::runtime_status;
using nlohmann::json;

// A deep status that passes every check of an adoption.
json adoptable() {
    // The tables change members of this baseline, so a refusal can be put down to what was
    // changed. The pin's path and the first program argument agree here.
    return json::parse(R"({
      "service": {
        "loaded": true,
        "command": {"programArguments": ["/opt/node/bin/node", "/opt/zentrova/entry.js", "gateway"]},
        "runtime": {"status": "running", "pid": 4242},
        "targetRole": "target",
        "runtimeIntent": {"status": "known", "revision": "r1", "definition": "d1",
                          "pin": {"runtime": "node", "path": "/opt/node/bin/node"}},
        "definitionMutation": "writable",
        "launcherOverridden": false,
        "revision": "svc-7"
      },
      "config": {"mismatch": false, "daemon": {"path": "/home/u/.zentrova/daemon.json"}},
      "gateway": {"port": 18789}
    })");
}

// A deep status of a machine where the service was never installed.
json fresh() {
    // Derived from adoptable() so that the config and the mutation fields are the same in both.
    // The definition is null and the intent has no pin, which is how a known state without a
    // service looks.
    json doc = adoptable();
    doc["service"]["loaded"] = false;
    doc["service"].erase("command");
    doc["service"]["runtime"] = {{"status", "stopped"}};
    doc["service"]["runtimeIntent"] = {{"status", "known"}, {"revision", "r0"}, {"definition", nullptr}};
    return doc;
}

// Takes the document by value and returns the changed copy, so the baselines stay as they are. To
// remove "/service/loaded" it goes to the parent "/service" and erases "loaded" there. Setting a
// value creates a missing member, which the cases that add a command to fresh() need.
json with(json doc, const std::string& pointer, const json& value) {
    if (value.is_discarded()) {
        const auto ptr = json::json_pointer(pointer);
        doc[ptr.parent_pointer()].erase(ptr.back());
    } else {
        doc[json::json_pointer(pointer)] = value;
    }
    return doc;
}
// A marker for removal. Null cannot serve, because a member that is present and null is a case of
// its own in the tables.
const json k_remove = json::value_t::discarded;

struct IntentCase {
    const char* name;
    json status;
    bool fresh_install;
    std::string_view expected;  // empty: passes
};

// The order is part of the contract: first the intent must be readable, then the service must not
// be paused, then the definition must allow a change, and last the state must fit the kind of
// switch. A document with several problems gets the sentence of the first.
TEST(ActivationIntent, ChecksRunInOrderAndStopAtTheFirstFailure) {
    // An adoption is refused when definitionMutation is sealed or absent. A fresh install is
    // refused for sealed, but passes when the member is absent or holds an unfamiliar word. A
    // leftover command makes fresh() fail in two ways: with a programArguments member, even an
    // empty list, it counts as paused; without one, as changed.
    const std::vector<IntentCase> cases = {
        {"adoptable", adoptable(), false, ""},
        {"fresh", fresh(), true, ""},
        {"no intent", with(adoptable(), "/service/runtimeIntent", k_remove), false, k_old_cli_text},
        {"migration pending", with(adoptable(), "/service/runtimeIntent/status", "migrationPending"), false,
         k_old_cli_text},
        {"pin without revision", with(adoptable(), "/service/runtimeIntent/revision", k_remove), false, k_old_cli_text},
        {"revision not text", with(adoptable(), "/service/runtimeIntent/revision", 7), false, k_old_cli_text},
        {"definition not text", with(adoptable(), "/service/runtimeIntent/definition", 7), false, k_old_cli_text},
        // Paused comes before every definition check.
        {"stopped", with(with(adoptable(), "/service/runtime/status", "stopped"), "/service/definitionMutation", "sealed"),
         false, k_paused_text},
        {"not loaded", with(adoptable(), "/service/loaded", false), false, k_paused_text},
        {"sealed adopt", with(adoptable(), "/service/definitionMutation", "sealed"), false, k_unsafe_definition_text},
        {"sealed fresh", with(fresh(), "/service/definitionMutation", "sealed"), true, k_unsafe_definition_text},
        {"mutation absent adopt", with(adoptable(), "/service/definitionMutation", k_remove), false,
         k_unsafe_definition_text},
        {"mutation absent fresh", with(fresh(), "/service/definitionMutation", k_remove), true, ""},
        {"mutation other fresh", with(fresh(), "/service/definitionMutation", "frozen"), true, ""},
        {"launcher overridden", with(adoptable(), "/service/launcherOverridden", true), false, k_unsafe_definition_text},
        {"config mismatch", with(fresh(), "/config/mismatch", true), true, k_unsafe_definition_text},
        {"no service revision", with(adoptable(), "/service/revision", k_remove), false, k_unsafe_definition_text},
        {"relative daemon path", with(adoptable(), "/config/daemon/path", "daemon.json"), false,
         k_unsafe_definition_text},
        {"daemon path not text", with(fresh(), "/config/daemon/path", 1), true, k_unsafe_definition_text},
        {"fresh but installed", with(fresh(), "/service/command", json{{"label", "x"}}), true, k_changed_text},
        {"fresh with a stopped program", with(fresh(), "/service/command", json{{"programArguments", json::array()}}),
         true, k_paused_text},
        {"fresh with command null", with(fresh(), "/service/command", nullptr), true, ""},
        {"fresh but pin has definition", with(fresh(), "/service/runtimeIntent/definition", "d"), true, k_changed_text},
        {"adopt without definition", with(adoptable(), "/service/runtimeIntent/definition", nullptr), false,
         k_unknown_state_text},
        {"adopt not target", with(adoptable(), "/service/targetRole", "standby"), false, k_unknown_state_text},
        {"adopt no program arguments", with(adoptable(), "/service/command", k_remove), false, k_unknown_state_text},
        {"adopt status unknown", with(adoptable(), "/service/runtime/status", "starting"), false, k_unknown_state_text},
        {"adopt of an absent service", fresh(), false, k_unknown_state_text},
    };
    for (const auto& c : cases) {
        auto checked = check_runtime_intent(c.status, c.fresh_install);
        if (c.expected.empty()) {
            // The message is read just for a failed check, since a passed one holds no error.
            EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().message);
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, c.expected) << c.name;
        }
    }
}

// The JSON is compared as text, so the order of the members and the lack of spaces count. A
// missing definition reads the same as null and is written back as null.
TEST(ActivationPin, ReadsTheIntentObjectAndWritesItInOrder) {
    auto pin = read_expected_pin(adoptable());
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, (ExpectedPin{"r1", "d1"}));
    EXPECT_EQ(expected_pin_json(*pin), R"({"revision":"r1","definition":"d1"})");
    auto none = read_expected_pin(fresh()).value();
    EXPECT_EQ(none, (ExpectedPin{"r0", std::nullopt}));
    EXPECT_EQ(expected_pin_json(none), R"({"revision":"r0","definition":null})");
    EXPECT_EQ(read_expected_pin(with(fresh(), "/service/runtimeIntent/definition", k_remove)).value(), none);
    // A quote is escaped, and a byte that is not valid UTF-8 becomes the replacement character
    // U+FFFD, bytes EF BF BD, instead of making the writer throw.
    EXPECT_EQ(expected_pin_json(ExpectedPin{"a\"b", "\xff"}), "{\"revision\":\"a\\\"b\",\"definition\":\"\xEF\xBF\xBD\"}");
}

TEST(ActivationPin, ARepeatedPinMemberMakesThePinUnreadableButOtherRepeatsDoNot) {
    // Ends inside the open intent object; each piece appended below adds its members and closes
    // the braces.
    const std::string head = R"({"service":{"runtimeIntent":{"status":"known",)";
    auto twice = parse_deep_status(head + R"("revision":"a","revision":"b"}}})");
    // The repeat does not fail the parse. It shows when the pin is read, so the rest of such a
    // document stays usable.
    ASSERT_TRUE(twice);
    EXPECT_EQ(read_expected_pin(*twice).error().message, k_old_cli_text);
    auto definition_twice = parse_deep_status(head + R"("revision":"a","definition":null,"definition":"x"}}})");
    EXPECT_FALSE(read_expected_pin(definition_twice.value()));

    // Repeats of a member the pin does not use, or inside the nested "pin" object, do no harm.
    auto extra = parse_deep_status(head + R"("revision":"a","extra":1,"extra":2,"pin":{"path":"/x","path":"/y"}}}})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(read_expected_pin(*extra).value(), (ExpectedPin{"a", std::nullopt}));
    // Elsewhere in the document a repeated "revision" means nothing to us.
    auto elsewhere = parse_deep_status(R"({"service":{"revision":"a","revision":"b","runtimeIntent":)"
                                       R"({"status":"known","revision":"r"}}})");
    EXPECT_EQ(read_expected_pin(elsewhere.value()).value().revision, "r");

    EXPECT_EQ(parse_deep_status("{").error().message, k_invalid_json_text);
    EXPECT_EQ(parse_deep_status("").error().message, k_invalid_json_text);
}

// Absent needs a real false in "loaded": a missing member or the text "false" leaves the state
// open. For a service with a program, either a stopped runtime or a false "loaded" is enough to
// count as paused.
TEST(ActivationServiceState, AbsentPausedAndDescribed) {
    EXPECT_TRUE(service_absent(fresh()));
    EXPECT_FALSE(service_absent(adoptable()));
    EXPECT_FALSE(service_absent(with(fresh(), "/service/loaded", k_remove)));
    EXPECT_FALSE(service_absent(with(fresh(), "/service/loaded", "false")));

    EXPECT_FALSE(service_paused(adoptable()));
    EXPECT_TRUE(service_paused(with(adoptable(), "/service/runtime/status", "stopped")));
    EXPECT_TRUE(service_paused(with(adoptable(), "/service/loaded", false)));
    EXPECT_FALSE(service_paused(fresh()));  // no program: nothing to pause

    EXPECT_EQ(describe_service_runtime(adoptable()), "node: /opt/node/bin/node");
    // Without a pin the path is still known, so it comes from the program arguments; the pin
    // supplies the word before it, and "runtime" stands in when there is none.
    EXPECT_EQ(describe_service_runtime(with(adoptable(), "/service/runtimeIntent/pin", k_remove)),
              "runtime: /opt/node/bin/node");
    EXPECT_EQ(describe_service_runtime(fresh()), "No installed Gateway service");
    // An empty list, or a first argument that is not text, is described like a service that was
    // not installed.
    EXPECT_EQ(describe_service_runtime(with(adoptable(), "/service/command/programArguments", json::array())),
              "No installed Gateway service");
    EXPECT_EQ(describe_service_runtime(with(adoptable(), "/service/command/programArguments", json::array({1}))),
              "No installed Gateway service");
}

// The readers answer with nothing instead of throwing or converting: a negative or fractional
// number is no integer here, and the text "x" is not true.
TEST(ActivationStatusPointers, ReadOnlyTheExpectedTypes) {
    const json doc = json::parse(R"({"a":{"n":5,"neg":-1,"f":1.5,"t":true,"s":"x","list":["p","q"]}})");
    EXPECT_EQ(integer_at(doc, "/a/n"), 5u);
    EXPECT_FALSE(integer_at(doc, "/a/neg"));
    EXPECT_FALSE(integer_at(doc, "/a/f"));
    EXPECT_FALSE(integer_at(doc, "/a/s"));
    EXPECT_TRUE(is_true_at(doc, "/a/t"));
    EXPECT_FALSE(is_true_at(doc, "/a/s"));
    EXPECT_EQ(text_at(doc, "/a/list/1"), "q");
    EXPECT_FALSE(text_at(doc, "/a/list/2"));
    // In a JSON pointer "-" means the place after the last element, which holds nothing to read.
    // The next two pointers go through a text and through a missing parent.
    EXPECT_FALSE(text_at(doc, "/a/list/-"));
    EXPECT_FALSE(text_at(doc, "/a/s/x"));
    EXPECT_FALSE(at_pointer(doc, "/missing/deeper"));
}

class ActivationStatusRead : public runtime_test::FakeCliTest {
protected:
    zentrova_desktop::cli_location::LocalCli cli() { return zentrova_desktop::cli_location::resolve_cli_path().value(); }
};

TEST_F(ActivationStatusRead, AnswersTheDocumentOrOneSentence) {
    const std::vector<std::string> no_probe{"gateway", "status", "--deep", "--json", "--no-probe"};
    const std::vector<std::string> probe{"gateway", "status", "--deep", "--json"};
    // The answers of a rule are used up in order, so the five reads without the probe below meet
    // them one by one. The third has no service and the fourth has a text in its place; both are
    // taken as coming from an old CLI.
    scenario({rule(no_probe, {json_answer(adoptable()), {{"stdout", "not json"}}, json_answer({{"gateway", {}}}),
                              json_answer({{"service", "text"}}), {{"stderr", "boom\n"}, {"exit", 3}}}),
              rule(probe, {json_answer(fresh())})});
    EXPECT_EQ(gateway_runtime_status(cli(), false).value(), adoptable());
    EXPECT_EQ(gateway_runtime_status(cli(), false).error().message, k_invalid_json_text);
    EXPECT_EQ(gateway_runtime_status(cli(), false).error().message, k_old_cli_text);
    EXPECT_EQ(gateway_runtime_status(cli(), false).error().message, k_old_cli_text);
    // A failing exit is reported with what the CLI printed on stderr, less the line break.
    EXPECT_EQ(gateway_runtime_status(cli(), false).error().message, "Gateway runtime inspection failed: boom");
    EXPECT_EQ(gateway_runtime_status(cli(), true).value(), fresh());
    const auto runs = records();
    // The flag's whole effect is in the arguments: false adds --no-probe, true leaves it out.
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0]["args"], no_probe);
    EXPECT_EQ(runs[5]["args"], probe);

    // A path to nothing still resolves; the failure appears when the program is started, and has a
    // sentence of its own.
    env.set("ZENTROVA_DESKTOP_CLI", (root / "missing-cli").string());
    EXPECT_THAT(gateway_runtime_status(cli(), false).error().message,
                ::testing::StartsWith("Gateway runtime inspection could not start: No such file or directory"));
}

}  // namespace
