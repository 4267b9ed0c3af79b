/*
 * Runs a child process, drains its two pipes into bounded buffers before one deadline, and turns
 * the outcome into kept output or an error sentence. Both run_cli_output and run_cli_step go
 * through capture and then kept_output; the JSON path adds checks of the exit status and of the
 * size before any text is parsed. A buffer is fed as bytes arrive and must be finished before its
 * tail and counts are read. Text quoted from a failed child passes through failure_summary, which
 * redacts it with the credentials of the configuration file as well as the URL rules.
 */
#include "runtime/cli_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/process_output.hpp"
#include "profiles/gateway_config.hpp"
#include "profiles/secret_refs.hpp"

namespace zentrova_desktop::cli_run {

namespace process = platform::process;
using cli_location::cli_fail;

namespace {

// Whole seconds, rounded down but never below 1: 90,500 ms gives 90, and 400 ms gives 1 rather
// than 0.
std::string time_limit_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return std::to_string(seconds < 1 ? 1 : seconds) + " seconds";
}

// The status starts as wait status 0, which reads as a successful exit, so capture must overwrite
// it before it returns a result.
struct Captured {
    process::ExitStatus status = process::ExitStatus::from_wait_status(0);
    KeptStream out;
    KeptStream err;
};

// The kinds of a capture's failure; the message is the system's own text,
// with its error number where it has one.
constexpr std::string_view k_capture_start = "start";
constexpr std::string_view k_capture_read = "read";
constexpr std::string_view k_capture_timeout = "timeout";

// The kind takes the error's second place, where callers test it with is() to choose their
// sentence. What the system reported lives on only in the message.
platform::Error capture_failure(std::string_view kind, const platform::Error& error) {
    return platform::Error(cli_location::system_error_text(error), std::string(kind));
}

void kill_and_reap(process::Child& child) {
    // Both signals may fail without harm: the group or the child may have
    // ended already. The wait below is what matters.
    (void)child.signal_group(SIGKILL);
    (void)child.kill(SIGKILL);
    // SIGKILL cannot be caught, so this wait is for a child that is already ending. A failure is
    // only logged, because the caller is about to return the error that led here.
    if (auto reaped = child.wait(); !reaped)
        platform::log::line({"Could not reap the stopped Zentrova CLI: ", reaped.error().message});
}

// Starts the command and drains both pipes in one poll loop until end of
// file, then waits for the exit, all within the time limit.
platform::Result<Captured> capture(process::Command command, const RunLimits& limits) {
    // These settings replace whatever the caller put in the command. With the null device as
    // input, a CLI that asks a question reads end of file instead of waiting for an answer.
    command.stdin_mode = process::Stdio::null_device;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    // Its own group, so a hung CLI is stopped together with whatever it started.
    command.new_process_group = true;
    auto spawned = process::spawn(command);
    if (!spawned) return std::unexpected(capture_failure(k_capture_start, spawned.error()));
    process::Child child = std::move(*spawned);
    // One deadline covers both the reading and the wait for the exit. The steady clock keeps it
    // true when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    // Every error return after the spawn kills and reaps the child first, so no process or zombie
    // is left behind.
    auto timed_out = [&] {
        kill_and_reap(child);
        return std::unexpected(platform::Error("time limit", std::string(k_capture_timeout)));
    };
    // The number is passed by value because the calls in kill_and_reap may change errno. Both
    // glibc lookups return null for an unknown number, which must not reach a string.
    auto os_failure = [&](int number) {
        kill_and_reap(child);
        return std::unexpected(capture_failure(
            k_capture_read, platform::Error(::strerrordesc_np(number) ? ::strerrordesc_np(number) : "error",
                                            ::strerrorname_np(number) ? ::strerrorname_np(number) : "")));
    };
    // Standard output fills its head first and then a tail. Standard error has a head of 0 bytes,
    // so all of it goes to the tail and its last bytes are the ones kept.
    Captured result{process::ExitStatus::from_wait_status(0),
                    KeptStream(limits.max_stdout_bytes, limits.max_stderr_bytes), KeptStream(0, limits.max_stderr_bytes)};
    process::UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
    KeptStream* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    for (;;) {
        pollfd polled[2]{};
        // Open pipes are packed to the front of polled, and index leads back to the stream. Once
        // standard output has closed, polled[0] is standard error and index[0] is 1.
        int index[2]{};
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i]) {
                polled[count] = pollfd{fds[i].get(), POLLIN, 0};
                index[count++] = i;
            }
        }
        // Both pipes have reached end of file. This can come later than the child's own exit,
        // since a process it started may still hold a write end.
        if (count == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return timed_out();
        // The time left was cut to whole milliseconds, so one is added: with 5.7 ms left the poll
        // waits 6, not 5, and does not wake just before the deadline to spin. The cap of 60,000
        // keeps the value within an int. A poll that ends at the cap returns 0, finds no events
        // and goes round again.
        const int ready = ::poll(polled, count, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0) {
            // Going back to the top works out the remaining time afresh, so repeated signals
            // cannot stretch the limit.
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up or an error is reported
            // without being asked for, and the read then gives the remaining bytes, end of file or
            // the error number. One read per stream in each round keeps a busy stream from
            // starving the other.
            if (polled[i].revents == 0) continue;
            auto& fd = fds[index[i]];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return os_failure(errno);
            }
            if (n == 0) {
                // An empty descriptor is left out of the next poll. Kept open, a pipe at end of
                // file would be reported as ready at once in every round.
                fd.reset();
                continue;
            }
            // Past the bounds the bytes are still read, so the child never
            // blocks on a full pipe, but only counted.
            sinks[index[i]]->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }
    result.out.finish();
    result.err.finish();
    // Closed pipes do not mean that the child has exited, as it may close its streams and run on.
    // The wait therefore gets only what is left of the same deadline.
    auto waited = child.wait_for(deadline - std::chrono::steady_clock::now());
    if (!waited) {
        kill_and_reap(child);
        return std::unexpected(capture_failure(k_capture_read, waited.error()));
    }
    // The outer result tells of a failed wait, the inner one whether the child ended in time.
    if (!*waited) return timed_out();
    result.status = **waited;
    return result;
}

}  // namespace

