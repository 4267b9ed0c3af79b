// Running the Zentrova CLI: start the child that cli_location describes,
// collect both output streams, and turn the result into a typed JSON answer
// or one error sentence.
//
// Every run has a generous time bound: a CLI that hangs (or leaves a child
// holding its pipes) is killed with its process group and reported, rather
// than holding a worker thread for ever. A CLI that ends normally never
// comes near the bound. What a run keeps of its output is bounded too, for
// each stream on its own: a runaway CLI is read to its end, so it never
// stalls on a full pipe, but standard output keeps its start (an answer is
// read whole or refused) and standard error its end (a failure quotes the
// lines the CLI printed last); the rest is counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/process.hpp"
#include "platform/secret_string.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop::cli_run {

using cli_location::CliError;
using cli_location::CliResult;
using cli_location::LocalCli;

struct CliOutput {
    platform::process::ExitStatus status;
    // The start of standard output, up to its bound.
    std::string stdout_bytes;
    // The end of standard error, up to its bound; when its start was cut,
    // from the first whole line on.
    std::string stderr_bytes;
    // Bytes of standard output after stdout_bytes, and of standard error
    // before stderr_bytes, that are not in them.
    std::uint64_t stdout_dropped = 0;
    std::uint64_t stderr_dropped = 0;
    // When standard output ran past its bound: its end, kept as standard
    // error's is, for a failure to quote.
    std::string stdout_tail;
};

inline constexpr std::chrono::milliseconds k_default_run_limit = std::chrono::minutes(10);
// The largest message a Gateway sends is 64 MiB, and the CLI's answers carry
// what the Gateway told it, so no real answer comes near this.
inline constexpr std::size_t k_default_stdout_limit = std::size_t{64} << 20;
// Far more lines than a failure quotes.
inline constexpr std::size_t k_default_stderr_limit = std::size_t{1} << 20;

struct RunLimits {
    std::chrono::milliseconds time_limit = k_default_run_limit;
    // Bytes kept of the start of standard output.
    std::size_t max_stdout_bytes = k_default_stdout_limit;
    // Bytes kept of the end of standard error, and of standard output's end
    // once it ran past its own bound.
    std::size_t max_stderr_bytes = k_default_stderr_limit;
};

// What a run keeps of one output stream as it arrives: its first
// `head_limit` bytes and, of the bytes after them, the last `tail_limit`.
// The tail is trimmed now and then, not on every write, so keeping it costs
// no more than copying the bytes once.
class KeptStream {
public:
    KeptStream(std::size_t head_limit, std::size_t tail_limit) : m_head_limit(head_limit), m_tail_limit(tail_limit) {}

    void feed(std::string_view bytes);
    // Ends the stream: a tail whose start was cut begins at its first whole
    // line, when it holds one.
    void finish();

    std::string& head() noexcept { return m_head; }
    std::string& tail() noexcept { return m_tail; }
    // Bytes after the head that are not in the tail.
    std::uint64_t dropped() const noexcept { return m_dropped; }
    // Bytes after the head, in the tail or not.
    std::uint64_t past_head() const noexcept { return m_dropped + m_tail.size(); }

private:
    void trim_tail(std::size_t keep);

    std::size_t m_head_limit;
    std::size_t m_tail_limit;
    std::string m_head;
    std::string m_tail;
    std::uint64_t m_dropped = 0;
    // The last byte dropped before the tail, once one was.
    char m_before_tail = '\n';
};

CliResult<CliOutput> run_cli_output(const LocalCli& cli, const std::vector<std::string>& args,
                                    const RunLimits& limits = {});

// What an unsuccessful run reports: the last lines of standard error, else of
// standard output (of its end when it ran past its bound), redacted; nothing
// when the child printed nothing.
std::optional<std::string> failure_summary(const CliOutput& output);

// Removes what must never reach a page or a log from a child's output: the
// credentials of the configuration file, URL userinfo, URL fragments (a
// dashboard URL's "#token=...") and the values of query parameters that
// carry credentials (see is_credential_parameter).
//
// The credentials are read once, when the redactor is made, so a run that
// redacts many lines reads the configuration file once. They are both the
// texts the file holds and, for secret references (an environment variable
// or a private file), the secrets those resolve to.
class OutputRedactor {
public:
    // The credentials of the configuration file, as far as it can be read.
    static OutputRedactor from_configuration();
    // Texts shorter than k_min_secret_size are ignored: replacing every
    // "abc" of a child's output would hide more than it protects.
    explicit OutputRedactor(std::vector<platform::SecretString> secrets);

    std::string redact(std::string_view text) const;
    std::size_t secret_count() const noexcept { return m_secrets.size(); }

    static constexpr std::size_t k_min_secret_size = 4;

private:
    std::vector<platform::SecretString> m_secrets;
};

// A query parameter whose value is a credential, by its name in any case:
// "auth", "authorization", "code", "credential", "credentials", "pass",
// "passwd", "pwd", "sig", "signature", "session", "sessionid", "apikey", and
// every name that ends in "token", "password", "secret" or "key" (so
// "access_token", "client_secret", "api_key" and "x-api-key" too).
bool is_credential_parameter(std::string_view name);

// OutputRedactor::from_configuration().redact(text): for a single text.
std::string redact_output(std::string_view text);

namespace detail {
CliResult<std::string> run_json_text(const LocalCli& cli, const std::vector<std::string>& args,
                                     const RunLimits& limits);
CliError invalid_json(const platform::Error& reader_error);
}  // namespace detail

// A query whose standard output is one JSON document of `shape`; an output
// cut at the bound is refused as invalid JSON without being read.
template <class T>
CliResult<T> run_cli_json(const LocalCli& cli, const std::vector<std::string>& args,
                          const platform::json::Shape<T>& shape, const RunLimits& limits = {}) {
    auto text = detail::run_json_text(cli, args, limits);
    if (!text) return cli_location::cli_fail(text.error());
    auto value = platform::json::read_text(shape, *text);
    if (!value) return cli_location::cli_fail(detail::invalid_json(value.error()));
    return std::move(*value);
}

// One named step of a runtime activation; failures are plain sentences
// "<step> could not start: ..." and "<step> failed: ...".
platform::Result<CliOutput> run_cli_step(platform::process::Command command, std::string_view step,
                                         const RunLimits& limits = {});

}  // namespace zentrova_desktop::cli_run
