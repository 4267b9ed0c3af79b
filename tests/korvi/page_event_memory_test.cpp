// Page events emitted by another thread while the main thread is held up (its
// loop is not run): what they hold waiting for it must stay within the
// queue's byte bound, measured on the process heap, however many come and
// however few they are by count.
#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <string>

#include "heap_bytes.hpp"
#include "ended_app.hpp"
#include "korvi/app.hpp"
#include "platform/thread.hpp"
#include "stderr_capture.hpp"

namespace {

using test_support::live_heap_bytes;

korvi::App ended_app() { return test_support::ended_app("org.korvi.page-event-memory-test"); }

void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(PageEventMemory, LargeEventsWhileTheMainThreadIsHeldUpStayWithinTheByteBound) {
    auto app = ended_app();
    const auto handle = app.handle();
    constexpr std::size_t bound = korvi::max_queued_page_event_bytes;
    // 26.5 events of this size fill the bound, so that the few bytes of
    // script around each payload cannot change how many fit.
    constexpr std::size_t event_bytes = 2 * bound / 53;
    constexpr std::size_t fit = bound / event_bytes;
    constexpr std::size_t sent = 3 * fit;
    static_assert(sent < korvi::max_queued_page_events, "only the bytes may bound this burst");
    // The thread's and the queue's own small blocks, and the allocator's
    // rounding.
    constexpr std::size_t slack = 4u << 20;
    const std::string pad(event_bytes, 'x');

    const std::size_t before = live_heap_bytes();
    auto thread = platform::spawn_thread(platform::ThreadOptions{"korvi-test-off"}, [&] {
        for (std::size_t n = 0; n < sent; ++n) {
            handle.emit_json_to("quick-chat", "chat", "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}");
        }
    });
    ASSERT_TRUE(thread);
    (void)thread->join();
    const std::size_t held = live_heap_bytes() - before;
    RecordProperty("held_bytes", std::to_string(held));
    EXPECT_LE(held, bound + slack) << sent << " events of " << event_bytes << " bytes each";
    EXPECT_GE(held, (fit - 1) * event_bytes) << "the events that fit are kept";

    // Once the loop runs, what was dropped is reported, and what ran no
    // longer holds anything.
    test_support::StderrCapture capture;
    drain();
    EXPECT_EQ(capture.finish(),
              "korvi: the main thread fell behind; dropped " + std::to_string(sent - fit) + " page events\n");
    EXPECT_LE(live_heap_bytes(), before + slack);
}

}  // namespace
