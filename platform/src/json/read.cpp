// Reading through shapes. From text, the JSON library's SAX parser does the
// lexing and feeds the engine; an iterator of our own tells where in the text
// each event happened, since the SAX interface does not. From a parsed value,
// the engine walks it.
#include "platform/json/read.hpp"

#include <iterator>

#include "engine.hpp"

namespace platform::json::detail {

namespace {

// Reads the text and leaves behind, in *mark, how far the parser has read.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies share the pointer behind `mark`. The parser takes its iterators by value and moves a
    // copy of its own, so writing through the pointer is how its progress gets back to
    // TextHandler.
    TrackingIterator(const char* p, const char** mark) : m_p(p), m_mark(mark) {}
    reference operator*() const noexcept { return *m_p; }
    TrackingIterator& operator++() noexcept {
        *m_mark = ++m_p;
        return *this;
    }
    // Goes through the prefix form so that the mark moves here too.
    TrackingIterator operator++(int) noexcept {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) noexcept { return a.m_p == b.m_p; }

private:
    const char* m_p;
    const char** m_mark;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Our wording of the JSON library's syntax faults. Its own messages quote
// the text read last, which may be a secret, so none of it is passed on.
std::string syntax_message(const std::string& what, const std::string& last_token) {
    // What the parser expected, from the context it names.
    std::string expected = "expected a value";
    // The order matters: the texts for a key and for a separator also contain `while parsing
    // object`, so the plain object test has to come last.
    if (what.find("while parsing object key") != std::string::npos) expected = "expected a member name";
    else if (what.find("while parsing object separator") != std::string::npos) expected = "expected `:`";
    else if (what.find("while parsing array") != std::string::npos) expected = "expected `,` or `]`";
    else if (what.find("while parsing object") != std::string::npos) expected = "expected `,` or `}`";

    // A fault found by the lexer carries this marker, and its reason stands between the last dash
    // and the marker. A grammar fault has no marker and is worded from `expected` or as an early
    // end.
    const std::string lexer_marker = "; last read: '" + last_token + "'";
    const auto marker = what.find(lexer_marker);
    if (marker != std::string::npos) {
        const auto dash = what.rfind(" - ", marker);
        const std::string lexer = dash == std::string::npos ? what.substr(0, marker) : what.substr(dash + 3, marker - dash - 3);
        auto starts = [&](std::string_view prefix) { return lexer.compare(0, prefix.size(), prefix) == 0; };
        // The prefix is 36 characters long, so substr(36, 4) takes the hex digits behind `U+`,
        // such as `000A` for a line feed.
        if (starts("invalid string: control character U+"))
            return "unescaped control character U+" + lexer.substr(36, 4) + " in a string";
        if (starts("invalid string: missing closing quote")) return "unterminated string";
        if (starts("invalid string: forbidden character after backslash")) return "invalid escape in a string";
        if (starts("invalid string: '\\u' must be followed")) return "invalid \\u escape in a string";
        if (starts("invalid string: surrogate")) return "unpaired surrogate in a string";
        if (starts("invalid string: ill-formed UTF-8")) return "invalid UTF-8 in a string";
        if (starts("invalid number")) return "invalid number";
        if (starts("invalid literal")) return expected;
        if (starts("invalid BOM")) return "invalid byte order mark";
        return lexer;
    }
    if (what.find("unexpected end of input") != std::string::npos) return "unexpected end of input";
    return expected;
}

// Each event first works out where its token ended and gives that to the engine, then passes the
// event on. The engine's answer goes back to the parser, which stops on false.
class TextHandler {
public:
    using string_t = std::string;
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using binary_t = nlohmann::json::binary_t;

    TextHandler(Engine& engine, std::string_view text, std::size_t max_depth, const char* const* mark)
        : m_engine(engine), m_text(text), m_max_depth(max_depth), m_mark(mark) {}

    bool null() {
        token();
        Scalar s;
        return value(s);
    }
    bool boolean(bool b) {
        token();
        Scalar s;
        s.kind = Scalar::Kind::boolean;
        s.boolean = b;
        return value(s);
    }
    bool number_integer(std::int64_t n) {
        number_token();
        Scalar s;
        s.kind = Scalar::Kind::negative;  // the library calls this only for a leading minus
        s.negative = n;
        return value(s);
    }
    bool number_unsigned(std::uint64_t n) {
        number_token();
        Scalar s;
        s.kind = Scalar::Kind::unsigned_integer;
        s.unsigned_integer = n;
        return value(s);
    }
    bool number_float(double d, const std::string& /*text*/) {
        number_token();
        Scalar s;
        s.kind = Scalar::Kind::floating;
        s.floating = d;
        return value(s);
    }
    bool string(std::string& text) {
        token();
        Scalar s;
        s.kind = Scalar::Kind::string;
        // Points at the parser's own string, so it must not be kept beyond this call.
        s.string = &text;
        return value(s);
    }
    bool binary(binary_t& /*bytes*/) { return true; }  // not produced by JSON text

