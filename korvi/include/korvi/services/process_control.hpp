// Process control: exit with a code, and restart, which starts the program
// again (the AppImage when $APPIMAGE is set, else our own executable) with
// the same arguments and then exits. Before the new process starts, the
// single-instance name is given up, or the new start would only hand its
// arguments back to us and end.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvi/service.hpp"
#include "platform/error.hpp"

namespace korvi {

struct RestartCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // without argv[0]
};

// What a restart starts, from $APPIMAGE (when set and not empty) or
// /proc/self/exe, and the program's arguments.
platform::Result<RestartCommand> restart_command();

class ProcessControl {
public:
    struct Hooks {
        std::function<void(int code)> exit;   // asks the program to exit
        std::function<void()> before_restart;  // e.g. give up the single-instance name
    };
    explicit ProcessControl(Hooks hooks);

    void exit(int code) const;
    // Starts the new process, detached from us, then exits with 0. When the
    // new process cannot start, nothing exits and the error is answered.
    platform::Result<void> restart() const;

private:
    Hooks m_hooks;
};

// The builder's process service: exit goes through the application's exit
// request; a restart first releases the managed SingleInstance, if any.
Service process_service();

}  // namespace korvi
