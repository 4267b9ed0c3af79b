// Fuzzes the URL parser: the first line of the input is a base, the rest the
// URL (a URL holds no raw newline, the parser removes them). Checks that
// every serialisation parses back to itself, also after the setters and the
// query-pair and path-segment changes, and that form-urlencoded round-trips.
#include "platform/url/url.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using platform::url::Url;

void require(bool condition, const char* what, const std::string& href) {
    if (condition) return;
    std::fprintf(stderr, "url fuzz: %s: %s\n", what, href.c_str());
    std::abort();
}

void require_fixed_point(const Url& url, const char* after) {
    const auto again = Url::parse(url.href());
    require(again.has_value(), after, url.href());
    require(again->href() == url.href(), after, url.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    const std::string_view base_text = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
    const std::string_view input = newline == std::string_view::npos ? text : text.substr(newline + 1);

    const auto base = Url::parse(base_text);
    const auto url = Url::parse(input, base ? &*base : nullptr);
    if (!url) return 0;
    require_fixed_point(*url, "parse");
    require(url->href().starts_with(url->protocol()), "protocol", url->href());

    // The input's own pieces make the setter values, so that they vary.
    const std::string_view piece = input.substr(0, std::min<std::size_t>(input.size(), 24));
    {
        Url copy = *url;
        (void)copy.set_host(piece);
        require_fixed_point(copy, "set_host");
        (void)copy.set_hostname(piece);
        require_fixed_point(copy, "set_hostname");
        (void)copy.set_protocol(piece);
        require_fixed_point(copy, "set_protocol");
        (void)copy.set_port(static_cast<std::uint16_t>(size * 131));
        require_fixed_point(copy, "set_port");
        (void)copy.set_search(piece);
        require_fixed_point(copy, "set_search");
        (void)copy.set_hash(piece);
        require_fixed_point(copy, "set_hash");
        (void)copy.set_search("");
        (void)copy.set_hash("");
        require_fixed_point(copy, "clearing query and fragment");
    }
    {
        Url copy = *url;
        const auto pairs = copy.query_pairs();
        copy.set_query_pairs(pairs);
        require_fixed_point(copy, "set_query_pairs");
        require(copy.query_pairs() == pairs, "query pairs round trip", copy.href());
        copy.append_query_pair(piece, input);
        require_fixed_point(copy, "append_query_pair");
    }
    {
        Url copy = *url;
        const std::array<std::string_view, 2> segments = {piece, input};
        if (copy.append_path_segments(segments)) {
            require_fixed_point(copy, "append_path_segments");
            const auto after = copy.path_segments();
            require(after.has_value(), "path segments after append", copy.href());
        }
    }
    (void)url->origin().serialize();
    return 0;
}
