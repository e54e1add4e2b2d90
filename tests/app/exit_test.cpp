/*
 * Checks how the application leaves: the run-event callback, the watchdog that ends a process
 * which takes too long, and the orderly stop. An exit request moves the instance to Exiting,
 * closes its inbox, holds the exit back, starts the watchdog and only then the shutdown, which
 * later asks to exit again. The tests replace the outside effects with callbacks that append lines
 * to a list, so both the steps and their order are compared.
 */
#include "app/exit.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace qm::app {
namespace {

// Records what the callback does, as lines.
struct ExitRecorder {
    std::vector<std::string> done;
    bool watchdog_starts = true;
    bool shutdown_starts = true;

    // The callbacks hold a pointer to this recorder, so it has to outlive the actions. The two
    // start callbacks return the flags above, which lets a test pretend that a thread could not be
    // started.
    ExitActions actions() {
        return ExitActions{
            .prevent_exit = [this] { done.push_back("prevent"); },
            .start_watchdog =
                [this](std::chrono::seconds delay, int code) {
                    done.push_back("watchdog " + std::to_string(delay.count()) + "s " + std::to_string(code));
                    return watchdog_starts;
                },
            .start_shutdown =
                [this](std::optional<sys::NamedThread> engine_start, int code) {
                    done.push_back("shutdown " + std::to_string(code) + (engine_start ? " with start" : ""));
                    // Joining here ends the start thread while the locals it refers to in the
                    // calling test still exist.
                    if (engine_start) (void)engine_start->join();
                    return shutdown_starts;
                },
            .send_exit_request = [this](int code) { done.push_back("exit " + std::to_string(code)); },
        };
    }
};

TEST(ExitRequest, EventsAndWhatTheyDo) {
    struct Case {
        const char* what;
        std::vector<RunEvent> events;
        bool watchdog_starts;
        bool shutdown_starts;
        std::vector<std::string> done;
    };
    using K = RunEvent::Kind;
    // The second request with code 9 adds no lines: it is not prevented, so the loop may end, and
    // the first code, 1, stays in force. If the shutdown cannot start, the callback sends the exit
    // request itself, since nothing else would. A missing watchdog does not stop the shutdown.
    const Case cases[] = {
        {"window and loop events", {{K::Window}, {K::LoopExit}}, true, true, {}},
        {"first request", {{K::ExitRequested, 5}}, true, true, {"prevent", "watchdog 8s 5", "shutdown 5"}},
        {"no code is 0", {{K::ExitRequested}}, true, true, {"prevent", "watchdog 8s 0", "shutdown 0"}},
        {"second request passes",
         {{K::ExitRequested, 1}, {K::ExitRequested, 9}},
         true,
         true,
         {"prevent", "watchdog 8s 1", "shutdown 1"}},
        {"no shutdown thread",
         {{K::ExitRequested, 4}},
         true,
         false,
         {"prevent", "watchdog 8s 4", "shutdown 4", "exit 4"}},
        {"no watchdog thread",
         {{K::ExitRequested, 4}},
         false,
         true,
         {"prevent", "watchdog 8s 4", "shutdown 4"}},
    };
    for (const auto& c : cases) {
        InstanceShared shared;
        ExitState exit_state;
        ExitRecorder recorder{.watchdog_starts = c.watchdog_starts, .shutdown_starts = c.shutdown_starts};
        const auto actions = recorder.actions();
        for (const auto& event : c.events) on_run_event(event, shared, exit_state, actions);
        EXPECT_EQ(recorder.done, c.done) << c.what;
        const bool requested = !c.done.empty();
        EXPECT_EQ(shared.phase.load() == InstancePhase::Exiting, requested) << c.what;
        EXPECT_EQ(shared.inbox.closed(), requested) << c.what;
        // The push runs in each case, but its result counts only after a request, when the closed
        // inbox must refuse the link.
        EXPECT_FALSE(shared.inbox.push_link("quillmere://x") && requested) << c.what;
    }
}

// The allowance is 8 s, or 14 s if the engine's start thread is still running when the request
// arrives. In both cases the thread is handed to the shutdown.
TEST(ExitRequest, TheWatchdogWaitsLongerWhileTheEngineIsStarting) {
    for (const bool still_starting : {true, false}) {
        InstanceShared shared;
        ExitState exit_state;
        std::latch release(1);
        auto start = sys::NamedThread::start("engine-start", [&] {
            if (still_starting) release.wait();
        });
        ASSERT_TRUE(start);
        // A started thread may not have ended yet, so the test waits for finished() before it
        // expects the shorter delay.
        if (!still_starting) {
            while (!start->finished()) std::this_thread::yield();
        }
        exit_state.engine_start_thread = std::move(*start);
        ExitRecorder recorder;
        auto actions = recorder.actions();
        auto shutdown = actions.start_shutdown;
        // The latch opens only here, after the watchdog's delay was chosen, so the thread is
        // certain to count as running until then. It must open before the recorder joins the
        // thread, or that join would never return.
        actions.start_shutdown = [&](std::optional<sys::NamedThread> engine_start, int code) {
            release.count_down();
            return shutdown(std::move(engine_start), code);
        };
        on_run_event({RunEvent::Kind::ExitRequested, 7}, shared, exit_state, actions);
        EXPECT_EQ(recorder.done,
                  (std::vector<std::string>{"prevent", still_starting ? "watchdog 14s 7" : "watchdog 8s 7",
                                            "shutdown 7 with start"}));
        // Ownership moved to the shutdown, so no second join can be attempted through the exit
        // state.
        EXPECT_FALSE(exit_state.engine_start_thread.has_value());
    }
}

TEST(ExitWatchdog, EndsWithTheRequestsCodeAfterItsDelay) {
    std::vector<std::string> done;
    // Sleeping and ending are passed in, so the test takes no real time. The code 300 is handed to
    // the end callback unchanged.
    exit_watchdog(
        std::chrono::seconds(14), 300,
        {.sleep = [&](std::chrono::seconds d) { done.push_back("sleep " + std::to_string(d.count())); },
         .end = [&](int code) { done.push_back("end " + std::to_string(code)); }});
    EXPECT_EQ(done, (std::vector<std::string>{"sleep 14", "end 300"}));
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_EXIT_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QM_EXIT_TEST_UNDER_TSAN)
constexpr bool kExitUnderThreadSanitizer = true;  // its own exit flushes the streams, behind the stuck lock
#else
constexpr bool kExitUnderThreadSanitizer = false;
#endif

// A thread stuck writing to a standard output that nobody reads holds its lock; the watchdog still ends the
// process, with the request's code. The alarm ends a watchdog that hangs behind that lock instead.
TEST(ExitWatchdog, EndsThoughAThreadIsStuckOnAStalledOutput) {
    if (kExitUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's own process end flushes standard output";
    // In this style the child runs the test binary afresh instead of going on from a fork, which
    // matters because the test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int stalled[2];
            if (::pipe(stalled) != 0 || ::dup2(stalled[1], STDOUT_FILENO) < 0) ::_exit(90);
            std::latch writing(1);
            std::thread([&writing] {
                // One mebibyte is more than a pipe holds by default on Linux, so fwrite blocks
                // inside the call with the stream's lock held.
                const std::string block(1 << 20, 'x');
                // This signals only that the write is about to begin; the 200 ms pause that
                // follows gives it time to fill the pipe and block.
                writing.count_down();
                std::fwrite(block.data(), 1, block.size(), stdout);
            }).detach();
            writing.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::alarm(10);
            exit_watchdog(std::chrono::seconds(0), 7);
        },
        ::testing::ExitedWithCode(7), "");
}

