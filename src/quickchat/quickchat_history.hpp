// Reading the end of a chat history to find the reply of one run: the checks
// that a history page is bounded, consistent and ordered, the identity and
// order of each transcript record, and the rules that pick the user turn of
// the run and the assistant records that answered it. Everything here is
// pure: it looks at the pages it is given and decides, and refuses with a
// sentence rather than guess when the history does not say for certain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_client/results.hpp"
#include "platform/error.hpp"

namespace zentrova_desktop::quickchat_history {

inline constexpr std::string_view k_not_found =
    "The exact user turn and completed reply were not found within the bounded history window.";
inline constexpr std::string_view k_no_identity = "Gateway history lacks stable transcript identity and order.";
inline constexpr std::string_view k_history_changed = "Gateway history changed during reply recovery.";
inline constexpr std::string_view k_over_limit = "Gateway history exceeded the Quick Chat recovery limit.";
inline constexpr std::string_view k_unreadable = "Gateway history could not be read.";
inline constexpr std::string_view k_split_record = "Gateway history split a reply record at the page boundary.";

// What the recovery asks of each page, and what it accepts.
inline constexpr std::size_t k_page_limit = 200;
inline constexpr std::size_t k_page_max_bytes = 262144;
inline constexpr std::size_t k_max_pages = 2;
inline constexpr std::size_t k_max_source_bytes = 128;

// The identity and order of one history record. `message` points into the
// messages it was read from, which must outlive it.
struct TranscriptPosition {
    std::string id;
    std::string source;
    std::uint64_t seq = 0;
    std::uint64_t rawSeq = 0;
    const nlohmann::json* message = nullptr;
};

platform::Result<TranscriptPosition> read_transcript_position(const nlohmann::json& message);

struct HistoryPageWindow {
    std::string source;
    std::uint64_t totalMessages = 0;
    // False when the next page would begin with this page's oldest record.
    bool exactContinuation = true;
};

platform::Result<HistoryPageWindow> check_history_page(const gateway::ChatHistoryPage& page,
                                                       std::optional<std::uint64_t> requested_offset);

struct HistoryOutcome {
    enum class Kind { Complete, LookFurther, NoReplyYet };
    Kind kind = Kind::LookFurther;
    // The reply records in transcript order; only for Complete.
    std::vector<nlohmann::json> reply;
};

// `messages`: every record read so far, the oldest page first.
platform::Result<HistoryOutcome> locate_quickchat_reply(const std::vector<nlohmann::json>& messages,
                                                        std::string_view run_id);

// The record predicates the location rules are made of.
bool counts_as_assistant_reply(const nlohmann::json& message);
// Candidates are values that may be absent (null pointer); a present null is
// a value. Matches when a present candidate is the expected text, and then
// every present one must be.
platform::Result<bool> match_reply_identity(const std::vector<const nlohmann::json*>& candidates,
                                            std::string_view expected);
platform::Result<void> check_reply_truncation(const nlohmann::json& message);
// 2: visible content; 1: an empty text block; 0: nothing to show.
int reply_content_kind(const nlohmann::json& message);
bool has_tool_call_item(const nlohmann::json& message);
bool is_final_reply(const nlohmann::json& message);
bool all_fields_non_blank(const std::vector<std::string_view>& keys, const nlohmann::json* object);

// A reply record's key: its id and its stream-fallback item id, if any.
using ReplyKey = std::pair<std::string, std::optional<std::string>>;
bool may_belong_to_run(const nlohmann::json& message, std::string_view run_id, const TranscriptPosition& user_turn,
                       const std::vector<ReplyKey>& reply_keys);

// Whether an agent.wait answer says that this run ended without a reply.
bool is_silent_end(const nlohmann::json& answer, std::string_view run_id);

// What the pages of one recovery have shown so far, and what to ask next: at
// most two pages, the newest first, each within the message limit the
// Gateway was asked for and both within its byte limit, consistent with each
// other.
class RecoveryWindow {
public:
    // The offset of the next page to read (none: the newest), or the
    // not-found sentence once two pages have been read.
    platform::Result<std::optional<std::uint64_t>> next_request();

    struct Step {
        enum class Kind { Complete, NoReplyYet, LookFurther };
        Kind kind = Kind::LookFurther;
        std::vector<nlohmann::json> reply;
    };
    // Takes in the page answered to the last next_request.
    platform::Result<Step> absorb(gateway::ChatHistoryPage page, std::string_view run_id);

private:
    std::optional<std::uint64_t> m_requested;
    std::size_t m_pages = 0;
    std::vector<nlohmann::json> m_collected;
    // The compact encodings of the pages read so far, in bytes.
    std::size_t m_collected_bytes = 0;
    std::optional<HistoryPageWindow> m_previous;
};

}  // namespace zentrova_desktop::quickchat_history
