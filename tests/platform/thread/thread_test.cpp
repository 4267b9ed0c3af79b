// Named threads: OS names cut to 15 bytes while our record keeps the whole
// name, renames that fail without failing the thread, stack sizes, start
// failures, and what join() and detach() hand back.
#include <platform/thread.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using platform::NamedThread;
using platform::ThreadOptions;

// Tests named threads by starting real ones and letting them report on themselves. The cutting of
// names is checked first on the function alone, and then through names_seen_inside, whose thread
// reads its OS name and the recorded name and returns both through join(). The later tests cover
// stack size, refused starts, and how a handle changes when it is joined, detached, moved or
// destroyed. The OS name is asked of the calling thread, so this helper has to run on the thread
// in question.
std::string os_name_of_this_thread() {
    // pthread_getname_np refuses buffers shorter than 16 bytes. The zero fill makes a failed call
    // return an empty name instead of garbage.
    std::array<char, 64> buffer{};
    EXPECT_EQ(pthread_getname_np(pthread_self(), buffer.data(), buffer.size()), 0);
    return buffer.data();
}

struct NameCase {
    std::string full;
    std::string os;
};

class OsThreadName : public testing::TestWithParam<NameCase> {};

TEST_P(OsThreadName, CutsToFifteenBytesWithoutSplittingUtf8) {
    const auto& c = GetParam();
    EXPECT_EQ(platform::os_thread_name(c.full), c.os);
    // Checked apart from the expected text, so that a wrong row in the table cannot let an
    // overlong name through.
    EXPECT_LE(platform::os_thread_name(c.full).size(), platform::os_thread_name_limit);
}

// "zentrova-abcd" has 13 bytes, so a two-byte letter fills the limit of 15 exactly; after
// "zentrova-abcde" it would end at 16 and is dropped whole, which leaves 14. The last row passes
// its length of 11 because a plain literal would end at the zero byte, where the expected name
// ends too.
INSTANTIATE_TEST_SUITE_P(
    Names, OsThreadName,
    testing::Values(NameCase{"", ""}, NameCase{"keep-awake", "keep-awake"},
                    NameCase{"exactly15bytes!", "exactly15bytes!"},
                    NameCase{"sixteen-bytes-ab", "sixteen-bytes-a"},
                    NameCase{"generated korvi context creation", "generated korvi"},
                    NameCase{"zentrova-gateway-operations", "zentrova-gatewa"},
                    // "ä" (two bytes) ends exactly at the limit, then one
                    // byte later, where the cut would split it.
                    NameCase{"zentrova-abcd\xC3\xA4xyz", "zentrova-abcd\xC3\xA4"},
                    NameCase{"zentrova-abcde\xC3\xA4xyz", "zentrova-abcde"},
                    // A four-byte sequence straddling the limit goes whole.
                    NameCase{"zentrova-ab\xF0\x9F\x98\x80xyz", "zentrova-ab\xF0\x9F\x98\x80"},
                    NameCase{"zentrova-abc\xF0\x9F\x98\x80xyz", "zentrova-abc"},
                    NameCase{std::string("stdout\0tail", 11), "stdout"}));

struct SeenNames {
    std::string os;
    std::string ours;
};

// Both names are read on the new thread and travel back as its result, so no shared variable is
// needed. A rename function given here stands in for the real one, which lets a test make the
// renaming fail.
SeenNames names_seen_inside(const std::string& name, platform::ThreadRenameFn rename = nullptr) {
    auto thread = platform::spawn_thread(ThreadOptions{.name = name, .rename = rename}, [] {
        return SeenNames{os_name_of_this_thread(), platform::current_thread_name()};
    });
    EXPECT_TRUE(thread.has_value());
    auto seen = thread->join();
    EXPECT_TRUE(seen.has_value());
    return *seen;
}

TEST(NamedThread, OsKeepsTheCutNameAndOurRecordTheWholeOne) {
    for (std::string name : {"desktop-node", "generated korvi context creation", "zentrova-abcd\xC3\xA4xyz"}) {
        const auto seen = names_seen_inside(name);
        EXPECT_EQ(seen.os, platform::os_thread_name(name)) << name;
        EXPECT_EQ(seen.ours, name);
    }
}

// Returns the error number itself, as pthread_setname_np does, and leaves errno alone.
int refuse_rename(const char*) { return EPERM; }

TEST(NamedThread, FailedRenameStillRunsTheBodyAndKeepsOurRecord) {
    const std::string name = "zentrova-chrome-setup";
    // Read before the start and on the starting thread, since a new Linux thread begins with its
    // creator's name.
    const auto parent_os_name = os_name_of_this_thread();
    const auto seen = names_seen_inside(name, &refuse_rename);
    EXPECT_EQ(seen.ours, name);
    // The refused rename left the name the thread inherited.
    EXPECT_EQ(seen.os, parent_os_name);
}

