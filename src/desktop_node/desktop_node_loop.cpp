/*
 * Carries out sharing requests on a thread of its own and looks after the child they start. Each
 * pass copies the request from the shared state, handles it if it is new, checks on the child and
 * waits for a wake or a timeout. A new request first stops the children of the one before, then
 * reads the preference, checks the CLI and launches the node. Publications carry the request's
 * counter, so that late ones drop out. The child's output is stripped of control characters and
 * secrets before it is kept, and appears in the status if the child ends by itself.
 */
#include "desktop_node/desktop_node_loop.hpp"

#include <utility>

#include "desktop_node/desktop_node_launch.hpp"
#include "platform/fatal.hpp"
#include "platform/text.hpp"
#include "profiles/saved_gateways.hpp"

namespace zentrova_desktop::desktop_node_loop {

namespace {

using desktop_node::DesktopNodeStatus;
using desktop_node::Phase;
using desktop_node_process::DesktopNodeProcess;

constexpr std::string_view k_redacted = "[redacted]";

// A copy taken under one lock, so a long step works with values that belong together while the
// shared state moves on. The counter names the request in what it publishes.
struct Request {
    std::uint64_t requests = 0;
    std::uint64_t gateway_generation = 0;
    std::optional<gateway_target::GatewayTarget> gateway;
    bool stopping = false;
    bool sharing_off_requested = false;
    std::optional<std::string> preference_notice;
};

// After handled the pass goes on to the child, after retry the same request is tried again, and
// after ended the thread returns.
enum class Outcome { handled, retry, ended };

// An empty secret would match at every position and never finish, hence the early return.
void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    // The search resumes behind the inserted marker, which may itself contain the secret. For the
    // secret red in a=red, the match is at 2 and the next search starts at 12, the end of
    // a=[redacted]; starting at 2 again would never end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + k_redacted.size())) {
        text.replace(at, secret.size(), k_redacted);
    }
}

// A line that lost its end may end with the first part of a secret.
bool replace_cut_prefix(std::string& text, std::string_view secret) {
    // Longest piece first, so that all of it goes and not just its last characters. For the secret
    // abcd and the text x=abc, length starts at min(3, 5) = 3, matches, and leaves x=[redacted].
    // Whole secrets are replaced beforehand, so length stops one short. The secret must not be
    // empty, as size() - 1 would wrap around.
    for (std::size_t length = std::min(secret.size() - 1, text.size()); length > 0; --length) {
        if (std::string_view(text).ends_with(secret.substr(0, length))) {
            text.replace(text.size() - length, length, k_redacted);
            return true;
        }
    }
    return false;
}

// Used by one thread, so its own members need no lock; the shared state and the wake channel bring
// theirs.
class Loop {
public:
    Loop(desktop_node::DesktopNodeHost host, std::shared_ptr<saved_gateways::SavedGatewayStore> store,
         std::shared_ptr<desktop_node::SharedNodeState> state, std::shared_ptr<desktop_node::WakeChannel> wake)
        : m_host(std::move(host)), m_store(std::move(store)), m_state(std::move(state)), m_wake(std::move(wake)) {}

    void run() {
        for (;;) {
            const Request request = take_request();
            // The counter and m_last_handled both start at 0, so without the flag a first request
            // numbered 0 would pass for done.
            if (!m_handled_once || m_last_handled != request.requests) {
                const Outcome outcome = request_step(request);
                if (outcome == Outcome::ended) return;
                // A retry has not called finish, so the next pass takes the request as new again.
                // A wake cuts the wait short, which lets a quit or a newer request through sooner.
                if (outcome == Outcome::retry) {
                    m_wake->wait(m_host.timing.retry_wait);
                    continue;
                }
            }
            monitor_step(request.requests);
            // The child's exit sends no wake, so the wait is bounded and the child is looked at
            // again after pass_wait.
            m_wake->wait(m_host.timing.pass_wait);
            m_handled_once = true;
        }
    }

private:
    Request take_request() {
        auto state = m_state->lock();
        return Request{state->requests, state->gateway_generation,    state->gateway,
                       state->stopping, state->sharing_off_requested, state->preference_notice};
    }

    void publish(std::uint64_t counter, DesktopNodeStatus status) {
        desktop_node::set_desktop_node_status(m_host.push_report, *m_state, counter, std::move(status));
    }

    void publish_error(std::uint64_t counter, std::string text, std::optional<bool> enabled) {
        publish(counter, DesktopNodeStatus{std::move(text), Phase::error, enabled});
    }

    // Each path that returns handled calls this first; a path that left it out would repeat its
    // request on every pass.
    void finish(const Request& request) { m_last_handled = request.requests; }

    // The slot holds references into this object and is meant for the length of one setup call.
    desktop_node_launch::SetupSlot slot(const Request& request) {
        return {*m_state, request.requests, m_command_process, m_host.timing};
    }

