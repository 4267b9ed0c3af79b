// Runs of the CLI and what is made of its answers: the output rules, the
// service records and status, the service actions, the dashboard and the
// pending approvals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/read.hpp"
#include "runtime/approvals.hpp"
#include "runtime/cli_records.hpp"
#include "runtime/cli_run.hpp"
#include "runtime/cli_service.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace zentrova_desktop;
using cli_location::CliError;
using nlohmann::json;
using runtime_test::FakeCliTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Each call to cli() resolves the program again, so changes to the environment within a test take
// effect. query() reads the answer as a command response, the short record with ok and optional
// texts.
class CliAnswers : public FakeCliTest {
protected:
    cli_location::LocalCli cli() { return cli_location::resolve_cli_path().value(); }
    cli_location::CliResult<cli_records::CommandResponse> query(const std::vector<std::string>& args) {
        return cli_run::run_cli_json(cli(), args, cli_records::command_response_record());
    }
};

TEST_F(CliAnswers, UnsuccessfulQueryReportsWhatTheCliPrintedLast) {
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
    std::string last12;
    for (int i = 9; i <= 20; ++i) last12 += (i > 9 ? "\n" : "") + std::string("line ") + std::to_string(i);
    struct Case {
        json answer;
        std::string message;
    };
    // Equal lines in a row shrink to one. Output on stdout is used when stderr has none, and a CLI
    // that printed nothing is described by its exit status or by the number and name of its
    // signal.
    const Case cases[] = {
        {{{"stderr", "Gateway is busy.\n"}, {"exit", 1}}, "Gateway is busy."},
        {{{"stderr", "same\nsame\nsame\n"}, {"exit", 1}}, "same"},
        {{{"stderr", twenty}, {"exit", 1}}, last12},
        {{{"stdout", "only on stdout\n"}, {"exit", 1}}, "only on stdout"},
        {{{"exit", 3}}, "Zentrova CLI exited with exit status: 3"},
        {{{"signal", 9}}, "Zentrova CLI exited with signal: 9 (SIGKILL)"},
        // Userinfo and fragments never reach the sentence.
        {{{"stderr", "see http://user:pw@127.0.0.1:1/#token=abc now\n"}, {"exit", 1}},
         "see http://[redacted]@127.0.0.1:1/#[redacted] now"},
    };
    for (const auto& c : cases) {
        scenario({rule({"gateway", "start", "--json"}, {c.answer})});
        auto answer = query({"gateway", "start", "--json"});
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().kind, CliError::Kind::Exited);
        EXPECT_EQ(answer.error().text(), c.message);
    }
}

