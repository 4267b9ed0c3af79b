// Reads URL inputs as JSON lines, [input, base or null], and writes for each
// one JSON line with what platform/url makes of it, for crosscheck.mjs to
// compare with Node's URL.
#include "platform/url/url.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace {

using platform::url::Url;

// The answer is written by hand: building a JSON object per input costs
// more than parsing the URL, and the tool runs under the sanitizers.
void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(',');
    append_string(out, name);
    out.push_back(':');
    append_string(out, value);
}

void describe(std::string& out, const platform::Result<Url>& url) {
    if (!url) {
        out.append("{\"ok\":false");
        append_field(out, "message", url.error().message);
        append_field(out, "kind", url.error().kind);
        out.append("}\n");
        return;
    }
    out.append("{\"ok\":true");
    append_field(out, "href", url->href());
    append_field(out, "origin", url->origin().serialize());
    append_field(out, "protocol", url->protocol());
    append_field(out, "username", url->username());
    append_field(out, "password", url->password());
    append_field(out, "host", url->host());
    append_field(out, "hostname", url->hostname());
    append_field(out, "port", url->port() ? std::to_string(*url->port()) : std::string());
    append_field(out, "pathname", url->pathname());
    append_field(out, "search", url->search());
    append_field(out, "hash", url->hash());
    if (url->scheme() == "blob" && url->origin().opaque) {
        // Why the wrapped URL gave no origin, so that an IDNA refusal
        // inside it can be told from a real difference.
        const auto inner = Url::parse(url->pathname());
        if (!inner) {
            append_field(out, "inner_message", inner.error().message);
            append_field(out, "inner_kind", inner.error().kind);
        }
    }
    out.append("}\n");
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const auto request = nlohmann::json::parse(line);
        const auto input = request.at(0).get<std::string>();
        if (request.size() > 1 && request.at(1).is_string()) {
            auto base = Url::parse(request.at(1).get<std::string>());
            if (base) {
                describe(out, Url::parse(input, &*base));
            } else {
                describe(out, base);
            }
        } else {
            describe(out, Url::parse(input));
        }
    }
    std::cout << out;
    return 0;
}
