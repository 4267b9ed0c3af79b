// Setting up the product's Chrome extension on this computer: the CLI's
// extension setup command, run automatically at start-up and after the CLI
// was installed (silently), from the tray (with notifications about the
// outcome), and for the bridged dashboard's device settings (whose request
// awaits the CLI's answer on the run time, holding no thread meanwhile).
// Every run goes through one worker thread, "zentrova-chrome-setup", one job
// at a time in the order they were queued, so that two setup processes
// never run at once; a job that fails in any way is written off and the
// next one runs. The worker ends once it has waited a while with nothing to
// do, and the next job starts it again.
//
// A run prepares a CLI that can do the setup (the local one, or a private
// browser runtime), runs the setup with the requested action, and turns
// every failure into a fixed sentence. It stops once the app is quitting or,
// for the dashboard, once that document is no longer the one shown, and no
// process starts after that.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "korvi/app.hpp"
#include "platform/error.hpp"
#include "runtime/chrome_setup_run.hpp"
#include "runtime/cli_installer.hpp"
#include "runtime/cli_location.hpp"

namespace zentrova_desktop {
class DesktopState;
}

namespace zentrova_desktop::native_browser {

// The sending end of the job channel, which the desktop state's slot holds;
// the worker thread holds the receiving end.
class ChromeSetupWorker {
public:
    using Job = std::function<void()>;
    struct Channel;

    explicit ChromeSetupWorker(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
    // The last sender gone: the worker ends once the jobs queued are done.
    ~ChromeSetupWorker();
    ChromeSetupWorker(const ChromeSetupWorker&) = delete;
    ChromeSetupWorker& operator=(const ChromeSetupWorker&) = delete;

    // False when the worker has ended (it does once idle for a while); the
    // job is left with the caller then.
    bool send(Job& job);

private:
    std::shared_ptr<Channel> m_channel;
};

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::chrome_setup {

enum class ChromeSetupAction { inspect, install, verify };
std::string_view action_text(ChromeSetupAction action);

inline constexpr std::string_view k_thread_name = "zentrova-chrome-setup";
inline constexpr std::string_view k_queue_unavailable = "Chrome setup queue unavailable.";
inline constexpr std::string_view k_not_scheduled = "Could not schedule Chrome setup.";
inline constexpr std::string_view k_worker_stopped = "Chrome setup worker stopped. Try again.";
inline constexpr std::string_view k_document_changed = "The native browser document changed.";
inline constexpr std::string_view k_runtime_unavailable =
    "The local browser runtime is unavailable. Check the local installation.";
inline constexpr std::string_view k_attention_title = "Chrome setup needs attention";
inline constexpr std::string_view k_store_unopened = "Could not open the Chrome Web Store.";
inline constexpr std::string_view k_registration_attention =
    "Chrome registration needs attention. Check local setup before opening the Store.";
inline constexpr std::string_view k_quitting = "Zentrova is quitting.";
inline constexpr std::string_view k_authority_unavailable = "Desktop document authority is unavailable.";
inline constexpr std::string_view k_settings_document_changed = "The desktop settings document changed.";
inline constexpr std::string_view k_default_store_url = "https://chromewebstore.google.com/search/Zentrova";

// What the setup takes from the application, managed by the setup routine;
// tests give their own.
struct ChromeSetupSettings {
    // The extension's page in the Chrome Web Store.
    std::string store_url = std::string(k_default_store_url);
    chrome_setup_run::ChromeSetupLimits limits;
    // The installer's view of the application, for a private browser runtime.
    std::function<cli_installer::InstallerHost(const korvi::AppHandle&)> installer_host;
};

// The sentence for a failure of the CLI's setup run, by its kind; the run's
// own text is not passed on.
std::string_view failure_sentence(cli_location::CliError::Kind kind);

// Whether a successful install's answer says the local host is registered
// and can bootstrap the extension, so that the Store page is what is left.
bool opens_store_page(const nlohmann::json& answer);

// Hands the job to the worker, starting it first when there is none (or it
// has ended).
platform::Result<void> enqueue_chrome_setup_job(DesktopState& desktop, std::function<void()> job);

// The automatic and tray check, queued: an "install" run, its failure
// written to standard error and, with `notify`, told in a notification,
// and its success leading to the Store page when the answer says so.
// `prepared` is a CLI that an earlier step already prepared.
void schedule_chrome_setup(DesktopState& desktop, const korvi::AppHandle& app,
                           std::optional<cli_location::LocalCli> prepared, bool notify);

// The dashboard's device-settings setup for the bridged document of
// `document_generation`, queued now behind every job queued before it. The
// answer is awaited: a setup runs for up to three CLI runs of a minute
// each, and a wait on a thread would hold that thread for all of it and for
// every job ahead. The CLI's JSON answer, or a sentence.
boost::asio::awaitable<platform::Result<nlohmann::json>> start_chrome_setup_worker(DesktopState& desktop,
                                                                                    const korvi::AppHandle& app,
                                                                                    ChromeSetupAction action,
                                                                                    std::uint64_t document_generation);

// One setup run, on the worker thread.
platform::Result<nlohmann::json> run_chrome_extension_setup(const korvi::AppHandle& app,
                                                            std::optional<cli_location::LocalCli> prepared,
                                                            ChromeSetupAction action,
                                                            std::optional<std::uint64_t> document_guard);

}  // namespace zentrova_desktop::chrome_setup