TEST_F(CliAnswers, ConfiguredSecretsAreRedactedFromOutputTails) {
    // The token is in the profile's configuration and the CLI prints it as a bare word, not in a
    // URL. It can therefore be recognised just by comparing with the configured value, which the
    // run has to read for itself.
    runtime_test::write_file(home / ".zentrova" / "zentrova.json", R"({gateway: {auth: {token: "s3cr3t-token"}}})");
    scenario({rule({"gateway", "start", "--json"}, {{{"stderr", "bad token s3cr3t-token\n"}, {"exit", 1}}})});
    auto answer = query({"gateway", "start", "--json"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "bad token [redacted]");
}

// Whitespace around the record is allowed, line breaks included. A second record, text in front of
// it or no output at all makes the answer invalid, though the exit was successful. The warning on
// stderr does not spoil the good case.
TEST_F(CliAnswers, SuccessfulQueryMustBeExactlyOneRecord) {
    struct Case {
        std::string stdout_text;
        bool ok;
    };
    const Case cases[] = {
        {"  {\"ok\":true}\r\n\t", true},
        {"{\"ok\":true} {\"ok\":true}", false},
        {"starting...\n{\"ok\":true}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        scenario({rule({"gateway", "start", "--json"}, {{{"stdout", c.stdout_text}, {"stderr", "warning\n"}}})});
        auto answer = query({"gateway", "start", "--json"});
        EXPECT_EQ(answer.has_value(), c.ok) << c.stdout_text;
        if (!answer) {
            EXPECT_EQ(answer.error().kind, CliError::Kind::InvalidJson);
            EXPECT_THAT(answer.error().text(), HasSubstr("Zentrova CLI returned invalid JSON: "));
        }
    }
}

TEST_F(CliAnswers, HungCliIsStoppedAndReported) {
    scenario({rule({"gateway", "status", "--json"}, {{{"hang", true}}})});
    auto answer = cli_run::run_cli_json(cli(), {"gateway", "status", "--json"}, cli_records::daemon_status_record(),
                                        cli_run::RunLimits{std::chrono::milliseconds(1500)});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, CliError::Kind::Run);
    EXPECT_EQ(answer.error().text(), "Zentrova CLI did not finish within 1 seconds and was stopped.");
}

TEST_F(CliAnswers, MissingProgramClearsTheSharedAvailabilityFlag) {
    env.set("ZENTROVA_DESKTOP_CLI", (root / "gone").string());
    auto resolved = cli();
    // The run gets the copy and the check looks at the original. Both must share one flag, so that
    // a program found missing through any copy is known to the holders of the others.
    auto copy = resolved;
    auto answer = cli_run::run_cli_output(copy, {"--version"});
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().text(), HasSubstr("Failed to run Zentrova CLI: No such file or directory"));
    EXPECT_FALSE(resolved.is_available());
}

TEST_F(CliAnswers, StepFailuresNameTheStep) {
    scenario({rule({"setup", "--baseline", "--json"}, {{{"exit", 2}}})});
    // run_cli_step takes a finished command, so the test can build one, run it, and then change
    // its program to get the second kind of failure.
    auto command = cli_location::cli_command(cli(), {"setup", "--baseline", "--json"}).value();
    auto failed = cli_run::run_cli_step(command, "Baseline setup");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Baseline setup failed: exit status: 2");
    // Same arguments, but a program that does not exist: the step now "could not start", where a
    // bad exit status says it "failed". The step's name opens both sentences.
    command.program = (root / "gone").string();
    auto missing = cli_run::run_cli_step(command, "Baseline setup");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Baseline setup could not start: No such file or directory (os error 2)");
}

// --- records ------------------------------------------------------------------

