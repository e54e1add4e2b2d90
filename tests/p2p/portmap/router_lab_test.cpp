// The mapper against a real router: Debian's miniupnpd on the router of a NAT made of namespaces. The
// mapping is checked in the router's nftables rules and by reaching the mapped port from the WAN side,
// before and after the mapper is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "p2p/portmap/port_mapper.hpp"
#include "p2p/portmap/router_lab.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::p2p::portmap {
namespace {

using namespace std::chrono_literals;
using testing::Place;
using testing::RouterConfig;
using testing::RouterLab;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    Socket(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// What a rule of the router forwards to the LAN host's `port`, as nft lists it.
std::string forward_rule(std::uint16_t external, std::uint16_t port) {
    return "th dport " + std::to_string(external) + " dnat ip to " + std::string(testing::kLanHost) + ":" +
           std::to_string(port);
}

// A datagram from a fresh WAN socket to the router's public side, and whether the LAN socket received it.
bool reaches_lan(RouterLab& lab, const SocketAddr& external, int lan_socket) {
    Socket wan(testing::udp_socket_in(lab, Place::Wan, testing::kWanHost, 0));
    if (wan.fd < 0) return false;
    const std::string probe = "probe " + std::to_string(testing::local_port_of(wan.fd));
    if (!testing::send_text(wan.fd, external.address().to_string().c_str(), external.port(), probe)) return false;
    auto got = testing::receive_text(lan_socket);
    if (!got || got->first != probe) return false;
    // The answer goes back out through the router from the mapped address.
    const auto sender = got->second;
    const auto colon = sender.rfind(':');
    if (!testing::send_text(lan_socket, sender.substr(0, colon).c_str(),
                            static_cast<std::uint16_t>(std::stoi(sender.substr(colon + 1))), "answer")) {
        return false;
    }
    auto back = testing::receive_text(wan.fd);
    return back && back->first == "answer" &&
           back->second == external.address().to_string() + ":" + std::to_string(external.port());
}

class RouterLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::require_lab_facilities();
        if (HasFatalFailure() || IsSkipped()) return;
        lab_.emplace();
        ASSERT_EQ(lab_->failure(), "");
        // The test runs as the LAN host.
        ASSERT_TRUE(lab_->enter(Place::Lan));
    }
    void TearDown() override {
        mapper_.reset();
        runtime_.reset();
        lan_.reset();
        lab_.reset();
    }

    // The LAN host's socket, and a mapper for its port started inside the LAN.
    void start_mapper(PortMapperOptions options, std::unique_ptr<Router> router = nullptr) {
        lan_.emplace(testing::udp_socket_in(*lab_, Place::Lan, testing::kLanHost, 0));
        ASSERT_GE(lan_->fd, 0);
        port_ = testing::local_port_of(lan_->fd);
        options.local_port = port_;
        auto runtime = rt::Runtime::start("portmap-lab", clock_);
        ASSERT_TRUE(runtime);
        runtime_ = std::move(*runtime);
        auto mapper = router ? PortMapper::start(runtime_->handle(), options, std::move(router))
                             : PortMapper::start(runtime_->handle(), options);
        if (mapper) mapper_ = std::move(*mapper);
        ASSERT_TRUE(mapper_);
    }

    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    std::optional<RouterLab> lab_;
    std::optional<Socket> lan_;
    std::uint16_t port_{0};
    std::unique_ptr<rt::Runtime> runtime_;
    std::unique_ptr<PortMapper> mapper_;
};

