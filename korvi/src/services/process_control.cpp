// Exit and restart. The new process is started with GLib's asynchronous
// spawn, which closes every descriptor but the standard streams and leaves
// the child to init, so it outlives us without being reaped by anyone here.
#include "korvi/services/process_control.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "korvi/app.hpp"
#include "korvi/format.hpp"
#include "korvi/glib.hpp"
#include "korvi/services/deep_links.hpp"  // program_arguments
#include "korvi/services/single_instance.hpp"

namespace korvi {

// Ends the program, or starts it again with the same arguments. A restart finds the program's
// path, builds the argument vector, runs the before-restart hook, spawns the new process and then
// leaves through exit(). The service's hooks hold the application weakly: one exits through it
// while it lives, the other gives up the single-instance name.
platform::Result<RestartCommand> restart_command() {
    RestartCommand command;
    // Inside an AppImage, /proc/self/exe names a file in a temporary mount that goes away with
    // this process, so the image itself is started again. An empty variable counts as unset.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        command.program = appimage;
    } else {
        std::error_code error;
        command.program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return platform::fail(korvi::format("could not find the program's path: {}", error.message()));
    }
    command.args = program_arguments();
    return command;
}

ProcessControl::ProcessControl(Hooks hooks) : m_hooks(std::move(hooks)) {}

void ProcessControl::exit(int code) const {
    if (m_hooks.exit) m_hooks.exit(code);
    else std::exit(code);
}

platform::Result<void> ProcessControl::restart() const {
    auto command = restart_command();
    if (!command) return std::unexpected(command.error());
    std::vector<std::string> argv{command->program.string()};
    argv.insert(argv.end(), command->args.begin(), command->args.end());
    std::vector<gchar*> pointers;
    // The pointers borrow the strings in argv, so argv must not change until the spawn is done.
    // The closing null marks the end of the vector.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Must come before the spawn: if the new process found the name still taken, it would hand
    // over its arguments and end.
    if (m_hooks.before_restart) m_hooks.before_restart();
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, pointers.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        const std::string message = take_gerror(error).message;
        return platform::fail(korvi::format("could not restart {}: {}", command->program.string(), message));
    }
    exit(0);
    return {};
}

Service process_service() {
    Service service;
    service.name = "process";
    service.setup = [](AppHandle app) -> platform::Result<void> {
        // The application holds this object, so a strong handle in the hooks would let the
        // application keep itself alive.
        const WeakAppHandle weak = app.weak();
        app.manage(std::make_shared<ProcessControl>(ProcessControl::Hooks{
            [weak](int code) {
                if (auto live = weak.lock()) live->exit(code);
                else std::exit(code);
            },
            [weak] {
                auto live = weak.lock();
                if (!live) return;
                if (auto instance = live->try_state<SingleInstance>()) instance->release();
            }}));
        return {};
    };
    return service;
}

}  // namespace korvi