TEST(CliRecords, ReadingTable) {
    namespace r = cli_records;
    using platform::json::read_text;
    EXPECT_TRUE(read_text(r::command_response_record(), R"({"ok":true})"));
    // The missing field is noticed at the closing brace, the 15th character of the text, and the
    // position points there.
    EXPECT_EQ(read_text(r::command_response_record(), R"({"message":"x"})").error().message,
              "missing field `ok` at line 1 column 15");
    // A required field may not be null, while the array below shows null accepted for an optional
    // one.
    EXPECT_THAT(read_text(r::command_response_record(), R"({"ok":null})").error().message,
                HasSubstr("invalid type: null, expected"));
    // A record may also come as an array with its fields in declared order; the third is the
    // error. Optional fields cannot be left off the end in this form, so an array of one is
    // refused for its length.
    auto positional = read_text(r::command_response_record(), R"([true,null,"boom"])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->error, "boom");
    EXPECT_THAT(read_text(r::command_response_record(), "[true]").error().message,
                HasSubstr("invalid length 1, expected struct CommandResponse with 3 elements"));

    // The service object must be there but may be empty, and rpc may be missing. Null does not
    // stand for an empty service, and naming the service twice is an error rather than letting the
    // last one win.
    auto empty_service = read_text(r::daemon_status_record(), R"({"service":{}})");
    ASSERT_TRUE(empty_service);
    EXPECT_FALSE(empty_service->rpc);
    EXPECT_THAT(read_text(r::daemon_status_record(), R"({"service":null})").error().message,
                HasSubstr("expected struct ServiceStatus"));
    EXPECT_THAT(read_text(r::daemon_status_record(), R"({"rpc":{"ok":true}})").error().message,
                HasSubstr("missing field `service`"));
    EXPECT_THAT(read_text(r::daemon_status_record(), R"({"service":{},"service":{}})").error().message,
                HasSubstr("duplicate field `service`"));
    // For optional members null means the same as leaving them out.
    auto nulls = read_text(r::daemon_status_record(), R"({"service":{"loaded":null,"command":null},"rpc":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->service.loaded);
    EXPECT_FALSE(nulls->service.command);
    // The command is kept as raw JSON, so its unfamiliar member "x" survives. The unfamiliar
    // "extra" beside it is skipped without an error, as is "more" in the dashboard answer below.
    auto kept = read_text(r::daemon_status_record(),
                          R"({"service":{"command":{"programArguments":["/p"],"x":1},"extra":[1]}})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->service.command, json::parse(R"({"programArguments":["/p"],"x":1})"));
    auto dashboard = read_text(r::dashboard_response_record(), R"({"ok":true,"url":"u","more":{"a":[1,{}]}})");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->url, "u");
    EXPECT_FALSE(dashboard->ws_url);
}

// The words are matched exactly, so "Start" with a capital is unknown. action_text goes the other
// way and gives the lowercase word.
TEST(CliRecords, GatewayActionWords) {
    EXPECT_EQ(cli_records::parse_gateway_action("stop").value(), cli_records::GatewayAction::stop);
    auto bad = cli_records::parse_gateway_action("Start");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr("unknown variant `Start`, expected"));
    EXPECT_EQ(cli_records::action_text(cli_records::GatewayAction::restart), "restart");
}

// --- status derivation ----------------------------------------------------------

TEST(ServiceStatus, DerivationTable) {
    struct Case {
        std::string answer;
        std::string status, phase;
        bool installed, running, reachable;
        std::optional<std::string> detail, program;
    };
    // Added to an RPC error that speaks of missing authorization, whatever its case:
    // "UnAuthorized: no" in the table gets it, "timeout" does not.
    const std::string creds =
        "\nThe Gateway on the configured port rejected this profile's credentials. This may indicate another user's "
        "Gateway is using the port, or that this profile's stored token is stale. Run `zentrova gateway status` in "
        "a terminal to inspect it, then retry.";
    // A healthy RPC decides first: the status is Connected even when nothing shows an installed
    // service. Installed means loaded or having a command, so an unloaded service with an empty
    // command counts. Running needs the exact word, which "Running" is not. The detail is the RPC
    // error if there is one, otherwise a sentence with the runtime's status, and nothing when the
    // service is running and reachable.
    const Case cases[] = {
        {R"({"service":{"loaded":true,"runtime":{"status":"running"},"command":{"programArguments":["/gw","x"]}},"rpc":{"ok":true}})",
         "Connected", "connected", true, true, true, std::nullopt, "/gw"},
        {R"({"service":{"loaded":true,"runtime":{"status":"running"},"command":{}},"rpc":{"ok":false,"error":"timeout"}})",
         "Unavailable", "reconnecting", true, true, false, "timeout", std::nullopt},
        {R"({"service":{"loaded":true,"runtime":{"status":"stopped"}}})", "Stopped", "stopped", true, false, false,
         "Gateway service is stopped.", std::nullopt},
        {R"({"service":{"loaded":false}})", "Not installed", "notInstalled", false, false, false,
         "Gateway service is unknown.", std::nullopt},
        {R"({"service":{"loaded":false,"command":{}}})", "Unavailable", "reconnecting", true, false, false,
         "Gateway service is unknown.", std::nullopt},
        {R"({"service":{},"rpc":{"ok":true}})", "Connected", "connected", false, false, true,
         "Gateway service is unknown.", std::nullopt},
        {R"({"service":{"loaded":true,"runtime":{"status":"running"}},"rpc":{"ok":true,"error":"UnAuthorized: no"}})",
         "Connected", "connected", true, true, true, "UnAuthorized: no" + creds, std::nullopt},
        {R"({"service":{"loaded":true,"runtime":{"status":"Running"}}})", "Unavailable", "reconnecting", true, false,
         false, "Gateway service is Running.", std::nullopt},
        {R"({"service":{"loaded":true,"command":{"programArguments":[]}}})", "Unavailable", "reconnecting", true,
         false, false, "Gateway service is unknown.", std::nullopt},
        {R"({"service":{"loaded":true,"command":{"programArguments":[7]}}})", "Unavailable", "reconnecting", true,
         false, false, "Gateway service is unknown.", std::nullopt},
        {R"({"service":{"loaded":true,"command":{"programArguments":[""]}}})", "Unavailable", "reconnecting", true,
         false, false, "Gateway service is unknown.", ""},
    };
    for (const auto& c : cases) {
        // The text goes through the record reader first, so the table also covers what the reader
        // makes of nulls and missing members. The program is the first argument if that is text: a
        // number or an empty list gives none, an empty text stays an empty text.
        auto answer = platform::json::read_text(cli_records::daemon_status_record(), c.answer).value();
        auto status = cli_service::derive_service_status(answer);
        ASSERT_TRUE(status) << c.answer;
        EXPECT_EQ(status->status, c.status) << c.answer;
        EXPECT_EQ(status->phase, c.phase) << c.answer;
        EXPECT_EQ(status->installed, c.installed) << c.answer;
        EXPECT_EQ(status->running, c.running) << c.answer;
        EXPECT_EQ(status->reachable, c.reachable) << c.answer;
        EXPECT_EQ(status->detail, c.detail) << c.answer;
        EXPECT_EQ(status->service_program, c.program) << c.answer;
        EXPECT_FALSE(status->setup_error);
    }
}

// With nothing said about being loaded, no command and no healthy RPC, the state is unknown, and
// that is an error instead of a status. A plain "loaded": false is different: the table above
// turns it into "Not installed".
TEST(ServiceStatus, UndeterminedStateFails) {
    const std::string tail =
        "\nRun `zentrova gateway status` in a terminal to inspect service access and Gateway credentials, then retry.";
    struct Case {
        std::string answer, text;
    };
    // The message has three parts: the load state's detail, the RPC error and the closing advice.
    // The first case brings neither of its own and gets a fixed sentence for each, the second
    // supplies both.
    const Case cases[] = {
        {R"({"service":{}})", "The CLI could not determine the Gateway service state.\nThe Gateway RPC check did not "
                              "report a healthy connection." + tail},
        {R"({"service":{"loadState":{"detail":"systemd is unreachable"}},"rpc":{"ok":false,"error":"refused"}})",
         "systemd is unreachable\nrefused" + tail},
    };
    for (const auto& c : cases) {
        auto answer = platform::json::read_text(cli_records::daemon_status_record(), c.answer).value();
        auto status = cli_service::derive_service_status(answer);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, c.text);
    }
}