// Fills the head, then appends the rest to the tail. With a head limit of 4 and a tail limit of 2,
// feeding "abcdefghi" puts "abcd" in the head and "efghi" in the tail. Five bytes reach twice the
// limit, so the tail is trimmed to "hi", with 3 bytes dropped and 'g' remembered as the byte
// before it.
void KeptStream::feed(std::string_view bytes) {
    if (m_head.size() < m_head_limit) {
        const std::size_t take = std::min(m_head_limit - m_head.size(), bytes.size());
        m_head.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    // Without a tail the bytes are only counted. The return above makes sure that there is a last
    // byte to remember.
    if (m_tail_limit == 0) {
        m_dropped += bytes.size();
        m_before_tail = bytes.back();
        return;
    }
    m_tail.append(bytes);
    // Between calls the tail may hold almost twice its limit. A trim then drops at least as many
    // bytes as it moves, which keeps the cost in step with the input; trimming on every call would
    // move the whole tail for each small write.
    if (m_tail.size() >= 2 * m_tail_limit) trim_tail(m_tail_limit);
}

// Keeps the last `keep` bytes. What leaves the tail is added to m_dropped, so the two together
// still equal all bytes after the head, the sum that past_head returns.
void KeptStream::trim_tail(std::size_t keep) {
    if (m_tail.size() <= keep) return;
    const std::size_t cut = m_tail.size() - keep;
    // Must be read before the erase below. The cut is at least 1 here, so the index is valid.
    m_before_tail = m_tail[cut - 1];
    m_dropped += cut;
    m_tail.erase(0, cut);
}

// Brings the tail down to its exact limit first, since feed lets it grow past that. If the tail is
// then "lf\nwhole" and the byte before it was 'h', the first three bytes go and "whole" remains.
void KeptStream::finish() {
    trim_tail(m_tail_limit);
    // The tail begins a line when nothing came before it, or a line feed did.
    const bool cut_mid_line = m_dropped > 0 ? m_before_tail != '\n' : !m_head.empty() && m_head.back() != '\n';
    if (!cut_mid_line) return;
    const auto feed = m_tail.find('\n');
    // A tail with no line feed, or with one only as its last byte, stays as it is. Cutting it
    // would leave nothing to quote.
    if (feed == std::string::npos || feed + 1 == m_tail.size()) return;
    m_dropped += feed + 1;
    m_before_tail = '\n';
    m_tail.erase(0, feed + 1);
}

namespace {

constexpr std::string_view k_redacted = "[redacted]";

// Members of the configuration file that hold a credential.
constexpr std::string_view k_secret_pointers[] = {"/gateway/auth/token",   "/gateway/auth/password",
                                                  "/gateway/remote/token", "/gateway/remote/password",
                                                  "/gateway/token",        "/gateway/password"};

// The cast matters: isalnum is undefined for a negative char other than EOF, and bytes above 127
// can be negative.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_url(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

// Returns -1 for anything but a hex digit, because 0 is a real value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A parameter name with its percent escapes and "+" decoded, lower-cased, so
// that "%54oken" or "Access+Token" is judged as what a server reads.
std::string decoded_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Needs two more characters after the percent sign. In "%54oken" the digits give 5 * 16 +
        // 4 = 84, which is 'T' and is then lower-cased. An incomplete or malformed escape such as
        // "%zz" is kept as written.
        if (c == '%' && i + 2 < name.size()) {
            const int high = hex_value(name[i + 1]);
            const int low = hex_value(name[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        } else if (c == '+') {
            // Only a plus sign written as such becomes a space; one that came from "%2B" stays a
            // plus.
            c = ' ';
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// The query with the value of every credential parameter replaced.
void append_redacted_query(std::string& out, std::string_view query) {
    // Goes through the pairs between ampersands: "a=1&access_token=xyz" becomes
    // "a=1&access_token=[redacted]". The name is copied as written and decoded only to be judged.
    // The first equals sign splits the pair, so a value that holds another one is still replaced
    // whole. A pair without one is copied unchanged.
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && is_credential_parameter(pair.substr(0, equals))) {
            out.append(pair.substr(0, equals + 1));
            out += k_redacted;
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
}

// Userinfo, credential parameters and fragments of every URL in the text.
std::string redact_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto mark = text.find("://", i);
        if (mark == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        // The walk back to the scheme stops at i, so it never enters text that an earlier round
        // has handled.
        std::size_t scheme_start = mark;
        while (scheme_start > i && is_scheme_char(text[scheme_start - 1])) --scheme_start;
        // A "://" with no scheme before it is plain text. It is copied and stepped over, or the
        // next search would find it again.
        if (scheme_start == mark) {
            out.append(text.substr(i, mark + 3 - i));
            i = mark + 3;
            continue;
        }
        out.append(text.substr(i, mark + 3 - i));
        std::size_t end = mark + 3;
        while (end < text.size() && !ends_url(text[end])) ++end;
        std::string_view url = text.substr(mark + 3, end - mark - 3);
        // The authority ends at the first slash, question mark or hash, so an at sign in a path or
        // query is not taken for userinfo.
        const auto authority_end = url.find_first_of("/?#");
        const auto authority = url.substr(0, authority_end);
        // The last at sign counts: in "u:p@q@host" the whole of "u:p@q" is hidden, where the first
        // would leave "q" in view.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            out += k_redacted;
            out += '@';
            url.remove_prefix(at + 1);
        }
        // The fragment is split off before the query is looked for, because a question mark after
        // the hash belongs to the fragment.
        const auto hash = url.find('#');
        const std::string_view before_fragment = url.substr(0, hash);
        if (const auto question = before_fragment.find('?'); question != std::string_view::npos) {
            out.append(before_fragment.substr(0, question + 1));
            append_redacted_query(out, before_fragment.substr(question + 1));
        } else {
            out.append(before_fragment);
        }
        if (hash != std::string_view::npos) {
            out += '#';
            out += k_redacted;
        }
        i = end;
    }
    return out;
}

}  // namespace

// Short words count only as the whole name, the others as an ending too. So "zipcode" is left
// alone although "code" is listed, while "monkey" is treated as a credential because it ends in
// "key".
bool is_credential_parameter(std::string_view name) {
    static constexpr std::string_view exact[] = {"auth",    "authorization", "code", "credential", "credentials",
                                                 "pass",    "passwd",        "pwd",  "sig",        "signature",
                                                 "session", "sessionid",     "apikey"};
    static constexpr std::string_view endings[] = {"token", "password", "secret", "key"};
    const std::string lowered = decoded_name(name);
    for (const auto word : exact)
        if (lowered == word) return true;
    for (const auto ending : endings)
        if (lowered.ends_with(ending)) return true;
    return false;
}

// Takes over the secrets, leaving out short ones and repeats. The size rule also keeps out empty
// texts, which a search would find at every position. Repeats are common, as a literal in the
// configuration may be handed in both as written and as resolved; each one would cost another pass
// over the text.
OutputRedactor::OutputRedactor(std::vector<platform::SecretString> secrets) {
    for (auto& secret : secrets) {
        if (secret.size() < k_min_secret_size) continue;
        const bool known = std::any_of(m_secrets.begin(), m_secrets.end(),
                                       [&](const platform::SecretString& other) { return other == secret; });
        if (!known) m_secrets.push_back(std::move(secret));
    }
}

// When the configuration cannot be found or read, the result is a redactor without secrets, not an
// error. Its redact still applies the URL rules.
OutputRedactor OutputRedactor::from_configuration() {
    std::vector<platform::SecretString> secrets;
    auto path = gateway_config::resolve_config_path();
    if (!path) return OutputRedactor(std::move(secrets));
    auto doc = gateway_config::read_config_file(*path);
    if (!doc || !*doc) return OutputRedactor(std::move(secrets));
    const nlohmann::json& root = **doc;
    for (const auto pointer : k_secret_pointers) {
        const auto ptr = nlohmann::json::json_pointer(std::string(pointer));
        // Asked first because at() throws for a path that the document does not have.
        if (!root.contains(ptr)) continue;
        const nlohmann::json& value = root.at(ptr);
        // The text as written (a literal, or a "${NAME}" reference) and what
        // it stands for: the CLI may print either.
        if (value.is_string()) secrets.emplace_back(value.get_ref<const std::string&>());
        // The resolver is told which kind of member it reads: "/gateway/auth/password" gives
        // "password" and "/gateway/token" gives "token".
        const std::string_view member = pointer.ends_with("password") ? "password" : "token";
        // A reference that fails to resolve, or resolves to nothing, is passed over. The text as
        // written stays in the list.
        if (auto resolved = secret_refs::resolve_secret_reference(&value, member, root); resolved && *resolved)
            secrets.push_back(std::move(**resolved));
    }
    return OutputRedactor(std::move(secrets));
}

std::string OutputRedactor::redact(std::string_view text) const {
    // Secrets first, on the text as printed: a URL rule could otherwise cut
    // a secret in two and leave half of it in place. Every occurrence is
    // found in the original text, overlapping ones too, and each run of
    // covered bytes becomes one marker, so no replacement is ever searched
    // again and no part of a secret survives.
    std::vector<bool> covered;
    // With the secrets "abcd" and "cdef", the text "xabcdefx" has bytes 1 to 6 covered and comes
    // out as "x[redacted]x". Replacing one after the other would break the second match and leave
    // "ef" behind.
    for (const auto& secret : m_secrets) {
        const std::string_view bytes = secret.expose();
        for (auto at = text.find(bytes); at != std::string_view::npos; at = text.find(bytes, at + 1)) {
            if (covered.empty()) covered.resize(text.size(), false);
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + bytes.size()), true);
        }
    }
    // The map gets its size at the first match, so an empty one means that nothing was found and
    // the text needs no rebuilding.
    if (covered.empty()) return redact_urls(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!covered[i]) {
            out.push_back(text[i++]);
            continue;
        }
        out += k_redacted;
        while (i < text.size() && covered[i]) ++i;
    }
    // The markers put in above hold no character that ends a URL, so a URL with a covered part is
    // still seen whole by this pass.
    return redact_urls(out);
}

