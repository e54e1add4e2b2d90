/*
 * Starts named threads and checks what is seen of them from inside, from the starter and through
 * join. The threads write their findings into locals of the test, captured by reference, and the
 * test reads these only after join, which keeps the accesses in order and the locals alive long
 * enough.
 */
#include "sys/thread.hpp"
#include "support/expected_matchers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <latch>
#include <stdexcept>

namespace qm::sys {
namespace {

using ::qm::testing::HoldsError;

TEST(KernelThreadName, CutsToFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string full;
        std::string kernel;
    };
    // The last row is 6 bytes plus five characters of two bytes, 16 in all. A cut at 15 would
    // split the fifth character, so it goes whole and 14 bytes remain.
    const Case cases[] = {
        {"bridge-net", "bridge-net"},
        {"media-host-clos", "media-host-clos"},        // exactly 15
        {"node-fwd-mixer-events", "node-fwd-mixer-"},  // 21 bytes
        {"media-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "media-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // 16 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.full), c.kernel) << c.full;
}

TEST(NamedThread, SetsKernelNameAndKeepsFullNameForLogs) {
    std::string full_seen;
    char kernel_seen[32] = {};
    // The first latch says that the thread has noted its names; the second keeps it running until
    // the list of live threads is taken.
    std::latch started(1), release(1);
    std::vector<std::string> live_while_running;
    auto thread = NamedThread::start("node-fwd-mixer-events", [&] {
        full_seen = current_thread_name();
        pthread_getname_np(pthread_self(), kernel_seen, sizeof kernel_seen);
        started.count_down();
        release.wait();
    });
    ASSERT_TRUE(thread);
    started.wait();
    live_while_running = live_thread_names();
    release.count_down();
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(full_seen, "node-fwd-mixer-events");
    EXPECT_STREQ(kernel_seen, "node-fwd-mixer-");
    EXPECT_NE(std::find(live_while_running.begin(), live_while_running.end(), "node-fwd-mixer-events"),
              live_while_running.end());
    auto after = live_thread_names();
    EXPECT_EQ(std::find(after.begin(), after.end(), "node-fwd-mixer-events"), after.end());
}

TEST(NamedThread, EscapedExceptionIsReportedToTheJoiner) {
    auto thread = NamedThread::start("media-pacer", [] { throw std::runtime_error("device lost"); });
    ASSERT_TRUE(thread);
    auto joined = thread->join();
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined, HoldsError(SysError::ThreadPanicked));
    EXPECT_EQ(thread->panic_message(), "device lost");
    // The failed join above still used the thread up, so a second one finds nothing to join.
    EXPECT_THAT(thread->join(), HoldsError(SysError::NotJoinable));
}

TEST(NamedThread, StackSizeIsApplied) {
    std::size_t stack = 0;
    auto thread = NamedThread::start(
        "ui-context",
        [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        },
        ThreadOptions{64u << 20});  // above the usual 8 MiB default, so that the option shows
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->join());
    // 64u << 20 is 67108864 bytes, or 64 MiB. The system may round a stack up, hence "at least"
    // and not "equal".
    EXPECT_GE(stack, 64u << 20);
}

TEST(CurrentThreadName, MainThreadIsNamedMain) {
    EXPECT_EQ(current_thread_name(), "main");
}

}  // namespace
}  // namespace qm::sys