// --- service actions through the fake CLI --------------------------------------

const json k_reachable = {{"service", {{"loaded", true}, {"runtime", {{"status", "running"}}}}}, {"rpc", {{"ok", true}}}};
// Loaded, but without an RPC result, so a start has to go on waiting. Its runtime word ends up in
// the message when the wait runs out.
const json k_starting = {{"service", {{"loaded", true}, {"runtime", {{"status", "starting"}}}}}};

// A start or restart that the CLI accepts is not yet a success: the status is read again until the
// Gateway is reachable. The failure that ends the wait carries the detail of the status.
TEST_F(CliAnswers, StartReadsStatusUntilReachable) {
    // The number counts the repeats after the first read, so 19 gives 20 reads. One millisecond
    // between them keeps the test short.
    const cli_service::ReachabilityWait fast{19, std::chrono::milliseconds(1)};
    scenario({rule({"gateway", "start", "--json"}, {json_answer({{"ok", true}})}),
              rule({"gateway", "status", "--json"}, {json_answer(k_reachable)})});
    auto first = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::start, fast);
    ASSERT_TRUE(first) << first.error().message;
    // The action and one status read: a Gateway that is reachable at once is not asked again.
    EXPECT_EQ(records().size(), 2u);

    // The records pile up across runs, so they are removed to let the second count begin at zero.
    std::filesystem::remove(record_path);
    scenario({rule({"gateway", "restart", "--json"}, {json_answer({{"ok", true}})}),
              rule({"gateway", "status", "--json"}, {json_answer(k_starting)})});
    auto never = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::restart, fast);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "Gateway service is starting.");
    EXPECT_EQ(records().size(), 21u);  // the action and 20 status reads
}

