// Text messages from a Gateway, one per line of the input, as the session
// reads them and keeps events for its consumer. The one-pass reader must
// agree with the frame and event readers, values included, in every form a
// frame may take; the event buffer must stay within
// both caps whatever it is given, count no less heap than what it keeps
// really takes, and hand the consumer every event it kept, in order, with
// the losses counted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_client/frames.hpp"
#include "gateway_client/session.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using gateway::Event;
using gateway::SessionEventBuffer;

std::vector<std::string_view> lines_of(std::string_view input) {
    std::vector<std::string_view> lines;
    while (!input.empty()) {
        const auto end = input.find('\n');
        lines.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return lines;
}

// The event an entry of the buffer should give the consumer, or nothing for
// a message the session does not keep as an event.
struct Expected {
    bool event = false;
    bool readable = false;
    std::string name;
    nlohmann::json payload;
};

Expected push_message(SessionEventBuffer& buffer, std::string_view text) {
    Expected expected;
    auto once = gateway::read_frame_once(text);
    auto frame = gateway::read_incoming_frame(text);
    auto event = gateway::read_event(text);
    if (once) {
        if (!frame || once->index() != frame->index()) std::abort();
        if (once->index() == 1) {
            const auto& read = std::get<1>(*once);
            const auto& strict = std::get<1>(*frame);
            if (read.id != strict.id || read.ok != strict.ok || read.payload != strict.payload ||
                read.error.has_value() != strict.error.has_value())
                std::abort();
            if (read.error && (read.error->code != strict.error->code || read.error->message != strict.error->message ||
                               read.error->details != strict.error->details ||
                               read.error->retryable != strict.error->retryable ||
                               read.error->retryAfterMs != strict.error->retryAfterMs))
                std::abort();
            return expected;
        }
        const Event& read = std::get<0>(*once);
        if (!event || read.event != event->event || read.payload != event->payload || read.seq != event->seq)
            std::abort();
#if defined(__SANITIZE_ADDRESS__)
        // What a copy takes on the heap is no more than the count for it.
        const std::size_t before = __sanitizer_get_current_allocated_bytes();
        const Event copy = read;
        if (__sanitizer_get_current_allocated_bytes() - before > gateway::event_held_bytes(copy)) std::abort();
#endif
        expected = Expected{true, true, read.event, read.payload};
        buffer.push(std::move(std::get<0>(*once)));
        return expected;
    }
    // The session keeps an event frame it cannot read as an Event as text,
    // and the consumer then hears of the fault.
    if (!frame || frame->index() != 0) return expected;
    expected.event = true;
    if (event) expected = Expected{true, true, event->event, event->payload};
    buffer.push(std::string(text));
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t max_events = 1 + data[0] % 8;
    const std::size_t max_bytes = 1 + static_cast<std::size_t>(data[1]) * 16;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    SessionEventBuffer buffer(max_bytes, max_events);
    std::vector<Expected> pushed;
    for (const auto line : lines_of(input)) {
        Expected expected = push_message(buffer, line);
        if (!expected.event) continue;
        pushed.push_back(std::move(expected));
        if (buffer.retained_events() > max_events || buffer.retained_bytes() > max_bytes) std::abort();
    }

    // Every event pushed is either handed over, in order, or counted lost.
    buffer.close();
    std::uint64_t cursor = 0;
    std::uint64_t accounted = 0;
    for (;;) {
        auto step = buffer.next(cursor);
        if (step.kind == SessionEventBuffer::Step::Kind::closed) break;
        if (step.kind == SessionEventBuffer::Step::Kind::empty) std::abort();
        if (step.kind == SessionEventBuffer::Step::Kind::lagged) {
            if (step.lag == 0) std::abort();
            accounted += step.lag;
            continue;
        }
        if (accounted >= pushed.size()) std::abort();
        const Expected& expected = pushed[accounted++];
        if (static_cast<bool>(step.event) != expected.readable) std::abort();
        if (step.event && (step.event->event != expected.name || step.event->payload != expected.payload))
            std::abort();
    }
    if (accounted != pushed.size() || cursor != pushed.size()) std::abort();
    // What the consumer took is no longer the buffer's.
    if (buffer.retained_bytes() != 0) std::abort();
    return 0;
}