std::string redact_output(std::string_view text) { return OutputRedactor::from_configuration().redact(text); }

namespace {

// What a run kept of its output, with one line on standard error for each
// stream that a bound cut, so a short answer is never mistaken for the whole
// one.
CliOutput kept_output(Captured&& captured, std::string_view who, const RunLimits& limits) {
    // The counts first: they read the kept bytes that are then moved.
    const std::uint64_t stdout_dropped = captured.out.past_head();
    // stdout_dropped counts all bytes after the head, including those still held in stdout_tail. A
    // value above 0 therefore means that stdout_bytes is not the whole output.
    CliOutput output{.status = captured.status,
                     .stdout_bytes = std::move(captured.out.head()),
                     .stderr_bytes = std::move(captured.err.tail()),
                     .stdout_dropped = stdout_dropped,
                     .stderr_dropped = captured.err.dropped(),
                     .stdout_tail = std::move(captured.out.tail())};
    if (output.stdout_dropped > 0)
        platform::log::line({who, " printed more than ", std::to_string(limits.max_stdout_bytes),
                             " bytes on standard output; ", std::to_string(output.stdout_dropped),
                             " bytes of it were dropped."});
    if (output.stderr_dropped > 0)
        platform::log::line({who, " printed more than ", std::to_string(limits.max_stderr_bytes),
                             " bytes on standard error; its first ", std::to_string(output.stderr_dropped),
                             " bytes were dropped."});
    return output;
}

}  // namespace

