// Reading the configuration and the release manifest with the strict record
// reader, and the RFC 3339 dates of the manifest.
#include "updater_plugin/config.hpp"

#include <cstdio>

#include "platform/json/convert.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "updater_plugin/error.hpp"

namespace korvi_plugin_updater {

namespace {

namespace json = platform::json;
using platform::url::Url;

// Pairs the two directions: Url::parse turns the text into a Url when reading and href() gives the
// text back when writing, so the JSON side stays a plain string.
json::Shape<Url> url_shape() {
    return json::converted<Url, std::string>(
        [](std::string&& text) -> platform::Result<Url> { return Url::parse(text); },
        [](const Url& url) -> platform::Result<std::string> { return url.href(); }, "a string");
}

// Names a JSON value for the "invalid type" messages of install_mode_shape. Scalars show their
// content, for example 5 gives "integer `5`", while arrays and objects are only named by kind,
// which keeps messages short.
std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // The replace handler matters because dump() throws on invalid UTF-8 by default, and
            // building an error message must not throw.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// The externally tagged form: the name as a text, or an object whose one key
// is the name and whose value is null.
json::Shape<WindowsUpdateInstallMode> install_mode_shape() {
    // Static storage lets the lambdas below use the table without capturing it and keeps it alive
    // after this function has returned. Reading and writing share it, so a new mode needs one
    // entry here, plus the list in the error text of by_name.
    static const std::pair<const char*, WindowsUpdateInstallMode> names[] = {
        {"basicUi", WindowsUpdateInstallMode::BasicUi},
        {"quiet", WindowsUpdateInstallMode::Quiet},
        {"passive", WindowsUpdateInstallMode::Passive},
    };
    // The match is exact and case-sensitive: "basicUi" is found, "basicui" is an unknown variant.
    auto by_name = [](const std::string& name) -> platform::Result<WindowsUpdateInstallMode> {
        for (const auto& [text, mode] : names)
            if (name == text) return mode;
        return platform::fail("unknown variant `" + name + "`, expected one of `basicUi`, `quiet`, `passive`");
    };
    // Both "quiet" and {"quiet": null} read as Quiet, but writing produces only the plain text
    // form. by_name is captured by copy because the shape outlives this function's locals.
    return json::converted<WindowsUpdateInstallMode, nlohmann::json>(
        [by_name](nlohmann::json&& value) -> platform::Result<WindowsUpdateInstallMode> {
            if (value.is_string()) return by_name(value.get<std::string>());
            if (value.is_object()) {
                // This has to come before begin() is used below: an empty object has no first
                // entry to dereference. It also refuses objects naming two modes.
                if (value.size() != 1) {
                    return platform::fail("invalid length " + std::to_string(value.size()) +
                                          ", expected map containing 1 entry");
                }
                auto mode = by_name(value.begin().key());
                if (!mode) return mode;
                // The name is looked up first, so {"loud": 1} is reported as an unknown variant,
                // while {"quiet": 1} gets as far as "invalid type: integer `1`, expected unit
                // variant".
                if (!value.begin().value().is_null()) {
                    return platform::fail("invalid type: " + describe_value(value.begin().value()) +
                                          ", expected unit variant");
                }
                return mode;
            }
            return platform::fail("invalid type: " + describe_value(value) + ", expected string or map");
        },
        [](const WindowsUpdateInstallMode& mode) -> platform::Result<nlohmann::json> {
            for (const auto& [text, m] : names)
                if (m == mode) return nlohmann::json(text);
            return platform::fail("unknown install mode");
        },
        "string or map");
}

// The record is a function-local static, built on the first call, so the returned reference stays
// valid for config_record to use. Each member is accepted in camel case and in kebab case.
const json::Record<WindowsConfig>& windows_record() {
    static const auto record =
        json::Record<WindowsConfig>("struct WindowsConfig")
            .member({"installerArgs", "installer-args"}, &WindowsConfig::installer_args, json::Flag::defaulted)
            .member({"installMode", "install-mode"}, &WindowsConfig::install_mode, install_mode_shape(),
                    json::Flag::defaulted);
    return record;
}

// Describes the whole plugin configuration, with the Windows part delegated to windows_record. It
// covers only the form of the JSON; the rule that ties endpoints to the transport flag involves
// two members and is applied afterwards in read_config.
const json::Record<Config>& config_record() {
    static const auto record =
        json::Record<Config>("struct Config")
            .member({"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
                    &Config::dangerous_insecure_transport_protocol, json::Flag::optional)
            .member({"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
                    &Config::dangerous_accept_invalid_certs, json::Flag::optional)
            .member({"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
                    &Config::dangerous_accept_invalid_hostnames, json::Flag::optional)
            .member("endpoints", &Config::endpoints, url_shape(), json::Flag::optional)
            .member("pubkey", &Config::pubkey)
            .member("windows", &Config::windows, windows_record());
    return record;
}

// Staging form of the manifest, wide enough for both layouts: a map of platforms, or a single url
// and signature at the top level. The layout fields are optional because read_release_manifest,
// not the record, decides which of them must be present.
struct InnerRemoteRelease {
    SemVer version;
    std::optional<std::string> notes;
    // Kept as text here; read_release_manifest parses it, so that a bad date can be reported with
    // the field's name.
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, ReleaseManifestPlatform>> platforms;
    std::optional<Url> url;
    std::optional<std::string> signature;
};

// Reads a version with or without a leading "v"; writing uses to_string and does not put the
// prefix back.
json::Shape<SemVer> version_shape() {
    return json::converted<SemVer, std::string>(
        [](std::string&& text) -> platform::Result<SemVer> {
            // A view into text, so stripping copies nothing. Every leading lower-case v goes, so
            // "v1.2.3" and "vv1.2.3" both become "1.2.3", and a lone "v" reaches parse_semver as
            // empty input.
            std::string_view rest = text;
            while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
            return parse_semver(rest);
        },
        [](const SemVer& version) -> platform::Result<std::string> { return to_string(version); }, "a string");
}

const json::Record<ReleaseManifestPlatform>& platform_record() {
    static const auto record = json::Record<ReleaseManifestPlatform>("struct ReleaseManifestPlatform")
                                   .member("url", &ReleaseManifestPlatform::url, url_shape())
                                   .member("signature", &ReleaseManifestPlatform::signature);
    return record;
}

// The version may be given under "version" or "name"; both fill the same field. The entries under
// "platforms" are read with platform_record, where url and signature belong to each entry.
const json::Record<InnerRemoteRelease>& release_record() {
    static const auto record = json::Record<InnerRemoteRelease>("struct InnerRemoteRelease")
                                   .member({"version", "name"}, &InnerRemoteRelease::version, version_shape())
                                   .member("notes", &InnerRemoteRelease::notes)
                                   .member("pub_date", &InnerRemoteRelease::pub_date)
                                   .member("platforms", &InnerRemoteRelease::platforms, platform_record())
                                   .member("url", &InnerRemoteRelease::url, url_shape())
                                   .member("signature", &InnerRemoteRelease::signature);
    return record;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not, since centuries count only when
// divisible by 400.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to lie in 1 to 12, because it is used as a table index without a
// check.
unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && leap_year(year)) return 29;
    return days[month - 1];
}

// Reads exactly `count` digits at `at`.
bool fixed_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    // Covers a start position beyond the end as well, so callers may pass offsets they have not
    // compared with the length.
    if (at + count > text.size()) return false;
    // The result is built up in place, so after a failure it may hold the digits read so far and
    // must not be used.
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

// Works through the text from left to right: the fixed 19 characters of date and time, an optional
// fraction, then a mandatory offset, and nothing after it. The date and time are stored as
// written, with the offset beside them rather than applied to them.
platform::Result<OffsetDateTime> parse_rfc3339(std::string_view text) {
    OffsetDateTime time;
    unsigned year = 0;
    auto malformed = [] { return platform::fail("input is not an RFC 3339 date-time with offset"); };
    auto out_of_range = [] { return platform::fail("a component of the date-time is out of range"); };
    if (text.empty()) return platform::fail("premature end of input");
    // The order of the tests matters: the length is checked before positions 4 to 16 are indexed,
    // so a short input is never read past its end.
    if (!fixed_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
        text[16] != ':') {
        // Any input under 19 characters counts as cut off, even if what is there is wrong: "abc"
        // reports a premature end, not a malformed date.
        return text.size() < 19 ? platform::fail("premature end of input") : malformed();
    }
    if (!fixed_digits(text, 5, 2, time.month) || !fixed_digits(text, 8, 2, time.day) ||
        !fixed_digits(text, 11, 2, time.hour) || !fixed_digits(text, 14, 2, time.minute) ||
        !fixed_digits(text, 17, 2, time.second)) {
        return malformed();
    }
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return malformed();
    time.year = static_cast<int>(year);
    // The month is tested first so that days_in_month gets a valid index. 2023-02-29 fails here,
    // and so does a second of 60.
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > days_in_month(time.year, time.month) ||
        time.hour > 23 || time.minute > 59 || time.second > 59) {
        return out_of_range();
    }
    // The length of "2024-05-01T12:30:00", the part already consumed.
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // Weight of the first fraction digit in nanoseconds: ".25" adds 200000000 and then
        // 50000000. After nine digits the weight has fallen to 0, so further digits are consumed
        // but add nothing; the value is truncated, not rounded.
        std::uint32_t scale = 100000000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            time.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot must be followed by at least one digit.
        if (at == start) return malformed();
    }
    if (at >= text.size()) return platform::fail("premature end of input");
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        unsigned hours = 0;
        unsigned minutes = 0;
        // The offset takes six characters, such as "+05:30". The index is checked before the colon
        // is looked at, and running out of text is told apart from a wrong character.
        if (!fixed_digits(text, at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !fixed_digits(text, at + 4, 2, minutes)) {
            return at + 6 > text.size() ? platform::fail("premature end of input") : malformed();
        }
        if (hours > 23 || minutes > 59) return out_of_range();
        const int offset = static_cast<int>(hours * 60 + minutes);
        // Signed minutes: "-05:30" becomes -330. "-00:00" becomes 0 and can no longer be told from
        // "Z".
        time.offset_minutes = text[at] == '-' ? -offset : offset;
        at += 6;
    } else {
        return malformed();
    }
    if (at != text.size()) return platform::fail("trailing input");
    return time;
}

// Inverse of parse_rfc3339 for the values it yields, in one spelling: "T" as separator, no
// trailing zeros in the fraction, and "Z" for a zero offset.
platform::Result<std::string> format_rfc3339(const OffsetDateTime& time) {
    // RFC 3339 has exactly four digits for the year, so other years cannot be written.
    if (time.year < 0 || time.year > 9999) return platform::fail("Failed to format date");
    char buffer[64];
    int written = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", time.year, time.month, time.day,
                                time.hour, time.minute, time.second);
    std::string out(buffer, static_cast<std::size_t>(written));
    if (time.nanosecond != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09u", time.nanosecond);
        // Trailing zeros are dropped, so 120000000 becomes ".12". The loop stops before the dot
        // because the value is not zero.
        std::string fraction(buffer);
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (time.offset_minutes == 0) {
        out += "Z";
    } else {
        // The sign is written separately from the magnitude: for -30, dividing by 60 gives 0 and
        // would lose the minus, whereas this gives "-00:30".
        const int magnitude = time.offset_minutes < 0 ? -time.offset_minutes : time.offset_minutes;
        written = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", time.offset_minutes < 0 ? '-' : '+',
                                magnitude / 60, magnitude % 60);
        out.append(buffer, static_cast<std::size_t>(written));
    }
    return out;
}

// Reads the record first and then applies the rule that spans two members; a failure of either
// kind yields no configuration at all.
platform::Result<Config> read_config(const nlohmann::json& value) {
    auto config = json::read_value(config_record(), value);
    if (!config) return config;
    // One endpoint with another scheme rejects the whole configuration. When the flag is set, the
    // loop is skipped and the schemes are not looked at.
    if (!config->dangerous_insecure_transport_protocol) {
        for (const auto& endpoint : config->endpoints) {
            if (endpoint.scheme() != "https") {
                return platform::fail(UpdaterError(UpdaterError::Kind::InsecureEndpoint).message());
            }
        }
    }
    return config;
}

// Turns the staging form into a RemoteRelease whose packages hold either the platform map or one
// package. Fields are moved out of inner, so each is used once.
platform::Result<RemoteRelease> read_release_manifest(const nlohmann::json& value) {
    auto inner = json::read_value(release_record(), value);
    if (!inner) return std::unexpected(inner.error());
    RemoteRelease release;
    release.version = std::move(inner->version);
    release.notes = std::move(inner->notes);
    if (inner->pub_date) {
        auto date = parse_rfc3339(*inner->pub_date);
        if (!date) return platform::fail("invalid value for `pub_date`: " + date.error().message);
        release.pub_date = *date;
    }
    // A platforms map wins: a top-level url or signature beside it is ignored, and an empty map
    // still counts as present.
    if (inner->platforms) {
        release.data.packages = std::move(*inner->platforms);
        return release;
    }
    // Without a map both fields are required. The url is tested first, so it is the one named when
    // both are absent.
    if (!inner->url) return platform::fail("the `url` field was not set on the updater response");
    if (!inner->signature) return platform::fail("the `signature` field was not set on the updater response");
    release.data.packages = ReleaseManifestPlatform{std::move(*inner->url), std::move(*inner->signature)};
    return release;
}

// Builds a one-line text for people to read, not to parse back: texts are inserted without quotes
// or escaping.
std::string describe_release(const RemoteRelease& release) {
    auto entry = [](const ReleaseManifestPlatform& p) {
        return "ReleaseManifestPlatform { url: " + p.url.href() + ", signature: " + p.signature + " }";
    };
    std::string out = "RemoteRelease { version: " + to_string(release.version) +
                      ", notes: " + (release.notes ? *release.notes : "None") + ", pub_date: ";
    // The "?" stands in for a date that format_rfc3339 refuses, so describing a release cannot
    // fail on its date.
    out += release.pub_date ? format_rfc3339(*release.pub_date).value_or("?") : "None";
    out += ", data: ";
    if (const auto* flat = std::get_if<ReleaseData::Dynamic>(&release.data.packages)) {
        out += "Dynamic(" + entry(*flat) + ")";
    } else {
        out += "Static { platforms: {";
        bool first = true;
        for (const auto& [key, p] : std::get<ReleaseData::Static>(release.data.packages)) {
            out += (first ? " " : ", ") + key + ": " + entry(p);
            first = false;
        }
        out += " } }";
    }
    return out + " }";
}

// The views refer to string literals and so stay valid for the life of the program.
std::string_view package_format_key(PackageFormat format) {
    switch (format) {
        case PackageFormat::AppImage:
            return "appimage";
        case PackageFormat::Deb:
            return "deb";
        case PackageFormat::Rpm:
            return "rpm";
        case PackageFormat::App:
            return "app";
        case PackageFormat::Msi:
            return "msi";
        case PackageFormat::Nsis:
            return "nsis";
    }
    // Reached only by a value outside the cases above; with no default label, compilers can warn
    // when a new format is not handled.
    return "unknown";
}

}  // namespace korvi_plugin_updater