TEST_F(CliAnswers, StartStopsAtAFailedStatusRead) {
    const cli_service::ReachabilityWait fast{19, std::chrono::milliseconds(1)};
    // The status rule gives its three answers in turn: two that mean "keep waiting", then a
    // failing exit.
    scenario({rule({"gateway", "start", "--json"}, {json_answer({{"ok", true}})}),
              rule({"gateway", "status", "--json"},
                   {json_answer(k_starting), json_answer(k_starting), {{"stderr", "CLI went away\n"}, {"exit", 1}}})});
    auto failed = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::start, fast);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "CLI went away");
    // One action and three reads. A read that fails ends the wait at once and its error is
    // returned; the remaining repeats are not used.
    EXPECT_EQ(records().size(), 4u);
}

// Stop goes out with --force. A refusal is an answer with ok false and a successful exit, so it is
// recognised from the record and not from the exit status. It shows the CLI's message, or a fixed
// sentence when there is none.
TEST_F(CliAnswers, StopPassesForceAndReportsRefusalsAndStatusFailures) {
    scenario({rule({"gateway", "stop", "--json", "--force"}, {json_answer({{"ok", false}})})});
    auto refused = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::stop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Gateway stop failed.");
    scenario({rule({"gateway", "stop", "--json", "--force"}, {json_answer({{"ok", false}, {"message", "m"}})})});
    EXPECT_EQ(cli_service::run_gateway_action(cli(), cli_records::GatewayAction::stop).error().message, "m");
    // The stop is accepted here, but the call still has to return a status. When reading that
    // fails, the whole call fails, even though the Gateway was told to stop.
    scenario({rule({"gateway", "stop", "--json", "--force"}, {json_answer({{"ok", true}})}),
              rule({"gateway", "status", "--json"}, {{{"stdout", "not json"}}})});
    auto after = cli_service::run_gateway_action(cli(), cli_records::GatewayAction::stop);
    ASSERT_FALSE(after);
    EXPECT_THAT(after.error().message, HasSubstr("Zentrova CLI returned invalid JSON: "));
}

// --- dashboard ---------------------------------------------------------------------

