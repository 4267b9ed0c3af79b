// Quick Chat's agents against the fake Gateway: the agents cache judged by
// an injected clock (requests counted at the Gateway), the loads that need
// the connection up, and the stored choice as selection and reconciliation
// keep it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_agents.hpp"

namespace zentrova_desktop {
namespace {

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::MethodHandler;
using fake_gateway::Script;
namespace asio = boost::asio;
namespace qa = quickchat_agents;

// Takes every event and main-thread task and reports success without acting on it, so a function
// handed to post_to_main is not run. The tests therefore read the outcome from the client and the
// Quick Chat state, not from events.
class QuietShell final : public connection_hooks::ConnectionShell {
public:
    explicit QuietShell(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    platform::Result<void> emit(std::string_view, std::string_view, std::string) override { return {}; }
    platform::Result<void> post_to_main(std::function<void()>) override { return {}; }
    bool window_exists(std::string_view) override { return true; }
    platform::Result<std::filesystem::path> app_config_dir() override { return m_dir; }

private:
    std::filesystem::path m_dir;
};

nlohmann::json agents_payload(const nlohmann::json& agents, const std::string& default_id = "main") {
    return {{"defaultId", default_id}, {"mainKey", "main"}, {"scope", "per-sender"}, {"agents", agents}};
}

Script script_listing(const nlohmann::json& agents, const std::string& default_id = "main") {
    Script script;
    MethodHandler list;
    list.payload = agents_payload(agents, default_id);
    script.handlers["agents.list"] = list;
    MethodHandler config;
    config.payload = {{"config", nlohmann::json::object()}};
    script.handlers["config.get"] = config;
    return script;
}

const nlohmann::json k_two_agents = {{{"id", "main"}, {"name", "Main"}}, {{"id", "b"}, {"name", "Bee"}}};

class QuickChatAgents : public ::testing::Test {
protected:
    // Each test starts from an emptied folder and a new Gateway, client and state, so neither a
    // stored choice nor a request count carries over. The Gateway is asked for port 0, which is
    // why connect and reconnect_with read its address from fake->url().
    void SetUp() override {
        const char* home = std::getenv("XDG_CONFIG_HOME");
        dir = std::filesystem::path(home ? home : std::filesystem::temp_directory_path().string()) / "quickchat-agents";
        std::filesystem::remove_all(dir);
        runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2}).value();
        app.shell = std::make_shared<QuietShell>(dir);
        fake = std::make_unique<FakeGateway>(
            fake_gateway::Options{.tls = false, .port = 0, .script = script_listing(k_two_agents)});
        gateway_ws::ConnectionSettings settings;
        settings.backoff_unit = 10ms;
        settings.backoff_cap = 200ms;
        settings.idle_interval = 20ms;
        settings.tick_check = 20ms;
        client = gateway_ws::new_gateway_client(settings);
        state = quickchat::new_quickchat_state(false);
    }
    void TearDown() override {
        // The runtime stops before the Gateway is destroyed, so the connection loop it runs does
        // not go on against a Gateway that is gone.
        runtime->shutdown();
        fake.reset();
    }

    // A failed ASSERT in here leaves just this helper, so tests call it through
    // ASSERT_NO_FATAL_FAILURE to stop as well. The target is set before the loop starts, so the
    // loop has an address from its first attempt.
    void connect() {
        gateway_ws::set_gateway_target(client, app,
                                       gateway_ws::GatewayTarget::from(fake->url(), std::nullopt, std::nullopt));
        connect_loop::start_gateway_connection(client, app, *runtime);
        // Up alone is not enough: the list is fetched once the connection is up, and cached_at
        // needs a filled cache.
        ASSERT_TRUE(eventually([&] {
            return client->current_state() == gateway_ws::GatewayConnectionState::Up && cache_filled();
        })) << "the connection should come up and fill the agents cache";
    }

