// A child's output as the installer and the CLI runs read it: the line
// splitter must cut the same lines wherever the reads split the bytes, keep
// every line within its bound and count what it drops; what a CLI run keeps
// of a stream must be its start and its end, the same wherever the reads
// split the bytes, within both bounds, with every byte kept or counted; the
// redactor must never crash, and never leave a configured secret in what it
// answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cli_installer.hpp"
#include "runtime/cli_run.hpp"

namespace {

using zentrova_desktop::cli_installer::LineSplitter;
using zentrova_desktop::cli_run::KeptStream;

struct Split {
    std::vector<std::string> lines;
    std::uint64_t dropped = 0;
};

Split split(std::string_view input, std::size_t chunk) {
    LineSplitter splitter(16);
    Split out;
    const LineSplitter::LineSink sink = [&](std::string line) { out.lines.push_back(std::move(line)); };
    for (std::size_t at = 0; at < input.size(); at += chunk) splitter.feed(input.substr(at, chunk), sink);
    splitter.finish(sink);
    out.dropped = splitter.dropped_bytes();
    return out;
}

struct Kept {
    std::string head;
    std::string tail;
    std::uint64_t dropped = 0;
    friend bool operator==(const Kept&, const Kept&) = default;
};

Kept keep(std::string_view input, std::size_t head_limit, std::size_t tail_limit, std::size_t chunk) {
    KeptStream stream(head_limit, tail_limit);
    for (std::size_t at = 0; at < input.size(); at += chunk) stream.feed(input.substr(at, chunk));
    stream.finish();
    return Kept{stream.head(), stream.tail(), stream.dropped()};
}

void check_kept(std::string_view input, std::size_t head_limit, std::size_t tail_limit, std::size_t chunk) {
    const Kept whole = keep(input, head_limit, tail_limit, input.size() + 1);
    if (keep(input, head_limit, tail_limit, chunk) != whole) std::abort();
    if (whole.head != input.substr(0, head_limit) || whole.tail.size() > tail_limit) std::abort();
    if (whole.head.size() + whole.dropped + whole.tail.size() != input.size()) std::abort();
    // The tail is the stream's end, and begins a line unless no whole line
    // was left to begin with.
    if (!input.ends_with(whole.tail)) std::abort();
    const std::size_t start = input.size() - whole.tail.size();
    if (start > 0 && input[start - 1] != '\n') {
        const auto feed = whole.tail.find('\n');
        if (feed != std::string::npos && feed + 1 < whole.tail.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 7;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Split whole = split(input, input.size() + 1);
    const Split pieces = split(input, chunk);
    if (whole.lines != pieces.lines || whole.dropped != pieces.dropped) std::abort();
    std::uint64_t kept = 0;
    for (const auto& line : whole.lines) {
        if (line.size() > 16 || line.find('\n') != std::string::npos) std::abort();
        kept += line.size();
    }
    if (kept + whole.dropped > input.size()) std::abort();

    check_kept(input, 0, 24, chunk);
    check_kept(input, 8, 16, chunk);
    check_kept(input, 8, 0, chunk);

    // The first bytes up to a NUL are the secret; the rest the output.
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string_view secret = input.substr(0, nul);
    const std::string_view text = input.substr(nul + 1);
    const zentrova_desktop::cli_run::OutputRedactor redactor({platform::SecretString(secret)});
    const std::string shown = redactor.redact(text);
    // The marker itself could spell a secret made of its own letters.
    const bool plain = secret.size() >= zentrova_desktop::cli_run::OutputRedactor::k_min_secret_size &&
                       secret.find_first_of("[]redact") == std::string_view::npos;
    if (plain && shown.find(secret) != std::string::npos) std::abort();
    return 0;
}