TEST(Dashboard, AnswerTable) {
    const std::string old_cli(cli_service::k_old_cli_text);
    struct Case {
        json answer;
        std::optional<std::string> error;
        std::optional<std::string> token;
    };
    // A complete answer apart from "url", which each case adds through with(). That helper changes
    // a copy, so no case sees another's members.
    const json base = {{"ok", true}, {"wsUrl", "ws://127.0.0.1:18789"}, {"browserUrl", "http://127.0.0.1:18789/"}};
    auto with = [&](json extra) {
        json a = base;
        a.update(extra);
        return a;
    };
    // The checks run in this order: ok, url, WebSocket URL, browser URL. The last two cases lack a
    // browser URL as well, yet report the member that is checked earlier. An answer that lacks
    // just the browser URL is taken as coming from an old CLI.
    const Case cases[] = {
        {with({{"url", "http://127.0.0.1:18789/#token=a%20b+c&token=second"}}), std::nullopt, "a b c"},
        {with({{"url", "http://127.0.0.1:18789/#token="}}), std::nullopt, std::nullopt},
        {with({{"url", "http://127.0.0.1:18789/"}}), std::nullopt, std::nullopt},
        {with({{"url", "/relative#token=x"}}), "The Gateway returned an invalid URL.", std::nullopt},
        {{{"ok", true}, {"url", "http://127.0.0.1/"}, {"wsUrl", "ws://127.0.0.1:1"}}, old_cli, std::nullopt},
        {{{"ok", false}}, "Zentrova is not ready.", std::nullopt},
        {{{"ok", false}, {"reason", "Busy."}}, "Busy.", std::nullopt},
        {{{"ok", true}, {"wsUrl", "ws://127.0.0.1:1"}}, "The Gateway did not return a URL.", std::nullopt},
        {{{"ok", true}, {"url", "http://127.0.0.1/"}}, "The Gateway did not return a WebSocket URL.", std::nullopt},
    };
    // The token comes from the fragment of "url". For "token=a%20b+c&token=second" the first one
    // counts, and both %20 and + become a space, giving "a b c". An empty token is the same as
    // none.
    for (const auto& c : cases) {
        auto answer = platform::json::read_value(cli_records::dashboard_response_record(), c.answer).value();
        auto dashboard = cli_service::dashboard_from_answer(answer, {});
        // A failed answer holds no dashboard, so the loop goes on before the fields are read.
        if (c.error) {
            ASSERT_FALSE(dashboard) << c.answer.dump();
            EXPECT_EQ(dashboard.error().message, *c.error);
            continue;
        }
        ASSERT_TRUE(dashboard) << c.answer.dump() << ": " << dashboard.error().message;
        // The address for the browser is taken from "browserUrl", without the token fragment that
        // "url" may carry.
        EXPECT_EQ(dashboard->browser_url, "http://127.0.0.1:18789/");
        EXPECT_EQ(dashboard->target.url, "ws://127.0.0.1:18789");
        EXPECT_FALSE(dashboard->target.remote);
        // Presence is compared first and must match, since the value is read just below.
        ASSERT_EQ(dashboard->target.token.has_value(), c.token.has_value());
        if (c.token) {
            EXPECT_EQ(dashboard->target.token->expose(), *c.token);
        }
    }
}

TEST(Dashboard, UrlsOutsideTheGatewayPolicyAreRefused) {
    // One URL breaks the policy in each answer, while "url" is the same in all three: an
    // unencrypted WebSocket to a host that is not local, a browser URL with user name and
    // password, and a browser URL that names a local file.
    const json answers[] = {
        {{"ok", true}, {"url", "http://x/"}, {"wsUrl", "ws://203.0.113.9:1"}, {"browserUrl", "http://127.0.0.1/"}},
        {{"ok", true}, {"url", "http://x/"}, {"wsUrl", "ws://127.0.0.1:1"}, {"browserUrl", "http://user:pw@127.0.0.1/"}},
        {{"ok", true}, {"url", "http://x/"}, {"wsUrl", "ws://127.0.0.1:1"}, {"browserUrl", "file:///etc/passwd"}},
    };
    for (const auto& a : answers) {
        auto answer = platform::json::read_value(cli_records::dashboard_response_record(), a).value();
        EXPECT_FALSE(cli_service::dashboard_from_answer(answer, {})) << a.dump();
    }
}

