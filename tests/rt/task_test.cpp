#include "rt/task.hpp"

#include <gtest/gtest.h>

#include "driver.hpp"
#include "rt/timer.hpp"

namespace qm::rt {
namespace {

using testing::Driver;
using namespace std::chrono_literals;

asio::awaitable<int> answer() {
    co_return 42;
}

TEST(Task, JoinGivesTheValue) {
    Driver d;
    auto handle = d.spawn(answer());
    std::optional<TaskOutcome<int>> seen;
    d.spawn([](JoinHandle<int> h, std::optional<TaskOutcome<int>>& out) -> asio::awaitable<void> {
        out = co_await h.join();
    }(std::move(handle), seen));
    d.run();
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ(**seen, 42);
}

}  // namespace
}  // namespace qm::rt
