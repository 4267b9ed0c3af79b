/*
 * Loads, checks, creates and rewrites the JSON file that holds the signing seed, its public key
 * and an optional Gateway token. A load sends a missing file to generation and persisting, and an
 * existing one through a bounded read and the parser. Damage leads to quarantine, which generates
 * and persists a replacement, while an unsupported version is reported and its content left alone.
 * Token changes are made on a clone that is persisted before it enters the caller's state, so
 * memory never runs ahead of the disk. The only mutable state shared between calls is the test
 * hook, which has its own mutex.
 */
#include "connection/gateway_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "connection/connection_text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zentrova_desktop::gateway_identity {
namespace {

using platform::fail;
using platform::SecretString;

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string errno_text(int error) { return std::strerror(error); }

// Wipes the bytes a string holds when it goes.
struct WipedString {
    std::string text;
    // Reaches only the buffer that text owns at this moment. One dropped earlier when the string
    // grew is not wiped, so fill it without reallocating.
    ~WipedString() { platform::wipe(text); }
};

// Holds a raw seed, so that each early return in the functions below clears it without a call of
// its own.
struct WipedKey {
    Key bytes{};
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Parses JSON while refusing a key that occurs twice in one object.
nlohmann::json parse_strict(std::string_view text) {
    // One set of seen keys for each object still open, innermost last. In {"a":{"b":1},"b":2} the
    // inner b goes into the second set, which is dropped at the closing brace, so the outer b is
    // no duplicate.
    std::vector<std::set<std::string>> keys;
    nlohmann::json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        else if (event == E::object_end) keys.pop_back();
        else if (event == E::key && !keys.empty()) {
            // Without this check the library would silently keep one of the two values. The
            // exception leaves through parse and is caught in parse_device_identity, which turns
            // it into a damage reason.
            if (!keys.back().insert(parsed.get<std::string>()).second)
                throw std::runtime_error(connection_text::concat("duplicate field `", parsed.get<std::string>(), "`"));
        }
        // True keeps the value just parsed; false would drop it from the document.
        return true;
    };
    return nlohmann::json::parse(text, callback);
}

std::string invalid(std::string_view fault) { return connection_text::concat("Gateway device identity is invalid: ", fault); }

// A time before the epoch is refused because the cast to unsigned would turn it into a huge
// number.
platform::Result<std::uint64_t> now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return fail("Could not read system time: the clock is before the Unix epoch");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// An empty result has two meanings, told apart by fault: still empty means an optional field was
// absent or null, and text in it means the field was bad. A required null gets past the first test
// and fails as a non-string. Callers must look at fault before they use the result.
std::optional<std::string> read_text_field(const nlohmann::json& object, const char* key, bool required,
                                           std::string& fault) {
    const auto it = object.find(key);
    if (it == object.end() || (!required && it->is_null())) {
        if (required) fault = connection_text::concat("missing field `", key, "`");
        return std::nullopt;
    }
    if (!it->is_string()) {
        fault = connection_text::concat("invalid type for field `", key, "`: expected a string");
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// Hashes the 32 raw key bytes, not their base64 text, and gives 64 lowercase hex digits. The
// parser compares deviceId with this exactly, so changing the form would make stored identities
// count as damaged.
std::string device_fingerprint(const Key& public_key) {
    return platform::crypto::hex_lower(platform::crypto::sha256(std::span<const std::uint8_t>(public_key)));
}

platform::Result<Key> decode_device_key(std::string_view text, std::string_view label) {
    auto decoded = platform::crypto::base64_decode(text);
    if (!decoded) return fail(connection_text::concat("Gateway device ", label, " key is invalid."));
    Key key{};
    const bool right = decoded->size() == key.size();
    if (right) std::memcpy(key.data(), decoded->data(), key.size());
    // The decoded bytes may be the private seed, so they are wiped before the length is acted on;
    // a key of the wrong length is cleared too. The error messages name only the label, never the
    // text.
    sodium_memzero(decoded->data(), decoded->size());
    if (!right) return fail(connection_text::concat("Gateway device ", label, " key has the wrong length."));
    return key;
}

// Checks run from the outside in: JSON syntax, version, fields, then the key material. The version
// comes before the other fields so that a file with another layout is a VersionRefusal and not
// damage, since the loader moves damaged files aside and replaces them.
ParsedIdentity parse_device_identity(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = parse_strict(bytes);
    } catch (const std::exception& e) {
        // The parser quotes the text it last read, which may be part of the
        // private key or the token; the reason goes to the log.
        std::string_view what = e.what();
        // If the marker is not found, find gives npos and substr keeps the whole message.
        what = what.substr(0, what.find("; last read:"));
        return DamageReason{invalid(what)};
    }
    if (!document.is_object()) return DamageReason{invalid("expected a JSON object")};
    const auto version = document.find("version");
    if (version == document.end()) return DamageReason{invalid("missing field `version`")};
    // The range is tested on the signed 64-bit value. An unsigned number too large for that type
    // comes out negative and is refused as well.
    if (!version->is_number_integer() || version->get<std::int64_t>() < 0 || version->get<std::int64_t>() > 255)
        return DamageReason{invalid("invalid value for field `version`: expected an integer from 0 to 255")};
    const auto found = static_cast<unsigned>(version->get<std::int64_t>());
    // A version of 2 is refused as VersionRefusal{2}, while 300 has already been reported as
    // damage above.
    if (found != k_identity_version) return VersionRefusal{found};

    std::string fault;
    GatewayDeviceIdentity identity;
    // Once fault is set the later reads are skipped, so the first bad field is the one reported.
    // With fault empty all three values are present, which is what makes the dereferences below
    // valid.
    auto device_id = read_text_field(document, "deviceId", true, fault);
    auto public_key = fault.empty() ? read_text_field(document, "publicKey", true, fault) : std::nullopt;
    auto private_key = fault.empty() ? read_text_field(document, "privateKey", true, fault) : std::nullopt;
    if (!fault.empty()) {
        if (private_key) platform::wipe(*private_key);
        return DamageReason{invalid(fault)};
    }
    identity.deviceId = std::move(*device_id);
    identity.publicKey = std::move(*public_key);
    identity.privateKey = SecretString(std::move(*private_key));
    const auto created = document.find("createdAtMs");
    if (created == document.end()) return DamageReason{invalid("missing field `createdAtMs`")};
    // Accepts either integer form as long as it is not negative. Both -1 and 1.5 are refused, so
    // the conversion to uint64 below cannot wrap or cut off a fraction.
    if (!created->is_number_unsigned() && !(created->is_number_integer() && created->get<std::int64_t>() >= 0))
        return DamageReason{invalid("invalid type for field `createdAtMs`: expected an unsigned integer")};
    identity.createdAtMs = created->get<std::uint64_t>();
    // Absent and null both mean no token, but an empty string counts as present in the binding
    // check at the end.
    auto token = read_text_field(document, "deviceToken", false, fault);
    auto token_gateway = fault.empty() ? read_text_field(document, "deviceTokenGateway", false, fault) : std::nullopt;
    if (token) identity.deviceToken = SecretString(std::move(*token));
    if (!fault.empty()) return DamageReason{invalid(fault)};
    identity.deviceTokenGateway = std::move(token_gateway);
    // read_text_field returned copies, so the document still holds its own text of both secrets.
    // get_ref reaches those strings in place; get would only wipe another copy.
    if (auto it = document.find("deviceToken"); it != document.end() && it->is_string())
        platform::wipe(it->get_ref<std::string&>());
    if (auto it = document.find("privateKey"); it != document.end() && it->is_string())
        platform::wipe(it->get_ref<std::string&>());

    WipedKey seed;
    if (auto decoded = decode_device_key(identity.privateKey.expose(), "private")) seed.bytes = *decoded;
    else return DamageReason{decoded.error().message};
    auto public_bytes = decode_device_key(identity.publicKey, "public");
    if (!public_bytes) return DamageReason{public_bytes.error().message};

    // Derives the public key again from the seed, so a file whose two keys are each well formed
    // but do not belong together is caught here, before anything is signed with them. The expanded
    // secret key is a by-product that contains the seed, and is wiped at once.
    Key derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(derived.data(), expanded.data(), seed.bytes.data());
    sodium_memzero(expanded.data(), expanded.size());
    if (derived != *public_bytes) return DamageReason{"Gateway device identity keypair is invalid."};
    // deviceId is derived data, so it must match the key exactly, including the lowercase hex.
    if (identity.deviceId != device_fingerprint(*public_bytes))
        return DamageReason{"Gateway device identity fingerprint is invalid."};
    // A token and the Gateway it belongs to are stored both or neither. A token alone could not be
    // matched to a Gateway, so half a pair counts as damage.
    if (identity.deviceToken.has_value() != identity.deviceTokenGateway.has_value())
        return DamageReason{"Gateway device token binding is invalid."};
    return identity;
}

platform::Result<GatewayDeviceIdentity> generate_device_identity() {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) return fail("Could not generate Gateway device identity: libsodium did not start");
    WipedKey seed;
    platform::crypto::random_bytes(std::span<std::uint8_t>(seed.bytes));
    Key public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.bytes.data());
    sodium_memzero(expanded.data(), expanded.size());
    auto created = now_ms();
    if (!created) return std::unexpected(created.error());
    GatewayDeviceIdentity identity;
    identity.deviceId = device_fingerprint(public_key);
    identity.publicKey = platform::crypto::base64_encode(std::span<const std::uint8_t>(public_key));
    // Stores the 32-byte seed, not the 64-byte expanded key, because decode_device_key accepts
    // only 32 bytes and the parser expands the seed again.
    identity.privateKey = SecretString(platform::crypto::base64_encode(std::span<const std::uint8_t>(seed.bytes)));
    identity.createdAtMs = *created;
    return identity;
}

