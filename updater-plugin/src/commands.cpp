/*
 * Answers the page's updater calls. updater_plugin_invoke matches the command name and runs the
 * body on a thread of its own, where Args reads the arguments, the updater functions do the work,
 * and the call is resolved with JSON or rejected with a message. State passes between calls
 * through the resource table: check stores an Update and answers its id, download stores the
 * package bytes under a second id, and install takes both. The page script at the end wraps these
 * ids in an Update class.
 */
#include "updater_plugin/commands.hpp"

#include "korvi/format.hpp"
#include "platform/fatal.hpp"
#include "platform/thread.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/install.hpp"
#include "updater_plugin/plugin.hpp"

namespace korvi_plugin_updater::commands {

namespace {

using Kind = UpdaterError::Kind;
using updater::Update;

// JSON integers may be held as signed or unsigned, so both are accepted when not below zero.
// Fractional types are refused, even 1.0.
bool non_negative_integer(const nlohmann::json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Reads the call's arguments by the shell's rules: absent and null are "not
// given"; a fault names the key and the command.
class Args {
public:
    // The command under the name the shell's bridge gives it, so that the
    // sentences read as the shell's own argument errors do.
    Args(std::string_view command, const nlohmann::json& args)
        : m_command(std::string(k_command_prefix) + std::string(command)), m_args(args) {}

    platform::Error fault(std::string_view key, std::string_view reason) const {
        return platform::Error(korvi::format("invalid args `{}` for command `{}`: {}", key, m_command, reason));
    }
    // The pointer refers into the call's arguments. Arguments that are not an object have no keys
    // to find, so everything then reads as not given.
    const nlohmann::json* given(std::string_view key) const {
        auto it = m_args.find(key);
        return it == m_args.end() || it->is_null() ? nullptr : &*it;
    }
    // Unlike the other readers, this one treats an absent key as a fault. The sign is tested
    // first, so the 64-bit read cannot wrap a negative number; 4294967295 is the largest id
    // accepted.
    platform::Result<std::uint32_t> id(std::string_view key) const {
        const auto* value = given(key);
        if (!value)
            return std::unexpected(fault(key, korvi::format("command {} missing required key {}", m_command, key)));
        if (!non_negative_integer(*value) || value->get<std::uint64_t>() > UINT32_MAX) {
            return std::unexpected(fault(key, "expected an unsigned 32-bit integer"));
        }
        return value->get<std::uint32_t>();
    }
    // Absent headers give an empty optional, while an empty list gives an empty map; prepared_copy
    // depends on the difference. Only the shape is checked here, and the callers check names and
    // values under their own error kinds.
    platform::Result<std::optional<HeaderMap>> headers() const {
        const auto* value = given("headers");
        if (!value) return std::optional<HeaderMap>{};
        if (!value->is_array()) return std::unexpected(fault("headers", "expected a sequence of [name, value] pairs"));
        HeaderMap pairs;
        for (const auto& pair : *value) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                return std::unexpected(fault("headers", "expected a sequence of [name, value] pairs of strings"));
            }
            pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        return pairs;
    }
    platform::Result<std::optional<std::chrono::milliseconds>> timeout() const {
        const auto* value = given("timeout");
        if (!value) return std::optional<std::chrono::milliseconds>{};
        if (!non_negative_integer(*value)) return std::unexpected(fault("timeout", "expected an unsigned integer"));
        const auto ms = value->get<std::uint64_t>();
        // Keeps the cast to a signed count below from turning a huge value into a negative
        // time-out.
        if (ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
            return std::unexpected(fault("timeout", "number out of range"));
        }
        return std::optional(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
    platform::Result<std::optional<std::string>> text(std::string_view key) const {
        const auto* value = given(key);
        if (!value) return std::optional<std::string>{};
        if (!value->is_string()) return std::unexpected(fault(key, "expected a string"));
        return std::optional(value->get<std::string>());
    }
    platform::Result<std::optional<bool>> flag(std::string_view key) const {
        const auto* value = given(key);
        if (!value) return std::optional<bool>{};
        if (!value->is_boolean()) return std::unexpected(fault(key, "expected a boolean"));
        return std::optional(value->get<bool>());
    }

private:
    std::string m_command;
    // Held by reference, so the arguments must outlive this object.
    const nlohmann::json& m_args;
};

std::unexpected<platform::Error> failure(const UpdaterError& error) { return std::unexpected(error.to_error()); }

// Wraps one name in a header map to reuse has_header's rule on letter case.
bool same_name(std::string_view a, std::string_view b) { return has_header({{std::string(a), {}}}, b); }

// A download with the call's DownloadEvent messages: "Started" before the
// first "Progress", one "Progress" per chunk, "Finished" after the last.
UpdaterResult<std::vector<std::uint8_t>> download_with_events(const Update& update, const EventSink& sink) {
    // "Started" waits for the first chunk because the content length arrives with it, so a body
    // without chunks yields "Finished" alone. "Finished" comes before the signature check, and the
    // call can still fail after it.
    bool first_chunk = true;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (first_chunk) {
            first_chunk = false;
            nlohmann::ordered_json started;
            started["event"] = "Started";
            // An unknown length is sent as null, so the key is present either way.
            started["data"]["contentLength"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json();
            sink(started);
        }
        nlohmann::ordered_json progress;
        progress["event"] = "Progress";
        progress["data"]["chunkLength"] = length;
        sink(progress);
    };
    auto on_finish = [&] { sink(nlohmann::ordered_json{{"event", "Finished"}}); };
    return updater::download_update(update, on_chunk, on_finish);
}

// The download's copy of the record, with the call's headers and time-out.
platform::Result<Update> prepared_copy(korvi::ResourceTable& resources, std::uint32_t rid,
                                       const std::optional<HeaderMap>& headers,
                                       std::optional<std::chrono::milliseconds> timeout) {
    auto stored = resources.get<Update>(rid);
    if (!stored) return failure(UpdaterError::wrapping(Kind::WindowShell, stored.error().message));
    // Working on a copy keeps one call's headers and time-out out of the stored record, which
    // later calls with the same id read again.
    Update copy = **stored;
    if (headers) {
        // The call's headers replace the record's as a whole, where check merges them by name. An
        // empty list therefore removes them all, and leaving the argument out keeps them.
        HeaderMap replaced;
        for (const auto& [name, value] : *headers) {
            if (!valid_header_name(name)) {
                return failure(UpdaterError::wrapping(Kind::BadHeaderName, "invalid HTTP header name"));
            }
            if (!valid_header_value(value)) {
                return failure(UpdaterError::wrapping(Kind::BadHeaderValue, "failed to parse header value"));
            }
            replaced.emplace_back(name, value);
        }
        copy.headers = std::move(replaced);
    }
    if (timeout) copy.timeout = timeout;
    return copy;
}

std::optional<PackageFormat> format_of(const korvi::AppHandle& app) { return app.state<UpdaterState>()->bundle_type; }

}  // namespace

// All arguments are read before any state is used, so a malformed one fails without a request
// being sent. The answer is null when there is no update, and otherwise the metadata from which
// the page builds its Update.
Answer check(const korvi::AppHandle& app, const nlohmann::json& call_args, korvi::ResourceTable& resources) {
    const Args args("check", call_args);
    auto headers = args.headers();
    if (!headers) return std::unexpected(headers.error());
    auto timeout = args.timeout();
    if (!timeout) return std::unexpected(timeout.error());
    auto proxy = args.text("proxy");
    if (!proxy) return std::unexpected(proxy.error());
    auto target = args.text("target");
    if (!target) return std::unexpected(target.error());
    auto downgrades = args.flag("allowDowngrades");
    if (!downgrades) return std::unexpected(downgrades.error());

    UpdaterSettings settings = builder_from_service_state(app);
    for (const auto& [name, value] : headers->value_or(HeaderMap{})) {
        if (!valid_header_name(name))
            return failure(UpdaterError::wrapping(Kind::HttpMessage, "invalid HTTP header name"));
        if (!valid_header_value(value)) {
            return failure(UpdaterError::wrapping(Kind::HttpMessage, "failed to parse header value"));
        }
        // Removes each held header of that name in any letter case before adding the new one. The
        // call thus overrides the registered headers, and a name repeated within the call keeps
        // its last value: X-A: 1 followed by x-a: 2 leaves only the second.
        std::erase_if(settings.headers, [&](const auto& held) { return same_name(held.first, name); });
        settings.headers.emplace_back(name, value);
    }
    if (*timeout) settings.timeout = *timeout;
    if (*proxy) {
        auto url = platform::url::Url::parse(**proxy);
        if (!url) return failure(UpdaterError::wrapping(Kind::BadUrl, url.error().message));
        settings.proxy = std::move(*url);
    }
    if (*target) settings.target = *target;
    if (downgrades->value_or(false)) {
        // Replaces whatever order the settings held: each version that differs from the running
        // one is taken, older ones included. Build metadata counts as a difference, and only an
        // identical version gives no update.
        settings.version_comparator = std::make_shared<const VersionComparator>(
            [](const SemVer& current, const RemoteRelease& release) { return !(current == release.version); });
    }
    auto checker = resolve_updater_target(std::move(settings));
    if (!checker) return failure(checker.error());
    auto checked = updater::check_update_endpoints(*checker);
    if (!checked) return failure(checked.error());
    if (!checked->has_value()) return nlohmann::ordered_json(nullptr);

    auto update = std::make_shared<Update>(std::move(**checked));
    nlohmann::ordered_json date = nullptr;
    // Formatted before the record is stored, so a date that cannot be written fails the call
    // without leaving a resource behind.
    if (update->date) {
        auto formatted = format_rfc3339(*update->date);
        if (!formatted) return failure(UpdaterError(Kind::DateFormat));
        date = *formatted;
    }
    // The table keeps the record under this id for later download and install calls, until the
    // page closes it.
    const std::uint32_t rid = resources.add(update);
    nlohmann::ordered_json metadata;
    metadata["rid"] = rid;
    metadata["currentVersion"] = update->current_version;
    metadata["version"] = update->version;
    metadata["date"] = date;
    metadata["body"] = update->body ? nlohmann::ordered_json(*update->body) : nlohmann::ordered_json(nullptr);
    metadata["rawJson"] = nlohmann::ordered_json(update->raw_json);
    return metadata;
}

// What "download" and "download_and_install" read first, in this order.
struct DownloadCall {
    std::uint32_t rid = 0;
    EventSink sink;
    std::optional<HeaderMap> headers;
    std::optional<std::chrono::milliseconds> timeout;
};

// The order settles which fault is reported when several arguments are wrong. The channel is
// opened only once the id has been read, and before the headers and the time-out are looked at.
platform::Result<DownloadCall> read_download_call(const Args& args, const ChannelOpener& channel) {
    DownloadCall call;
    auto rid = args.id("rid");
    if (!rid) return std::unexpected(rid.error());
    call.rid = *rid;
    auto sink = channel();
    if (!sink) return std::unexpected(sink.error());
    call.sink = std::move(*sink);
    auto headers = args.headers();
    if (!headers) return std::unexpected(headers.error());
    call.headers = std::move(*headers);
    auto timeout = args.timeout();
    if (!timeout) return std::unexpected(timeout.error());
    call.timeout = *timeout;
    return call;
}

// Keeps the adjusted copy together with its bytes, so that download_and_install installs with the
// same record it downloaded with.
struct Downloaded {
    Update update;
    std::vector<std::uint8_t> bytes;
};

// Blocks until the package is complete and its signature has been checked. Nothing enters the
// resource table here; on failure there is nothing to close.
platform::Result<Downloaded> download_for(korvi::ResourceTable& resources, const DownloadCall& call) {
    auto copy = prepared_copy(resources, call.rid, call.headers, call.timeout);
    if (!copy) return std::unexpected(copy.error());
    auto bytes = download_with_events(*copy, call.sink);
    if (!bytes) return failure(bytes.error());
    return Downloaded{std::move(*copy), std::move(*bytes)};
}

// The bytes stay on this side and the page receives only their id, which install expects back as
// bytesRid.
Answer download(const korvi::AppHandle& app, const nlohmann::json& call_args, korvi::ResourceTable& resources,
                const ChannelOpener& channel) {
    (void)app;
    const Args args("download", call_args);
    auto call = read_download_call(args, channel);
    if (!call) return std::unexpected(call.error());
    auto downloaded = download_for(resources, *call);
    if (!downloaded) return std::unexpected(downloaded.error());
    const std::uint32_t id =
        resources.add(std::make_shared<DownloadedBytes>(DownloadedBytes{std::move(downloaded->bytes)}));
    return nlohmann::ordered_json(id);
}

Answer download_and_install(const korvi::AppHandle& app, const nlohmann::json& call_args,
                            korvi::ResourceTable& resources, const ChannelOpener& channel) {
    const Args args("download_and_install", call_args);
    auto call = read_download_call(args, channel);
    if (!call) return std::unexpected(call.error());
    // Read before the download, so a malformed flag fails before a package is fetched.
    auto restart = args.flag("restartAfterInstall");
    if (!restart) return std::unexpected(restart.error());
    auto downloaded = download_for(resources, *call);
    if (!downloaded) return std::unexpected(downloaded.error());
    auto installed = updater::install_update(downloaded->update, downloaded->bytes, format_of(app));
    downloaded->bytes.clear();
    if (!installed) return failure(installed.error());
    // restartAfterInstall is read and checked only: the restart that
    // completes an update is the user's to ask for.
    return nlohmann::ordered_json(nullptr);
}

// Installs with the stored record, not with the copy that a download call adjusted. An id that
// cannot be resolved is reported as a WindowShell error before anything is installed.
Answer install(const korvi::AppHandle& app, const nlohmann::json& call_args, korvi::ResourceTable& resources) {
    const Args args("install", call_args);
    auto update_rid = args.id("updateRid");
    if (!update_rid) return std::unexpected(update_rid.error());
    auto bytes_rid = args.id("bytesRid");
    if (!bytes_rid) return std::unexpected(bytes_rid.error());
    auto restart = args.flag("restartAfterInstall");
    if (!restart) return std::unexpected(restart.error());
    auto update = resources.get<Update>(*update_rid);
    if (!update) return failure(UpdaterError::wrapping(Kind::WindowShell, update.error().message));
    auto bytes = resources.get<DownloadedBytes>(*bytes_rid);
    if (!bytes) return failure(UpdaterError::wrapping(Kind::WindowShell, bytes.error().message));
    auto installed = updater::install_update(**update, (*bytes)->bytes, format_of(app));
    if (!installed) return failure(installed.error());
    // Reached only on success: after a failed install the bytes remain in the table, and the same
    // bytesRid can be tried again. The Update record is not closed here.
    resources.close(*bytes_rid);
    // As for download_and_install: no restart follows.
    return nlohmann::ordered_json(nullptr);
}

// The opener holds the call by reference and may be used only while that call lives; the worker
// thread's own copy ensures this. The sink it returns holds a copy of the channel and no longer
// needs the call. A missing or bad onEvent argument appears as an error when the opener runs.
static ChannelOpener event_channel(korvi::Invoke& c) {
    return [&c]() -> platform::Result<EventSink> {
        auto channel = c.channel("onEvent");
        if (!channel) return std::unexpected(channel.error());
        return EventSink([channel = *channel](const nlohmann::ordered_json& m) { channel.send(m); });
    };
}

// Accepts a command with or without the service prefix and removes it at most once.
std::string_view command_name(std::string_view command) {
    if (command.starts_with(k_command_prefix)) command.remove_prefix(k_command_prefix.size());
    return command;
}

// False means the name is not one of this service's commands and the call is left unanswered. True
// means the call is answered here, now or later, and the caller must not answer it again.
bool updater_plugin_invoke(korvi::Invoke& call) {
    using Body = Answer (*)(korvi::Invoke&);
    // The bodies capture nothing, which lets them convert to plain function pointers and leaves
    // the call as their only input.
    static const std::pair<const char*, Body> table[] = {
        {"check", [](korvi::Invoke& c) { return check(c.app(), c.args, *c.resources()); }},
        {"download", [](korvi::Invoke& c) { return download(c.app(), c.args, *c.resources(), event_channel(c)); }},
        {"install", [](korvi::Invoke& c) { return install(c.app(), c.args, *c.resources()); }},
        {"download_and_install",
         [](korvi::Invoke& c) { return download_and_install(c.app(), c.args, *c.resources(), event_channel(c)); }},
    };
    const std::string_view name_called = command_name(call.command);
    for (const auto& [name, body] : table) {
        if (name_called != name) continue;
        // The bodies block on network transfers, package tools and password dialogs, so they run
        // away from the calling thread. The thread outlives this function and therefore owns a
        // copy of the call. A rejection carries the message only; the error's kind does not reach
        // the page.
        auto thread = platform::spawn_thread({.name = {}}, [call = call, body]() mutable {
            auto answer = body(call);
            if (answer)
                call.resolver.resolve_ordered(*answer);
            else
                call.resolver.reject(answer.error().message);
        });
        // The original call is still intact because the thread was given a copy, so it can be
        // rejected here.
        if (!thread) {
            call.resolver.reject(thread.error().message);
            return true;
        }
        thread->detach();
        return true;
    }
    return false;
}

// Adds a frozen korvi.updater to the page, once, and does nothing where window.__KORVI__ is
// absent. Headers in any form the Headers constructor takes become the [name, value] pairs that
// Args expects, while arrays pass through as they are. An Update holds the two resource ids:
// install throws before a download, and forgets the bytes only after it succeeds, matching the
// native side, which closes them at that point. close() releases any bytes still held and then the
// record itself.
const char* const page_script = R"JS((function () {
  'use strict';
  const korvi = window.__KORVI__;
  if (!korvi || korvi.updater) return;
  const invoke = korvi.core.invoke;
  function headerPairs(headers) {
    if (headers === undefined || headers === null) return headers;
    if (Array.isArray(headers)) return headers;
    return Array.from(new Headers(headers).entries());
  }
  function withHeaders(options) {
    const args = Object.assign({}, options || {});
    if ('headers' in args) args.headers = headerPairs(args.headers);
    return args;
  }
  class Update {
    constructor(metadata) {
      this.rid = metadata.rid;
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      this.downloadedBytes = null;
    }
    async download(onEvent, options) {
      const args = withHeaders(options);
      args.onEvent = korvi.core.channel(onEvent || function () {});
      args.rid = this.rid;
      this.downloadedBytes = await invoke('plugin:updater|download', args);
    }
    async install(options) {
      if (this.downloadedBytes === null) throw new Error('Update.install called before Update.download');
      const args = Object.assign({}, options || {}, { updateRid: this.rid, bytesRid: this.downloadedBytes });
      await invoke('plugin:updater|install', args);
      this.downloadedBytes = null;
    }
    async downloadAndInstall(onEvent, options) {
      const args = withHeaders(options);
      args.onEvent = korvi.core.channel(onEvent || function () {});
      args.rid = this.rid;
      await invoke('plugin:updater|download_and_install', args);
    }
    async close() {
      if (this.downloadedBytes !== null) {
        await invoke('plugin:resources|close', { rid: this.downloadedBytes });
        this.downloadedBytes = null;
      }
      await invoke('plugin:resources|close', { rid: this.rid });
    }
  }
  async function check(options) {
    const metadata = await invoke('plugin:updater|check', withHeaders(options));
    return metadata ? new Update(metadata) : null;
  }
  korvi.updater = Object.freeze({ check: check, Update: Update });
})();
)JS";

}  // namespace korvi_plugin_updater::commands