    // The Gateway answers from `script` on its next connection; pointed at
    // it again, the connection reconnects under a new generation and lists
    // the agents again.
    void reconnect_with(Script script) {
        // Read before the target is set again, since that is what leads to the new generation;
        // read later, it could already be the new one and the wait below would not succeed.
        const auto before = client->generation.load();
        fake->set_script(std::move(script));
        gateway_ws::set_gateway_target(client, app,
                                       gateway_ws::GatewayTarget::from(fake->url(), std::nullopt, std::nullopt));
        // The old connection can still be Up at first, and the cache can still hold its list.
        // Requiring a changed generation and a cache entry of that same generation rules out both.
        ASSERT_TRUE(eventually([&] {
            if (client->current_state() != gateway_ws::GatewayConnectionState::Up) return false;
            auto cache = client->agents_cache.lock();
            return client->generation.load() != before && cache->has_value() &&
                   (*cache)->generation == client->generation.load();
        })) << "the connection should come back";
    }

    bool cache_filled() { return client->agents_cache.lock()->has_value(); }
    gateway_ws::Clock::time_point cached_at() { return client->agents_cache.lock()->value().fetched_at; }

    // The agents.list requests the Gateway has seen on every connection.
    std::size_t list_requests() const {
        std::size_t count = 0;
        // Frames are kept per connection, so the count goes on growing across reconnects. A frame
        // without a method counts as nothing, and each comparison adds 0 or 1.
        for (const auto& connection : fake->connections())
            for (const auto& text : connection.frames)
                count += nlohmann::json::parse(text).value("method", "") == "agents.list";
        return count;
    }

    qa::AgentsCacheClock at(gateway_ws::Clock::duration after_fill) {
        // The fill time is read once, here, so the clock stands still: at(60s) stays 60 seconds
        // after the old fill even when the load under test refills the cache. The cache must be
        // filled already, as value() throws on an empty one.
        const auto base = cached_at();
        return qa::AgentsCacheClock{[base, after_fill] { return base + after_fill; }};
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(asio::make_strand(runtime->context()), std::move(op), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "operation did not finish";
            // There is no T to return, and the coroutine may still refer to the test's locals, so
            // the process ends instead of unwinding them.
            std::abort();
        }
        return future.get();
    }

    platform::Result<qa::Entries> load(qa::AgentsCacheClock clock) {
        return run(qa::load_quickchat_agents(client, state, std::move(clock)));
    }

    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last check, for a condition that came true during the final sleep.
        return done();
    }

    std::filesystem::path dir;
    std::unique_ptr<platform::async::Runtime> runtime;
    connection_hooks::ConnectionApp app;
    std::unique_ptr<FakeGateway> fake;
    std::shared_ptr<gateway_ws::GatewayClient> client;
    std::shared_ptr<quickchat::QuickChatState> state;
};

TEST_F(QuickChatAgents, TheCacheServesForFiftyNineSecondsOfItsGeneration) {
    auto down = load({});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Gateway unreachable — retrying");

    ASSERT_NO_FATAL_FAILURE(connect());
    // Later counts are compared with this one, so the request made by the connection itself is not
    // taken for one made by load.
    const std::size_t after_connect = list_requests();
    EXPECT_EQ(after_connect, 1u) << "the connection lists the agents once it is up";

    // Age is counted in whole seconds: 59.999 s is 59 and still fresh, while the 60 s used further
    // down is stale.
    auto fresh = load(at(59s + 999ms));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->size(), 2u);
    EXPECT_EQ(list_requests(), after_connect) << "59 whole seconds: served from the cache";

    const auto filled = cached_at();
    auto stale = load(at(60s));
    ASSERT_TRUE(stale) << stale.error().message;
    ASSERT_TRUE(eventually([&] { return list_requests() == after_connect + 1; }));
    EXPECT_GT(cached_at(), filled) << "the answer refills the cache";

    // The entry is 1 second old for the next load, so its altered generation is the one reason
    // left to ask again.
    client->agents_cache.lock()->value().generation += 1;
    ASSERT_TRUE(load(at(1s)));
    EXPECT_EQ(list_requests(), after_connect + 2) << "a list of another generation is asked for again";

    gateway_ws::set_gateway_target(client, app, std::nullopt);
    ASSERT_TRUE(eventually([&] { return client->current_state() != gateway_ws::GatewayConnectionState::Up; }));
    auto gone = load({});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Gateway unreachable — retrying") << "no cached list while the connection is down";
    EXPECT_EQ(list_requests(), after_connect + 2);
}