// The ordered type writes the fields in the order they are set here. Missing token fields are left
// out, not written as null. Field names must stay the same as those parse_device_identity looks
// up.
std::string encode_device_identity(const GatewayDeviceIdentity& identity) {
    nlohmann::ordered_json object;
    object["version"] = identity.version;
    object["deviceId"] = identity.deviceId;
    object["publicKey"] = identity.publicKey;
    object["privateKey"] = std::string(identity.privateKey.expose());
    object["createdAtMs"] = identity.createdAtMs;
    if (identity.deviceToken) object["deviceToken"] = std::string(identity.deviceToken->expose());
    if (identity.deviceTokenGateway) object["deviceTokenGateway"] = *identity.deviceTokenGateway;
    std::string text = object.dump();
    // The JSON object holds copies of the secrets, which are wiped once dump has made the text.
    // The returned text contains them too.
    platform::wipe(object["privateKey"].get_ref<std::string&>());
    // The test is needed: indexing a missing key would insert a null, and get_ref to a string
    // would throw on it.
    if (identity.deviceToken) platform::wipe(object["deviceToken"].get_ref<std::string&>());
    return text;
}

platform::Result<void> persist_device_identity(const std::filesystem::path& path,
                                               const GatewayDeviceIdentity& identity) {
    WipedString text{encode_device_identity(identity)};
    const auto parent = path.parent_path();
    // A bare file name such as id.json has an empty parent and is refused, so nothing is written
    // relative to the working directory.
    if (parent.empty()) return fail("Gateway device identity path has no parent directory.");
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(connection_text::concat("Could not create Gateway device identity directory: ", ec.message()));
    // The mode goes on the temporary file before the rename and the directory
    // is flushed after it, so a failure never leaves a replaced file behind
    // with the wrong mode and a crash never loses the new identity.
    platform::fs::AtomicWriteOptions options;
    options.mode = 0600;
    // The random part keeps two writers from using the same temporary file.
    options.temporary_name = [] { return connection_text::concat(".gateway-device-", platform::crypto::uuid_v4(), ".tmp"); };
    auto written = platform::fs::write_file_atomic(path, text.text, options);
    if (!written) return fail(connection_text::concat("Could not persist Gateway device identity: ", written.error().message));
    return {};
}

