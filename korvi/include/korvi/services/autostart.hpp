// Start at login: an XDG autostart desktop entry in the user's configuration
// directory ($XDG_CONFIG_HOME/autostart/<identifier>.desktop).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "korvi/service.hpp"
#include "platform/error.hpp"

namespace korvi {

struct AutostartOptions {
    std::string identifier;    // names the entry file
    std::string product_name;  // the entry's Name
    std::filesystem::path program;
    std::vector<std::string> args;  // passed to the program at login
};

class Autostart {
public:
    explicit Autostart(AutostartOptions options);

    // Where the entry lives; fails without a configuration directory.
    platform::Result<std::filesystem::path> entry_path() const;
    // The entry's text, as enable() writes it.
    std::string entry_contents() const;

    platform::Result<bool> is_enabled() const;
    platform::Result<void> enable() const;
    // Removing an entry that is not there succeeds.
    platform::Result<void> disable() const;

private:
    AutostartOptions m_options;
};

// The builder's start-at-login service: its setup hook manages an Autostart
// for the context's identifier and the program that runs (the AppImage when
// there is one).
Service autostart_service(std::vector<std::string> args = {});

}  // namespace korvi
