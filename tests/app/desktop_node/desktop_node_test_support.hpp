// What the desktop node's tests share: a saved-Gateway store in memory that
// can refuse, shell children, the fake CLI with its scenario and record, and
// timings short enough for a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop_node/desktop_node.hpp"
#include "platform/process.hpp"
#include "profiles/saved_gateways.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"

namespace desktop_node_test {

using namespace std::chrono_literals;

struct StoreItem {
    std::optional<std::string> secret;
    std::optional<platform::Error> load_error;
    std::optional<platform::Error> save_error;
};

class MemoryBackend final : public zentrova_desktop::saved_gateways::SavedGatewayStoreBackend {
public:
    explicit MemoryBackend(std::shared_ptr<StoreItem> item) : m_item(std::move(item)) {}
    platform::Result<std::optional<std::string>> load_registry_secret() override {
        if (m_item->load_error) return std::unexpected(*m_item->load_error);
        return m_item->secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        if (m_item->save_error) return std::unexpected(*m_item->save_error);
        m_item->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<StoreItem> m_item;
};

inline std::shared_ptr<zentrova_desktop::saved_gateways::SavedGatewayStore> memory_store(
    const std::shared_ptr<StoreItem>& item) {
    return std::make_shared<zentrova_desktop::saved_gateways::SavedGatewayStore>(
        "org.zentrova.korvi.gateway-profiles.test", std::make_unique<MemoryBackend>(item));
}

// The registry's secret with the sharing preference as given.
inline std::string registry_with_sharing(std::optional<bool> sharing) {
    nlohmann::ordered_json doc = {
        {"version", 1}, {"profiles", nlohmann::json::array()}, {"selected", nullptr}, {"keep_computer_awake", false}};
    if (sharing) doc["desktop_sharing_enabled"] = *sharing;
    return doc.dump();
}

// The kill moment and the give-up moment scaled down; the rest as short.
inline zentrova_desktop::desktop_node::DesktopNodeTiming short_timing() {
    zentrova_desktop::desktop_node::DesktopNodeTiming timing;
    timing.poll = 10ms;
    timing.kill_after = 300ms;
    timing.give_up_after = 1500ms;
    timing.setup_limit = 20s;
    timing.pass_wait = 50ms;
    timing.retry_wait = 100ms;
    return timing;
}

inline platform::process::Command shell(const std::string& script) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    return command;
}

// Whether a living process is left in the group (ended ones waiting for a
// late reaper do not count).
inline bool group_exists(pid_t group) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test_support::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        long process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group && state != "Z") return true;
    }
    return false;
}

// A process of its own group with the given pid, made by setting the pid
// namespace's last pid just below it; none when that is refused (not root,
// a read-only /proc/sys) or another process kept taking the pid first.
inline std::optional<platform::process::Child> group_with_pid(pid_t wanted, const std::string& script) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!last) return std::nullopt;
            last << wanted - 1;
            last.flush();
            if (!last) return std::nullopt;
        }
        auto command = shell(script);
        command.new_process_group = true;
        auto child = platform::process::spawn(command);
        if (!child) return std::nullopt;
        if (child->pid() == wanted) return std::move(*child);
        (void)child->kill(SIGKILL);
        (void)child->wait();
    }
    return std::nullopt;
}

// The group given a freed id (by group_with_pid, running a script that
// notes every SIGTERM in `heard`) got no signal: it still runs and noted
// nothing. Then it is ended.
inline void expect_untouched_then_end(platform::process::Child& other, const std::filesystem::path& heard) {
    auto status = other.try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value()) << "the other group was killed";
    EXPECT_EQ(test_support::read_file(heard), "") << "the other group got SIGTERM";
    (void)other.signal_group(SIGKILL);
    (void)other.wait();
}

// Whether group_with_pid can work here at all.
inline bool pids_can_be_chosen() { return ::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The fake CLI (tests/support/fake_cli) as the desktop's CLI, with a
// scenario of {args, answers} rules and a record of every run.
class FakeCli {
public:
    FakeCli() {
        root = std::filesystem::path(test_support::temp_dir()) / "fake-cli";
        std::filesystem::create_directories(root);
        record = root / "record.jsonl";
        scenario_path = root / "scenario.json";
        env.set("ZENTROVA_DESKTOP_CLI", FAKE_CLI_PATH)
            .set("FAKE_CLI_RECORD", record.string())
            .set("FAKE_CLI_SCENARIO", scenario_path.string())
            .set("APPDIR", std::nullopt);
        answer({});
    }

    void answer(const std::vector<nlohmann::json>& rules) {
        nlohmann::json doc = {{"rules", nlohmann::json::array()}};
        for (const auto& r : rules) doc["rules"].push_back(r);
        std::ofstream(scenario_path) << doc.dump();
        std::filesystem::remove(scenario_path.string() + ".count");
    }

    static nlohmann::json rule(const std::vector<std::string>& args, nlohmann::json answer) {
        return {{"args", args}, {"answers", nlohmann::json::array({std::move(answer)})}};
    }

    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            // The newest run may still be appending its line.
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) out.push_back(std::move(parsed));
        }
        return out;
    }
    std::vector<std::vector<std::string>> run_args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& run : runs()) out.push_back(run["args"].get<std::vector<std::string>>());
        return out;
    }

    test_support::ScopedEnv env;
    std::filesystem::path root;
    std::filesystem::path record;
    std::filesystem::path scenario_path;
};

}  // namespace desktop_node_test