    // Stops both children; false when a stop failed (already published).
    bool stop_children(const Request& request) {
        bool stopped = true;
        // A failed stop does not spare the other child its attempt. The failed one stays in its
        // slot, so that a retry finds it again.
        for (auto* slot : {&m_node_process, &m_command_process}) {
            if (!*slot) continue;
            auto done = desktop_node_process::stop_desktop_node_process(**slot, m_host.timing);
            if (done) {
                slot->reset();
                continue;
            }
            stopped = false;
            publish_error(request.requests, done.error().message, false);
        }
        return stopped;
    }

    // The children are stopped before anything else is decided, so a quit, a switch-off and a new
    // target all begin without the old child. The preference of this run comes next, then the
    // stored one, and the CLI's configuration if none is stored.
    Outcome request_step(const Request& request) {
        if (!stop_children(request)) {
            if (!request.stopping) return Outcome::retry;
            // Quit never waits without a bound: after one stop attempt the
            // group is killed and its readers are left to end on their own.
            for (auto* slot : {&m_node_process, &m_command_process}) {
                if (*slot) desktop_node_process::abandon_desktop_node_process(**slot);
                slot->reset();
            }
            return Outcome::ended;
        }
        if (request.stopping) return Outcome::ended;

        // The last known switch position is carried along, so that publishing the reading status
        // does not wipe it.
        std::optional<bool> enabled = m_state->lock()->enabled;
        m_current = DesktopNodeStatus{std::string(desktop_node::k_reading_settings), Phase::starting, enabled};
        publish(request.requests, m_current);

        // Tested before the store is read, because the store may still say "on" when the
        // switch-off could not be saved.
        if (request.sharing_off_requested) {
            prepare(request, false);
            return off(request, false);
        }

        // Three cases come back: a failure, no stored preference, or a stored true or false.
        auto stored = m_store->desktop_sharing_setting();
        if (!stored) {
            finish(request);
            publish_error(request.requests, stored.error().message, m_current.enabled);
            return Outcome::handled;
        }
        // A stored "off" ends the request here, without running the CLI.
        if (*stored) {
            prepare(request, **stored);
            if (!**stored) return off(request, false);
        }

        auto checked = desktop_node_launch::check_local_cli(slot(request));
        if (!checked) return failed(request, checked.error().message);

        // With no stored preference this is a placeholder, replaced by the CLI's setting below.
        bool wanted = stored->value_or(false);
        if (!*stored) {
            auto configured = desktop_node_launch::read_desktop_sharing_config(slot(request), checked->cli);
            if (!configured) return failed(request, configured.error().message);
            prepare(request, *configured);
            wanted = *configured;
        }
        // With sharing wanted but no Gateway, wanted stays true, and off then publishes
        // k_select_primary.
        if (!wanted || !request.gateway) return off(request, wanted);

        auto prepared = desktop_node_launch::prepare_desktop_node(m_host.context_dir, *checked, *request.gateway);
        if (!prepared) return failed(request, prepared.error().message);

        // Marked as done before the launch, so a failed start is published once and not repeated
        // until a new request comes.
        finish(request);
        // The previous child has been stopped by now; its lines must not show up in the report of
        // the next one.
        m_recent_output.clear();
        m_redactions = std::move(prepared->redactions);
        auto client = m_host.gateway_client ? m_host.gateway_client() : nullptr;
        // Only while the application is being torn down.
        if (!client) return Outcome::handled;
        auto started = desktop_node_launch::start_desktop_node_child(
            *client, request.gateway_generation, std::move(prepared->command), *m_state, request.requests);
        // An empty result matches neither branch: the request was overtaken, so nothing is
        // published and the next pass takes up the newer one.
        if (!started) {
            publish_error(request.requests, started.error().message, true);
        } else if (*started) {
            m_node_process.emplace(std::move(**started));
            publish(request.requests, DesktopNodeStatus{std::string(k_running), Phase::running, true});
        }
        return Outcome::handled;
    }

    void prepare(const Request& request, bool enabled) {
        desktop_node::mark_desktop_sharing_preparing(m_current, m_host.push_report, *m_state, request.requests,
                                                     enabled);
    }

    // Publishes the switch position known so far: the stored or configured value once prepare has
    // run, before that the one found in the state.
    Outcome failed(const Request& request, std::string text) {
        finish(request);
        publish_error(request.requests, std::move(text), m_current.enabled);
        return Outcome::handled;
    }

    // A pending notice about the preference wins over the plain off status and is shown as an
    // error. Otherwise the status text is empty when sharing is switched off, and set when it is
    // wanted but has no Gateway.
    Outcome off(const Request& request, bool wanted) {
        finish(request);
        if (request.preference_notice) {
            publish_error(request.requests, *request.preference_notice, wanted);
        } else {
            std::optional<std::string> status;
            if (wanted) status = std::string(k_select_primary);
            publish(request.requests, DesktopNodeStatus{std::move(status), Phase::off, wanted});
        }
        return Outcome::handled;
    }

