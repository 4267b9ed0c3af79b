// Deep links: argument filtering, listeners, and the handler entry with its
// default association, which is a GKeyFile edit of mimeapps.list written
// back atomically.
#include "korvi/services/deep_links.hpp"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "desktop_entry.hpp"
#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "platform/text.hpp"

namespace korvi {
namespace {

// The desktop looks these group names up by exact spelling in mimeapps.list.
constexpr const char* default_group = "Default Applications";
constexpr const char* added_group = "Added Associations";

platform::Result<std::filesystem::path> mimeapps_path() {
    auto config = detail::xdg_directory("XDG_CONFIG_HOME", ".config");
    if (!config) return config;
    return *config / "mimeapps.list";
}

// Owns the GKeyFile and frees it on every return path. Pass it by reference: a copy would free the
// same object a second time.
struct KeyFile {
    GKeyFile* file = g_key_file_new();
    ~KeyFile() { g_key_file_free(file); }
};

platform::Result<void> load(KeyFile& keys, const std::filesystem::path& path) {
    GError* error = nullptr;
    // Keeping comments lets save write the user's own notes back with the rest of the file.
    if (!g_key_file_load_from_file(keys.file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        const platform::Error failure = take_gerror(error);
        // A missing file counts as an empty one, so a first registration can create the list. Any
        // other failure stops the caller before save could replace contents that were not read.
        if (!failure.is(gerror_kind(G_FILE_ERROR, G_FILE_ERROR_NOENT))) {
            return platform::fail(korvi::format("could not read {}: {}", path.string(), failure.message));
        }
    }
    return {};
}

platform::Result<void> save(KeyFile& keys, const std::filesystem::path& path) {
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.file, &length, nullptr);
    std::string text(data, length);
    g_free(data);
    return detail::write_entry(path, text);
}

// The key's list without `entry`, with `entry` first when `add` is set.
void update_list(KeyFile& keys, const char* group, const std::string& key, const std::string& entry, bool add) {
    std::vector<std::string> values;
    if (add) values.push_back(entry);
    gsize count = 0;
    if (gchar** old = g_key_file_get_string_list(keys.file, group, key.c_str(), &count, nullptr)) {
        for (gsize i = 0; i < count; ++i) {
            // Every old copy of the entry is dropped, so repeated registration adds no duplicates:
            // adding "e" to "a;e;b" gives "e;a;b".
            if (entry != old[i] && *old[i]) values.emplace_back(old[i]);
        }
        g_strfreev(old);
    }
    // Removes the key rather than leaving an empty list behind. This happens only when add is not
    // set.
    if (values.empty()) {
        g_key_file_remove_key(keys.file, group, key.c_str(), nullptr);
        return;
    }
    // The pointers borrow from values, which must stay unchanged until the list has been set.
    std::vector<const gchar*> pointers;
    for (const auto& v : values) pointers.push_back(v.c_str());
    g_key_file_set_string_list(keys.file, group, key.c_str(), pointers.data(), pointers.size());
}

}  // namespace

DeepLinks::DeepLinks(DeepLinkOptions options) : m_options(std::move(options)) {}

// The whole text before the first colon must equal a scheme, ignoring ASCII case. With the scheme
// "notes", "Notes:open" is a link, while "--flag", ":open" and "mynotes:open" are not.
bool DeepLinks::is_link(std::string_view argument) const {
    const auto colon = argument.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (const auto& scheme : m_options.schemes) {
        if (platform::text::ascii_iequals(argument.substr(0, colon), scheme)) return true;
    }
    return false;
}

// Answers the links among the arguments given at construction. They are not sent to listeners, so
// code that wants them has to ask here.
std::vector<std::string> DeepLinks::start_urls() const {
    std::vector<std::string> urls;
    for (const auto& arg : m_options.launch_args) {
        if (is_link(arg)) urls.push_back(arg);
    }
    return urls;
}

// Listeners run on the calling thread, and only when at least one argument is a link. They are
// called from a copy with the lock released, so a listener may itself call listen without
// deadlock; one added that way first hears of the next call.
void DeepLinks::handle_arguments(const std::vector<std::string>& args) const {
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        if (is_link(arg)) urls.push_back(arg);
    }
    if (urls.empty()) return;
    std::vector<OpenUrlsListener> listeners;
    {
        std::lock_guard lock(m_mutex);
        listeners = m_listeners;
    }
    for (const auto& listener : listeners) listener(urls);
}

