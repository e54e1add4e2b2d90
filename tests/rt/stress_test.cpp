// Cross-thread stress: several plain threads and runtime threads work the same sources at once, so that
// ThreadSanitizer (and repeated runs) see the wake-up, abort and close paths race each other. Every loop is
// bounded; a wait that never ends fails through a generous limit instead of hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "matchers.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"

namespace qm::rt {
namespace {

using ::qm::testing::HoldsError;
using testing::WithRtError;

using namespace std::chrono_literals;

// Applies to one wait at a time: each call to hang_deadline starts a fresh 30 s, so time spent in
// earlier waits does not count.
constexpr auto kHangLimit = 30s;

std::chrono::steady_clock::time_point hang_deadline() {
    return std::chrono::steady_clock::now() + kHangLimit;
}

struct Tagged {
    // seq starts at 0 for each producer, so order can be checked per producer while items of
    // different producers mix freely.
    int producer;
    int seq;
};

// Items taken so far per producer must come in send order; returns false on the first gap or repeat.
struct OrderCheck {
    std::vector<int> next;
    explicit OrderCheck(int producers) : next(static_cast<std::size_t>(producers), 0) {}
    bool take(const Tagged& item) {
        // With next = {2, 0, 0}, item {0, 2} passes and moves the entry to 3. A repeated {0, 2} or
        // a jump to {0, 4} fails and leaves the entry at 3.
        auto& expected = next[static_cast<std::size_t>(item.producer)];
        if (item.seq != expected) return false;
        ++expected;
        return true;
    }
};

asio::awaitable<void> count_until_aborted(Receiver<Tagged>& rx, Event& never, OrderCheck& order,
                                          std::atomic<int>& taken, std::atomic<bool>& in_order) {
    for (;;) {
        auto picked = co_await select(SelectOrder::fixed(), branch(never), branch(rx));
        // The event is not set during the test, so index 1 is the only one that can be picked.
        auto& item = std::get<1>(picked);
        if (!item) co_return;
        if (!order.take(*item)) in_order.store(false);
        // No suspension point lies between the pick and this count. An abort can therefore not
        // strike between them and leave a taken item uncounted.
        taken.fetch_add(1);
    }
}

TEST(Stress, SelectAbortedWhileOtherThreadsSendLosesNoItem) {
    constexpr int kProducers = 3;
    constexpr int kItems = 3000;
    auto runtime = Runtime::start("stress-select");
    ASSERT_TRUE(runtime);
    // Room for 8 items against 9000 sent makes the producers depend on the consumer and run into a
    // full channel.
    auto [tx, rx] = channel<Tagged>(8);
    Event never;
    OrderCheck order(kProducers);
    std::atomic<int> taken{0};
    std::atomic<bool> in_order{true};
    auto consumer = (*runtime)->handle().spawn(count_until_aborted(rx, never, order, taken, in_order));
    std::vector<std::thread> producers;
    for (int who = 0; who < kProducers; ++who) {
        // Each thread owns a copy of the sender, which goes when the thread is done. As tx itself
        // is dropped below, the channel closes after the last producer ends, and that is what
        // stops the drain loop.
        producers.emplace_back([who, s = tx]() mutable {
            for (int seq = 0; seq < kItems; ++seq) {
                Tagged item{who, seq};
                for (;;) {
                    auto sent = s.try_send(item);
                    if (sent) break;
                    // Full is the only refusal allowed: the receiver stays open while producers
                    // run, so any other error fails the test. The assertion leaves just this
                    // lambda, not the test.
                    ASSERT_THAT(sent, HoldsError(WithRtError(RtError::Full)));
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    // Abort in the middle of the stream, while items keep arriving.
    auto limit = hang_deadline();
    while (taken.load() < kProducers * kItems / 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the consumer stopped taking items";
        std::this_thread::yield();
    }
    consumer.abort();
    // The join has to come before the drain. OrderCheck has no lock, so the consumer must be done
    // with it, and with rx, before this thread uses them.
    auto outcome = consumer.join_blocking(hang_deadline());
    ASSERT_TRUE(outcome);
    // Whatever the aborted select did not hand out is still queued: this thread takes the rest.
    int drained = 0;
    for (;;) {
        auto item = rx.try_recv();
        if (!item && item.error() == RtError::Closed) break;
        // Any other error is taken as empty for now: producers may still be sending, so the loop
        // yields and tries again until the channel reads as closed.
        if (!item) {
            std::this_thread::yield();
            continue;
        }
        if (!order.take(*item)) in_order.store(false);
        ++drained;
    }
    for (auto& p : producers) p.join();
    EXPECT_TRUE(in_order.load());
    // A lost item would make the sum smaller than 9000, one delivered twice would make it larger.
    // taken no longer moves, since the consumer was joined.
    EXPECT_EQ(taken.load() + drained, kProducers * kItems);
}

TEST(Stress, ReceiverClosingWhileSendersWaitEndsEverySend) {
    constexpr int kSenders = 4;
    constexpr int kItems = 500;
    constexpr std::size_t kCapacity = 4;
    // The senders offer 4 * 500 = 2000 items, but only 700 are received and 4 can stay queued. At
    // least 1296 sends must therefore meet the close.
    constexpr int kTakeBeforeClose = 700;
    auto senders_rt = Runtime::start("stress-senders");
    auto receiver_rt = Runtime::start("stress-receiver");
    ASSERT_TRUE(senders_rt && receiver_rt);
    auto [tx, rx] = channel<int>(kCapacity);
    // refused_then_sent is raised for two broken rules: a send that succeeds after an earlier
    // refusal, and a refusal that hands back a value other than the one passed in.
    struct Tally {
        int sent{0};
        bool refused_then_sent{false};
    };
    std::vector<JoinHandle<Tally>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back((*senders_rt)->handle().spawn([](Sender<int> s) -> asio::awaitable<Tally> {
            Tally tally;
            bool refused = false;
            // Goes on after a refusal, so the remaining sends check that a closed channel stays
            // closed.
            for (int n = 0; n < kItems; ++n) {
                auto sent = co_await s.send(n);
                if (sent) {
                    ++tally.sent;
                    if (refused) tally.refused_then_sent = true;
                } else {
                    refused = true;
                    if (sent.error().value != n) tally.refused_then_sent = true;  // the item comes back
                }
            }
            co_return tally;
        }(tx)));
    }
    { auto gone = std::move(tx); }
    auto receiver = (*receiver_rt)->handle().spawn([](Receiver<int> r) -> asio::awaitable<int> {
        int got = 0;
        while (got < kTakeBeforeClose) {
            if (!co_await r.recv()) break;
            ++got;
        }
        r.close();  // senders are waiting on a full channel now
        co_return got;
    }(std::move(rx)));
    auto got = receiver.join_blocking(hang_deadline());
    // The outer check says that the join ended in time, the inner one that the task returned a
    // value. The count itself is therefore read as `**got`.
    ASSERT_TRUE(got && *got);
    int sent = 0;
    for (auto& s : senders) {
        auto tally = s.join_blocking(hang_deadline());
        ASSERT_TRUE(tally && *tally) << "a waiting send never ended";
        EXPECT_FALSE((*tally)->refused_then_sent);
        sent += (*tally)->sent;
    }
    // Delivered items were received or were still queued when the receiver closed.
    EXPECT_GE(sent, **got);
    // With 700 received, between 700 and 704 sends may report success, because up to 4 accepted
    // items can sit in the queue at the close.
    EXPECT_LE(sent, **got + static_cast<int>(kCapacity));
}

TEST(Stress, AsyncMutexAcrossRuntimesWithAbortedWaitersStaysExclusive) {
    constexpr int kTasks = 16;
    constexpr int kRounds = 200;
    auto a = Runtime::start("stress-mutex-a");
    auto b = Runtime::start("stress-mutex-b");
    ASSERT_TRUE(a && b);
    AsyncMutex mutex;
    int shared_count = 0;  // guarded by `mutex` alone: ThreadSanitizer sees any overlap
    std::atomic<int> acquired{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        // Even tasks run on one runtime and odd ones on the other, so the mutex is also handed
        // between threads of different runtimes.
        auto& rt = (i % 2 == 0) ? *a : *b;
        tasks.push_back(rt->handle().spawn(
            [](AsyncMutex& m, int& count, std::atomic<int>& done) -> asio::awaitable<void> {
                for (int r = 0; r < kRounds; ++r) {
                    auto guard = co_await m.lock();
                    // Both counters grow under the guard with no suspension between them. A task
                    // aborted at lock() has changed neither, so they must agree at the end.
                    ++count;
                    done.fetch_add(1);
                }
            }(mutex, shared_count, acquired)));
    }
    // Abort every other task somewhere in its run, often while it waits in the queue.
    auto limit = hang_deadline();
    for (int i = 1; i < kTasks; i += 2) {
        // The thresholds are 100, 300 and so on up to 1500. The eight even tasks alone reach 8 *
        // 200 = 1600, so the wait can end even when the odd ones are aborted early.
        while (acquired.load() < i * kRounds / 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the mutex stopped being handed on";
            std::this_thread::yield();
        }
        tasks[static_cast<std::size_t>(i)].abort();
    }
    // Checks only that each task ended in time. The aborted ones may end without a value, so the
    // inner outcome is not looked at.
    for (auto& t : tasks) ASSERT_TRUE(t.join_blocking(hang_deadline())) << "a waiter was never served";
    auto last = (*a)->handle().block_on(
        [](AsyncMutex& m, int& count) -> asio::awaitable<int> {
            auto guard = co_await m.lock();  // free again, with nobody left in the queue
            co_return count;
        }(mutex, shared_count),
        kHangLimit);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, acquired.load());
    EXPECT_FALSE(mutex.is_locked());
}

TEST(Stress, BroadcastReceiverOnARuntimeCountsEveryEventAsSeenOrLost) {
    constexpr int kEvents = 20000;
    auto runtime = Runtime::start("stress-broadcast");
    ASSERT_TRUE(runtime);
    // Room for 8 events against 20000 lets a slow receiver fall behind. It then learns how many
    // events it missed instead of holding up the sender.
    auto [tx, rx] = broadcast<int>(8);
    struct Seen {
        int events{0};
        std::uint64_t missed{0};
        bool in_order{true};
    };
    auto receiver = (*runtime)->handle().spawn([](BroadcastReceiver<int> r) -> asio::awaitable<Seen> {
        Seen seen;
        int next = 0;
        for (;;) {
            auto event = co_await r.recv();
            if (event) {
                if (*event != next) seen.in_order = false;
                // Continues from the event just seen, so one gap does not make all later events
                // count as out of order.
                next = *event + 1;
                ++seen.events;
            } else if (event.error().error == RtError::Lagged) {
                seen.missed += event.error().missed;
                // With next at 10 and 5 events missed, the following event has to be 15. Seen and
                // missed events together thus leave no hole in the numbering.
                next += static_cast<int>(event.error().missed);
            } else {
                // Any other error ends the count. The sender belongs to the thread's closure, so
                // the channel closes once that thread is done.
                co_return seen;
            }
        }
    }(std::move(rx)));
    std::thread sender([s = std::move(tx)]() mutable {
        for (int i = 0; i < kEvents; ++i) (void)s.send(i);
    });
    sender.join();
    auto seen = receiver.join_blocking(hang_deadline());
    ASSERT_TRUE(seen && *seen);
    EXPECT_TRUE((*seen)->in_order);
    EXPECT_EQ(static_cast<std::uint64_t>((*seen)->events) + (*seen)->missed, std::uint64_t{kEvents});
}

}  // namespace
}  // namespace qm::rt