TEST_F(RouterLabTest, MapsThroughWhicheverProtocolTheRouterAnswersRenewsAndRemovesOnClose) {
    struct Case {
        const char* name;
        RouterConfig router;
        Protocol expected;
    };
    const std::vector<Case> cases{
        {"NAT-PMP and UPnP: NAT-PMP is asked first", {.nat_pmp = true, .upnp = true}, Protocol::NatPmp},
        {"UPnP alone", {.nat_pmp = false, .upnp = true}, Protocol::Upnp},
        {"NAT-PMP alone", {.nat_pmp = true, .upnp = false}, Protocol::NatPmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lab_->start_router(c.router), "");
        const auto start = clock_->now();
        start_mapper({.lease = 600s});
        auto status = mapper_->status();
        auto address = mapper_->address();
        ASSERT_TRUE(eventually([&] { return status.borrow().state != PortmapState::Searching; }))
            << "no answer; router log:\n" << lab_->router_log();
        const auto mapped = status.borrow();
        ASSERT_EQ(mapped.state, PortmapState::Mapped) << "router log:\n" << lab_->router_log();
        EXPECT_EQ(mapped.protocol, c.expected);
        ASSERT_TRUE(mapped.external);
        const SocketAddr external = *mapped.external;
        EXPECT_EQ(external.address().to_string(), testing::kRouterWan);
        EXPECT_EQ(address.borrow(), external);
        EXPECT_NE(lab_->router_ruleset().find(forward_rule(external.port(), port_)), std::string::npos)
            << lab_->router_ruleset();
        EXPECT_TRUE(reaches_lan(*lab_, external, lan_->fd));

        // Renewal at half the lease, against the real router: the same mapping, a later lease end.
        ASSERT_TRUE(eventually([&] { return clock_->next_alarm().has_value(); }));
        const auto renewal = *clock_->next_alarm();
        EXPECT_EQ(renewal, start + 300s);
        clock_->advance_to(renewal);
        ASSERT_TRUE(eventually([&] { return status.borrow().lease_end == renewal + 600s; }))
            << "router log:\n" << lab_->router_log();
        EXPECT_EQ(address.borrow(), external);

        mapper_.reset();
        EXPECT_EQ(lab_->router_ruleset().find(forward_rule(external.port(), port_)), std::string::npos)
            << lab_->router_ruleset();
        EXPECT_FALSE(reaches_lan(*lab_, external, lan_->fd));
        EXPECT_EQ(status.borrow().state, PortmapState::Closed);
        runtime_.reset();
        lab_->stop_router();
    }
}

TEST_F(RouterLabTest, ARouterThatRefusesLeavesNothingPublishedAndNoRule) {
    // UPnP only: miniupnpd's NAT-PMP answers a denied mapping by searching every other port before it
    // refuses, far beyond a request's answer limit (the NAT-PMP refusal is shown with a scripted gateway).
    ASSERT_EQ(lab_->start_router({.nat_pmp = false, .allow_lan = false}), "");
    start_mapper({.lease = 600s});
    auto status = mapper_->status();
    ASSERT_TRUE(eventually([&] { return status.borrow().last_failure.has_value(); }));
    EXPECT_EQ(status.borrow().last_failure, PortmapError::Refused);
    EXPECT_EQ(status.borrow().state, PortmapState::Searching);
    EXPECT_FALSE(mapper_->address().has_changed());
    EXPECT_EQ(lab_->router_ruleset().find("dnat ip to"), std::string::npos) << lab_->router_ruleset();
}

TEST_F(RouterLabTest, WithNoRouterAnsweringStartReturnsAtOnceAndNothingIsPublished) {
    start_mapper({.lease = 600s, .retry = {.attempts = 1}});
    auto status = mapper_->status();
    EXPECT_EQ(status.borrow().state, PortmapState::Searching);
    ASSERT_TRUE(eventually([&] { return status.borrow().state == PortmapState::Unavailable; }));
    EXPECT_EQ(status.borrow().last_failure, PortmapError::NoRouter);
    EXPECT_FALSE(mapper_->address().has_changed());
}

TEST_F(RouterLabTest, WithoutADefaultRouteNothingIsAskedOfAnyoneAndNothingIsPublished) {
    // The WAN host has no default route: no gateway for NAT-PMP, no route for an SSDP search.
    ASSERT_TRUE(lab_->enter(Place::Wan));
    auto runtime = rt::Runtime::start("portmap-lab", clock_);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    auto mapper = PortMapper::start(runtime_->handle(), {.local_port = 40123, .retry = {.attempts = 1}});
    ASSERT_TRUE(mapper);
    mapper_ = std::move(*mapper);
    auto status = mapper_->status();
    ASSERT_TRUE(eventually([&] { return status.borrow().state == PortmapState::Unavailable; }));
    EXPECT_THAT(status.borrow().last_failure, ::testing::AnyOf(PortmapError::NoRouter, PortmapError::Network));
    EXPECT_FALSE(mapper_->address().has_changed());
}

}  // namespace
}  // namespace qm::p2p::portmap