void DeepLinks::listen(OpenUrlsListener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

platform::Result<std::filesystem::path> DeepLinks::entry_path() const {
    auto data = detail::xdg_directory("XDG_DATA_HOME", ".local/share");
    if (!data) return data;
    return *data / "applications" / (m_options.identifier + "-handler.desktop");
}

std::string DeepLinks::entry_contents() const {
    // The %u is added after quoting, since quoting would double the percent sign and the launcher
    // would then pass a literal "%u" instead of the link.
    const std::string exec = detail::quote_exec_argument(m_options.program.string()) + " %u";
    std::string types;
    for (const auto& scheme : m_options.schemes) types += "x-scheme-handler/" + scheme + ";";
    std::string out = detail::entry_header(m_options.product_name, exec);
    out += "NoDisplay=true\n";
    out += "MimeType=" + types + "\n";
    return out;
}

// The desktop entry is written before mimeapps.list, so the list does not come to name a file that
// was never created. If a later step fails, the entry stays on disk.
platform::Result<void> DeepLinks::register_all() const {
    if (m_options.schemes.empty()) return {};
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    if (auto written = detail::write_entry(*path, entry_contents()); !written) return written;
    auto list = mimeapps_path();
    if (!list) return std::unexpected(list.error());
    KeyFile keys;
    if (auto loaded = load(keys, *list); !loaded) return loaded;
    const std::string entry = path->filename().string();
    for (const auto& scheme : m_options.schemes) {
        const std::string type = "x-scheme-handler/" + scheme;
        // Takes over the default from whatever handler was set before. The earlier one is not
        // recorded, so unregister_all cannot bring it back.
        g_key_file_set_string(keys.file, default_group, type.c_str(), entry.c_str());
        update_list(keys, added_group, type, entry, true);
    }
    return save(keys, *list);
}

// Removes the entry file first, which succeeds if it is already gone, and then takes its name out
// of the list.
platform::Result<void> DeepLinks::unregister_all() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    std::filesystem::remove(*path, error);
    if (error) return platform::fail(korvi::format("could not remove {}: {}", path->string(), error.message()));
    auto list = mimeapps_path();
    if (!list) return std::unexpected(list.error());
    // Without a list there is nothing to edit, and saving would create one for no reason.
    if (!std::filesystem::exists(*list, error)) return {};
    KeyFile keys;
    if (auto loaded = load(keys, *list); !loaded) return loaded;
    const std::string entry = path->filename().string();
    for (const auto& scheme : m_options.schemes) {
        const std::string type = "x-scheme-handler/" + scheme;
        gchar* current = g_key_file_get_string(keys.file, default_group, type.c_str(), nullptr);
        // The default is cleared only while it still names our entry, so a handler chosen since
        // then is kept. The lookup gives null when no default is set.
        if (current && entry == current) g_key_file_remove_key(keys.file, default_group, type.c_str(), nullptr);
        g_free(current);
        update_list(keys, added_group, type, entry, false);
    }
    return save(keys, *list);
}

// Each argument in the file ends with a zero byte, so an empty argument shows as a zero byte with
// nothing before it and is kept. The first item, the program's name, is dropped. If the file
// cannot be read the list is empty.
std::vector<std::string> program_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        // Accepts a last argument that lacks its closing zero byte.
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

Service deep_link_service(std::vector<std::string> schemes) {
    Service service;
    service.name = "deep-link";
    // The launch arguments are read when setup runs, and an empty product name is replaced by the
    // identifier.
    service.setup = [schemes = std::move(schemes)](AppHandle app) -> platform::Result<void> {
        auto program = detail::launch_program();
        if (!program) return std::unexpected(program.error());
        const auto& context = app.context();
        app.manage(std::make_shared<DeepLinks>(DeepLinkOptions{
            context.identifier, context.product_name.empty() ? context.identifier : context.product_name, schemes,
            *program, program_arguments()}));
        return {};
    };
    return service;
}

}  // namespace korvi
