// An operation host for tests whose queue must start but run nothing: every
// operation fails with one sentence, and the host's reports go nowhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/gateway_operation_queue.hpp"

namespace app_test {

namespace queue = zentrova_desktop::gateway_operation_queue;

class NoOperations final : public queue::GatewayOperationHost {
public:
    queue::OperationResult run(zentrova_desktop::gateway_operation::GatewayOperation,
                               std::optional<std::uint64_t>) override {
        return platform::fail("not in this test");
    }
    void request_gateway_windows_sync() override {}
    void show_operation_error() override {}
    void show_bundled_runtime_dialog(std::string) override {}
};

}  // namespace app_test
