// Chat history pages come from the Gateway: read as the protocol's record and
// walked as the reply recovery walks them (one page, or two when the input
// is an array of pages), they must never crash; every refusal is one of the
// recovery's own sentences, and a reply it finds holds only assistant
// records of the run and ends in a final one.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_client/results.hpp"
#include "quickchat/quickchat_history.hpp"

namespace qh = zentrova_desktop::quickchat_history;

namespace {

// Turns one JSON input into history pages and drives them through the recovery in the order a
// caller would: parse the page, check it alone, ask the window for its next request, then let it
// absorb the page. One RecoveryWindow lives across the pages, so later pages are judged against
// what earlier ones left in it. The run stops at the first refusal by the parser or the window, at
// a complete reply, at an answer of no reply yet, or when the pages run out.
constexpr std::string_view k_run = "run-1";

// Built once per process and matched as whole strings: a sentence reworded or added in the
// recovery must be entered here too, or the fuzzer aborts on a correct refusal.
const std::set<std::string>& known_sentences() {
    static const std::set<std::string> sentences = {
        "Gateway history does not support bounded Quick Chat recovery.",
        "Gateway history could not be read.",
        "Gateway history exceeded the Quick Chat recovery limit.",
        "Gateway history returned a different page offset.",
        "Gateway history lacks bounded pagination metadata.",
        "Gateway history returned an invalid page offset.",
        "Gateway history lacks stable transcript identity and order.",
        "Gateway history contains no recoverable transcript records.",
        "Gateway history changed its transcript source or page window.",
        "Gateway history returned conflicting transcript order.",
        "Gateway history pagination did not advance.",
        "Gateway history returned an inconsistent continuation offset.",
        "Gateway history changed during reply recovery.",
        "Gateway history returned conflicting reply identities.",
        "Gateway history returned conflicting user turn anchors.",
        "The completed reply was truncated in Gateway history.",
        "Gateway history contains a failed reply.",
        "Gateway history returned conflicting reply records.",
        "Gateway history split a reply record at the page boundary.",
        "The exact user turn and completed reply were not found within the bounded history window.",
    };
    return sentences;
}

void expect_known(const std::string& sentence) {
    if (!known_sentences().contains(sentence)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto input = nlohmann::json::parse(text, nullptr, false);
    if (input.is_discarded()) return 0;
    // The pages are copies, so input is still whole for is_silent_end below. An empty array gives
    // no pages and skips the loop; a lone value such as 5 becomes one page.
    std::vector<nlohmann::json> pages = input.is_array() ? input.get<std::vector<nlohmann::json>>()
                                                         : std::vector<nlohmann::json>{input};
    (void)qh::is_silent_end(input, k_run);
    qh::RecoveryWindow window;
    for (auto& payload : pages) {
        auto page = gateway::parse_gateway_response<gateway::ChatHistoryPage>("chat.history", std::move(payload));
        if (!page) {
            expect_known(page.error().message);
            return 0;
        }
        for (const auto& message : page->messages) (void)qh::read_transcript_position(message);
        // Measured against its own offset, the page is judged apart from what the window expects.
        // A refusal here does not end the run, so absorb meets the faulty page as well.
        if (auto alone = qh::check_history_page(*page, page->offset); !alone) expect_known(alone.error().message);
        auto requested = window.next_request();
        if (!requested) {
            expect_known(requested.error().message);
            return 0;
        }
        // Moves the page away, so whatever reads it has to come before this call.
        auto step = window.absorb(std::move(*page), k_run);
        if (!step) {
            expect_known(step.error().message);
            return 0;
        }
        if (step->kind == qh::RecoveryWindow::Step::Kind::Complete) {
            // The empty test must stay first, since back() on an empty reply is undefined.
            if (step->reply.empty() || !qh::is_final_reply(step->reply.back())) std::abort();
            for (const auto& record : step->reply)
                if (!qh::counts_as_assistant_reply(record) || qh::reply_content_kind(record) == 0) std::abort();
            return 0;
        }
        if (step->kind == qh::RecoveryWindow::Step::Kind::NoReplyYet) return 0;
    }
    return 0;
}
