// The renderer-session rules: which page instance is the current one, and
// which of its visibility requests are still the newest. Every visibility
// change carries the page's session id, epoch and generation, so that of
// requests from the tray, the shortcut, the window manager and the page that
// cross each other only the newest page's newest one is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace zentrova_desktop::quickchat {

// The page instance whose visibility requests are applied.
struct RendererSession {
    std::string sessionId;
    std::uint64_t rendererEpoch = 0;
    std::uint64_t generation = 0;
    std::uint64_t hideGeneration = 0;
    bool hidden = true;
};

struct QuickChatRendererState {
    std::optional<RendererSession> session;
    // Labels of the native widget views that exist for the current page.
    std::set<std::string> widgets;
};

}  // namespace zentrova_desktop::quickchat

namespace zentrova_desktop::quickchat_session {

using quickchat::QuickChatRendererState;
using quickchat::RendererSession;

inline constexpr std::string_view k_session_invalid = "Quick Chat renderer session is invalid.";
inline constexpr std::string_view k_epoch_invalid = "Quick Chat renderer epoch is invalid.";
inline constexpr std::size_t k_max_session_id_bytes = 128;

// At most 128 bytes and not blank.
platform::Result<void> check_session_id(std::string_view session_id);

enum class Admission {
    repeat,   // the registered page asks again
    stale,    // an older page (or an equal epoch under another id)
    replace,  // no page yet, or a strictly newer one
};
Admission renderer_admission(const QuickChatRendererState& state, std::string_view session_id,
                             std::uint64_t renderer_epoch);

// A fresh session for an admitted page: hidden, generations 0.
RendererSession new_renderer_session(std::string_view session_id, std::uint64_t renderer_epoch);

// Whether a hide or show of this page and generation is still to be applied:
// the registered page, and a generation not below the last applied one.
bool visibility_request_current(const QuickChatRendererState& state, std::string_view session_id,
                                std::uint64_t renderer_epoch, std::uint64_t generation);

// Records an applied hide (visible false) or show.
void record_visibility(RendererSession& session, std::uint64_t generation, bool visible);

}  // namespace zentrova_desktop::quickchat_session