// Moves the file aside under a name such as name.corrupt-1700000000000-uuid, then writes a fresh
// identity at the old path. The replacement has a new deviceId and no device token. If generating
// or persisting fails after the rename, the path stays empty and the next load takes its
// missing-file branch. The reason is logged, so it must not carry secret text.
platform::Result<GatewayDeviceIdentity> quarantine_device_identity(const std::filesystem::path& path,
                                                                   std::string_view reason) {
    if (!path.has_filename()) return fail("Gateway device identity path has no file name.");
    const std::string name = platform::text::decode_utf8_lossy(path.filename().string());
    auto when = now_ms();
    if (!when) return std::unexpected(when.error());
    const auto aside = path.parent_path() / connection_text::concat(name, ".corrupt-", *when, "-", platform::crypto::uuid_v4());
    std::error_code ec;
    // rename acts on the path itself: if that is a symbolic link, the link is moved and its target
    // stays where it was. The new name is in the same directory, so no copy between file systems
    // is needed.
    std::filesystem::rename(path, aside, ec);
    if (ec) return fail(connection_text::concat("Could not quarantine corrupt Gateway device identity: ", ec.message()));
    platform::log::line({"Gateway device identity was corrupt (", reason, "); quarantined at ", aside.string()});
    auto identity = generate_device_identity();
    if (!identity) return std::unexpected(identity.error());
    if (auto persisted = persist_device_identity(path, *identity); !persisted) return std::unexpected(persisted.error());
    return identity;
}