// Each source is tried only when the one before gave no summary. Redaction comes last and reads
// the configuration file, so a child that left nothing to quote costs no file access.
std::optional<std::string> failure_summary(const CliOutput& output) {
    auto summary = process::summarize_process_output(output.stderr_bytes);
    if (!summary && output.stdout_dropped > 0) summary = process::summarize_process_output(output.stdout_tail);
    if (!summary) summary = process::summarize_process_output(output.stdout_bytes);
    if (!summary) return std::nullopt;
    return redact_output(*summary);
}

// Success here means that the child ran and was reaped, not that it exited with 0. Callers have to
// look at the status themselves.
CliResult<CliOutput> run_cli_output(const LocalCli& cli, const std::vector<std::string>& args,
                                    const RunLimits& limits) {
    auto command = cli_location::cli_command(cli, args);
    if (!command) return cli_fail(command.error());
    auto captured = capture(std::move(*command), limits);
    if (!captured) {
        const auto& failure = captured.error();
        if (failure.is(k_capture_timeout))
            return cli_fail(CliError::run("Zentrova CLI did not finish within " + time_limit_text(limits.time_limit) +
                                          " and was stopped."));
        if (failure.is(k_capture_start)) {
            // Only a failed start marks the CLI as unavailable. After a timeout or a read error it
            // did start, so the mark is left alone.
            cli.mark_unavailable();
            return cli_fail(CliError::run("Failed to run Zentrova CLI: " + failure.message));
        }
        return cli_fail(CliError::run("Failed to read Zentrova CLI output: " + failure.message));
    }
    return kept_output(std::move(*captured), "Zentrova CLI", limits);
}

