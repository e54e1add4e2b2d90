/*
 * Checks how guards on timer resolution count their holders and when they touch the platform. A
 * raise and a lower go with each holder, while the opt-out belongs to the first acquire and the
 * restore to the last release. Most of this is driven through a recording platform, put in place
 * by ScopedTimerPlatform, whose counters the tests read. The last two tests use the real platform
 * and read the slack of live threads from the kernel. The count of holders is shared by the whole
 * process, so the fixture insists on 0 before and after every test.
 */
#include "transport/timer_guard.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "transport/log.hpp"

namespace qm::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The kernel's id of the calling thread, which is what /proc entries are named by; a
// std::thread::id would not do.
pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::uint64_t slack_of(pid_t thread) {
    // The kernel keeps the file at the top of each thread's own /proc entry, not under task/.
    std::ifstream in("/proc/" + std::to_string(thread) + "/timerslack_ns");
    // Stays 0 when the entry cannot be opened, as happens once the thread has ended. The tests
    // therefore read a thread's slack while it still runs.
    std::uint64_t value = 0;
    in >> value;
    return value;
}

// Records every platform call and fails the ones asked to fail.
class RecordingPlatform final : public TimerPlatform {
  public:
    // The answers given to the guard. A test clears the ones it wants to fail before it acquires.
    bool raise_ok = true, lower_ok = true, read_ok = true, opt_out_ok = true, restore_ok = true;
    // Failed calls count too, since each method counts before it answers.
    int raised = 0, lowered = 0, opted_out = 0;
    // One element for each call to restore, failed ones included; nullopt stands for a call that
    // came without a saved slack.
    std::vector<std::optional<std::uint64_t>> restores;

