#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include "driver.hpp"

namespace qm::rt {
namespace {

using testing::Driver;

TEST(Watch, ValueIsHeldWithNoReceiverAndVersionsTrackChanges) {
    auto [tx, rx] = watch<int>(1);
    { auto gone = std::move(rx); }
    tx.send(2);
    EXPECT_EQ(tx.borrow(), 2);
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), 2);
    EXPECT_FALSE(tx.replace_if_changed(2));
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(tx.replace_if_changed(3));
    EXPECT_EQ(late.borrow_with_changed(), std::pair(3, true));
    EXPECT_EQ(late.borrow_and_mark_seen(), 3);
    EXPECT_FALSE(late.has_changed());
    late.mark_changed();  // one version behind
    EXPECT_TRUE(late.has_changed());
    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_EQ(tx.version(), 2u);
}

TEST(Watch, ChangedWakesOnEveryNewVersionAndReportsClosedWhenTheSenderGoes) {
    Driver d;
    auto [tx, rx] = watch<int>(0);
    auto task = d.spawn([](WatchReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (co_await r.changed()) seen.push_back(r.borrow());
        co_return seen;
    }(rx));
    d.run();
    tx.send(1);
    d.run();
    tx.send(2);
    d.run();
    EXPECT_FALSE(task.is_finished());
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_EQ(d.value(task), (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, WaitForChecksTheCurrentValueFirstAndThenEveryChange) {
    Driver d;
    auto [tx, rx] = watch<int>(5);
    auto at_once = d.spawn([](WatchReceiver<int>& r) -> asio::awaitable<std::expected<int, RtError>> {
        co_return co_await r.wait_for([](int v) { return v >= 5; });
    }(rx));
    auto later = d.spawn([](WatchReceiver<int> r) -> asio::awaitable<std::expected<int, RtError>> {
        co_return co_await r.wait_for([](int v) { return v == 9; });
    }(rx));
    auto never = d.spawn([](WatchReceiver<int> r) -> asio::awaitable<std::expected<int, RtError>> {
        co_return co_await r.wait_for([](int v) { return v < 0; });
    }(rx));
    d.run();
    EXPECT_EQ(d.value(at_once), 5);
    tx.send(7);
    d.run();
    EXPECT_FALSE(later.is_finished());
    tx.send(9);
    d.run();
    EXPECT_EQ(d.value(later), 9);
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_EQ(d.value(never), std::unexpected(RtError::Closed));
}

TEST(Watch, AVersionSentJustBeforeTheSenderGoesIsStillSeen) {
    Driver d;
    auto [tx, rx] = watch<int>(0);
    tx.send(4);
    { auto gone = std::move(tx); }
    auto task = d.spawn([](WatchReceiver<int>& r) -> asio::awaitable<std::pair<bool, bool>> {
        const bool first = static_cast<bool>(co_await r.changed());
        const bool second = static_cast<bool>(co_await r.changed());
        co_return std::pair{first, second};
    }(rx));
    d.run();
    EXPECT_EQ(d.value(task), std::pair(true, false));  // the last version, then Closed
    EXPECT_EQ(rx.borrow(), 4);
}

TEST(Watch, WaitForLooksAtTheValueOnceMoreWhenTheSenderGoes) {
    // An edit that asks for no new version is still the value the waiter finds when the sender goes.
    Driver d;
    auto [tx, rx] = watch<int>(0);
    auto task = d.spawn([](WatchReceiver<int>& r) -> asio::awaitable<std::expected<int, RtError>> {
        co_return co_await r.wait_for([](int v) { return v == 9; });
    }(rx));
    d.run();
    EXPECT_FALSE(tx.send_if_modified([](int& v) {
        v = 9;
        return false;
    }));
    d.run();
    EXPECT_FALSE(task.is_finished());
    { auto gone = std::move(tx); }
    d.run();
    EXPECT_EQ(d.value(task), 9);
}

}  // namespace
}  // namespace qm::rt
