// The state registry and the small sentence formatter.
#include <gtest/gtest.h>

#include <thread>

#include "korvi/command.hpp"
#include "korvi/format.hpp"
#include "korvi/main_thread.hpp"
#include "korvi/state.hpp"

namespace {

struct DesktopThing {
    int value = 0;
};

TEST(StateRegistry, ManageOnceThenLookUp) {
    korvi::StateRegistry registry;
    EXPECT_EQ(registry.try_state<DesktopThing>(), nullptr);
    EXPECT_TRUE(registry.manage(std::make_shared<DesktopThing>(DesktopThing{7})));
    EXPECT_FALSE(registry.manage(std::make_shared<DesktopThing>(DesktopThing{8})));  // the first stays
    EXPECT_EQ(registry.state<DesktopThing>()->value, 7);
    int seen = 0;
    std::thread([&] { seen = registry.state<DesktopThing>()->value; }).join();
    EXPECT_EQ(seen, 7);
}

TEST(StateRegistryDeathTest, MissingStateIsFatalWithTheTypeName) {
    korvi::StateRegistry registry;
    EXPECT_DEATH(registry.state<DesktopThing>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::DesktopThing");
}

#ifndef NDEBUG
TEST(MainThreadDeathTest, AsyncWorkersMayNotBlock) {
    EXPECT_DEATH(
        {
            korvi::mark_async_worker_thread();
            korvi::detail::blocked_on_async_worker();
        },
        "run_and_wait called on an async run-time worker");
}
#endif

TEST(ResourceTable, IdsAreCheckedByType) {
    struct Update {
        int version = 1;
    };
    struct Bytes {};
    korvi::ResourceTable table;
    const auto update = table.add(std::make_shared<Update>());
    const auto bytes = table.add(std::make_shared<Bytes>());
    EXPECT_NE(update, bytes);
    ASSERT_TRUE(table.get<Update>(update));
    EXPECT_EQ((*table.get<Update>(update))->version, 1);
    auto wrong = table.get<Update>(bytes);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "resource id " + std::to_string(bytes) + " is invalid");
    EXPECT_TRUE(table.close(update));
    EXPECT_FALSE(table.close(update));
    EXPECT_FALSE(table.get<Update>(update));
    table.clear();
    EXPECT_FALSE(table.get<Bytes>(bytes));
}

TEST(Format, FillsHolesInOrder) {
    EXPECT_EQ(korvi::format("Command {} not allowed by ACL", std::string("x")), "Command x not allowed by ACL");
    EXPECT_EQ(korvi::format("{}-{}-{}", "a", 2, std::string_view("c")), "a-2-c");
    EXPECT_EQ(korvi::format("no holes", 1), "no holes");
    EXPECT_EQ(korvi::format("{} and {}", "one"), "one and {}");
}

}  // namespace
