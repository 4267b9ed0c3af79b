// Secret references: a credential in the configuration file may name an
// environment variable or a private file instead of holding the secret. The
// companion resolves the env and file sources itself; references to sources
// that need the Gateway's secrets runtime are refused with a message that
// says so. Resolved secrets are run-time values only and are never written
// back.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/secret_string.hpp"

namespace zentrova_desktop::secret_refs {

using platform::Result;
using platform::SecretString;

// `value` is the credential member (null or absent: no credential); `member`
// ("token" or "password") only names it in messages; `root` is the whole
// configuration document, which holds "/secrets".
Result<std::optional<SecretString>> resolve_secret_reference(const nlohmann::json* value, std::string_view member,
                                                             const nlohmann::json& root);

// The secret a file provider holds for `reference`. Never explains a
// failure: every failure is none.
std::optional<SecretString> read_file_secret(const nlohmann::json& reference, const nlohmann::json& provider);

// Whether `name` may name an environment variable here: 1 to 128 of A-Z,
// 0-9 and "_", not starting with a digit or "_".
bool is_env_var_name(std::string_view name) noexcept;

namespace testing {
// Makes file secrets judge ownership against `uid` instead of the process's
// effective user while it lives. Tests run as root and cannot own files as
// anyone else.
class ScopedEffectiveUid {
public:
    explicit ScopedEffectiveUid(uid_t uid);
    ~ScopedEffectiveUid();
    ScopedEffectiveUid(const ScopedEffectiveUid&) = delete;
    ScopedEffectiveUid& operator=(const ScopedEffectiveUid&) = delete;

private:
    std::optional<uid_t> m_previous;
};
}  // namespace testing

}  // namespace zentrova_desktop::secret_refs
