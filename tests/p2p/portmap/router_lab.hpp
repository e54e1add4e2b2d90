#pragma once
// A small NAT made of network namespaces, for tests that need a real router:
//
//   LAN 10.66.0.2/24 --veth-- 10.66.0.1 ROUTER 11.66.0.1 --veth-- 11.66.0.2/24 WAN
//
// The LAN's default route is the router; the router masquerades what leaves toward the WAN (nftables) and
// has no default route, and neither has the WAN, so nothing sent in the lab can leave it. The router can
// run Debian's miniupnpd (UPnP IGD and NAT-PMP, nftables back end) with a configuration the lab writes.
// Everything is removed when the lab goes, also when the test fails.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/netns/namespaces.hpp"

namespace qm::p2p::portmap::testing {

// What the lab needs of the machine; the caller checks HasFatalFailure() || IsSkipped() afterwards.
inline void require_lab_facilities() {
    qm::testing::netns::require_namespace_facilities();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    QM_REQUIRE_FACILITY("miniupnpd", std::filesystem::exists("/usr/sbin/miniupnpd"),
                        qm::testing::package("miniupnpd-nftables"));
}

inline constexpr const char* kLanHost = "10.66.0.2";
inline constexpr const char* kRouterLan = "10.66.0.1";
inline constexpr const char* kRouterWan = "11.66.0.1";
inline constexpr const char* kWanHost = "11.66.0.2";

enum class Place { Lan, Router, Wan };

struct RouterConfig {
    bool nat_pmp{true};
    bool upnp{true};
    bool allow_lan{true};  // false: the permission rules deny every mapping
};

class RouterLab {
  public:
    RouterLab();
    ~RouterLab();
    RouterLab(const RouterLab&) = delete;
    RouterLab& operator=(const RouterLab&) = delete;

    // Empty when the lab was made; otherwise what went wrong.
    const std::string& failure() const { return failure_; }

    // Starts miniupnpd on the router and waits until it listens. Empty on success, else what went wrong.
    std::string start_router(const RouterConfig& config);
    void stop_router();

    // Runs `body` with the calling thread inside `place`'s namespace, then returns it to the namespace it
    // was in. Threads started inside (runtime, mapper) stay there; sockets made inside belong there.
    bool inside(Place place, const std::function<void()>& body);
    // Moves the calling thread into `place` until the lab goes. For the main thread: libraries that read
    // /proc/net (libnatpmp finds the gateway in /proc/net/route) see the main thread's namespace, whichever
    // thread reads it.
    bool enter(Place place);

    // `command` run in `place`'s namespace; its standard output.
    std::string run_in(Place place, const std::string& command);
    std::string router_ruleset() { return run_in(Place::Router, "nft list ruleset"); }
    std::string router_log() const;

  private:
    std::string name(Place place) const;
    bool answers_search();

    std::string prefix_;
    std::filesystem::path folder_;
    int home_{-1};
    std::string failure_;
    qm::testing::netns::MiniupnpdProcess router_;
    bool entered_{false};
};

// A UDP socket bound in `place` to `address`:`port` (0: any port), with a receive limit; -1 on failure.
int udp_socket_in(RouterLab& lab, Place place, const char* address, std::uint16_t port);
std::uint16_t local_port_of(int socket);
bool send_text(int socket, const char* address, std::uint16_t port, const std::string& text);
// The next datagram within the socket's receive limit, with the sender's address "a.b.c.d:port".
std::optional<std::pair<std::string, std::string>> receive_text(int socket);

}  // namespace qm::p2p::portmap::testing
