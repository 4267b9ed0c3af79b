// What a CLI run keeps and what it hides: each stream's bound against real
// children that print far more than it (the start of standard output, the
// end of standard error), answers and failures past the old 4 MiB, and the
// redaction of credentials from output (query parameters, secrets given by
// reference, secrets that overlap or hide inside the replacement text).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "runtime/approvals.hpp"
#include "runtime/cli_records.hpp"
#include "runtime/cli_run.hpp"
#include "runtime_test_support.hpp"
#include "stderr_capture.hpp"

namespace {

using namespace zentrova_desktop;
using cli_location::CliError;
using nlohmann::json;
using runtime_test::FakeCliTest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t k_mib = std::size_t{1} << 20;

platform::process::Command shell(const std::string& script) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

TEST(CliOutputBound, ARunawayChildIsReadToItsEndAndEachStreamKeepsItsOwnBound) {
    // 10 MiB on standard output against a 1 MiB bound, then a word on
    // standard error: standard output keeps its start, standard error its
    // own bytes, whatever the other stream did before.
    cli_run::RunLimits limits;
    limits.max_stdout_bytes = k_mib;
    test_support::StderrCapture log;
    auto ran = cli_run::run_cli_step(
        shell("head -c 10485760 /dev/zero | tr '\\0' x; printf done >&2"), "Flood", limits);
    const std::string logged = log.finish();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->status.text();
    EXPECT_EQ(ran->stdout_bytes.size(), k_mib);
    EXPECT_EQ(ran->stdout_bytes.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(ran->stdout_dropped, 9 * k_mib);
    EXPECT_EQ(ran->stderr_bytes, "done");
    EXPECT_EQ(ran->stderr_dropped, 0u);
    EXPECT_THAT(logged, HasSubstr("Flood printed more than 1048576 bytes on standard output; 9437184 bytes of it "
                                  "were dropped."));
}

TEST(CliOutputBound, StandardErrorKeepsItsEndFromALineStart) {
    cli_run::RunLimits limits;
    limits.max_stdout_bytes = 10;
    limits.max_stderr_bytes = 8;
    test_support::StderrCapture log;
    auto ran = cli_run::run_cli_step(
        shell("printf 'aaaa\\nbbbb\\ncccc\\n' >&2; printf 'abcdefghijkl\\nold\\nlast line\\n'"), "Both", limits);
    const std::string logged = log.finish();
    ASSERT_TRUE(ran) << ran.error().message;
    // Of "bb\ncccc\n", the last 8 bytes, the cut line goes.
    EXPECT_EQ(ran->stderr_bytes, "cccc\n");
    EXPECT_EQ(ran->stderr_dropped, 10u);
    EXPECT_EQ(ran->stdout_bytes, "abcdefghij");
    EXPECT_EQ(ran->stdout_dropped, 17u);
    // A line that does not fit whole is kept rather than nothing.
    EXPECT_EQ(ran->stdout_tail, "st line\n");
    EXPECT_THAT(logged, HasSubstr("Both printed more than 8 bytes on standard error; its first 10 bytes were dropped."));
}

class CliRun : public FakeCliTest {
protected:
    cli_location::LocalCli cli() { return cli_location::resolve_cli_path().value(); }
};

// Lines of "progress <n>" filling `bytes`.
std::string progress_lines(std::size_t bytes) {
    std::string out;
    for (std::size_t n = 0; out.size() < bytes; ++n) out += "progress " + std::to_string(n) + "\n";
    return out;
}

TEST_F(CliRun, AFailureAfterFiveMebibytesOfOutputReportsTheErrorPrintedLast) {
    const std::string noise = progress_lines(5 * k_mib);
    const std::string error = "error: the Gateway refused the restart.";
    struct Case {
        const char* name;
        json answer;
    };
    const Case cases[] = {
        {"noise on standard error", {{"stderr", noise + error + "\n"}, {"exit", 1}}},
        {"noise on standard output", {{"stdout", noise}, {"stderr", error + "\n"}, {"exit", 1}}},
        {"all on standard output", {{"stdout", noise + error + "\n"}, {"exit", 1}}},
    };
    for (const auto& c : cases) {
        scenario({rule({"gateway", "restart", "--json"}, {c.answer})});
        test_support::StderrCapture log;
        auto answer = cli_run::run_cli_json(cli(), {"gateway", "restart", "--json"},
                                            cli_records::command_response_record());
        log.finish();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind, CliError::Kind::Exited) << c.name;
        const std::string text = answer.error().text();
        EXPECT_TRUE(text.ends_with(error)) << c.name << ": " << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    }
}

TEST_F(CliRun, AJsonAnswerOfFiveMebibytesIsRead) {
    // Each request takes about 100 bytes of the answer.
    json nodes = json::array();
    for (std::size_t n = 0; n < 5 * k_mib / 90; ++n)
        nodes.push_back({{"requestId", "request-" + std::to_string(n)},
                         {"nodeId", "node-" + std::to_string(n)},
                         {"displayName", "A node with a name of some length"}});
    ASSERT_GT(nodes.dump().size(), 5 * k_mib);
    scenario({rule({"nodes", "pending", "--json"}, {json_answer(nodes)}),
              rule({"devices", "list", "--json"}, {json_answer(json::object())})});
    auto list = approvals::list_pending_approvals(cli());
    ASSERT_TRUE(list) << list.error().message.substr(0, 200);
    ASSERT_EQ(list->size(), nodes.size());
    EXPECT_EQ(list->back().request_id, "request-" + std::to_string(nodes.size() - 1));
}

TEST_F(CliRun, AJsonAnswerCutByTheBoundIsRefusedUnread) {
    scenario({rule({"gateway", "start", "--json"}, {json_answer({{"ok", true}, {"message", "a long enough text"}})})});
    cli_run::RunLimits limits;
    limits.max_stdout_bytes = 16;
    test_support::StderrCapture log;
    auto answer = cli_run::run_cli_json(cli(), {"gateway", "start", "--json"}, cli_records::command_response_record(),
                                        limits);
    EXPECT_THAT(log.finish(), HasSubstr("Zentrova CLI printed more than 16 bytes on standard output;"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, CliError::Kind::InvalidJson);
    EXPECT_EQ(answer.error().text(), "Zentrova CLI returned invalid JSON: output exceeds 16 bytes");
    // Within the bound the same answer is read.
    EXPECT_TRUE(cli_run::run_cli_json(cli(), {"gateway", "start", "--json"}, cli_records::command_response_record()));
}

TEST(OutputRedaction, CredentialsInUrlsAndConfiguredSecrets) {
    const cli_run::OutputRedactor redactor(
        {platform::SecretString("abcd"), platform::SecretString("abcdefgh"), platform::SecretString("dacted"),
         platform::SecretString("abc")});
    // "abc" is too short to hide; the three others count.
    EXPECT_EQ(redactor.secret_count(), 3u);
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"open http://h:1/x?token=t0k&mode=dark now", "open http://h:1/x?token=[redacted]&mode=dark now"},
        {"ws://h/?a=1&password=pw&Access_Token=z#frag", "ws://h/?a=1&password=[redacted]&Access_Token=[redacted]#[redacted]"},
        {"https://h/p?%74oken=zz&api_key=k&x-api-key=k&client_secret=s&key=k&auth=a&sig=s",
         "https://h/p?%74oken=[redacted]&api_key=[redacted]&x-api-key=[redacted]&client_secret=[redacted]&key=[redacted]"
         "&auth=[redacted]&sig=[redacted]"},
        {"http://h/?code=123456&session=s1&plain", "http://h/?code=[redacted]&session=[redacted]&plain"},
        {"\"http://u:p@h/?monkey=1\"", "\"http://[redacted]@h/?monkey=[redacted]\""},
        {"not a url ?token=x", "not a url ?token=x"},
        // Overlapping secrets leave no part of either visible.
        {"abcdefgh and abcd", "[redacted] and [redacted]"},
        // A secret that the replacement itself holds is replaced once.
        {"dacted", "[redacted]"},
        {"abc stays", "abc stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactor.redact(c.text), c.shown) << c.text;
}

TEST_F(CliRun, SecretsGivenByReferenceAreHiddenAsWhatTheyResolveTo) {
    const auto secret_file = root / "secrets.json";
    runtime_test::write_file(secret_file, R"({"gateway":{"password":"file-held-password"}})");
    ::chmod(secret_file.c_str(), 0600);
    env.set("ZT_REDACT_TOKEN", "env-held-token");
    runtime_test::write_file(home / ".zentrova" / "zentrova.json", R"({
      gateway: {
        remote: {token: "${ZT_REDACT_TOKEN}",
                 password: {source: "file", provider: "vault", id: "/gateway/password"}},
        auth: {token: "  literal-token  "},
      },
      secrets: {providers: {vault: {source: "file", path: ")" + secret_file.string() + R"("}}},
    })");
    const cli_run::OutputRedactor redactor = cli_run::OutputRedactor::from_configuration();
    const std::string shown =
        redactor.redact("env-held-token file-held-password ${ZT_REDACT_TOKEN} literal-token");
    EXPECT_EQ(shown, "[redacted] [redacted] [redacted] [redacted]");

    // And so in what a failing run reports.
    scenario({rule({"gateway", "start", "--json"},
                   {{{"stderr", "denied env-held-token / file-held-password\n"}, {"exit", 1}}})});
    auto answer = cli_run::run_cli_json(cli(), {"gateway", "start", "--json"}, cli_records::command_response_record());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "denied [redacted] / [redacted]");
}

}  // namespace
