/*
 * Starts real media hosts and checks that only one can run at a time, that ending one in any of
 * the tested ways lets the next start, and which text each failure carries. The cases share one
 * options helper and then shorten a limit or replace a platform callback to force the path they
 * want. Since the running mark is shared by the whole process, a case has to end its host, by a
 * stop or by destroying it, before another start can succeed.
 */
#include "app/media_host.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "sys/thread.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

MediaHostOptions off_ui_thread() {
    MediaHostOptions options;
    // A default-constructed id equals that of no running thread, so the test's own thread cannot
    // match it.
    options.ui_thread = std::thread::id();
    return options;
}

TEST(AppMediaHost, OneAtATimeAndFreeAgainAfterAnyStop) {
    auto first = start_media_host(off_ui_thread());
    ASSERT_TRUE(first) << first.error().text();
    auto second = start_media_host(off_ui_thread());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "a media host is already running");

    // A stop that fails (a call still inside) still frees the mark.
    auto options = off_ui_thread();
    // Only hosts started from these options get the short limit; first was started before with the
    // default one.
    options.stop_limit = 20ms;
    ASSERT_TRUE(stop_media_host(std::move(*first)));
    auto busy = start_media_host(options);
    ASSERT_TRUE(busy);
    // This open call is what the stop waits for: until leave() runs it cannot finish, and after 20
    // ms it gives up.
    auto call = node::enter_media_host(busy->registry());
    ASSERT_TRUE(call);
    auto stopped = stop_media_host(std::move(*busy));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "media threads did not stop in time");
    call->leave();
    auto again = start_media_host(off_ui_thread());
    EXPECT_TRUE(again);
}

TEST(AppMediaHost, DiscardingSignalsTheThreadWithoutWaiting) {
    // A promise cannot be copied, so the callback holds it by shared pointer, which also keeps it
    // alive for the host's thread.
    auto stopped = std::make_shared<std::promise<void>>();
    auto options = off_ui_thread();
    options.platform_stop = [stopped] { stopped->set_value(); };
    {
        auto host = start_media_host(options);
        ASSERT_TRUE(host);
        EXPECT_FALSE(host->registry()->closed());
    }
    // The scope's end destroyed the host without a stop. This returns only once platform_stop has
    // run, so the next start comes after that signal.
    stopped->get_future().wait();
    auto next = start_media_host(off_ui_thread());
    EXPECT_TRUE(next);
}

TEST(AppMediaHost, StartFailures) {
    auto failing = off_ui_thread();
    failing.platform_start = [] { return std::optional<std::string>("MFStartup failed with error 5"); };
    auto failed = start_media_host(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "media could not start: MFStartup failed with error 5");

    // Holds platform_start back until the start has given up; with a ready limit of 0 ms the
    // timeout needs no real delay.
    auto release = std::make_shared<std::latch>(1);
    auto silent = off_ui_thread();
    silent.ready_limit = 0ms;
    silent.platform_start = [release] {
        release->wait();
        return std::optional<std::string>();
    };
    auto late = start_media_host(silent);
    // Released before the assertions, because a failed ASSERT returns at once and would leave the
    // host's thread blocked.
    release->count_down();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "media could not start: media-host did not start in time");

    EXPECT_TRUE(start_media_host(off_ui_thread()));  // the mark was cleared each time
}

TEST(AppMediaHost, StopResults) {
    auto idle = start_media_host(off_ui_thread());
    ASSERT_TRUE(idle);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_media_host(std::move(*idle)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

    // Holders: an empty slot counts as stopped; a stop that times out does not.
    for (const bool times_out : {false, true}) {
        auto host = start_media_host(off_ui_thread());
        ASSERT_TRUE(host);
        // With times_out false the holder answers not_running and the stop succeeds; with true it
        // answers a thread timeout and the stop fails.
        auto holder = std::make_shared<node::MediaHolder>([times_out](node::MediaHolder::Slot&) {
            return times_out ? std::expected<void, media::MediaError>(
                                   std::unexpected(media::MediaError::thread_timeout("media-pacer")))
                             : std::expected<void, media::MediaError>(
                                   std::unexpected(media::MediaError::not_running()));
        });
        ASSERT_TRUE(host->registry()->register_media_holder(holder));
        EXPECT_EQ(stop_media_host(std::move(*host)).has_value(), !times_out);
    }
}

TEST(AppMediaHost, AMediaThreadStillRunningIsNamed) {
    auto options = off_ui_thread();
    options.stop_limit = 20ms;
    auto host = start_media_host(options);
    ASSERT_TRUE(host);
    // The first latch proves the thread is up before the stop looks for names, the second keeps it
    // up until the output is captured.
    std::latch running(1);
    std::latch release(1);
    auto straggler = sys::NamedThread::start("media-straggler", [&] {
        running.count_down();
        release.wait();
    });
    ASSERT_TRUE(straggler);
    running.wait();
    ::testing::internal::CaptureStderr();
    auto stopped = stop_media_host(std::move(*host));
    const std::string lines = ::testing::internal::GetCapturedStderr();
    release.count_down();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(lines, "Quillmere media: threads still running at exit: media-straggler\n");
}

}  // namespace
}  // namespace qm::app
