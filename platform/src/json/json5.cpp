// The JSON5 reader: a small recursive-descent parser (its depth is bounded by
// the nesting limit) that builds nlohmann::json values. The text is checked to
// be UTF-8 first, so the parser itself walks whole code points.
#include "platform/json/json5.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace platform::json {

namespace {

// Stands for the end of the text wherever a code point is expected. It lies above 0x10FFFF, so no
// decoded character equals it, and the digit, white space and line terminator tests refuse it.
// is_identifier_start has to exclude it by name, because it takes nearly everything from 0x80 up.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;

// Length of the valid UTF-8 sequence at text[at], or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto c = platform::text::next_utf8_char(text, at);
    return c.valid ? c.size : 0;
}

void append_utf8(std::string& out, std::uint32_t cp) { platform::text::append_utf8(out, static_cast<char32_t>(cp)); }

// U+FEFF is included, so a byte order mark at the start of the text is skipped like a blank. The
// line terminators are in the set too, which lets skip_space pass over line ends without a case of
// their own.
bool is_white_space(std::uint32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_line_terminator(std::uint32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint32_t c) { return platform::text::hex_digit_value(static_cast<char32_t>(c)); }

// Member names without quotes. Non-ASCII letters are not told apart from other
// non-ASCII characters: any that is not white space is taken.
bool is_identifier_start(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
           (c >= 0x80 && c != kEnd && !is_white_space(c));
}

// Digits are added only here, so `a1` can be a bare name and `1a` cannot.
bool is_identifier_part(std::uint32_t c) { return is_identifier_start(c) || is_digit(c); }

// m_at is a byte offset that must stay at the start of a code point: `++m_at` is right only over
// ASCII, and any other step has to cover the whole sequence. The grammar methods return false
// after recording a fault and their callers return at once, so neither m_at nor the half-built
// value is used again.
class Parser {
public:
    Parser(std::string_view text, const Json5Options& options) : m_text(text), m_options(options) {}

    Result<nlohmann::json> run() {
        // The whole text is checked before any parsing, because later loops move by
        // sequence_length, and a 0 from a bad sequence would keep them in place for ever. Bad
        // bytes are therefore reported ahead of a grammar fault, even one that stands earlier in
        // the text.
        for (std::size_t at = 0; at < m_text.size();) {
            const std::size_t n = sequence_length(m_text, at);
            if (n == 0) return fault_at("invalid UTF-8", at);
            at += n;
        }
        if (!skip_space()) return failure();
        nlohmann::json value;
        // The root is read with no container around it. Empty text, or text with nothing but
        // comments, fails in here as an unexpected end of input.
        if (!parse_value(value, 0)) return failure();
        if (!skip_space()) return failure();
        if (m_at < m_text.size()) return fault_at("trailing characters", m_at);
        return value;
    }

private:
    // --- reading code points ---
    std::uint32_t peek(std::size_t offset = 0) const {
        // `offset` counts characters, not bytes: with a two-byte letter next, peek(1) looks two
        // bytes on. Looking past the end gives kEnd, so callers need no length check.
        std::size_t at = m_at;
        for (std::size_t i = 0; i < offset && at < m_text.size(); ++i) at += sequence_length(m_text, at);
        return decode(at);
    }
    std::uint32_t decode(std::size_t at) const {
        if (at >= m_text.size()) return kEnd;
        const auto b0 = static_cast<unsigned char>(m_text[at]);
        const std::size_t n = sequence_length(m_text, at);
        if (n == 1) return b0;
        // The first byte carries 5, 4 or 3 bits of the code point for lengths 2, 3 and 4, and each
        // later byte adds 6. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        std::uint32_t cp = b0 & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(m_text[at + i]) & 0x3Fu);
        return cp;
    }
    void advance() {
        if (m_at < m_text.size()) m_at += sequence_length(m_text, m_at);
    }
    // Moves only on a match, so a caller can try one sign after another. The step of one byte
    // relies on `c` being ASCII, as it is in every call.
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++m_at;
        return true;
    }

    // --- faults ---
    bool fault(std::string message) { return fault_at_bool(std::move(message), m_at); }
    // The first fault wins; later ones do not replace it. The position is worked out here and
    // stored as text, since it needs a scan from the start. The result is false so that a bool
    // method can record a fault and leave in one statement.
    bool fault_at_bool(std::string message, std::size_t at) {
        if (!m_error) m_error = std::move(message) + position(at);
        return false;
    }
    std::unexpected<Error> fault_at(std::string message, std::size_t at) {
        fault_at_bool(std::move(message), at);
        return failure();
    }
    std::unexpected<Error> failure() { return std::unexpected(Error(m_error.value_or("invalid JSON5"))); }
    bool unexpected() {
        const std::uint32_t c = peek();
        if (c == kEnd) return fault("unexpected end of input");
        return fault("invalid character " + show(c));
    }
    static std::string show(std::uint32_t c) {
        // Visible ASCII is quoted as itself. The backtick, which would clash with the quotes, is
        // shown by number, as are blanks, control characters and non-ASCII: a space becomes
        // U+0020.
        if (c >= 0x21 && c < 0x7F && c != '`') return std::string("`") + static_cast<char>(c) + "`";
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
        return buffer;
    }
    // Lines end at LF, CR, CR LF, U+2028 and U+2029; columns count characters.
    std::string position(std::size_t at) const {
        // Only code points before `at` are decoded, so this also works for the invalid UTF-8
        // fault, where the text from `at` on has not passed the check.
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < at && i < m_text.size();) {
            const std::uint32_t c = decode(i);
            const std::size_t n = sequence_length(m_text, i);
            if (c == '\r' && i + 1 < m_text.size() && m_text[i + 1] == '\n') {
                i += 1;
                continue;
            }
            if (is_line_terminator(c)) {
                ++line;
                column = 1;
            } else {
                ++column;
            }
            i += n;
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }

    // --- grammar ---
    bool skip_space() {
        // Fails only for a block comment that does not end. A lone `/` is left in place with a
        // true result, and the caller's next check refuses it.
        for (;;) {
            const std::uint32_t c = peek();
            if (is_white_space(c)) {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (m_at < m_text.size() && !is_line_terminator(peek())) advance();
            } else if (c == '/' && peek(1) == '*') {
                const std::size_t start = m_at;
                const auto end = m_text.find("*/", m_at + 2);
                if (end == std::string_view::npos) return fault_at_bool("unterminated comment", start);
                m_at = end + 2;
            } else {
                return true;
            }
        }
    }

    // `depth` counts the containers already open around this value. Blanks must be skipped before
    // the call, and what follows the value is left for the caller to check.
    bool parse_value(nlohmann::json& out, std::size_t depth) {
        const std::uint32_t c = peek();
        switch (c) {
            case '{': return parse_object(out, depth + 1);
            case '[': return parse_array(out, depth + 1);
            case '"':
            case '\'': {
                std::string text;
                if (!parse_string(text)) return false;
                out = std::move(text);
                return true;
            }
            default: break;
        }
        // This has to come before the word branch, since `I` and `N` are identifier letters too
        // but may start Infinity and NaN. A word such as `Nope` is therefore reported as an
        // invalid number.
        if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N') return parse_number(out);
        if (is_identifier_start(c)) {
            const std::size_t start = m_at;
            std::string word;
            while (is_identifier_part(peek()) && peek() < 0x80) {
                word += static_cast<char>(peek());
                advance();
            }
            // The loop also stops at a non-ASCII character. If that character could continue a
            // name, the word is longer than what was collected, so `true` with an accented letter
            // behind it is refused and not read as true.
            if (!is_identifier_part(peek())) {
                if (word == "true") out = true;
                else if (word == "false") out = false;
                else if (word == "null") out = nullptr;
                else return fault_at_bool("expected a value", start);
                return true;
            }
            return fault_at_bool("expected a value", start);
        }
        return unexpected();
    }

    bool enter(std::size_t depth) {
        // Tested before the container's content is read, which is what bounds the recursion. With
        // max_depth 2, `[[1]]` passes and `[[[1]]]` fails at the third bracket; a scalar root uses
        // no level.
        if (depth > m_options.max_depth)
            return fault("nesting deeper than " + std::to_string(m_options.max_depth) + " levels");
        return true;
    }

    bool parse_object(nlohmann::json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++m_at;  // {
        out = nlohmann::json::object();
        for (;;) {
            if (!skip_space()) return false;
            // At the start of a round this accepts both `{}` and a comma before the brace, as in
            // `{a:1,}`. `{,}` still fails, because parse_name finds no name at the comma.
            if (eat('}')) return true;
            std::string name;
            if (!parse_name(name)) return false;
            if (!skip_space()) return false;
            if (!eat(':')) return peek() == kEnd ? unexpected() : fault("expected `:`");
            if (!skip_space()) return false;
            nlohmann::json value;
            if (!parse_value(value, depth)) return false;
            out[std::move(name)] = std::move(value);  // a repeated name keeps its last value
            if (!skip_space()) return false;
            if (eat(',')) continue;
            if (eat('}')) return true;
            return peek() == kEnd ? unexpected() : fault("expected `,` or `}`");
        }
    }

    bool parse_array(nlohmann::json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++m_at;  // [
        out = nlohmann::json::array();
        for (;;) {
            if (!skip_space()) return false;
            // Covers `[]` and a trailing comma. A value is still required between commas, so
            // `[1,,2]` fails at the second one.
            if (eat(']')) return true;
            nlohmann::json value;
            if (!parse_value(value, depth)) return false;
            out.push_back(std::move(value));
            if (!skip_space()) return false;
            if (eat(',')) continue;
            if (eat(']')) return true;
            return peek() == kEnd ? unexpected() : fault("expected `,` or `]`");
        }
    }

    // Appends to `name`, so the caller passes it empty. A bare name ends before the first
    // character that cannot continue it, which stays unread for the caller. A quoted name may be
    // empty, a bare one may not.
    bool parse_name(std::string& name) {
        const std::uint32_t c = peek();
        if (c == '"' || c == '\'') return parse_string(name);
        bool first = true;
        for (;;) {
            std::uint32_t cp = peek();
            const std::size_t at = m_at;
            if (cp == '\\') {
                if (peek(1) != 'u') return fault("invalid escape in a member name");
                m_at += 2;
                if (!read_hex(4, cp)) return false;
                if (!(first ? is_identifier_start(cp) : is_identifier_part(cp)) || is_white_space(cp))
                    return fault_at_bool("invalid escape in a member name", at);
                append_utf8(name, cp);
            } else if (first ? is_identifier_start(cp) : is_identifier_part(cp)) {
                const std::size_t n = sequence_length(m_text, m_at);
                name.append(m_text.substr(m_at, n));
                m_at += n;
            } else {
                if (first) return cp == kEnd ? unexpected() : fault("expected a member name");
                return true;
            }
            first = false;
        }
    }

    // Expects m_at just behind the `x` or `u` and leaves it behind the last digit. Each digit
    // moves the earlier ones up four bits; callers ask for four at most, so `out` cannot overflow.
    bool read_hex(int digits, std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < digits; ++i) {
            const int v = hex_value(peek());
            if (v < 0) return peek() == kEnd ? fault("unterminated string") : fault("invalid escape in a string");
            out = (out << 4) | static_cast<std::uint32_t>(v);
            ++m_at;
        }
        return true;
    }

    bool parse_string(std::string& out) {
        // Only the kind of quote that opened the string closes it, so the other kind needs no
        // escape inside.
        const auto quote = peek();
        ++m_at;
        for (;;) {
            const std::uint32_t c = peek();
            if (c == kEnd) return fault("unterminated string");
            if (c == quote) {
                ++m_at;
                return true;
            }
            // U+2028 and U+2029 are not refused here: unescaped, they are kept as content,
            // although they end lines elsewhere.
            if (c == '\n' || c == '\r') return fault("line break in a string");
            if (c != '\\') {
                const std::size_t n = sequence_length(m_text, m_at);
                out.append(m_text.substr(m_at, n));
                m_at += n;
                continue;
            }
            const std::size_t escape_at = m_at;
            ++m_at;
            const std::uint32_t e = peek();
            switch (e) {
                case kEnd: return fault("unterminated string");
                case 'b': out += '\b'; ++m_at; break;
                case 'f': out += '\f'; ++m_at; break;
                case 'n': out += '\n'; ++m_at; break;
                case 'r': out += '\r'; ++m_at; break;
                case 't': out += '\t'; ++m_at; break;
                case 'v': out += '\v'; ++m_at; break;
                case '0':
                    // `\0` gives a NUL only when no digit follows, so `\01` is refused. The fault
                    // points at the backslash.
                    if (is_digit(peek(1))) return fault_at_bool("invalid escape in a string", escape_at);
                    out += '\0';
                    ++m_at;
                    break;
                case 'x': {
                    ++m_at;
                    std::uint32_t cp = 0;
                    // The two digits name a code point, not a byte: `\xE9` appends U+00E9, which
                    // takes two bytes in UTF-8.
                    if (!read_hex(2, cp)) return false;
                    append_utf8(out, cp);
                    break;
                }
                case 'u': {
                    ++m_at;
                    std::uint32_t cp = 0;
                    if (!read_hex(4, cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
                        const std::size_t save = m_at;
                        m_at += 2;
                        std::uint32_t low = 0;
                        if (!read_hex(4, low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else m_at = save;  // the second escape stands on its own
                    }
                    // A lone surrogate has no UTF-8 form.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                case '\r':
                    // CR LF is one continuation. Taking only the CR would leave the LF to be
                    // refused as a line break in the next round.
                    ++m_at;
                    eat('\n');
                    break;
                case '\n':
                case 0x2028:
                case 0x2029:
                    advance();  // a line continuation
                    break;
                default:
                    // Any other character stands for itself, which covers escaped quotes, `\\` and
                    // `\/`, and makes `\q` a plain q. The digits 1 to 9 are the exception.
                    if (is_digit(e)) return fault_at_bool("invalid escape in a string", escape_at);
                    {
                        const std::size_t n = sequence_length(m_text, m_at);
                        out.append(m_text.substr(m_at, n));
                        m_at += n;
                    }
            }
        }
    }

    // m_at never passes the end of the text, so substr cannot throw; near the end it gives a
    // shorter piece, which does not match.
    bool word_follows(std::string_view word) const { return m_text.substr(m_at, word.size()) == word; }

    // Hexadecimal is tried before decimal, which would stop behind the `0` of `0x1F`. `start`
    // keeps the place of the sign, so faults point at the whole number.
    bool parse_number(nlohmann::json& out) {
        const std::size_t start = m_at;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++m_at;
        }
        auto finish_word = [&](double value) -> bool {
            // Tested before the option, so `Infinityx` is an invalid number whatever the options
            // say.
            if (is_identifier_part(peek())) return fault_at_bool("invalid number", start);
            if (!m_options.allow_non_finite) return fault_at_bool("Infinity and NaN are not allowed", start);
            out = value;
            return true;
        };
        if (word_follows("Infinity")) {
            m_at += 8;
            return finish_word(negative ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
        }
        if (word_follows("NaN")) {
            m_at += 3;
            return finish_word(std::numeric_limits<double>::quiet_NaN());
        }
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            m_at += 2;
            const std::size_t digits = m_at;
            while (hex_value(peek()) >= 0) ++m_at;
            // Refuses `0x` without digits, and a letter straight after them, as in `0xFG`.
            if (m_at == digits || is_identifier_part(peek())) return fault_at_bool("invalid number", start);
            return integer(out, m_text.substr(digits, m_at - digits), 16, negative, start);
        }
        const std::size_t int_start = m_at;
        while (is_digit(peek())) ++m_at;
        const std::string_view int_part = m_text.substr(int_start, m_at - int_start);
        // `012` fails, while `0` and `0.5` pass.
        if (int_part.size() > 1 && int_part[0] == '0') return fault_at_bool("invalid number", start);
        std::string_view fraction;
        bool has_point = false;
        if (peek() == '.') {
            has_point = true;
            ++m_at;
            const std::size_t f = m_at;
            while (is_digit(peek())) ++m_at;
            fraction = m_text.substr(f, m_at - f);
        }
        // Digits on one side of the point are enough: `5.` and `.5` pass, a lone `.` or `+` does
        // not.
        if (int_part.empty() && fraction.empty()) return fault_at_bool("invalid number", start);
        std::string_view exponent;
        if (peek() == 'e' || peek() == 'E') {
            const std::size_t e = m_at;
            ++m_at;
            if (peek() == '+' || peek() == '-') ++m_at;
            const std::size_t d = m_at;
            while (is_digit(peek())) ++m_at;
            if (m_at == d) return fault_at_bool("invalid number", start);
            exponent = m_text.substr(e, m_at - e);
        }
        if (is_identifier_part(peek())) return fault_at_bool("invalid number", start);
        // The spelling decides the type, not the value: `1.0` and `1e3` are whole but become
        // doubles.
        if (!has_point && exponent.empty()) return integer(out, int_part, 10, negative, start);

        // An empty side is filled with 0, so `.5e3` is converted as `0.5e3` and `5.` as `5.0`. The
        // sign is left out and applied at the end, since from_chars takes no leading `+`.
        std::string normal(int_part.empty() ? "0" : int_part);
        normal += '.';
        normal += fraction.empty() ? "0" : fraction;
        normal += exponent;
        double value = 0;
        const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
        if (ec == std::errc::result_out_of_range) {
            const bool tiny = exponent.find('-') != std::string_view::npos;
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (!tiny && !m_options.allow_non_finite) return fault_at_bool("number out of range", start);
        } else if (ec != std::errc() || end != normal.data() + normal.size()) {
            return fault_at_bool("invalid number", start);
        }
        out = negative ? -value : value;
        return true;
    }

    // Integers stay exact where they fit 64 bits; larger ones become doubles.
    bool integer(nlohmann::json& out, std::string_view digits, int base, bool negative, std::size_t start) {
        // `digits` must come without sign or `0x`, which from_chars would not accept here. Without
        // a minus the result is stored as unsigned, up to 18446744073709551615.
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) {
                out = magnitude;
                return true;
            }
            // `limit` is 2^63, the magnitude of the smallest int64. That value is set directly,
            // because 2^63 itself does not fit an int64 that could then be negated.
            // -9223372036854775809 is one beyond it and goes on to the double below.
            constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude < limit) {
                out = -static_cast<std::int64_t>(magnitude);
                return true;
            }
            if (magnitude == limit) {
                out = std::numeric_limits<std::int64_t>::min();
                return true;
            }
        } else if (ec != std::errc::result_out_of_range) {
            return fault_at_bool("invalid number", start);
        }
        double value = 0;
        // Works in either base, one digit at a time: `12` in decimal is 1 * 10 + 2. Enough digits
        // drive the value to infinity, which is why that is tested next.
        for (const char c : digits) value = value * base + hex_value(static_cast<unsigned char>(c));
        if (std::isinf(value) && !m_options.allow_non_finite) return fault_at_bool("number out of range", start);
        out = negative ? -value : value;
        return true;
    }

    std::string_view m_text;
    // A reference, as m_text is a view, so both the options and the text must outlive the parser.
    // read_json5 uses its parser within one expression, where they do.
    const Json5Options& m_options;
    std::size_t m_at = 0;
    std::optional<std::string> m_error;
};

}  // namespace

Result<nlohmann::json> read_json5(std::string_view text, const Json5Options& options) {
    return Parser(text, options).run();
}

}  // namespace platform::json
