// The application's own D-Bus service on the session bus,
// "org.zentrova.Desktop" at "/org/zentrova/Desktop" with the interface
// "org.zentrova.Desktop1": desktop panels read the state, list agents and
// sessions, send prompts, claim the presentation of the application (the
// tray icon hides while one presents) and activate its surfaces.
//
// One private connection, made on the shell's D-Bus thread so that nothing
// of it runs on the GTK main context. Its message filter answers every call
// on our object itself (the texts of the standard errors and the
// introspection document are fixed), and only for callers of this user;
// the methods run as tasks of the async run time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvi/app.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace zentrova_desktop::desktop_bridge {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view k_bus_name = "org.zentrova.Desktop";
inline constexpr std::string_view k_object_path = "/org/zentrova/Desktop";
inline constexpr std::string_view k_interface = "org.zentrova.Desktop1";

inline constexpr std::string_view k_route_changed = "Desktop Gateway changed; refresh before trying again.";
inline constexpr std::string_view k_route_unavailable = "Gateway route unavailable";

struct DesktopPresenter {
    std::string sender;
    Clock::time_point claimed_at;
    std::uint64_t route_generation = 0;
};

using PresenterSlot = platform::Guarded<std::optional<DesktopPresenter>>;

// What a panel asked `Activate` for, after the bridge's checks.
struct DesktopActivation {
    std::uint64_t generation = 0;
    std::string action;
    std::string session_key;
    std::string agent_id;
};

// The steps that live beside or above this folder, which the application
// supplies (managed): the main-thread step of `Activate`, Quick Chat, and
// the tray icon's visibility. Without them those steps do nothing.
struct DesktopBridgeHooks {
    std::function<void(const korvi::AppHandle&, DesktopActivation,
                       platform::async::OneShotSender<platform::Result<void>>)>
        activate;
    std::function<void(const korvi::AppHandle&)> show_quickchat;
    std::function<void(const korvi::AppHandle&, bool visible)> set_tray_visible;
};

// Managed by tests; the defaults are the service's own.
struct DesktopBridgeSettings {
    std::chrono::milliseconds watch_pause{1000};
    std::chrono::milliseconds hold{std::chrono::seconds(10)};
    // The bus to serve on; the session bus when empty.
    std::string bus_address;
    // The user of a caller's connection; asks the bus daemon when unset.
    std::function<platform::Result<std::uint32_t>(std::string_view sender)> caller_uid;
    // Told how many callers the same-user check knows of whenever that
    // changes, on the thread that changed it.
    std::function<void(std::size_t callers)> on_callers_known;
};

// Starts the service as a detached task of the run time.
void start_desktop_bridge(const korvi::AppHandle& app);

// This interface's part of the introspection document, at `level` spaces.
std::string desktop_introspection(int level);

// Main thread, once a second: keeps or drops the presenting panel and shows
// the tray icon unless a panel presents.
void refresh_desktop_presenter(const korvi::AppHandle& app, const std::optional<std::string>& observed,
                               PresenterSlot& presenter, bool alive, std::chrono::milliseconds hold);

// `SendPrompt`'s field limits; the InvalidArgs text when one is not met.
platform::Result<void> check_prompt_fields(std::string_view agent_id, std::string_view session_key,
                                           std::string_view message, std::string_view idempotency_key);
// `Activate`'s checks.
platform::Result<void> check_activation(std::string_view action, std::string_view session_key,
                                        std::string_view agent_id);

}  // namespace zentrova_desktop::desktop_bridge
