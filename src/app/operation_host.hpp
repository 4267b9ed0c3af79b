// The application core's side of the operation worker: the bodies of the
// queued operations and how a failure that nobody waits for is shown.
#pragma once

#include "korvi/app.hpp"
#include "operations/gateway_operation_queue.hpp"

namespace zentrova_desktop::operation_host {

class DesktopOperationHost final : public gateway_operation_queue::GatewayOperationHost {
public:
    explicit DesktopOperationHost(korvi::AppHandle app) : m_app(std::move(app)) {}

    gateway_operation_queue::OperationResult run(gateway_operation::GatewayOperation operation,
                                                 std::optional<std::uint64_t> selection) override;
    void request_gateway_windows_sync() override;
    void show_operation_error() override;
    void show_bundled_runtime_dialog(std::string text) override;

private:
    korvi::AppHandle m_app;
};

// On the main thread: shows the main window and a message dialog titled
// "Use bundled runtime" with the text.
void show_bundled_runtime_dialog(const korvi::AppHandle& app, std::string text);

}  // namespace zentrova_desktop::operation_host
