// Hub links as a user opens them while the program runs: a second start
// with a skills link moves the dashboard of window "main" to the package's
// review page inside it, and without a dashboard to take it the link says
// what to do instead of doing nothing.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway/fake_gateway.hpp"
#include "program_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::Program;
using test_support::temp_dir;
using test_support::wait_for;

constexpr const char* k_no_dashboard = "Connect to a Gateway in the main window, then open the Tessoria link again.";

// Every page of the dashboard counts the ready deliveries it hears.
constexpr const char* k_dashboard_page =
    "<!doctype html><title>Dashboard</title><script>window.readies = 0;"
    "addEventListener('zentrova:gateway-ready', () => { window.readies += 1; });</script><p>dashboard</p>";

// A second start of the program with these arguments, which hands them to
// the first and ends.
void second_start(const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    Program second(name, args, env, false);
    auto status = second.wait_exit();
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(status->code(), 0) << second.stderr_text();
}

// The dashboard of a remote Gateway is the main window's Gateway document.
TEST(HubLinkRoad, ASecondStartWithASkillLinkOpensItsReviewInTheDashboard) {
    const auto dir = temp_dir() / "hub-link";
    fs::create_directories(dir);
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = {},
        .http = [](const std::string&, const std::string&) -> std::optional<fake_gateway::HttpAnswer> {
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", k_dashboard_page};
        }});
    const auto config = dir / "zentrova.json";
    const json document = {
        {"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}, {"transport", "direct"}}}}}};
    std::ofstream(config) << document.dump();
    const std::vector<std::pair<std::string, std::string>> env = {{"ZENTROVA_CONFIG_PATH", config.string()}};
    const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";

    Program first("hub-link-first", {}, env);
    ASSERT_TRUE(first.wait_for_location([&](const std::string& url) { return url == dashboard_url; }))
        << first.location() << first.stderr_text();
    // A link can go to the dashboard once its page holds its token.
    ASSERT_TRUE(wait_for([&] { return first.eval("window.readies >= 1").value("ok", json()) == true; }, 90s))
        << first.stderr_text();

    ASSERT_NO_FATAL_FAILURE(second_start("hub-link-second", {"zentrova://skills/install?name=foo"}, env));
    const std::string review = dashboard_url + "skills?tessoria=foo";
    ASSERT_TRUE(first.wait_for_location([&](const std::string& url) { return url == review; }))
        << first.location() << first.stderr_text();
    // Still the Gateway's document: the review page gets its token too.
    EXPECT_TRUE(wait_for([&] { return first.eval("window.readies >= 1").value("ok", json()) == true; }, 90s));
    EXPECT_TRUE(first.wait_for_window([](const json& window) { return window.value("visible", false); }));

    first.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(first.wait_exit());
}

// Two links of one second start are handled in their order: each review
// replaces the one before, so the later link's page is the one that stays
// and the last one the Gateway is asked for.
TEST(HubLinkRoad, TheLinksOfASecondStartAreHandledInTheirOrder) {
    const auto dir = temp_dir() / "hub-link-order";
    fs::create_directories(dir);
    auto requests = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    fake_gateway::FakeGateway gateway(fake_gateway::Options{
        .tls = false,
        .port = 0,
        .script = {},
        .http = [requests](const std::string&, const std::string& target) -> std::optional<fake_gateway::HttpAnswer> {
            {
                std::lock_guard lock(requests->first);
                requests->second.push_back(target);
            }
            return fake_gateway::HttpAnswer{200, "text/html; charset=utf-8", k_dashboard_page};
        }});
    const auto reviews_asked = [requests] {
        std::lock_guard lock(requests->first);
        std::vector<std::string> reviews;
        for (const auto& target : requests->second) {
            if (target.starts_with("/plugins/") || target.starts_with("/templates/")) reviews.push_back(target);
        }
        return reviews;
    };
    const auto config = dir / "zentrova.json";
    const json document = {
        {"gateway", {{"mode", "remote"}, {"remote", {{"url", gateway.url()}, {"transport", "direct"}}}}}};
    std::ofstream(config) << document.dump();
    const std::vector<std::pair<std::string, std::string>> env = {{"ZENTROVA_CONFIG_PATH", config.string()}};
    const std::string dashboard_url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";

    Program first("hub-link-order-first", {}, env);
    ASSERT_TRUE(first.wait_for_location([&](const std::string& url) { return url == dashboard_url; }))
        << first.location() << first.stderr_text();
    ASSERT_TRUE(wait_for([&] { return first.eval("window.readies >= 1").value("ok", json()) == true; }, 90s))
        << first.stderr_text();

    ASSERT_NO_FATAL_FAILURE(second_start(
        "hub-link-order-second", {"zentrova://plugins/install?name=alpha", "zentrova://templates/install?name=beta"},
        env));
    const std::string last = dashboard_url + "templates/packages/beta";
    ASSERT_TRUE(first.wait_for_location([&](const std::string& url) { return url == last; }))
        << first.location() << first.stderr_text();
    // Settled there: the page has loaded and holds its token, and nothing
    // came after it.
    EXPECT_TRUE(wait_for([&] { return first.eval("window.readies >= 1").value("ok", json()) == true; }, 90s));
    EXPECT_EQ(first.location(), last);
    const auto reviews = reviews_asked();
    ASSERT_FALSE(reviews.empty());
    EXPECT_EQ(reviews.back(), "/templates/packages/beta");
    // The earlier link was asked for before the later one, if at all (its
    // load may be replaced before it reaches the Gateway).
    bool later_seen = false;
    for (const auto& review : reviews) {
        if (review == "/templates/packages/beta") later_seen = true;
        else EXPECT_FALSE(later_seen) << review << " was asked for after the later link";
    }

    first.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(first.wait_exit());
}

TEST(HubLinkRoad, WithoutADashboardTheLinkSaysWhatToDo) {
    Program first("hub-link-none");
    ASSERT_TRUE(first.wait_for_app_page()) << first.stderr_text();
    ASSERT_NO_FATAL_FAILURE(second_start("hub-link-none-second", {"zentrova://skills/install?name=foo"}, {}));
    const std::string shown = std::string("[...document.querySelectorAll('[role=alert]')].some(e => "
                                          "getComputedStyle(e).display !== 'none' && e.textContent.includes(") +
                              json(k_no_dashboard).dump() + "))";
    EXPECT_TRUE(wait_for([&] { return first.eval(shown).value("ok", json()) == true; }, 90s))
        << first.eval("document.body.innerText").dump() << first.stderr_text();
    EXPECT_EQ(first.location(), "korvi://localhost/");

    first.request({{"op", "exit"}, {"code", 0}});
    EXPECT_TRUE(first.wait_exit());
}

}  // namespace