// Two signs give an old CLI away: the failure the fake CLI produces in its old mode, and a
// successful exit with plain text where JSON was expected. Other failures keep the CLI's own
// words, as the missing token shows.
TEST_F(CliAnswers, OldCliIsRecognisedByItsDashboardFailure) {
    const std::string old_cli(cli_service::k_old_cli_text);
    env.set("FAKE_CLI_OLD", "1");
    EXPECT_EQ(cli_service::load_local_dashboard(cli(), {}).error().message, old_cli);
    // The old mode is switched off before the scenarios, so that the answers below come from their
    // rules.
    env.set("FAKE_CLI_OLD", std::nullopt);
    scenario({rule({"dashboard", "--json", "--no-open"}, {{{"stdout", "Dashboard: http://127.0.0.1/\n"}}})});
    EXPECT_EQ(cli_service::load_local_dashboard(cli(), {}).error().message, old_cli);
    scenario({rule({"dashboard", "--json", "--no-open"}, {{{"stderr", "Gateway token missing\n"}, {"exit", 1}}})});
    EXPECT_EQ(cli_service::load_local_dashboard(cli(), {}).error().message, "Gateway token missing");
}

// --- approvals -----------------------------------------------------------------------

TEST_F(CliAnswers, PendingApprovalsMergeNodesThenDevices) {
    // The names show the order of fallbacks. A node uses its display name, then its id, then
    // "unknown"; a device its display name, then the client id, then the device id. Names are
    // trimmed, and one made of blanks counts as missing, so n3 ends at "unknown" and d1 at "cli".
    scenario({rule({"nodes", "pending", "--json"},
                   {json_answer(json::parse(R"([{"requestId":"n1","nodeId":"x","displayName":"  Kitchen Pi  "},
                                                {"requestId":"n2","nodeId":"node-7","displayName":null},
                                                {"requestId":"n3","nodeId":"  ","displayName":" "}])"))}),
              rule({"devices", "list", "--json"},
                   {json_answer(json::parse(R"({"paired":[{"a":1}],"pending":[
                        {"requestId":"d1","deviceId":"dev-1","displayName":" ","clientId":"cli"},
                        {"requestId":"d2","deviceId":"dev-1"}]})"))})});
    auto list = approvals::list_pending_approvals(cli());
    ASSERT_TRUE(list) << list.error().message;
    using K = approvals::ApprovalKind;
    // Nodes come first and each group keeps the order of its answer. The kind has to stay with
    // each entry because both groups share one list.
    const std::vector<approvals::PendingApproval> expected{
        {"n1", "Kitchen Pi", K::Node}, {"n2", "node-7", K::Node}, {"n3", "unknown", K::Node},
        {"d1", "cli", K::Device},      {"d2", "dev-1", K::Device}};
    EXPECT_EQ(*list, expected);

    // The two commands answer in different shapes: nodes as a bare array, devices as an object
    // with a "pending" member. That member may be missing, which means no devices are waiting.
    scenario({rule({"nodes", "pending", "--json"}, {json_answer(json::array())}),
              rule({"devices", "list", "--json"}, {json_answer(json::object())})});
    EXPECT_TRUE(approvals::list_pending_approvals(cli()).value().empty());
}

TEST_F(CliAnswers, PendingApprovalFailuresFailTheWholeCall) {
    // The node query succeeds with an empty list, but the device entry has no deviceId. One
    // unreadable entry fails the whole call, so a caller does not take a partial list for a
    // complete one.
    scenario({rule({"nodes", "pending", "--json"}, {json_answer(json::array())}),
              rule({"devices", "list", "--json"}, {json_answer(json::parse(R"({"pending":[{"requestId":"r1"}]})"))})});
    auto missing = approvals::list_pending_approvals(cli());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("Zentrova CLI returned invalid JSON: missing field `deviceId`"));

    // Clears the two runs of the first half, so that the count at the end covers the second call
    // alone.
    std::filesystem::remove(record_path);
    // An object where the array of nodes belongs. No rule is given for the devices, as the call
    // should have failed by then.
    scenario({rule({"nodes", "pending", "--json"}, {json_answer(json::object())})});
    auto wrong = approvals::list_pending_approvals(cli());
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message, HasSubstr("invalid type"));
    EXPECT_EQ(records().size(), 1u);  // the device query is not run
}

}  // namespace
