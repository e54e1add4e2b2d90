// The X server fixture itself: the other media suites rely on it starting a usable, private server.
#include "media/support/x_server.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::media::testing {
namespace {

using ::testing::HasSubstr;

TEST(XServerTest, StartsAPrivateServerWithRandrAndStopsIt) {
    pid_t pid = -1;
    {
        QM_START_X_SERVER(x, {.width = 1280, .height = 720});
        pid = x->server_pid();
        EXPECT_EQ(x->display().front(), ':');
        auto info = run_x_client(*x, {"xdpyinfo"});
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_THAT(*info, HasSubstr("RANDR"));
        EXPECT_THAT(*info, HasSubstr("1280x720 pixels"));
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the server outlived its fixture";
}

TEST(XServerTest, TwoServersGetDifferentDisplays) {
    QM_START_X_SERVER(a);
    QM_START_X_SERVER(b);
    EXPECT_NE(a->display(), b->display());
}

TEST(XServerTest, WindowManagerAnswersEwmhQueries) {
    QM_START_X_SERVER(x, {.window_manager = true});
    auto wm = run_x_client(*x, {"wmctrl", "-m"});
    ASSERT_TRUE(wm.has_value()) << wm.error();
    EXPECT_THAT(*wm, HasSubstr("Openbox"));
}

}  // namespace
}  // namespace qm::media::testing
