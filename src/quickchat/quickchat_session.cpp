/*
 * Decides whether a page may become the registered renderer session and whether its hide or show
 * is still current, through functions that leave locking and storing the session to the caller.
 */
#include "quickchat/quickchat_session.hpp"

#include <algorithm>
#include <string>

#include "platform/text.hpp"

namespace zentrova_desktop::quickchat_session {

platform::Result<void> check_session_id(std::string_view session_id) {
    if (session_id.size() > k_max_session_id_bytes || platform::text::trim(session_id).empty())
        return platform::fail(std::string(k_session_invalid));
    return {};
}

// With id "a" at epoch 5 registered, "a" at 5 is a repeat, "b" at 5 and "a" at 4 are stale, and
// "a" at 6 replaces it.
Admission renderer_admission(const QuickChatRendererState& state, std::string_view session_id,
                             std::uint64_t renderer_epoch) {
    if (!state.session) return Admission::replace;
    const RendererSession& current = *state.session;
    if (current.sessionId == session_id && current.rendererEpoch == renderer_epoch) return Admission::repeat;
    if (current.rendererEpoch >= renderer_epoch) return Admission::stale;
    return Admission::replace;
}

RendererSession new_renderer_session(std::string_view session_id, std::uint64_t renderer_epoch) {
    return RendererSession{std::string(session_id), renderer_epoch, 0, 0, true};
}

bool visibility_request_current(const QuickChatRendererState& state, std::string_view session_id,
                                std::uint64_t renderer_epoch, std::uint64_t generation) {
    if (!state.session) return false;
    const RendererSession& current = *state.session;
    return current.sessionId == session_id && current.rendererEpoch == renderer_epoch &&
           generation >= current.generation;
}

// Overwrites the generation unchecked, so visibility_request_current has to pass first. A hide at
// 4 followed by a show at 7 leaves generation 7 and hideGeneration 4.
void record_visibility(RendererSession& session, std::uint64_t generation, bool visible) {
    session.generation = generation;
    session.hidden = !visible;
    if (!visible) session.hideGeneration = std::max(session.hideGeneration, generation);
}

}  // namespace zentrova_desktop::quickchat_session
