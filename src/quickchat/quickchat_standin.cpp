// The page command of the native widget views before they land: the caller
// check has passed, and it says that Quick Chat cannot do this yet.
#include "quickchat/quickchat.hpp"

namespace zentrova_desktop::quickchat {

platform::Result<nlohmann::ordered_json> quickchat_pending_command(std::string_view) {
    return platform::fail(std::string(k_quickchat_unavailable));
}

}  // namespace zentrova_desktop::quickchat