namespace detail {

CliResult<std::string> run_json_text(const LocalCli& cli, const std::vector<std::string>& args,
                                     const RunLimits& limits) {
    auto output = run_cli_output(cli, args, limits);
    if (!output) return cli_fail(output.error());
    // The status is checked before the size, so a failed run that printed too much is reported
    // with its own reason and not as invalid JSON.
    if (!output->status.success()) {
        auto summary = failure_summary(*output);
        return cli_fail(CliError::exited(summary ? *summary : "Zentrova CLI exited with " + output->status.text()));
    }
    // Output of exactly the limit passes, and one byte more is refused. The kept head would be a
    // document cut short.
    if (output->stdout_dropped > 0)
        return cli_fail(CliError::invalid_json("Zentrova CLI returned invalid JSON: output exceeds " +
                                               std::to_string(limits.max_stdout_bytes) + " bytes"));
    // The move is needed: the string is a member of a result, not a local variable, so a plain
    // return would copy what may be many megabytes.
    return std::move(output->stdout_bytes);
}

// Uses the same opening words and error kind as the size check above, so callers of run_cli_json
// meet one sort of failure for both.
CliError invalid_json(const platform::Error& reader_error) {
    return CliError::invalid_json("Zentrova CLI returned invalid JSON: " + reader_error.message);
}

}  // namespace detail

// Takes a finished command instead of a LocalCli, so a failed start marks nothing as unavailable.
// The step's name opens each error sentence and the log lines about cut output.
platform::Result<CliOutput> run_cli_step(process::Command command, std::string_view step, const RunLimits& limits) {
    const std::string name(step);
    auto captured = capture(std::move(command), limits);
    if (!captured) {
        if (captured.error().is(k_capture_timeout))
            return platform::fail(name + " failed: it did not finish within " + time_limit_text(limits.time_limit) +
                                  " and was stopped.");
        return platform::fail(name + " could not start: " + captured.error().message);
    }
    CliOutput output = kept_output(std::move(*captured), name, limits);
    // Unlike run_cli_output, this treats an unsuccessful exit as an error. Output that ran past
    // its bound does not fail a step; the caller can tell from the dropped counts.
    if (output.status.success()) return output;
    auto summary = failure_summary(output);
    return platform::fail(name + " failed: " + (summary ? *summary : output.status.text()));
}

}  // namespace zentrova_desktop::cli_run
