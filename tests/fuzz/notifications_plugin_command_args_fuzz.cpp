// Fuzzes the notification commands with any argument object, through the
// dispatcher of a real service (in an application that never initialises
// GTK). Every command reads its arguments before it runs; a show that they
// ask for fails at once, since the environment has no session bus.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "notifications_plugin/commands.hpp"
#include "notifications_plugin/plugin.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fatal.hpp"

namespace np = korvi_plugin_notifications;

namespace {

struct Service {
    std::unique_ptr<platform::async::Runtime> runtime;
    std::optional<korvi::App> app;
};

Service& service() {
    static Service s = [] {
        Service made;
        auto runtime = platform::async::Runtime::start({.worker_threads = 2, .blocking_threads = 2});
        if (!runtime) platform::fatal("no run time");
        made.runtime = std::move(*runtime);
        korvi::Service early;
        early.name = "ends-early";
        early.before_build = [](korvi::AppHandle) -> platform::Result<std::optional<int>> { return 0; };
        korvi::Builder builder;
        builder.service(std::move(early));
        korvi::Context context;
        context.identifier = "org.zentrova.notifications-fuzz";
        auto app = builder.build(std::move(context));
        if (!app) platform::fatal(app.error().message);
        made.app.emplace(std::move(*app));
        np::PluginSettings settings;
        platform::async::Runtime* raw = made.runtime.get();
        settings.runtime = [raw](const korvi::AppHandle&) -> platform::Result<platform::async::Runtime*> {
            return raw;
        };
        if (!np::init_notifications_plugin(made.app->handle(), settings)) platform::fatal("no service");
        return made;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the command, the rest is the argument object.
    const auto name = np::k_command_names[data[0] % np::k_command_names.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return 0;
    korvi::Invoke call;
    call.command = "plugin:notifications|" + std::string(name);
    call.args = std::move(args);
    call.runtime = service().app->handle().runtime();
    if (!np::dispatch_notifications_command(call)) platform::fatal("a command name was not handled");
    return 0;
}
