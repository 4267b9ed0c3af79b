// The CLI's Chrome setup answer is read for whether the Store page is what
// is left to do: whatever JSON it is, reading it never fails, and it says
// yes only for an install answer whose four members say so.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native_browser/chrome_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto answer = nlohmann::json::parse(input, nullptr, false);
    if (answer.is_discarded()) return 0;
    if (!zentrova_desktop::chrome_setup::opens_store_page(answer)) return 0;
    const auto at = [&](const char* pointer) { return answer.at(nlohmann::json::json_pointer(pointer)); };
    if (at("/action") != "install" || at("/target/kind") != "local-host" ||
        at("/installation/nativeHostRegistered") != true || at("/installation/automaticBootstrapSupported") != true)
        std::abort();
    return 0;
}
