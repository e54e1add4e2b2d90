/*
 * Drives PageOpener with small launchers and checks that each runs on a separate thread named
 * "open-page", and that its answer, refusal or exception comes back through the value open_page
 * returns. The launchers write to the test's locals by reference, so these are read only after
 * wait_blocking.
 */
#include "app/openers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sys/thread.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
    // Linux thread names take at most 15 characters and a NUL, so this buffer fits any of them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counts such threads in the whole process, not those of one opener.
int open_page_threads() {
    const auto names = sys::live_thread_names();
    return static_cast<int>(std::count(names.begin(), names.end(), "open-page"));
}

TEST(PageOpener, EachCallRunsOnItsOwnThreadAndAnswersTheLaunch) {
    struct Case {
        const char* what;
        std::string address;
        std::string handed;  // what the launcher sees
        int behaviour;       // 0 accept, 1 refuse, 2 throw
        bool result;
    };
    // The last row gives the length 11 (nine characters, the NUL and b), since a plain literal
    // would end at the NUL. The launcher gets that address as an empty string.
    const Case cases[] = {
        {"accepted", "https://example.invalid/releases/1.2.0", "https://example.invalid/releases/1.2.0", 0,
         true},
        {"refused", "https://example.invalid/", "https://example.invalid/", 1, false},
        {"throwing", "https://example.invalid/", "https://example.invalid/", 2, false},
        {"embedded NUL", std::string("https://a\0b", 11), "", 0, true},
    };
    for (const auto& c : cases) {
        std::string seen;
        std::string name;
        std::thread::id ran_on;
        PageOpener opener([&](const std::string& address) {
            seen = address;
            name = thread_name();
            ran_on = std::this_thread::get_id();
            if (c.behaviour == 2) throw std::runtime_error("no handler");
            return c.behaviour == 0;
        });
        EXPECT_EQ(opener.open_page(c.address).wait_blocking().value_or(false), c.result) << c.what;
        EXPECT_EQ(seen, c.handed) << c.what;
        EXPECT_EQ(name, "open-page") << c.what;
        EXPECT_NE(ran_on, std::this_thread::get_id()) << c.what;
    }
    // With no launcher the answer is false too, and not a crash.
    EXPECT_FALSE(PageOpener(nullptr).open_page("https://example.invalid/").wait_blocking().value_or(false));
}

// The call returns before the launcher does; the answer comes when it returns, and the thread then ends.
TEST(PageOpener, TheCallReturnsAtOnceAndTheThreadEndsWithTheLauncher) {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
    PageOpener opener([&](const std::string&) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a release that comes early is not missed.
        changed.wait(lock, [&] { return let_go; });
        return true;
    });
    auto opening = opener.open_page("https://example.invalid/");
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(opening.is_finished());
    EXPECT_EQ(open_page_threads(), 1);
    {
        std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    EXPECT_TRUE(opening.wait_blocking().value_or(false));
    // The answer can arrive before the thread has left the list, so this polls for about two
    // seconds or more before giving up.
    for (int i = 0; i < 2000 && open_page_threads() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(open_page_threads(), 0);
}

}  // namespace
}  // namespace qm::app
