// The Chrome setup's sentences and its reading of the CLI's answer: one
// fixed sentence per kind of failure, and the Store page only for an install
// whose answer says the local host is registered and can bootstrap.
#include <gtest/gtest.h>

#include "native_browser/chrome_setup.hpp"

namespace zentrova_desktop {
namespace {

using nlohmann::json;
using Kind = cli_location::CliError::Kind;

TEST(ChromeSetup, EachKindOfFailureHasItsSentence) {
    struct Case {
        Kind kind;
        const char* sentence;
    };
    const Case cases[] = {
        {Kind::NotFound, "Zentrova CLI is not installed on this computer."},
        {Kind::Environment, "Could not run Zentrova CLI on this computer. Check the local CLI installation."},
        {Kind::Run, "Could not run Zentrova CLI on this computer. Check the local CLI installation."},
        {Kind::Exited, "Chrome setup failed on this computer. Check the local CLI installation and try again."},
        {Kind::InvalidJson, "Zentrova CLI returned an invalid Chrome setup result. Update the local CLI and try again."},
    };
    for (const Case& c : cases) EXPECT_EQ(chrome_setup::failure_sentence(c.kind), c.sentence);
}

TEST(ChromeSetup, OnlyARegisteredLocalHostAfterAnInstallOpensTheStorePage) {
    const json ready = {{"action", "install"},
                        {"target", {{"kind", "local-host"}}},
                        {"installation", {{"nativeHostRegistered", true}, {"automaticBootstrapSupported", true}}}};
    EXPECT_TRUE(chrome_setup::opens_store_page(ready));
    const auto changed = [&](const char* pointer, json value) {
        json answer = ready;
        answer[json::json_pointer(pointer)] = std::move(value);
        return answer;
    };
    for (const json& answer : {changed("/action", "verify"), changed("/target/kind", "remote"),
                               changed("/installation/nativeHostRegistered", false),
                               changed("/installation/automaticBootstrapSupported", "true"),
                               changed("/target", json::array({"local-host"})), changed("/installation", nullptr)}) {
        EXPECT_FALSE(chrome_setup::opens_store_page(answer)) << answer.dump();
    }
    json missing = ready;
    missing["installation"].erase("automaticBootstrapSupported");
    EXPECT_FALSE(chrome_setup::opens_store_page(missing));
    EXPECT_FALSE(chrome_setup::opens_store_page(json::array()));
    EXPECT_FALSE(chrome_setup::opens_store_page("install"));
}

}  // namespace
}  // namespace zentrova_desktop