TEST_F(QuickChatAgents, ChoosingTheDefaultFollowsTheGatewayAndAnUnlistedChoiceIsForgotten) {
    ASSERT_NO_FATAL_FAILURE(connect());
    auto select = [&](const std::string& id) { return run(qa::quickchat_select_agent(client, state, id, at(1s))); };
    auto identity = [&](gateway_ws::Clock::duration after) {
        return run(qa::quickchat_identity(client, state, at(after)));
    };
    auto stored = [&] { return *state->agent_selection().lock(); };

    auto unknown = select(" nobody ");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown Quick Chat agent \"nobody\".");
    EXPECT_EQ(stored(), std::nullopt);

    // A pending send to another agent is dropped; to the same one it stays.
    quickchat::PendingQuickChatSend pending;
    pending.agent.id = "main";
    *state->retry_state().lock() = std::make_unique<quickchat::PendingQuickChatSend>(pending);
    auto chosen = select("  b ");
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ((*chosen)["id"], "b");
    EXPECT_EQ(stored(), std::optional<std::string>("b"));
    EXPECT_EQ(*state->retry_state().lock(), nullptr);
    pending.agent.id = "b";
    *state->retry_state().lock() = std::make_unique<quickchat::PendingQuickChatSend>(pending);
    ASSERT_TRUE(select("b"));
    EXPECT_NE(*state->retry_state().lock(), nullptr);

    // Whether an id is stored depends on the default of the moment: main is the default here, so
    // selecting it clears the choice; once the default has moved to b, selecting main stores it.
    ASSERT_TRUE(select("main"));
    EXPECT_EQ(stored(), std::nullopt) << "the default is followed, not pinned";
    ASSERT_NO_FATAL_FAILURE(reconnect_with(script_listing(k_two_agents, "b")));
    auto followed = identity(1s);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ((*followed)["id"], "b") << "the Gateway's new default";

    ASSERT_TRUE(select("main"));
    EXPECT_EQ(stored(), std::optional<std::string>("main"));
    ASSERT_NO_FATAL_FAILURE(reconnect_with(script_listing(k_two_agents, "b")));
    EXPECT_EQ(stored(), std::optional<std::string>("main")) << "a reconnect alone keeps a listed choice";
    ASSERT_TRUE(identity(1s));
    EXPECT_EQ(stored(), std::optional<std::string>("main"));

    // main is no longer listed and the cache belongs to the new generation, so identity drops the
    // stored choice and answers with the default.
    ASSERT_NO_FATAL_FAILURE(reconnect_with(script_listing({{{"id", "b"}}}, "b")));
    auto fallback = identity(1s);
    ASSERT_TRUE(fallback) << fallback.error().message;
    EXPECT_EQ((*fallback)["id"], "b") << "the default answers in the call that forgets the choice";
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(QuickChatAgents, AChoiceMadeUnderAnOlderConnectionIsNotStored) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto generation = client->generation.load();
    const qa::QuickChatAgent bee{"b", "Bee", {}, {}, false};
    // generation + 1 stands for a generation other than the client's current one; the refusal
    // comes from that mismatch, before bee is stored.
    auto moved = qa::store_quickchat_agent_selection(*client, generation + 1, *state, bee);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "Gateway changed during the Quick Chat request.");
    EXPECT_EQ(*state->agent_selection().lock(), std::nullopt);
    *state->agent_selection().lock() = "gone";
    // The stored id is not in the list given, which under the current generation would have it
    // forgotten; the mismatch makes the call fail and leaves the id in place.
    ASSERT_FALSE(qa::reconcile_quickchat_agent_selection(*client, generation + 1, *state, {bee}));
    EXPECT_EQ(*state->agent_selection().lock(), std::optional<std::string>("gone")) << "an old load clears nothing";
}

}  // namespace
}  // namespace zentrova_desktop