    bool start_object(std::size_t /*size*/) { return start(true); }
    bool start_array(std::size_t /*size*/) { return start(false); }
    bool key(std::string& name) {
        token();
        return m_engine.on_key(name);
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        // With the root value complete, the fault can only concern what follows it. White space is
        // skipped to point at the first extra character: in `1 x` the root ends at offset 1 and
        // the fault is at 2.
        if (m_root_end != Engine::no_position) {
            std::size_t at = m_root_end;
            while (at < m_text.size() &&
                   (m_text[at] == ' ' || m_text[at] == '\t' || m_text[at] == '\n' || m_text[at] == '\r'))
                ++at;
            return m_engine.fault_at("trailing characters", at);
        }
        // The library counts characters from 1, so position 1 becomes offset 0. The clamp keeps
        // the offset no further than just past the end.
        std::size_t at = position == 0 ? 0 : position - 1;
        if (at > m_text.size()) at = m_text.size();
        return m_engine.fault_at(syntax_message(ex.what(), last_token), at);
    }

private:
    // Counts a character the lexer has read ahead as well, which is why numbers need number_token.
    std::size_t consumed() const noexcept { return static_cast<std::size_t>(*m_mark - m_text.data()); }

    // The event's token has just been read: its last character is the one
    // before the parser's position.
    void token() {
        // In `[true]`, five characters have been read when `true` is reported, which gives 4, its
        // last letter.
        m_at = consumed() - 1;
        m_engine.set_at(m_at);
    }
    // After a number the parser has read one character more, unless the
    // number ends the text.
    void number_token() {
        const std::size_t c = consumed();
        // In `[12]` the bracket has been read too, so 4 - 2 gives offset 2, the last digit. The
        // text `12` has nothing more to read, so 2 - 1 gives 1. The digit test tells this from
        // `12` with a blank behind it, where the whole text is also consumed but the last
        // character is not the number's.
        m_at = (c == m_text.size() && is_digit(m_text.back())) ? c - 1 : c - 2;
        m_engine.set_at(m_at);
    }

    bool value(Scalar& s) {
        const bool ok = m_engine.on_scalar(s);
        // At depth 0 the scalar is the root itself; parse_error then treats what comes later as
        // trailing.
        if (m_depth == 0) m_root_end = m_at + 1;
        return ok;
    }
    bool start(bool object) {
        token();
        // The count rises before the test, so max_depth containers may be open at once, and one
        // more is refused before the engine is told of it.
        if (++m_depth > m_max_depth) return m_engine.fault("recursion limit exceeded");
        return m_engine.on_open(object);
    }
    bool end() {
        token();
        // Lowered before the test below, so that the outermost container ends at depth 0 and marks
        // the end of the root.
        --m_depth;
        const bool ok = m_engine.on_close();
        if (m_depth == 0) m_root_end = m_at + 1;
        return ok;
    }

    Engine& m_engine;
    std::string_view m_text;
    std::size_t m_max_depth;
    const char* const* m_mark;
    std::size_t m_depth = 0;
    std::size_t m_at = 0;
    std::size_t m_root_end = Engine::no_position;
};

}  // namespace

Result<> read_text_into(const ShapeBase& shape, void* target, std::string_view text, const ReadOptions& options) {
    Engine engine(shape, target, text, true);
    // Shared by the iterators and the handler, and must outlive the parse. Starting at the first
    // character makes consumed() 0 before anything is read.
    const char* mark = text.data();
    TextHandler handler(engine, text, options.max_depth, &mark);
    TrackingIterator first(text.data(), &mark);
    TrackingIterator last(text.data() + text.size(), &mark);
    bool ok = false;
    try {
        // The `true` makes the parser refuse anything but white space after the root, which is how
        // trailing characters reach parse_error. The `false` leaves comments as syntax faults.
        ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("JSON could not be read: ") + e.what());
    }
    // Asked before `ok`, because syntax faults are recorded in the engine too and its fault says
    // more than the parser's plain false.
    if (engine.failed()) return std::unexpected(engine.take_fault());
    if (!ok) return fail("JSON could not be read");
    return {};
}

Result<> read_value_into(const ShapeBase& shape, void* target, const nlohmann::json& value, bool movable) {
    Engine engine(shape, target, {}, false);
    try {
        // The result can be dropped, since a failure stays recorded in the engine and is asked for
        // below.
        engine.on_value(value, movable);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("JSON could not be read: ") + e.what());
    }
    if (engine.failed()) return std::unexpected(engine.take_fault());
    return {};
}

}  // namespace platform::json::detail
