// What the session's event buffer holds, measured on the process heap: large
// events of many small objects and arrays take several times their frame's
// text once read, and the byte cap must bound that, not the text.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gateway_client/frames.hpp"
#include "gateway_client/session.hpp"
#include "heap_bytes.hpp"

namespace gateway {
namespace {

using test_support::live_heap_bytes;

// An event frame of about `bytes` whose payload is a list of small records.
std::string frame_of_small_records(std::size_t bytes) {
    std::string text = R"({"type":"event","event":"chat","payload":{"items":[)";
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        if (n > 0) text += ',';
        text += R"({"id":)" + std::to_string(n) + R"(,"tags":["a",["b"]],"on":true})";
    }
    text += "]}}";
    return text;
}

TEST(SessionEventBufferMemory, TwoHundredFiftySixLargeEventsStayWithinTheByteCap) {
    const SessionSettings defaults;
    const std::size_t cap = defaults.max_buffered_event_bytes;
    const std::string text = frame_of_small_records(256 * 1024);
    // The deque's own blocks and the allocator's rounding.
    constexpr std::size_t slack = 1u << 20;

    // One frame read as the session's reader reads it: what the buffer
    // would count for it is no less than what the reader made of it, and
    // not wildly more.
    const std::size_t before_read = live_heap_bytes();
    auto frame = read_frame_once(text);
    const std::size_t read_bytes = live_heap_bytes() - before_read;
    ASSERT_TRUE(frame && frame->index() == 0);
    const Event& read = std::get<0>(*frame);
    const std::size_t items = read.payload["items"].size();
    EXPECT_LE(read_bytes, event_held_bytes(read));
    EXPECT_LE(event_held_bytes(read), read_bytes * 2);
    EXPECT_GT(read_bytes, 8 * text.size());

    // The events pushed are copies of it, which hold no more than the
    // reader's own (their arrays have no spare room) and, under the
    // sanitizers, cost a third of reading the text again.
    SessionEventBuffer buffer(cap, defaults.max_buffered_events);
    const std::size_t before = live_heap_bytes();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < defaults.max_buffered_events; ++i) {
        buffer.push(Event(read));
        const std::size_t held = live_heap_bytes() - before;
        largest = std::max(largest, held);
        ASSERT_LE(held, cap + slack) << "after " << i + 1 << " events of " << text.size() << " bytes";
        // What the buffer counts is never less than what it holds.
        ASSERT_LE(held, buffer.retained_bytes() + slack) << "after " << i + 1 << " events";
        ASSERT_LE(buffer.retained_bytes(), cap);
    }
    RecordProperty("event_text_bytes", std::to_string(text.size()));
    RecordProperty("held_bytes", std::to_string(largest));
    RecordProperty("retained_events", std::to_string(buffer.retained_events()));
    // At least a handful of such events still fit.
    EXPECT_GE(buffer.retained_events(), 4u);

    // The consumer hears of those that gave way, then reads the newest whole.
    std::uint64_t cursor = 0;
    auto step = buffer.next(cursor);
    ASSERT_EQ(step.kind, SessionEventBuffer::Step::Kind::lagged);
    EXPECT_EQ(step.lag, defaults.max_buffered_events - buffer.retained_events());
    for (std::size_t i = 0; i < buffer.retained_events(); ++i) {
        step = buffer.next(cursor);
        ASSERT_EQ(step.kind, SessionEventBuffer::Step::Kind::event);
        ASSERT_TRUE(step.event);
        EXPECT_EQ(step.event->payload["items"].size(), items);
    }
    EXPECT_EQ(buffer.next(cursor).kind, SessionEventBuffer::Step::Kind::empty);
    // What the consumer took is no longer the buffer's.
    EXPECT_LT(buffer.retained_bytes(), slack);
}

// A consumer on a thread other than the pusher's keeps copies of what it
// takes and hands the originals back, to be freed where they were made by
// the next push. A pusher that pushes nothing more must not leave more than
// an eighth of the byte cap of them behind.
TEST(SessionEventBufferMemory, EventsHandedBackByAnotherThreadStayBoundedUntilTheNextPush) {
    // Small enough to be copied: a large event is handed over as it is.
    const std::string text = frame_of_small_records(2 * 1024);
    auto frame = read_frame_once(text);
    ASSERT_TRUE(frame && frame->index() == 0);
    const Event read = std::get<0>(*frame);
    const std::size_t one = event_held_bytes(read);
    const std::size_t cap = 2048 * one;
    constexpr std::size_t pushed = 1024;
    constexpr std::size_t slack = 1u << 20;
    ASSERT_LT(one, 32u * 1024);
    ASSERT_GT(cap / 8, slack);

    SessionEventBuffer buffer(cap, 2 * pushed);
    const std::size_t before = live_heap_bytes();
    std::vector<SessionEventBuffer::Held> batch;
    for (std::size_t i = 0; i < pushed; ++i) batch.push_back({Event(read), one});
    buffer.push_all(batch);
    ASSERT_LE(live_heap_bytes() - before, pushed * one + slack);

    std::size_t taken = 0;
    std::size_t held_after_take = 0;
    std::thread consumer([&] {
        std::uint64_t cursor = 0;
        for (std::size_t i = 0; i < pushed; ++i) {
            auto step = buffer.next(cursor);
            if (step.kind != SessionEventBuffer::Step::Kind::event || !step.event) break;
            if (step.event->event != read.event || step.event->payload != read.payload) break;
            ++taken;
            // The copy is the consumer's to drop; the original is not.
        }
        held_after_take = live_heap_bytes() - before;
    });
    consumer.join();
    ASSERT_EQ(taken, pushed) << "a copy differed from the event pushed, or an event was missing";
    EXPECT_LE(held_after_take, cap / 8 + one + slack);
    EXPECT_EQ(buffer.retained_bytes(), 0u);

    // The next push hands them to the pusher, which frees them.
    std::vector<Event> spent;
    batch.push_back({Event{"tick", nlohmann::json::object(), std::nullopt}, 0});
    buffer.push_all(batch, spent);
    EXPECT_FALSE(spent.empty());
    spent.clear();
    EXPECT_LE(live_heap_bytes() - before, slack);
}

}  // namespace
}  // namespace gateway