    void monitor_step(std::uint64_t counter) {
        if (!m_node_process) return;
        collect_desktop_node_output(*m_node_process, m_redactions, m_recent_output);
        auto exited = desktop_node_process::inspect_desktop_node_process(*m_node_process);
        // A successful check that finds the child running ends the step. An exit and a failed
        // check both go on to the stop.
        if (exited && !*exited) return;
        auto stopped = desktop_node_process::stop_desktop_node_process(*m_node_process, m_host.timing);
        // Collected again, because lines may have arrived between the first collection and the end
        // of the stop.
        collect_desktop_node_output(*m_node_process, m_redactions, m_recent_output);
        std::string status;
        // A failed check is reported first, then a failed stop; the output is shown when the child
        // exited and was stopped without error. The lines a and b then give k_exited, a and b on
        // three lines.
        if (!exited) {
            status = exited.error().message;
        } else if (stopped) {
            status = std::string(k_exited) + "\n";
            for (std::size_t i = 0; i < m_recent_output.size(); ++i) {
                if (i > 0) status += '\n';
                status += m_recent_output[i];
            }
        } else {
            status = stopped.error().message;
        }
        // Sharing is still reported as wanted, but the request counts as handled, so the child is
        // not started again before a new request.
        publish_error(counter, std::move(status), true);
        // After a failed stop the process stays in its slot, and the next pass tries again.
        if (stopped) m_node_process.reset();
    }

    desktop_node::DesktopNodeHost m_host;
    std::shared_ptr<saved_gateways::SavedGatewayStore> m_store;
    std::shared_ptr<desktop_node::SharedNodeState> m_state;
    std::shared_ptr<desktop_node::WakeChannel> m_wake;
    std::optional<DesktopNodeProcess> m_node_process;
    // Lent to the setup commands through slot, so that stop_children also reaches a command that
    // is still held here.
    std::optional<DesktopNodeProcess> m_command_process;
    std::deque<std::string> m_recent_output;
    // The secrets of the current launch, replaced together with the child they belong to.
    std::vector<platform::SecretString> m_redactions;
    std::uint64_t m_last_handled = 0;
    bool m_handled_once = false;
    DesktopNodeStatus m_current;
};

// The wake channel closes with the thread, however the body ends, so that
// later control operations learn that nobody listens any more.
struct CloseOnExit {
    std::shared_ptr<desktop_node::WakeChannel> wake;
    ~CloseOnExit() { wake->close(); }
};

}  // namespace

void run_desktop_node(desktop_node::DesktopNodeHost host, std::shared_ptr<saved_gateways::SavedGatewayStore> store,
                      std::shared_ptr<desktop_node::SharedNodeState> state,
                      std::shared_ptr<desktop_node::WakeChannel> wake) {
    // Takes its own copy of the pointer before the next line moves it. The Loop is a temporary and
    // is destroyed first, so the channel closes after its process slots are gone.
    CloseOnExit closing{wake};
    Loop(std::move(host), std::move(store), std::move(state), std::move(wake)).run();
}

// Keeps at most limit characters, counted as UTF-8 characters and not bytes, so the limit never
// splits one. Control characters, tabs included, are dropped without being counted: with limit 2,
// the text a, ESC, é, b gives aé.
std::string sanitize_output_line(std::string_view text, std::size_t limit) {
    std::string kept;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < limit) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: é starts with C3 and takes two bytes, € starts with E2
        // and takes three. At the end of the text substr gives what is left.
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view character = text.substr(i, width);
        i += width;
        if (lead < 0x20 || lead == 0x7F) continue;
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (lead == 0xC2 && character.size() == 2 && static_cast<unsigned char>(character[1]) <= 0x9F) continue;
        kept.append(character);
        ++count;
    }
    return kept;
}

// A blank line gives nullopt and is not kept. The first sanitizing pass uses the byte count as its
// limit, which the number of characters cannot exceed, so it removes control characters and
// shortens nothing.
std::optional<std::string> clean_output_line(const desktop_node_process::OutputLine& line,
                                             const std::vector<platform::SecretString>& redactions) {
    if (platform::text::trim(line.text).empty()) return std::nullopt;
    // Control characters go first, so that none can hide a secret from the
    // replacement; no secret holds one.
    std::string text = sanitize_output_line(line.text, line.text.size());
    for (const auto& secret : redactions) replace_all(text, secret.expose());
    // Whole secrets are gone before the length limit applies, so it cannot
    // cut one; a line the reader cut may end with the first part of one.
    if (line.cut) {
        for (const auto& secret : redactions) {
            // A cut line has one end, so the first secret that matches there settles it. The empty
            // test keeps the precondition of replace_cut_prefix.
            if (!secret.empty() && replace_cut_prefix(text, secret.expose())) break;
        }
    }
    return sanitize_output_line(text, k_line_chars);
}

// Appends to what earlier calls collected, so recent_output holds the newest lines across passes.
void collect_desktop_node_output(DesktopNodeProcess& process, const std::vector<platform::SecretString>& redactions,
                                 std::deque<std::string>& recent_output) {
    for (const auto& line : desktop_node_process::drain_output(process)) {
        auto cleaned = clean_output_line(line, redactions);
        if (!cleaned) continue;
        recent_output.push_back(std::move(*cleaned));
        // One line was added, so dropping the oldest one is enough to return to k_recent_lines.
        if (recent_output.size() > k_recent_lines) recent_output.pop_front();
    }
}

}  // namespace zentrova_desktop::desktop_node_loop
