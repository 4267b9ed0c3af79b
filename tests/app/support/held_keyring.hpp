// A credential store whose writes wait until the test lets them go, as a
// locked keyring keeps a write waiting while it asks the user to unlock it.
// A write nobody lets go of gives up after `k_give_up` and is then stored
// all the same, so that a test whose thread is stuck behind it fails on
// what it checks instead of hanging; `holding` tells the two apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/saved_gateways.hpp"

namespace app_test {

class HeldKeyring final : public zentrova_desktop::saved_gateways::SavedGatewayStoreBackend {
public:
    static constexpr std::chrono::seconds k_give_up{20};

    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> secret;
        int writes_begun = 0;
        bool released = false;
        bool gave_up = false;

        // Until a write has begun (and waits), for at most a minute.
        bool wait_for_write() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(60), [this] { return writes_begun > 0; });
        }
        // A write has begun and still waits for the test.
        bool holding() {
            std::lock_guard lock(mutex);
            return writes_begun > 0 && !released && !gave_up;
        }
        // For the next write.
        void rearm() {
            std::lock_guard lock(mutex);
            writes_begun = 0;
            released = false;
        }
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };

    explicit HeldKeyring(std::shared_ptr<Record> record) : m_record(std::move(record)) {}

    platform::Result<std::optional<std::string>> load_registry_secret() override {
        std::lock_guard lock(m_record->mutex);
        return m_record->secret;
    }
    platform::Result<> save_registry_secret(std::string_view bytes) override {
        std::unique_lock lock(m_record->mutex);
        ++m_record->writes_begun;
        m_record->changed.notify_all();
        if (!m_record->changed.wait_for(lock, k_give_up, [this] { return m_record->released; })) {
            m_record->gave_up = true;
        }
        m_record->secret = std::string(bytes);
        return {};
    }

private:
    std::shared_ptr<Record> m_record;
};

}  // namespace app_test
