/*
 * Recovers the reply of one run from pages of Gateway chat history, starting at the newest page
 * and working back. RecoveryWindow hands out the offset to request through next_request, then
 * absorb checks the page that came back, joins it to the older-page window it keeps and has the
 * whole window searched again. The search finds the user turn of the run, gathers the assistant
 * records after it and ends in a complete reply, no reply yet, or a need for an older page.
 * Contradictory identity, order or paging data ends in an error instead of a guess. Each absorb
 * must follow the next_request whose offset it answers, because the page is checked against that
 * stored offset.
 */
#include "quickchat/quickchat_history.hpp"

#include <algorithm>
#include <array>

#include "platform/text.hpp"

namespace zentrova_desktop::quickchat_history {

namespace {

using nlohmann::json;

constexpr std::string_view k_different_offset = "Gateway history returned a different page offset.";
constexpr std::string_view k_no_metadata = "Gateway history lacks bounded pagination metadata.";
constexpr std::string_view k_invalid_offset = "Gateway history returned an invalid page offset.";
constexpr std::string_view k_no_records = "Gateway history contains no recoverable transcript records.";
constexpr std::string_view k_window_changed = "Gateway history changed its transcript source or page window.";
constexpr std::string_view k_conflicting_order = "Gateway history returned conflicting transcript order.";
constexpr std::string_view k_no_advance = "Gateway history pagination did not advance.";
constexpr std::string_view k_bad_continuation = "Gateway history returned an inconsistent continuation offset.";
constexpr std::string_view k_conflicting_identities = "Gateway history returned conflicting reply identities.";
constexpr std::string_view k_conflicting_anchors = "Gateway history returned conflicting user turn anchors.";
constexpr std::string_view k_truncated = "The completed reply was truncated in Gateway history.";
constexpr std::string_view k_failed_reply = "Gateway history contains a failed reply.";
constexpr std::string_view k_conflicting_records = "Gateway history returned conflicting reply records.";

// Compared as a whole text, while the marker below is only a prefix, since what follows its colon
// varies.
constexpr std::string_view k_omitted_marker = "[chat.history omitted: message too large]";
constexpr std::string_view k_unavailable_marker = "[chat.history unavailable:";

platform::Error error(std::string_view sentence) { return platform::Error{std::string(sentence)}; }

// The member `key` of `object` when `object` is a present JSON object that has
// it (whatever its value, null included); else none.
const json* member(const json* object, std::string_view key) {
    // Null passes through as null, so lookups can be nested without a check at each level. A
    // member holding JSON null still gives a non-null pointer, and the presence tests further down
    // count it as present.
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const json* member(const json& object, std::string_view key) { return member(&object, key); }

bool is_text(const json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The view borrows the string inside the JSON value, so it is valid only while that message stays
// in place and unchanged.
std::optional<std::string_view> text_of(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

bool non_blank(const json* value) {
    auto text = text_of(value);
    return text && !platform::text::trim(*text).empty();
}

bool trims_to(const json* value, std::string_view wanted) {
    auto text = text_of(value);
    return text && platform::text::trim(*text) == wanted;
}

// Accepts non-negative integers whether they are stored signed or unsigned; a negative number, a
// fraction such as 3.0 or a numeric string gives none.
std::optional<std::uint64_t> unsigned_of(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

bool is_omission_marker(const json* value) {
    auto text = text_of(value);
    if (!text) return false;
    return *text == k_omitted_marker || text->starts_with(k_unavailable_marker);
}

// False for content that is a plain string or absent, so callers that also accept string content
// must test it separately.
bool content_items_any(const json& message, const auto& test) {
    const json* content = member(message, "content");
    if (!content || !content->is_array()) return false;
    return std::any_of(content->begin(), content->end(), [&](const json& item) { return test(item); });
}

// Either sign is enough: the provider and model pair, or one of the four mirror kinds.
bool is_delivery_mirror(const json& message) {
    if (is_text(member(message, "provider"), "zentrova") && is_text(member(message, "model"), "delivery-mirror"))
        return true;
    const json* kind = member(member(message, "zentrovaDeliveryMirror"), "kind");
    constexpr std::array<std::string_view, 4> mirrors = {"channel-final", "channel-final-suppressed",
                                                         "message-tool-source-reply", "cron-direct-delivery-context"};
    return std::any_of(mirrors.begin(), mirrors.end(), [&](std::string_view m) { return is_text(kind, m); });
}

bool passes_truncation(const json& message) { return check_reply_truncation(message).has_value(); }

// "command-reply:" then at least one byte, a colon, and at least one byte.
bool is_command_reply_key(std::string_view key) {
    constexpr std::string_view prefix = "command-reply:";
    if (!key.starts_with(prefix)) return false;
    const std::string_view rest = key.substr(prefix.size());
    // The search starts at 1 and stops before the last byte so that neither side of the colon can
    // be empty: "a:b" passes at index 1, while ":b" and "a:" do not.
    for (std::size_t i = 1; i + 1 < rest.size(); ++i)
        if (rest[i] == ':') return true;
    return false;
}

// True when a present identity field is malformed or names the run as one of
// the parts between its colons and double quotes.
bool field_names_run(const json* value, std::string_view run_id) {
    auto text = text_of(value);
    // Empty text, surrounding blanks or a value that is not a string count as naming the run, so a
    // damaged field leads to looking further and not to ruling the message out.
    if (!text || text->empty() || platform::text::trim(*text).size() != text->size()) return true;
    std::size_t start = 0;
    // For run r7, "agent:r7:x" splits into agent, r7 and x and matches at the second part, while
    // "agent:r77" does not, because whole parts are compared. Reaching start equal to the size is
    // allowed: after a trailing colon the last part is simply empty.
    while (start <= text->size()) {
        const std::size_t end = text->find_first_of(":\"", start);
        const std::string_view part = text->substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - start);
        if (part == run_id) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// The key is seq when a page's window is checked and rawSeq when a reply is searched. Stability
// keeps records with an equal key in the order they arrived.
void sort_stable_by(std::vector<TranscriptPosition>& positions, std::uint64_t TranscriptPosition::*key) {
    std::stable_sort(positions.begin(), positions.end(),
                     [key](const TranscriptPosition& a, const TranscriptPosition& b) { return a.*key < b.*key; });
}

// One message without a usable position fails the whole set, because its place relative to the
// others would be unknown.
platform::Result<std::vector<TranscriptPosition>> read_positions(const std::vector<json>& messages) {
    std::vector<TranscriptPosition> positions;
    positions.reserve(messages.size());
    for (const auto& message : messages) {
        auto position = read_transcript_position(message);
        if (!position) return std::unexpected(position.error());
        positions.push_back(std::move(*position));
    }
    return positions;
}

// The compact JSON text length of the messages as one array; none when a
// message cannot be written.
std::optional<std::size_t> encoded_size(const std::vector<json>& messages) {
    // Two brackets plus a comma between neighbours: three messages of 10 bytes each give 2 + 2 +
    // 30 = 34. Adding up single dumps avoids building the joined text.
    std::size_t size = 2 + (messages.empty() ? 0 : messages.size() - 1);
    try {
        // dump throws on a string that is not valid UTF-8, which is how a message can turn out to
        // be unwritable.
        for (const auto& message : messages) size += message.dump().size();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return size;
}

}  // namespace

// The result keeps a pointer to the message, so the message must outlive it and must not move. seq
// counts from 1, whereas rawSeq may be 0.
platform::Result<TranscriptPosition> read_transcript_position(const json& message) {
    const json* meta = member(message, "__zentrova");
    const json* place = member(meta, "transcriptPosition");
    auto id = text_of(member(meta, "id"));
    auto source = text_of(member(place, "source"));
    auto seq = unsigned_of(member(meta, "seq"));
    auto raw_seq = unsigned_of(member(place, "rawSeq"));
    if (!place || !place->is_object() || !id || id->empty() || !source || source->empty() ||
        source->size() > k_max_source_bytes || !seq || *seq < 1 || !raw_seq)
        return std::unexpected(error(k_no_identity));
    return TranscriptPosition{std::string(*id), std::string(*source), *seq, *raw_seq, &message};
}

platform::Result<HistoryPageWindow> check_history_page(const gateway::ChatHistoryPage& page,
                                                       std::optional<std::uint64_t> requested_offset) {
    // A request without an offset means the newest page, so the answer may leave the offset out or
    // give 0. An explicit request must be echoed exactly, and an absent offset then fails.
    if (requested_offset ? page.offset != requested_offset : page.offset.value_or(0) != 0)
        return std::unexpected(error(k_different_offset));
    if (!page.totalMessages || *page.totalMessages < 1) return std::unexpected(error(k_no_metadata));
    const std::uint64_t total = *page.totalMessages;
    const std::uint64_t requested = requested_offset.value_or(0);
    // Keeps total - requested below from wrapping around, as both are unsigned.
    if (total < requested) return std::unexpected(error(k_invalid_offset));
    auto positions = read_positions(page.messages);
    if (!positions) return std::unexpected(positions.error());
    if (positions->empty()) return std::unexpected(error(k_no_records));
    // Sorting brings duplicates of one seq side by side, so comparing neighbours is enough, and
    // puts the lowest seq in front for the continuation check.
    sort_stable_by(*positions, &TranscriptPosition::seq);

    const TranscriptPosition& lowest = positions->front();
    // Offsets count back from the newest record: with 100 in total and offset 40, only seq 1 to 60
    // may appear. A higher seq means the page is not the one asked for.
    for (const auto& position : *positions)
        if (position.source != lowest.source || position.seq > total - requested)
            return std::unexpected(error(k_window_changed));
    for (std::size_t i = 1; i < positions->size(); ++i) {
        const auto& a = (*positions)[i - 1];
        const auto& b = (*positions)[i];
        // Several messages may share one seq only if they are the same record, with equal id and
        // rawSeq. Between different seqs rawSeq must rise strictly and the id must change, so both
        // orders agree.
        const bool consistent =
            a.seq == b.seq ? a.id == b.id && a.rawSeq == b.rawSeq : a.rawSeq < b.rawSeq && a.id != b.id;
        if (!consistent) return std::unexpected(error(k_conflicting_order));
    }

    // Exact continuation is the starting value and stands when there is no next page.
    HistoryPageWindow window{lowest.source, total, true};
    if (!page.hasMore) return std::unexpected(error(k_no_advance));
    if (page.nextOffset) {
        const std::uint64_t next = *page.nextOffset;
        // The next offset must move further back and still leave at least one record to read,
        // otherwise paging could repeat itself or ask for an empty page.
        if (!*page.hasMore || next <= requested || next >= total) return std::unexpected(error(k_no_advance));
        // The number of records newer than the lowest one shown. It cannot wrap, since every seq
        // was found to be at most total - requested.
        const std::uint64_t below = total - lowest.seq;
        // With 100 in total and lowest seq 61, below is 39. Next offset 40 continues at seq 60, an
        // exact cut; next offset 39 starts at 61 again, so that record may be spread over both
        // pages.
        if (next == below + 1) {
            window.exactContinuation = true;
        } else if (next == below) {
            window.exactContinuation = false;
        } else {
            return std::unexpected(error(k_bad_continuation));
        }
    } else if (*page.hasMore) {
        return std::unexpected(error(k_no_advance));
    }
    return window;
}

// Assistant records brought in by a cron job or by another session's send do not count. The cron
// exclusion needs all three provenance fields filled; with a blank runId, for instance, the record
// still counts as a reply.
bool counts_as_assistant_reply(const json& message) {
    if (!is_text(member(message, "role"), "assistant")) return false;
    const json* provenance = member(message, "provenance");
    const json* kind = member(provenance, "kind");
    const json* tool = member(provenance, "sourceTool");
    const bool cron = is_text(kind, "internal_system") && trims_to(tool, "cron") &&
                      all_fields_non_blank({"jobId", "runId", "sourceSessionKey"}, provenance);
    const bool other_session = is_text(kind, "inter_session") && trims_to(tool, "sessions_send");
    return !cron && !other_session;
}

// False means no candidate equals the expected value, even if they disagree among themselves. Once
// one matches, each other present candidate must match too: for r7, the pair r7 and r8 is an
// error, while r7 and an absent field is a match.
platform::Result<bool> match_reply_identity(const std::vector<const json*>& candidates, std::string_view expected) {
    const bool named = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const json* candidate) { return is_text(candidate, expected); });
    if (!named) return false;
    for (const json* candidate : candidates)
        if (candidate && !is_text(candidate, expected)) return std::unexpected(error(k_conflicting_identities));
    return true;
}

// Three signs of lost text are looked for: the metadata flag, which must be the boolean true, a
// marker in place of the content or text string, and a marker in the text of a content item.
platform::Result<void> check_reply_truncation(const json& message) {
    const json* truncated = member(member(message, "__zentrova"), "truncated");
    const bool marked = truncated && truncated->is_boolean() && truncated->get<bool>();
    if (marked || is_omission_marker(member(message, "content")) || is_omission_marker(member(message, "text")) ||
        content_items_any(message, [](const json& item) { return is_omission_marker(member(item, "text")); }))
        return std::unexpected(error(k_truncated));
    return {};
}

// 2 means something to show, 1 means text items that are all empty, 0 means neither, as with a
// record of tool calls alone. Text is not trimmed, so a single space already gives 2.
int reply_content_kind(const json& message) {
    auto filled = [](const json* value) {
        auto text = text_of(value);
        return text && !text->empty();
    };
    if (filled(member(message, "content")) || filled(member(message, "text"))) return 2;
    if (content_items_any(message, [&](const json& item) {
            const json* type = member(item, "type");
            return is_text(type, "canvas") || (is_text(type, "text") && filled(member(item, "text")));
        }))
        return 2;
    if (content_items_any(message, [](const json& item) { return is_text(member(item, "type"), "text"); })) return 1;
    return 0;
}

bool has_tool_call_item(const json& message) {
    return content_items_any(message, [](const json& item) {
        const json* type = member(item, "type");
        return is_text(type, "toolUse") || is_text(type, "functionCall") || is_text(type, "toolCall");
    });
}

// A record that asks for a tool is not the end of the answer, even with a normal stop reason. The
// fallback and abort members rule it out by being present, whatever they hold.
bool is_final_reply(const json& message) {
    const json* stop = member(message, "stopReason");
    if (!is_text(stop, "stop") && !is_text(stop, "length")) return false;
    if (is_delivery_mirror(message)) return false;
    if (member(message, "zentrovaStreamFallback") || member(message, "zentrovaAbort")) return false;
    const json* content = member(message, "content");
    return !(content && content->is_array() && has_tool_call_item(message));
}

// An absent object fails for any non-empty list of keys, since each lookup then gives null.
bool all_fields_non_blank(const std::vector<std::string_view>& keys, const json* object) {
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return non_blank(member(object, key)); });
}

// Decides whether a record not tied to the run by match_reply_identity could still be its reply.
// Doubt gives true, which makes the search look further; false needs evidence that the record is
// invisible, belongs elsewhere or is a known kind of notice.
bool may_belong_to_run(const json& message, std::string_view run_id, const TranscriptPosition& user_turn,
                       const std::vector<ReplyKey>& reply_keys) {
    if (!counts_as_assistant_reply(message)) return false;

    const json* meta = member(message, "__zentrova");
    const json* mirror = member(message, "zentrovaDeliveryMirror");
    for (std::string_view key : {"sourceAssistantMessageId", "sourceMessageId", "sourceTurnId"}) {
        auto text = text_of(member(mirror, key));
        if (!text) continue;
        // A mirror that points at the user turn, or at a collected reply record without a stream
        // item, is linked to this run directly. This comes before the content test, so it holds
        // even for a record with nothing to show.
        if (*text == user_turn.id) return true;
        for (const auto& [id, item] : reply_keys)
            if (!item && *text == id) return true;
    }

    // A cut record goes on to the later tests although it may look empty, because its visible text
    // may be what was removed.
    const bool intact = passes_truncation(message);
    if (intact && reply_content_kind(message) != 2) return false;

    const json* meta_key = member(meta, "idempotencyKey");
    const json* top_key = member(message, "idempotencyKey");
    // Two different keys on one record leave its owner unclear, so it stays a candidate.
    if (meta_key && top_key && *meta_key != *top_key) return true;

    const json* meta_run = member(meta, "runId");
    const json* abort = member(message, "zentrovaAbort");
    const json* automation = member(message, "zentrovaAutomation");
    const std::array<const json*, 8> identities = {meta_run,
                                                   meta_key,
                                                   top_key,
                                                   member(mirror, "sourceMessageId"),
                                                   member(mirror, "runId"),
                                                   member(mirror, "sourceTurnId"),
                                                   member(abort, "runId"),
                                                   member(automation, "runId")};
    // Looser than match_reply_identity: the run may be just one part of a longer key.
    for (const json* identity : identities)
        if (identity && field_names_run(identity, run_id)) return true;

    // The loop above has shown this run id to be well formed and different, so the record belongs
    // to another run.
    if (meta_run) return false;

    const json* provider = member(message, "provider");
    const json* model = member(message, "model");
    if (!is_text(provider, "zentrova")) return true;
    const json* truncated = member(meta, "truncated");
    // A cut made for display only does not obscure who owns the record, so the provenance tests
    // below may still rule it out; other cuts may not be ruled out.
    const bool display_cut = truncated && truncated->is_boolean() && truncated->get<bool>() &&
                             is_text(member(meta, "reason"), "display-cap");
    if (!intact && !display_cut) return true;

    if (is_text(model, "gateway-injected")) {
        if (is_final_reply(message)) return false;
        // An abort run id that reaches this point is well formed and names a different run.
        return !member(abort, "runId");
    }

    const json* key = meta_key ? meta_key : top_key;
    auto key_text = text_of(key);
    // Malformed keys were already caught among the identities, so this happens only when neither
    // key is present.
    if (!key_text) return true;

    const json* api = member(message, "api");
    if (!is_text(api, "zentrova-transcript") && !is_text(model, "delivery-mirror")) return true;
    if (abort) return true;

    const bool command_notice = is_text(api, "zentrova-transcript") &&
                                (is_text(model, "command") || is_text(model, "delivery-mirror")) &&
                                is_command_reply_key(*key_text);
    const bool plugin_notice =
        is_text(member(mirror, "kind"), "plugin-notice") && all_fields_non_blank({"pluginId", "type"}, mirror);
    const bool known_notice = command_notice || plugin_notice || member(automation, "runId");

    // These source fields passed the identity loop without naming the run, so they tie the record
    // to something else.
    if (member(mirror, "sourceMessageId") || member(mirror, "sourceTurnId") || member(mirror, "runId")) return false;
    return !known_notice;
}

// Needs the messages to stay in place for the whole call, as positions and keyed records point
// into them. The returned reply holds copies.
platform::Result<HistoryOutcome> locate_quickchat_reply(const std::vector<json>& messages, std::string_view run_id) {
    auto read = read_positions(messages);
    if (!read) return std::unexpected(read.error());
    std::vector<TranscriptPosition>& positions = *read;
    // Later steps take "after the user turn" from rawSeq, so order within the window decides which
    // record is last and may complete the reply.
    sort_stable_by(positions, &TranscriptPosition::rawSeq);

    const std::string user_key = std::string(run_id) + ":user";
    std::optional<TranscriptPosition> user_turn;
    for (const auto& position : positions) {
        const json& message = *position.message;
        if (!is_text(member(message, "role"), "user")) continue;
        // For run r7 the user turn carries the key "r7:user" in one or both places; two places
        // that disagree are an error once one of them matches.
        auto matched = match_reply_identity(
            {member(message, "idempotencyKey"), member(member(message, "__zentrova"), "idempotencyKey")}, user_key);
        if (!matched) return std::unexpected(matched.error());
        if (!*matched) continue;
        if (auto intact = check_reply_truncation(message); !intact) return std::unexpected(intact.error());
        // The same user turn may appear twice, for instance where pages overlap, but only with the
        // same id, rawSeq and full content. Otherwise there would be two possible starting points.
        if (user_turn && (user_turn->id != position.id || user_turn->rawSeq != position.rawSeq ||
                          *user_turn->message != message))
            return std::unexpected(error(k_conflicting_anchors));
        user_turn = position;
    }

    auto run_identity = [&](const json& message) {
        const json* meta = member(message, "__zentrova");
        return match_reply_identity(
            {member(meta, "runId"), member(meta, "idempotencyKey"), member(message, "idempotencyKey")}, run_id);
    };

    std::vector<json> reply;
    std::vector<ReplyKey> keys;
    std::vector<const json*> keyed_messages;
    bool visible = false;
    for (const auto& position : positions) {
        const json& message = *position.message;
        if (!counts_as_assistant_reply(message)) continue;
        auto matched = run_identity(message);
        if (!matched) return std::unexpected(matched.error());
        if (!*matched) continue;
        // Stands before the user turn test, so a cut reply of this run fails at once and no older
        // page is fetched for it.
        if (auto intact = check_reply_truncation(message); !intact) return std::unexpected(intact.error());
        // Without the user turn there is no telling which records follow it, so they are only
        // checked here and gathered on a later call, when an older page has supplied the turn.
        if (!user_turn) continue;
        if (position.source != user_turn->source) return std::unexpected(error(k_history_changed));
        if (position.rawSeq <= user_turn->rawSeq) continue;
        if (is_text(member(message, "stopReason"), "error")) return std::unexpected(error(k_failed_reply));
        auto item = text_of(member(member(message, "zentrovaStreamFallback"), "itemId"));
        // The item id separates several stream fallback records under one transcript id; without
        // it they would be taken for conflicting duplicates.
        ReplyKey key{position.id, item ? std::optional<std::string>(*item) : std::nullopt};
        auto seen = std::find(keys.begin(), keys.end(), key);
        if (seen != keys.end()) {
            // keys and keyed_messages grow together, so the index of a key finds its message. An
            // identical repeat is skipped; a different one under the same key is an error.
            if (*keyed_messages[static_cast<std::size_t>(seen - keys.begin())] != message)
                return std::unexpected(error(k_conflicting_records));
            continue;
        }
        keys.push_back(std::move(key));
        keyed_messages.push_back(&message);
        const int kind = reply_content_kind(message);
        // The key is kept although the record adds nothing to the reply, so that a mirror pointing
        // at it is still recognised by may_belong_to_run.
        if (kind == 0) continue;
        reply.push_back(message);
        if (kind == 2) visible = true;
    }

    using Kind = HistoryOutcome::Kind;
    // Only the last gathered record decides completion. Text followed by a tool call is therefore
    // not complete, however much of it is visible.
    if (!reply.empty() && is_final_reply(reply.back())) return HistoryOutcome{Kind::Complete, std::move(reply)};
    // Visible but unfinished text, or a missing user turn, cannot prove that there is no reply.
    if (visible || !user_turn) return HistoryOutcome{Kind::LookFurther, {}};
    // The user turn is known and nothing visible carries the run's identity. A single later record
    // that might belong to the run is enough to prevent the answer that no reply exists yet.
    for (const auto& position : positions) {
        if (position.rawSeq <= user_turn->rawSeq) continue;
        if (may_belong_to_run(*position.message, run_id, *user_turn, keys)) return HistoryOutcome{Kind::LookFurther, {}};
    }
    return HistoryOutcome{Kind::NoReplyYet, {}};
}

// All three must hold, so a silent ending reported for another run or with another status is not
// accepted.
bool is_silent_end(const json& answer, std::string_view run_id) {
    return is_text(member(answer, "runId"), run_id) && is_text(member(answer, "status"), "ok") &&
           is_text(member(member(answer, "terminalReply"), "disposition"), "silent");
}

platform::Result<std::optional<std::uint64_t>> RecoveryWindow::next_request() {
    // The page is counted when its offset is handed out, so a request that then fails still uses
    // up one of the allowed pages.
    if (m_pages >= k_max_pages) return std::unexpected(error(k_not_found));
    ++m_pages;
    return m_requested;
}

platform::Result<RecoveryWindow::Step> RecoveryWindow::absorb(gateway::ChatHistoryPage page, std::string_view run_id) {
    // The byte limit holds for the pages of a recovery together: the window
    // analysed after the second page is bounded by it, not twice it.
    auto size = encoded_size(page.messages);
    if (!size) return std::unexpected(error(k_unreadable));
    // Added before the limits are tested, so pages are checked and merged only while the running
    // sum is within the limit.
    m_collected_bytes += *size;
    if (page.messages.size() > k_page_limit || m_collected_bytes > k_page_max_bytes)
        return std::unexpected(error(k_over_limit));
    auto window = check_history_page(page, m_requested);
    if (!window) return std::unexpected(window.error());
    // Offsets count from the newest record, so a changed total shifts them: offset 40 ends at seq
    // 60 of 100 but at seq 61 of 101. Pages read under different totals cannot be joined.
    if (m_previous && (m_previous->source != window->source || m_previous->totalMessages != window->totalMessages))
        return std::unexpected(error(k_history_changed));
    m_previous = *window;

    // The new page is older and goes in front. Only its messages are moved out; hasMore and
    // nextOffset are still read below.
    std::vector<json> collected = std::move(page.messages);
    collected.insert(collected.end(), std::make_move_iterator(m_collected.begin()),
                     std::make_move_iterator(m_collected.end()));
    m_collected = std::move(collected);

    // The whole window is searched again, because an older page may bring the user turn for
    // replies already held.
    auto outcome = locate_quickchat_reply(m_collected, run_id);
    if (!outcome) return std::unexpected(outcome.error());
    switch (outcome->kind) {
        case HistoryOutcome::Kind::Complete: return Step{Step::Kind::Complete, std::move(outcome->reply)};
        case HistoryOutcome::Kind::NoReplyYet: return Step{Step::Kind::NoReplyYet, {}};
        case HistoryOutcome::Kind::LookFurther: break;
    }
    if (page.hasMore != true) return std::unexpected(error(k_not_found));
    // Tested only when another page is needed, so an inexact cut does no harm to a reply that was
    // already settled.
    if (!window->exactContinuation) return std::unexpected(error(k_split_record));
    // Has a value here, since check_history_page refuses a page that promises more without a next
    // offset.
    m_requested = page.nextOffset;
    return Step{Step::Kind::LookFurther, {}};
}

}  // namespace zentrova_desktop::quickchat_history
