#include "native_browser/chrome_setup.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "core/desktop_state.hpp"
#include "korvi/paths.hpp"
#include "korvi/services/opener.hpp"
#include "native_browser/native_browser_bridge.hpp"
#include "notify/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace zentrova_desktop::native_browser {

// Unbounded, first in first out, one receiving end.
struct ChromeSetupWorker::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    bool senders_gone = false;
    bool receiver_gone = false;
};

ChromeSetupWorker::~ChromeSetupWorker() {
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->senders_gone = true;
    }
    m_channel->ready.notify_all();
}

bool ChromeSetupWorker::send(Job& job) {
    {
        std::lock_guard lock(m_channel->mutex);
        if (m_channel->receiver_gone) return false;
        m_channel->jobs.push_back(std::move(job));
    }
    m_channel->ready.notify_one();
    return true;
}

}  // namespace zentrova_desktop::native_browser

namespace zentrova_desktop::chrome_setup {

namespace {

using cli_location::CliError;
using cli_location::LocalCli;
using native_browser::ChromeSetupWorker;
using nlohmann::json;
using Answer = platform::Result<json>;

Answer fail(std::string_view sentence) { return platform::fail(std::string(sentence)); }

boost::asio::awaitable<Answer> settled(Answer answer) { co_return answer; }

// A job dropped unrun, or ended by a failure, leaves no answer.
boost::asio::awaitable<Answer> job_answer(platform::async::OneShotReceiver<Answer> receiver) {
    auto answer = co_await receiver.receive();
    if (!answer) co_return fail(k_worker_stopped);
    co_return std::move(*answer);
}

// How long the worker waits for another job before it ends: setups come at
// start-up, after an installation and when someone asks, and a thread kept
// for them in between would only sit there.
constexpr auto k_idle_end = std::chrono::seconds(10);

// The worker loop: each job to its end, in order, until no sender is left
// or no job has come for a while. Once it has ended, sending fails, and the
// next job starts a new worker.
void run_jobs(const std::shared_ptr<ChromeSetupWorker::Channel>& channel) {
    for (;;) {
        ChromeSetupWorker::Job job;
        {
            std::unique_lock lock(channel->mutex);
            channel->ready.wait_for(lock, k_idle_end, [&] { return !channel->jobs.empty() || channel->senders_gone; });
            if (channel->jobs.empty()) {
                // In the same hold of the lock as the look at the queue: a
                // job sent after it is refused, not left behind.
                channel->receiver_gone = true;
                break;
            }
            job = std::move(channel->jobs.front());
            channel->jobs.pop_front();
        }
        // A job that fails in any way is written off; the next one still runs.
        try {
            job();
        } catch (const std::exception& error) {
            platform::log::line({"Chrome setup job failed: ", error.what()});
        } catch (...) {
            platform::log::line({"Chrome setup job failed."});
        }
    }
}

std::shared_ptr<const ChromeSetupSettings> settings_of(const korvi::AppHandle& app) {
    if (auto settings = app.try_state<ChromeSetupSettings>()) return settings;
    return std::make_shared<const ChromeSetupSettings>();
}

bool quitting(const korvi::AppHandle& app) {
    auto desktop = app.try_state<DesktopState>();
    return !desktop || desktop->quitting.load();
}

// Whether the run is still wanted: not once quitting, and for the
// dashboard only while it still shows the document that asked.
bool chrome_setup_still_wanted(const korvi::AppHandle& app, std::optional<std::uint64_t> guard) {
    if (quitting(app)) return false;
    return !guard || native_browser_bridge::native_browser_document_is_current(app, *guard);
}

// Starts what the preparation or the setup wants to run, unless the run is
// no longer wanted; the refusal only makes the start fail.
chrome_setup_run::SpawnFunction start_guarded_process(korvi::AppHandle app, std::optional<std::uint64_t> guard) {
    return [app = std::move(app), guard](const platform::process::Command& command)
               -> platform::Result<platform::process::Child> {
        if (quitting(app)) return platform::fail(std::string(k_quitting));
        if (guard) {
            auto bridge = app.try_state<native_browser_bridge::NativeBrowserBridgeState>();
            if (!bridge) return platform::fail(std::string(k_authority_unavailable));
            auto fields = bridge->fields.lock_or(std::string(k_authority_unavailable));
            if (!fields) return std::unexpected(fields.error());
            if (!(*fields)->document || !(*fields)->ready || (*fields)->document_generation != *guard)
                return platform::fail(std::string(k_settings_document_changed));
        }
        return platform::process::spawn(command);
    };
}

cli_installer::InstallerHost installer_host(const korvi::AppHandle& app, const ChromeSetupSettings& settings) {
    if (settings.installer_host) return settings.installer_host(app);
    cli_installer::InstallerHost host;
    host.app_version = app.context().version;
    host.data_dir = [app] { return app.paths().app_data_dir(); };
    return host;
}

const json* member_at(const json& value, std::initializer_list<const char*> path) {
    const json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

bool is_text(const json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

void notify_attention(const korvi::AppHandle& app, std::string body) {
    notify::show_desktop_notification(app, std::string(k_attention_title), std::move(body));
}

void open_store_page(const korvi::AppHandle& app) {
    auto settings = settings_of(app);
    auto opener = app.try_state<korvi::Opener>();
    platform::Result<void> opened = opener ? opener->open_url(settings->store_url, {"https"})
                                           : platform::Result<void>(platform::fail("no opener"));
    if (!opened) notify_attention(app, std::string(k_store_unopened));
}

void check_chrome_setup(const korvi::AppHandle& app, std::optional<LocalCli> prepared, bool notify) {
    auto result = run_chrome_extension_setup(app, std::move(prepared), ChromeSetupAction::install, std::nullopt);
    if (quitting(app)) return;
    if (!result) platform::log::line({"Automatic Chrome setup needs retry: ", result.error().message});
    if (!notify) return;
    if (!result) {
        notify_attention(app, result.error().message);
        return;
    }
    if (opens_store_page(*result)) {
        open_store_page(app);
        return;
    }
    notify_attention(app, std::string(k_registration_attention));
}

}  // namespace

std::string_view action_text(ChromeSetupAction action) {
    switch (action) {
        case ChromeSetupAction::inspect: return "inspect";
        case ChromeSetupAction::install: return "install";
        case ChromeSetupAction::verify: return "verify";
    }
    return "inspect";
}

std::string_view failure_sentence(CliError::Kind kind) {
    switch (kind) {
        case CliError::Kind::NotFound: return "Zentrova CLI is not installed on this computer.";
        case CliError::Kind::Environment:
        case CliError::Kind::Run:
            return "Could not run Zentrova CLI on this computer. Check the local CLI installation.";
        case CliError::Kind::Exited:
            return "Chrome setup failed on this computer. Check the local CLI installation and try again.";
        case CliError::Kind::InvalidJson:
            return "Zentrova CLI returned an invalid Chrome setup result. Update the local CLI and try again.";
    }
    return "Chrome setup failed on this computer. Check the local CLI installation and try again.";
}

bool opens_store_page(const json& answer) {
    return is_text(member_at(answer, {"action"}), "install") &&
           is_text(member_at(answer, {"target", "kind"}), "local-host") &&
           is_true(member_at(answer, {"installation", "nativeHostRegistered"})) &&
           is_true(member_at(answer, {"installation", "automaticBootstrapSupported"}));
}

platform::Result<void> enqueue_chrome_setup_job(DesktopState& desktop, std::function<void()> job) {
    auto slot = desktop.chrome_setup_slot.lock_or(std::string(k_queue_unavailable));
    if (!slot) return std::unexpected(slot.error());
    std::shared_ptr<ChromeSetupWorker>& worker = **slot;
    // A worker that ended while idle had nothing left to run, so a new one
    // keeps the order; one that refuses a job just after it started has
    // stopped, and the next job starts a worker of its own.
    if (worker && worker->send(job)) return {};
    worker.reset();
    auto channel = std::make_shared<ChromeSetupWorker::Channel>();
    platform::ThreadOptions options;
    options.name = std::string(k_thread_name);
    auto thread = platform::spawn_thread(std::move(options), [channel] { run_jobs(channel); });
    if (!thread) return platform::fail(std::string(k_not_scheduled));
    thread->detach();
    worker = std::make_shared<ChromeSetupWorker>(std::move(channel));
    if (!worker->send(job)) {
        worker.reset();
        return platform::fail(std::string(k_worker_stopped));
    }
    return {};
}

void schedule_chrome_setup(DesktopState& desktop, const korvi::AppHandle& app, std::optional<LocalCli> prepared,
                           bool notify) {
    auto job = [app, prepared = std::move(prepared), notify]() mutable {
        check_chrome_setup(app, std::move(prepared), notify);
    };
    if (auto queued = enqueue_chrome_setup_job(desktop, std::move(job)); !queued)
        platform::log::line(queued.error().message);
}

boost::asio::awaitable<platform::Result<json>> start_chrome_setup_worker(DesktopState& desktop,
                                                                          const korvi::AppHandle& app,
                                                                          ChromeSetupAction action,
                                                                          std::uint64_t document_generation) {
    auto slot = platform::async::OneShot<Answer>::make();
    auto reply = std::make_shared<platform::async::OneShotSender<Answer>>(std::move(slot.first));
    auto job = [app, action, document_generation, reply] {
        // Nobody may wait for it any more; the answer is dropped then.
        (void)reply->send(run_chrome_extension_setup(app, std::nullopt, action, document_generation));
    };
    // Queued here, not once the answer is awaited, so that it keeps its
    // place behind the jobs queued before this request.
    if (auto queued = enqueue_chrome_setup_job(desktop, std::move(job)); !queued)
        return settled(std::unexpected(queued.error()));
    return job_answer(std::move(slot.second));
}

platform::Result<json> run_chrome_extension_setup(const korvi::AppHandle& app, std::optional<LocalCli> prepared,
                                                  ChromeSetupAction action, std::optional<std::uint64_t> guard) {
    if (!chrome_setup_still_wanted(app, guard)) return fail(k_document_changed);
    auto settings = settings_of(app);
    const auto start = start_guarded_process(app, guard);
    if (!prepared) {
        auto still_wanted = [app, guard] { return chrome_setup_still_wanted(app, guard); };
        auto runtime = cli_installer::prepare_browser_runtime(installer_host(app, *settings),
                                                              action == ChromeSetupAction::install, still_wanted, start);
        if (!runtime) return fail(k_runtime_unavailable);
        prepared = std::move(*runtime);
    }
    if (!chrome_setup_still_wanted(app, guard)) return fail(k_document_changed);
    const std::vector<std::string> args{"browser", "extension", "setup", "--action", std::string(action_text(action)),
                                        "--json",  "--wait-ms",   "1000"};
    auto answer = chrome_setup_run::run_chrome_setup(*prepared, args, start, settings->limits);
    if (!answer) return fail(failure_sentence(answer.error().kind));
    return std::move(*answer);
}

}  // namespace zentrova_desktop::chrome_setup