// The start thread is joined before the media is stopped, because a start still running could be
// using it, and the exit request comes last.
TEST(OrderlyStop, WaitsForTheStartStopsTheMediaThenAsksToExit) {
    ExitState exit_state;
    std::vector<std::string> done;
    auto media = start_media_host({.platform_stop = [&] { done.push_back("media stopped"); }});
    ASSERT_TRUE(media);
    exit_state.engine_slot.emplace();
    exit_state.engine_slot->media_host = std::make_unique<MediaHost>(std::move(*media));
    auto start = sys::NamedThread::start("engine-start", [&] { done.push_back("start ended"); });
    ASSERT_TRUE(start);
    orderly_stop(exit_state, std::move(*start), 3,
                 [&](int code) { done.push_back("exit " + std::to_string(code)); });
    EXPECT_EQ(done, (std::vector<std::string>{"start ended", "media stopped", "exit 3"}));
    // The stop takes the parts out of the slot, so a second stop finds nothing to end.
    EXPECT_FALSE(exit_state.engine_slot.has_value());

    done.clear();
    // With neither a start thread nor engine parts, the exit request must still be sent, or the
    // application would stay open.
    orderly_stop(exit_state, std::nullopt, 0,
                 [&](int code) { done.push_back("exit " + std::to_string(code)); });
    EXPECT_EQ(done, (std::vector<std::string>{"exit 0"}));
}

}  // namespace
}  // namespace qm::app