TEST(NamedThread, CurrentThreadNameOfAForeignThreadIsItsOsName) {
    std::string os;
    std::string ours;
    std::thread foreign([&] {
        // At 14 bytes the name is within the kernel's limit; pthread_setname_np refuses a longer
        // one instead of cutting it.
        pthread_setname_np(pthread_self(), "foreign-thread");
        os = os_name_of_this_thread();
        ours = platform::current_thread_name();
    });
    // The join comes before the strings are read, which orders the thread's writes before the
    // checks without a lock.
    foreign.join();
    EXPECT_EQ(ours, os);
    EXPECT_EQ(ours, "foreign-thread");
}

class StackSize : public testing::TestWithParam<std::size_t> {};

TEST_P(StackSize, IsHonoured) {
    const std::size_t requested = GetParam();
    auto thread = platform::spawn_thread(ThreadOptions{.name = "stack-probe", .stack_size = requested}, [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        // If the attributes cannot be read, size stays 0 and fails the lower bound below. On
        // success they own memory that must be released with pthread_attr_destroy.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        return size;
    });
    ASSERT_TRUE(thread.has_value()) << thread.error().message;
    auto size = thread->join();
    ASSERT_TRUE(size.has_value());
    // Rounded up to whole pages at most; a size below the usual 8 MiB
    // default shows that the request, not the default, was used.
    EXPECT_GE(*size, requested);
    EXPECT_LT(*size, requested + (1u << 20));
}

// 256 KiB, 8 MiB and 32 MiB. Where the default is 8 MiB, the middle row would pass even if the
// request were ignored; the smaller and the larger ones would not.
INSTANTIATE_TEST_SUITE_P(Sizes, StackSize,
                         testing::Values(std::size_t{256} << 10, std::size_t{8388608}, std::size_t{32} << 20));

TEST(NamedThread, StartFailureIsAnErrorValue) {
    // Below PTHREAD_STACK_MIN, and far beyond any address space.
    for (std::size_t stack : {std::size_t{1}, std::size_t{1} << 62}) {
        // The body sets this flag, so it shows that a refused start never ran the body.
        std::atomic<bool> ran{false};
        auto thread = platform::spawn_thread(ThreadOptions{.name = "doomed", .stack_size = stack}, [&] { ran = true; });
        ASSERT_FALSE(thread.has_value()) << stack;
        EXPECT_EQ(thread.error().kind, "spawn");
        // The message has to name the thread, so that a log line tells which start failed.
        EXPECT_NE(thread.error().message.find("doomed"), std::string::npos);
        EXPECT_FALSE(ran);
    }
}

TEST(NamedThread, JoinAnswersTheBodysValueOrItsFailure) {
    auto value = platform::spawn_thread(ThreadOptions{.name = "answer"}, [] { return std::string("context"); });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->name(), "answer");
    EXPECT_EQ(value->join(), std::string("context"));
    EXPECT_FALSE(value->joinable());
    // A second join() answers with an error value; the handle was used up by the first, which took
    // the result.
    EXPECT_EQ(value->join().error().kind, "not_joinable");

    // The return type is spelled out because a body that only throws would be deduced as void. An
    // exception leaving a plain std::thread would end the process; here join() must hand it over
    // as an error that carries its text.
    auto failing = platform::spawn_thread(ThreadOptions{.name = "builder"}, []() -> int {
        throw std::runtime_error("asset table is empty");
    });
    ASSERT_TRUE(failing.has_value());
    auto outcome = failing->join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, "panicked");
    EXPECT_NE(outcome.error().message.find("asset table is empty"), std::string::npos);
}

TEST(NamedThread, DetachedThreadRunsOnAndDestroyingAJoinableOneJoinsIt) {
    // Declared outside the block because the detached thread may still use it after its handle is
    // gone. Waiting on the future replaces the join.
    std::promise<std::string> detached_name;
    auto future = detached_name.get_future();
    {
        auto thread = platform::spawn_thread(ThreadOptions{.name = "exit-thread"}, [&] {
            detached_name.set_value(platform::current_thread_name());
        });
        ASSERT_TRUE(thread.has_value());
        thread->detach();
        EXPECT_FALSE(thread->joinable());
    }
    EXPECT_EQ(future.get(), "exit-thread");

    std::atomic<bool> finished{false};
    {
        auto thread = platform::spawn_thread(ThreadOptions{.name = "slow"}, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        ASSERT_TRUE(thread.has_value());
        // Moving empties the source, so only one handle is left to join the thread.
        NamedThread<void> moved = std::move(*thread);
        EXPECT_FALSE(thread->joinable());
        EXPECT_TRUE(moved.joinable());
    }
    // Nothing calls join(): the destructor of the moved handle must have waited out the 20 ms
    // sleep, or the flag would still be false.
    EXPECT_TRUE(finished);
}

}  // namespace
