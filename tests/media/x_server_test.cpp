// The X server fixture itself: the other media suites rely on it starting a usable, private server.
#include "media/support/x_server.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::media::testing {
namespace {

using ::testing::HasSubstr;

// The pid of the process listening on the path socket of `display` (":7"), or -1 when none answers there.
pid_t path_socket_owner(const std::string& display) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    pid_t owner = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) owner = peer.pid;
    }
    ::close(fd);
    return owner;
}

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

// A server started in a network namespace of its own sees every display number free there; it must not take
// the path socket (the only way in for WebKit's sandboxed processes) of a server outside with its number,
// nor leave one of its own for outside clients to reach.
TEST(XServerTest, AServerInANetworkNamespaceOfItsOwnLeavesThePathSocketsOutsideAlone) {
    QM_REQUIRE_FACILITY("network namespaces", ::geteuid() == 0, "run the suite as root");
    QM_START_X_SERVER(outside);
    ASSERT_EQ(path_socket_owner(outside->display()), outside->server_pid());

    struct Inside {
        std::string display;  // or the error
        pid_t pid{-1};
        bool reachable_inside{false};
    };
    std::promise<Inside> started;
    std::promise<void> checked;
    // The server is bound to the thread that starts it, so that thread stays until the checks are done.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            started.set_value({.display = std::string("unshare: ") + std::strerror(errno)});
            return;
        }
        auto x = XServer::start({.width = 320, .height = 240});
        if (!x) {
            started.set_value({.display = x.error()});
            return;
        }
        xcb_connection_t* c = xcb_connect((*x)->display().c_str(), nullptr);
        const bool reachable = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        started.set_value({.display = (*x)->display(), .pid = (*x)->server_pid(), .reachable_inside = reachable});
        checked.get_future().wait();
    });
    const Inside in = started.get_future().get();
    if (in.pid > 0) {
        EXPECT_TRUE(in.reachable_inside) << "a client in the namespace could not reach its server " << in.display;
        EXPECT_EQ(path_socket_owner(outside->display()), outside->server_pid())
            << "the outside server " << outside->display() << " lost its path socket to " << in.display;
        EXPECT_NE(path_socket_owner(in.display), in.pid) << "the namespace's server left a path socket outside";
    } else {
        ADD_FAILURE() << "no server in the namespace: " << in.display;
    }
    checked.set_value();
    inside.join();
}

}  // namespace
}  // namespace qm::media::testing
