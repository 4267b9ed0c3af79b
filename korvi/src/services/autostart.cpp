// The autostart entry: written atomically, removed on disable.
#include "korvi/services/autostart.hpp"

#include <system_error>

#include "desktop_entry.hpp"
#include "korvi/app.hpp"
#include "korvi/format.hpp"

namespace korvi {

Autostart::Autostart(AutostartOptions options) : m_options(std::move(options)) {}

// The file name comes from the identifier alone, so enable, disable and is_enabled agree on one
// file. Changing the identifier would leave an entry written earlier behind.
platform::Result<std::filesystem::path> Autostart::entry_path() const {
    auto config = detail::xdg_directory("XDG_CONFIG_HOME", ".config");
    if (!config) return config;
    return *config / "autostart" / (m_options.identifier + ".desktop");
}

// Each argument is quoted on its own and joined with bare spaces, which keeps an argument that
// contains spaces whole. The line is escaped once more, as a value, in entry_header.
std::string Autostart::entry_contents() const {
    std::string exec = detail::quote_exec_argument(m_options.program.string());
    for (const auto& arg : m_options.args) exec += " " + detail::quote_exec_argument(arg);
    std::string out = detail::entry_header(m_options.product_name, exec);
    out += "StartupNotify=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

platform::Result<bool> Autostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // Only the file's presence counts; its contents are not read. A missing file is a plain false,
    // not an error.
    const bool exists = std::filesystem::exists(*path, error);
    if (error) return platform::fail(korvi::format("could not read {}: {}", path->string(), error.message()));
    return exists;
}

// Writes the whole entry anew, so calling it again refreshes the program path and arguments.
platform::Result<void> Autostart::enable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    return detail::write_entry(*path, entry_contents());
}

platform::Result<void> Autostart::disable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(*path, error);
    if (error) return platform::fail(korvi::format("could not remove {}: {}", path->string(), error.message()));
    return {};
}

Service autostart_service(std::vector<std::string> args) {
    Service service;
    service.name = "autostart";
    // The program's path is looked up when setup runs, and a failure there is returned before
    // anything is managed.
    service.setup = [args = std::move(args)](AppHandle app) -> platform::Result<void> {
        auto program = detail::launch_program();
        if (!program) return std::unexpected(program.error());
        const auto& context = app.context();
        app.manage(std::make_shared<Autostart>(
            AutostartOptions{context.identifier, context.product_name.empty() ? context.identifier : context.product_name,
                             *program, args}));
        return {};
    };
    return service;
}

}  // namespace korvi
