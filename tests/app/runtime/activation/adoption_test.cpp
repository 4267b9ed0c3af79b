// The adoption prompt's worker: what it shows for each refusal, and the
// question it asks with what the confirmed switch needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation_support.hpp"
#include "runtime/packaged_runtime.hpp"
#include "runtime/runtime_adoption.hpp"

namespace {

using namespace activation_test;
using namespace zentrova_desktop::runtime_adoption;
using zentrova_desktop::cli_location::CliError;
using zentrova_desktop::cli_location::CliResult;

// Answers come from the public fields and calls are counted or collected, so a test can see how
// far refresh_bundled_runtime_status got. Nothing is reset between calls: counters and lists add
// up over a whole test.
class TestHost : public AdoptionHost {
public:
    bool quitting() const override { return quit; }
    // The read is counted before the answer is chosen. A set `remote` is returned as it stands,
    // success or error; a reset one passes the question on to the base class.
    platform::Result<bool> remote_gateway_selected() override {
        ++remote_reads;
        if (remote) return *remote;
        return AdoptionHost::remote_gateway_selected();
    }
    CliResult<LocalCli> cached_local_cli() override {
        if (!cli) return std::unexpected(CliError::not_found());
        return *cli;
    }
    platform::Result<BundledRuntime> stage_bundled_runtime() override {
        ++stagings;
        return staged;
    }
    void show_bundled_runtime_dialog(std::string message) override { dialogs.push_back(std::move(message)); }
    void ask_bundled_runtime_adoption(AdoptionRequest request) override { asked.push_back(std::move(request)); }

    bool quit = false;
    // Two layers: the optional chooses between a fixed answer and the base class, and the Result
    // inside holds that answer or an error. It starts as a set optional holding false, a local
    // Gateway.
    std::optional<platform::Result<bool>> remote = false;
    std::optional<LocalCli> cli;
    // Fails from the start, so a test that reaches staging must supply a runtime or expect this
    // text in a dialog.
    platform::Result<BundledRuntime> staged = platform::fail("not staged");
    int remote_reads = 0;
    int stagings = 0;
    std::vector<std::string> dialogs;
    std::vector<AdoptionRequest> asked;
};

class ActivationAdoption : public ActivationTest {
protected:
    // The flavor depends on the build under test, so the expected prompt asks for its label
    // instead of spelling one out.
    std::string label() const { return std::string(runtime_flavor_label(zentrova_desktop::packaged_runtime::embedded_runtime_flavor())); }
    TestHost host;
};

// One obstacle is cleared at a time, so the calls stop in the order of the worker's steps:
// quitting, remote Gateway, unreadable configuration, missing CLI, failed staging.
TEST_F(ActivationAdoption, RefusalsAreShownAndStageNothing) {
    host.quit = true;
    refresh_bundled_runtime_status(host);
    EXPECT_EQ(host.remote_reads, 0);
    EXPECT_THAT(host.dialogs, ::testing::IsEmpty());
    host.quit = false;

    host.remote = true;
    refresh_bundled_runtime_status(host);
    host.remote = platform::Result<bool>(platform::fail("The configuration file could not be read."));
    refresh_bundled_runtime_status(host);
    host.remote = false;
    refresh_bundled_runtime_status(host);  // no CLI
    EXPECT_EQ(host.stagings, 0);
    host.cli = cli();
    refresh_bundled_runtime_status(host);  // staging fails
    // Five calls leave four texts, as the one made while quitting is silent. The list also fixes
    // their order.
    EXPECT_EQ(host.dialogs, (std::vector<std::string>{"Select the local Gateway before changing its runtime.",
                                                      "The configuration file could not be read.",
                                                      "Zentrova CLI not found", "not staged"}));
    EXPECT_EQ(host.stagings, 1);
    EXPECT_THAT(host.asked, ::testing::IsEmpty());
}

TEST_F(ActivationAdoption, TheConfigurationDecidesWhetherTheLocalGatewayIsSelected) {
    // Without a fixed answer the base class has to find the remote mode in the file written below,
    // whose unquoted keys and single quotes strict JSON would refuse.
    host.remote.reset();
    runtime_test::write_file(state_dir() / "zentrova.json",
                             "{gateway: {mode: 'remote', remote: {url: 'wss://gateway.example.com'}}}\n");
    refresh_bundled_runtime_status(host);
    EXPECT_EQ(host.dialogs, (std::vector<std::string>{"Select the local Gateway before changing its runtime."}));
    EXPECT_EQ(host.stagings, 0);
}

TEST_F(ActivationAdoption, ThePromptDescribesTheCurrentRuntimeAndCarriesTheStatus) {
    env.set("ZENTROVA_DESKTOP_CLI", std::string(ZENTROVA_CLI_PATH));
    const BundledRuntime runtime = make_runtime(ZENTROVA_CLI_PATH);
    host.cli = cli();
    host.staged = runtime;

    // Two calls with different service records: asked[0] belongs to a machine without the service,
    // asked[1] to one that has it.
    write_service({{"installed", false}});
    refresh_bundled_runtime_status(host);
    write_service({{"installed", true}});
    refresh_bundled_runtime_status(host);
    ASSERT_THAT(host.dialogs, ::testing::IsEmpty());
    ASSERT_EQ(host.asked.size(), 2u);
    EXPECT_EQ(host.asked[0].prompt, "Current runtime: No installed Gateway service\n\nUse this app's bundled " + label() +
                                        " runtime for the Gateway? This reinstalls and restarts the service. Future "
                                        "app updates will ask you to choose this action again.");
    // Just the opening is compared, because the text after the blank line was checked in full on
    // the first request.
    EXPECT_THAT(host.asked[1].prompt, ::testing::StartsWith("Current runtime: node: " + std::string(FAKE_GATEWAY_PATH) +
                                                            "\n\n"));
    EXPECT_EQ(host.asked[1].runtime, runtime);
    EXPECT_EQ(host.asked[1].cli.program, host.cli->program);
    EXPECT_EQ(host.asked[1].runtime_cli.runtime, runtime);
    EXPECT_EQ(host.asked[1].status["service"]["loaded"], true);
    EXPECT_FALSE(host.asked[1].status.contains("rpc"));  // read without the probe
}

TEST_F(ActivationAdoption, AnUnreadableStatusIsShown) {
    host.cli = cli();
    host.staged = make_runtime(runtime_test::fake_cli_program());
    // The answer is cut off after one brace, so parsing fails after staging has succeeded; the
    // reader's sentence becomes the dialog and nothing is asked.
    scenario({rule({"gateway", "status", "--deep", "--json", "--no-probe"}, {{{"stdout", "{"}}})});
    refresh_bundled_runtime_status(host);
    EXPECT_EQ(host.dialogs, (std::vector<std::string>{"Gateway status returned invalid JSON."}));
}

TEST(ActivationFlavorLabels, NameEachFlavor) {
    using zentrova_desktop::runtime_selection::RuntimeFlavor;
    EXPECT_EQ(runtime_flavor_label(RuntimeFlavor::jit), "JIT");
    EXPECT_EQ(runtime_flavor_label(RuntimeFlavor::aot), "AOT (experimental)");
    EXPECT_EQ(runtime_flavor_label(std::nullopt), "Unavailable");
}

}  // namespace