namespace {

std::mutex g_after_inspect_mutex;
std::function<void()> g_after_inspect;

// Copies the hook under the lock but calls it after release. The mutex is not recursive, so a step
// that creates or destroys a ScopedAfterInspect would otherwise deadlock.
void run_after_inspect() {
    std::function<void()> step;
    {
        std::lock_guard lock(g_after_inspect_mutex);
        step = g_after_inspect;
    }
    if (step) step();
}

// Closes the descriptor when it goes.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// At most `limit` bytes of the open file. The buffer is reserved whole, so
// no reallocation leaves a copy of the bytes behind, and wiped on failure.
platform::Result<std::string> read_bounded(int fd, std::size_t limit) {
    WipedString bytes;
    bytes.text.reserve(limit);
    char buffer[8192];
    while (bytes.text.size() < limit) {
        // Never asks for more than is left, so the reserved capacity is enough. With a limit of
        // 65537 and full reads, eight rounds take 8192 bytes each and the ninth asks for 1.
        const std::size_t want = std::min(sizeof buffer, limit - bytes.text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved first, because later calls may change errno.
            const int error = errno;
            sodium_memzero(buffer, sizeof buffer);
            return fail(errno_text(error));
        }
        if (n == 0) break;
        bytes.text.append(buffer, static_cast<std::size_t>(n));
    }
    sodium_memzero(buffer, sizeof buffer);
    // Moves the text out and leaves an empty string, so the destructor of bytes does not wipe what
    // the caller receives. Wiping it is now up to the caller.
    return std::exchange(bytes.text, {});
}

}  // namespace

platform::Result<DeviceIdentityState> load_or_create_device_identity(const std::filesystem::path& path) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0) {
        const int error = errno;
        // Only a path that does not exist leads to a new identity. Other errors, such as a denied
        // directory, are returned, so an identity that merely cannot be reached is not replaced.
        if (error != ENOENT) return fail(connection_text::concat("Could not inspect Gateway device identity: ", errno_text(error)));
        auto identity = generate_device_identity();
        if (!identity) return std::unexpected(identity.error());
        if (auto persisted = persist_device_identity(path, *identity); !persisted)
            return std::unexpected(persisted.error());
        return DeviceIdentityState{path, std::move(*identity)};
    }
    const bool link_at_start = S_ISLNK(link_info.st_mode);
    struct stat info = link_info;
    // A link whose target is missing fails here and does not count as a missing file, since lstat
    // found the link itself.
    if (link_at_start && ::stat(path.c_str(), &info) != 0)
        return fail(connection_text::concat("Could not inspect Gateway device identity: ", errno_text(errno)));
    // Tested before the open, so that a device or pipe already at the path is not opened at all.
    if (!S_ISREG(info.st_mode)) return fail("Gateway device identity path is not a regular file.");
    run_after_inspect();
    // Only a link seen above is followed. Non-blocking, so that a pipe put
    // in place of the file cannot hold the load; a regular file ignores it.
    OpenFile file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (link_at_start ? 0 : O_NOFOLLOW));
    if (file.fd < 0)
        return fail(connection_text::concat("Could not read Gateway device identity: ", errno_text(errno)));
    // The path may have changed since the first look, so type and size are taken again from the
    // open descriptor, the same file that is then secured and read.
    if (::fstat(file.fd, &info) != 0)
        return fail(connection_text::concat("Could not inspect Gateway device identity: ", errno_text(errno)));
    if (!S_ISREG(info.st_mode)) return fail("Gateway device identity path is not a regular file.");
    // Comes before the read and the parse, so a file that turns out to be damaged is already
    // limited to its owner when it is moved aside.
    if (::fchmod(file.fd, 0600) != 0)
        return fail(connection_text::concat("Could not secure Gateway device identity: ", errno_text(errno)));
    const std::string too_large = connection_text::concat("file exceeds ", k_identity_max_bytes, " bytes");
    auto quarantine = [&](std::string_view reason) -> platform::Result<DeviceIdentityState> {
        auto identity = quarantine_device_identity(path, reason);
        if (!identity) return std::unexpected(identity.error());
        return DeviceIdentityState{path, std::move(*identity)};
    };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Skips the read when the size already rules the file out.
    if (size > k_identity_max_bytes) return quarantine(too_large);
    // The extra byte reveals a file that grew after fstat: 65536 bytes are accepted, while a read
    // that yields 65537 is quarantined as too large.
    auto bytes = read_bounded(file.fd, k_identity_max_bytes + 1);
    if (!bytes) return fail(connection_text::concat("Could not read Gateway device identity: ", bytes.error().message));
    WipedString read{std::move(*bytes)};
    ::close(std::exchange(file.fd, -1));
    if (read.text.size() > k_identity_max_bytes) return quarantine(too_large);
    auto parsed = parse_device_identity(read.text);
    if (auto* identity = std::get_if<GatewayDeviceIdentity>(&parsed))
        return DeviceIdentityState{path, std::move(*identity)};
    // Only damage leads to a replacement. A VersionRefusal falls through to the error below and
    // the file keeps its content.
    if (auto* damage = std::get_if<DamageReason>(&parsed)) return quarantine(damage->text);
    return fail(connection_text::concat("Gateway device identity was written by a different version of Zentrova (identity version ", std::get<VersionRefusal>(parsed).version, "; this build supports ", k_identity_version, "); this build will not replace it."));
}

