// Summaries of child output for error sentences: what the child said last,
// without blank lines, without a line repeated over and over, and short
// enough to read.
#include <platform/process_output.hpp>
#include <platform/text.hpp>

#include <cstddef>
#include <deque>

namespace platform::process {

namespace {

constexpr std::size_t k_kept_lines = 12;

}  // namespace

std::optional<std::string> summarize_process_output(std::string_view bytes) {
    const std::string decoded = text::decode_utf8_lossy(bytes);
    const std::string_view all = decoded;

    // Only the last twelve are needed, but the repeat rule looks at every
    // line kept before, so track the last kept line separately.
    std::deque<std::string_view> kept;
    std::string_view last_kept;
    bool have_last = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        // The "\r" of a "\r\n" break is white space, so trimming removes it.
        const std::string_view line = text::trim(all.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || (have_last && line == last_kept)) {
            continue;
        }
        last_kept = line;
        have_last = true;
        kept.push_back(line);
        if (kept.size() > k_kept_lines) kept.pop_front();
    }
    if (kept.empty()) {
        return std::nullopt;
    }

    std::string out;
    for (const std::string_view line : kept) {
        if (!out.empty()) out.push_back('\n');
        out.append(line);
    }
    return out;
}

}  // namespace platform::process
