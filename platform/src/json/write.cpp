// JSON writers: the library's own dump for parsed values, and the record
// writer's output buffer.
#include "platform/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/text.hpp"

namespace platform::json {

namespace {

// Without this the library's dump throws on invalid UTF-8; with it the bad bytes come out as
// U+FFFD.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto c = platform::text::next_utf8_char(s, 0);
    return c.valid ? c.size : 0;
}

}  // namespace

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
std::string to_compact_text(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string to_compact_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_pretty_text(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, kReplace);
    text += '\n';
    return text;
}

bool has_non_finite_number(const nlohmann::json& value) {
    // An explicit stack: the value may nest as deep as its reader allowed.
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* v = pending.back();
        pending.pop_back();
        // JSON has no NaN or infinity and the library dumps them as null, so the loss has to be
        // looked for before writing.
        if (v->is_number_float() && !std::isfinite(v->get<double>())) return true;
        if (v->is_structured()) {
            for (const auto& child : *v) pending.push_back(&child);
        }
    }
    return false;
}

namespace detail {

Writer::~Writer() { wipe(m_text); }

// Growth is done by hand because a string that grows by itself frees its old buffer with the text
// still in it. Every append must therefore reserve first. With 60 bytes used of a capacity of 64
// and 10 more wanted, 70 do not fit and max(70, 128, 64) = 128 is requested.
void Writer::reserve(std::size_t more) {
    const std::size_t needed = m_text.size() + more;
    if (needed <= m_text.capacity()) return;
    std::string bigger;
    bigger.reserve(std::max<std::size_t>({needed, m_text.capacity() * 2, 64}));
    bigger.append(m_text);
    m_text.swap(bigger);
    // After the swap `bigger` holds the old buffer, so this wipes the outgrown copy.
    wipe(bigger);
}

void Writer::raw(std::string_view text) {
    reserve(text.size());
    m_text.append(text);
}

void Writer::string(std::string_view text) {
    // Room for the quotes and the text without escapes; longer output reserves again as it goes.
    reserve(text.size() + 2);
    m_text += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text);
            if (n == 0) {
                // Only one byte is dropped per replacement, and decoding is tried again from the
                // next, so valid text after a bad byte survives.
                raw("\xEF\xBF\xBD");
                text.remove_prefix(1);
            } else {
                raw(text.substr(0, n));
                text.remove_prefix(n);
            }
            continue;
        }
        switch (c) {
            case '"': raw("\\\""); break;
            case '\\': raw("\\\\"); break;
            case '\b': raw("\\b"); break;
            case '\f': raw("\\f"); break;
            case '\n': raw("\\n"); break;
            case '\r': raw("\\r"); break;
            case '\t': raw("\\t"); break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    raw(std::string_view(escape, sizeof escape));
                } else {
                    // Earlier escapes may have used up the room reserved at the start, and += must
                    // not make the string grow by itself.
                    reserve(1);
                    m_text += static_cast<char>(c);
                }
        }
        text.remove_prefix(1);
    }
    raw("\"");
}

void Writer::integer(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code is ignored.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void Writer::unsigned_integer(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

// Goes through the library so that a number looks the same here as inside value(); a non-finite
// one becomes null.
void Writer::floating(double value) { raw(nlohmann::json(value).dump()); }

void Writer::value(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, kReplace);
    raw(text);
    // The dump is a second copy of the text outside the writer's buffer, so it is wiped
    // separately.
    wipe(text);
}

bool Writer::fail(std::string message) {
    // Keeps the first error only. The constant false lets a shape report and return in one
    // statement.
    if (!m_error) m_error = Error(std::move(message));
    return false;
}

Result<std::string> Writer::finish() {
    // After an error the partial text is withheld. Otherwise it is moved out, so this is the last
    // call on a writer.
    if (m_error) return std::unexpected(*m_error);
    return std::move(m_text);
}

}  // namespace detail

}  // namespace platform::json
