// What a CLI run keeps and what it hides: the output bound against real
// children that print far more than it, and the redaction of credentials
// from output (query parameters, secrets given by reference, secrets that
// overlap or hide inside the replacement text).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "runtime/cli_records.hpp"
#include "runtime/cli_run.hpp"
#include "runtime_test_support.hpp"
#include "stderr_capture.hpp"

namespace {

using namespace zentrova_desktop;
using cli_location::CliError;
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

TEST(CliOutputBound, ARunawayChildIsReadToItsEndButOnlyTheBoundIsKept) {
    // 10 MiB on standard output, then a word on standard error once the
    // bound is long spent: that word is counted, not kept.
    test_support::StderrCapture log;
    auto ran = cli_run::run_cli_step(
        shell("head -c 10485760 /dev/zero | tr '\\0' x; printf done >&2"), "Flood");
    const std::string logged = log.finish();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->status.text();
    EXPECT_EQ(ran->stdout_bytes.size(), 4 * k_mib);
    EXPECT_EQ(ran->stdout_bytes.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(ran->stdout_dropped, 6 * k_mib);
    EXPECT_TRUE(ran->stderr_bytes.empty());
    EXPECT_EQ(ran->stderr_dropped, 4u);
    EXPECT_THAT(logged, HasSubstr("Flood printed more than 4194304 bytes; 6291460 bytes of its output were dropped."));
}

TEST(CliOutputBound, BothStreamsShareTheBoundInTheOrderTheyArrive) {
    cli_run::RunLimits limits;
    limits.max_output_bytes = 10;
    test_support::StderrCapture log;
    auto ran = cli_run::run_cli_step(shell("printf 123456 >&2; sleep 0.2; printf abcdefgh"), "Both", limits);
    log.finish();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->stderr_bytes, "123456");
    EXPECT_EQ(ran->stdout_bytes, "abcd");
    EXPECT_EQ(ran->stdout_dropped, 4u);
    EXPECT_EQ(ran->stderr_dropped, 0u);
}

class CliRun : public FakeCliTest {
protected:
    cli_location::LocalCli cli() { return cli_location::resolve_cli_path().value(); }
};

TEST_F(CliRun, AJsonAnswerCutByTheBoundIsRefusedUnread) {
    scenario({rule({"gateway", "start", "--json"}, {json_answer({{"ok", true}, {"message", "a long enough text"}})})});
    cli_run::RunLimits limits;
    limits.max_output_bytes = 16;
    test_support::StderrCapture log;
    auto answer = cli_run::run_cli_json(cli(), {"gateway", "start", "--json"}, cli_records::command_response_record(),
                                        limits);
    EXPECT_THAT(log.finish(), HasSubstr("Zentrova CLI printed more than 16 bytes;"));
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
