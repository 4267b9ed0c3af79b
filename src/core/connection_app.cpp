/*
 * Adapts the window shell to the interface through which the Gateway connection reaches the
 * application, and steers that connection. The adapter holds its own app handle and turns a
 * refused main-thread post into an error result. Pointing the connection builds such a view, sets
 * the target first and only then starts the loop, so that the loop finds the target in place.
 */
#include "core/connection_app.hpp"

#include "connection/connect_loop.hpp"
#include "connection/gateway_ws.hpp"
#include "core/app_runtime.hpp"

namespace zentrova_desktop::connection_app {

namespace {

class ShellOfApp final : public connection_hooks::ConnectionShell {
public:
    explicit ShellOfApp(korvi::AppHandle app) : m_app(std::move(app)) {}

    // The connection writes every payload itself (an event's was read once,
    // from the frame), so the text goes to the page as it is, its members in
    // the order the connection wrote them.
    platform::Result<void> emit(std::string_view window, std::string_view event, std::string payload) override {
        m_app.emit_json_to(window, event, std::move(payload));
        return {};
    }

    platform::Result<void> post_to_main(std::function<void()> task) override {
        if (!m_app.main_thread().post(std::move(task))) return platform::fail("The desktop event loop is unavailable.");
        return {};
    }

    bool window_exists(std::string_view label) override { return m_app.get_window(label).has_value(); }

    platform::Result<std::filesystem::path> app_config_dir() override { return m_app.paths().app_config_dir(); }

private:
    korvi::AppHandle m_app;
};

}  // namespace

connection_hooks::ConnectionApp connection_app(const korvi::AppHandle& app) {
    connection_hooks::ConnectionApp connection;
    connection.shell = std::make_shared<ShellOfApp>(app);
    connection.windows = app.try_state<connection_hooks::GatewayWindowsHook>();
    connection.desktop_node = app.try_state<connection_hooks::DesktopNodeHook>();
    return connection;
}

void point_gateway_connection(const korvi::AppHandle& app, std::optional<gateway_target::GatewayTarget> target) {
    auto client = app.try_state<gateway_ws::GatewayClient>();
    if (!client) return;
    // Taken before `target` is moved from, since it is not to be read afterwards.
    const bool wanted = target.has_value();
    auto connection = connection_app(app);
    gateway_ws::set_gateway_target(client, connection, std::move(target));
    if (!wanted) return;
    // Without a run time the target stays set but no loop is started; a later call with a target
    // tries again.
    if (auto runtime = app_runtime::app_runtime(app))
        connect_loop::start_gateway_connection(client, connection, **runtime);
}

}  // namespace zentrova_desktop::connection_app