namespace testing {

// Keeps the hook it replaces so that scopes can nest. They must end in reverse order of creation,
// or an outer hook is restored wrongly.
ScopedAfterInspect::ScopedAfterInspect(std::function<void()> step) {
    std::lock_guard lock(g_after_inspect_mutex);
    m_previous = std::exchange(g_after_inspect, std::move(step));
}

ScopedAfterInspect::~ScopedAfterInspect() {
    std::lock_guard lock(g_after_inspect_mutex);
    g_after_inspect = std::move(m_previous);
}

}  // namespace testing

// Copies field by field, so a field added to GatewayDeviceIdentity must be added here too.
// Otherwise storing or clearing a token would write the file without its value.
GatewayDeviceIdentity clone_device_identity(const GatewayDeviceIdentity& identity) {
    GatewayDeviceIdentity copy;
    copy.version = identity.version;
    copy.deviceId = identity.deviceId;
    copy.publicKey = identity.publicKey;
    copy.privateKey = identity.privateKey;
    copy.createdAtMs = identity.createdAtMs;
    copy.deviceToken = identity.deviceToken;
    copy.deviceTokenGateway = identity.deviceTokenGateway;
    return copy;
}

// Trims the token, and returns without a disk write when the same token is already bound to the
// same Gateway. A token for another Gateway replaces the old pair, as there is room for one.
platform::Result<void> store_device_token(DeviceIdentityState& state, std::string_view gateway_key,
                                          std::string_view token) {
    const auto trimmed = platform::text::trim(token);
    if (trimmed.empty()) return fail("Gateway issued an empty device token.");
    const SecretString wanted(trimmed);
    const auto& current = state.identity;
    if (current.deviceToken && *current.deviceToken == wanted && current.deviceTokenGateway &&
        *current.deviceTokenGateway == gateway_key)
        return {};
    auto copy = clone_device_identity(current);
    copy.deviceToken = wanted;
    copy.deviceTokenGateway = std::string(gateway_key);
    // If the write fails, state still holds the old token.
    if (auto persisted = persist_device_identity(state.path, copy); !persisted) return persisted;
    state.identity = std::move(copy);
    return {};
}

platform::Result<void> clear_device_token(DeviceIdentityState& state, std::string_view gateway_key) {
    // A token bound to another Gateway is left alone, and that counts as success. So does having
    // no token, which makes repeated calls harmless.
    if (!state.identity.deviceTokenGateway || *state.identity.deviceTokenGateway != gateway_key) return {};
    auto copy = clone_device_identity(state.identity);
    // Both go together, because the parser treats one without the other as damage.
    copy.deviceToken.reset();
    copy.deviceTokenGateway.reset();
    if (auto persisted = persist_device_identity(state.path, copy); !persisted) return persisted;
    state.identity = std::move(copy);
    return {};
}

}  // namespace zentrova_desktop::gateway_identity