    bool raise_resolution() noexcept override { ++raised; return raise_ok; }
    bool lower_resolution() noexcept override { ++lowered; return lower_ok; }
    std::optional<SavedTimerSlack> read_slack() noexcept override {
        if (!read_ok) return std::nullopt;
        return SavedTimerSlack{50'000};
    }
    bool opt_out() noexcept override { ++opted_out; return opt_out_ok; }
    bool restore(pid_t, const std::optional<SavedTimerSlack>& saved) noexcept override {
        restores.push_back(saved ? std::optional(saved->slack_ns) : std::nullopt);
        return restore_ok;
    }
};

// Catches what the timer logger writes, so that tests can compare the texts and their order.
class TimerGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(timer_resolution_holders(), 0u);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Gives lines of logger name, level and text, the form the expected strings below are
        // built in.
        sink_->set_pattern("%n %l %v");
        logger_ = transport_logger(std::string(kTimerLogTarget));
        logger_->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The sink writes into log_, which is destroyed with the fixture, so it must not stay on a
        // logger that can live longer.
        std::erase(logger_->sinks(), sink_);
        EXPECT_EQ(timer_resolution_holders(), 0u);
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> lines;
        std::istringstream in(log_.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    RecordingPlatform platform_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(TimerGuardTest, TwoHoldersRaiseTwiceButOptOutAndRestoreOnce) {
    // Declared before the guards and so destroyed after them, which keeps the recorder in place
    // for releases made by their destructors.
    ScopedTimerPlatform scoped(platform_);
    auto first = TimerResolutionGuard::acquire();
    auto second = TimerResolutionGuard::acquire();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(timer_resolution_holders(), 2u);
    // The count goes from 2 to 1, so the resolution is lowered once but the slack is not yet
    // restored.
    first->release();
    EXPECT_THAT(platform_.restores, IsEmpty());
    second.reset();
    EXPECT_EQ(platform_.raised, 2);
    EXPECT_EQ(platform_.lowered, 2);
    EXPECT_EQ(platform_.opted_out, 1);
    EXPECT_THAT(platform_.restores, ElementsAre(std::optional<std::uint64_t>(50'000)));
    EXPECT_THAT(warnings(), IsEmpty());
}

// The raise comes first: when it fails, no holder is counted and no opt-out is tried, so there is
// nothing to undo.
TEST_F(TimerGuardTest, ResolutionThatCannotBeRaisedGivesNoGuardAndChangesNothing) {
    platform_.raise_ok = false;
    ScopedTimerPlatform scoped(platform_);
    EXPECT_FALSE(TimerResolutionGuard::acquire().has_value());
    EXPECT_FALSE(timer_resolution_guard());
    EXPECT_EQ(timer_resolution_holders(), 0u);
    EXPECT_EQ(platform_.opted_out, 0);
    EXPECT_EQ(platform_.lowered, 0);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(TimerGuardTest, FailuresAreLoggedWithTheirTextsAndChangeNothingElse) {
    platform_.opt_out_ok = false;
    platform_.lower_ok = false;
    platform_.restore_ok = false;
    ScopedTimerPlatform scoped(platform_);
    auto guard = TimerResolutionGuard::acquire();
    ASSERT_TRUE(guard.has_value()) << "a failed opt-out still holds the guard";
    EXPECT_EQ(timer_resolution_holders(), 1u);
    guard.reset();
    EXPECT_EQ(platform_.restores.size(), 1u) << "the last release restores even after a failed opt-out";
    // ElementsAre fixes the order too: the opt-out fails during acquire, and on release the
    // lowering is reported before the restore.
    EXPECT_THAT(warnings(),
                ElementsAre("transport::timer warning " + std::string(kOptOutFailedText),
                            "transport::timer warning " + std::string(kLowerResolutionFailedText),
                            "transport::timer warning " + std::string(kRestoreFailedText)));
}

TEST_F(TimerGuardTest, UnreadableSlackRestoresTheDefault) {
    platform_.read_ok = false;
    ScopedTimerPlatform scoped(platform_);
    // This pair of functions takes and drops a hold without handing a guard object to the caller.
    ASSERT_TRUE(timer_resolution_guard());
    drop_timer_resolution_guard();
    EXPECT_THAT(platform_.restores, ElementsAre(std::nullopt));
}

// A drop without a hold still lowers and restores once, but the count stays at 0 and does not wrap
// below it.
TEST_F(TimerGuardTest, ReleaseWithNoHolderLowersOnceAndRestores) {
    ScopedTimerPlatform scoped(platform_);
    drop_timer_resolution_guard();
    EXPECT_EQ(platform_.lowered, 1);
    EXPECT_EQ(platform_.restores.size(), 1u);
    EXPECT_EQ(timer_resolution_holders(), 0u);
}

TEST_F(TimerGuardTest, MovedGuardReleasesOnce) {
    ScopedTimerPlatform scoped(platform_);
    auto guard = TimerResolutionGuard::acquire();
    ASSERT_TRUE(guard);
    TimerResolutionGuard moved = std::move(*guard);
    // The optional still holds the moved-from guard; destroying that must not release anything, so
    // the count stays 1.
    guard.reset();
    EXPECT_EQ(timer_resolution_holders(), 1u);
    moved.release();
    moved.release();
    EXPECT_EQ(platform_.lowered, 1);
}

// The real platform: the kernel's view of each thread's slack.
TEST_F(TimerGuardTest, TakingThreadRunsWithOneNanosecondSlackUntilTheLastRelease) {
    std::uint64_t during = 0, after_first = 0, after_last = 0, other_during = 0;
    // Runs on a thread of its own, so that the slack of the thread running the suite is left
    // alone.
    std::thread([&] {
        // An unusual value, so that a restore of the saved slack can be told from a reset to a
        // default.
        ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 123'456UL, 0, 0, 0), 0);
        const pid_t me = tid();
        std::uint64_t other_tid_slack = 0;
        // A new thread inherits the current slack of its creator. This one has to be created
        // before the acquire, or it would start with 1 ns itself.
        std::thread other([&] { other_tid_slack = slack_of(tid()); });
        auto first = TimerResolutionGuard::acquire();
        auto second = TimerResolutionGuard::acquire();
        during = slack_of(me);
        other.join();
        other_during = other_tid_slack;
        first.reset();
        after_first = slack_of(me);
        second.reset();
        after_last = slack_of(me);
    }).join();
    EXPECT_EQ(during, 1u);
    EXPECT_EQ(after_first, 1u);
    EXPECT_EQ(after_last, 123'456u);
    EXPECT_NE(other_during, 1u) << "threads that did not take the guard keep their slack";
}

TEST_F(TimerGuardTest, ReleaseOnAnotherThreadRestoresTheTakingThread) {
    std::optional<TimerResolutionGuard> guard;
    pid_t taker = 0;
    std::uint64_t before = 0, after = 0;
    std::thread holder_thread;
    {
        std::promise<void> taken, released;
        holder_thread = std::thread([&, released_future = released.get_future()]() mutable {
            ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 77'000UL, 0, 0, 0), 0);
            taker = tid();
            guard = TimerResolutionGuard::acquire();
            before = slack_of(taker);
            taken.set_value();
            // Keeps the taking thread alive until the release has happened elsewhere, since its
            // slack can be neither written nor read after it ends.
            released_future.wait();
            after = slack_of(taker);
        });
        taken.get_future().wait();
        // The wait on the promise orders this after the acquire, so guard can be used here without
        // a lock.
        guard.reset();
        released.set_value();
        holder_thread.join();
    }
    EXPECT_EQ(before, 1u);
    // Writing another thread's slack needs CAP_SYS_NICE; without it the release logs its failure.
    if (after != 77'000u) {
        EXPECT_THAT(warnings(), ElementsAre("transport::timer warning " + std::string(kRestoreFailedText)));
    }
}

}  // namespace
}  // namespace qm::transport
