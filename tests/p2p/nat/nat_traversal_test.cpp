// Two peers, each behind a NAT of its own, with the relay on the public side: they meet through the relay,
// and move to a direct path through both NATs when one can be made.
#include <gtest/gtest.h>

#include "p2p/nat/relay_world.hpp"
#include "p2p/relay/test_certificates.hpp"
#include "support/facility.hpp"

namespace qm::p2p::nat::testing {
namespace {

std::string text_of(const SocketAddr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }

const PathInfo* selected_path(const PathList& list) {
    if (!list.selected) return nullptr;
    for (const auto& path : list.paths)
        if (path.id == *list.selected) return &path;
    return nullptr;
}

class NatTraversal : public ::testing::Test {
  protected:
    void SetUp() override {
        require_lab_facilities();
        if (HasFatalFailure() || IsSkipped()) return;
        QM_REQUIRE_FACILITY("GnuTLS's certtool", p2p::testing::have_certtool(), qm::testing::package("gnutls-bin"));
        lab_.emplace();
        ASSERT_EQ(lab_->failure(), "");
    }

    // The checks every run shares: the relay carried the start, the stream came back whole, datagrams crossed.
    static void expect_relayed_start_and_intact_stream(const WorldReport& r) {
        ASSERT_EQ(r.failure, "");
        EXPECT_EQ(r.acceptor.failure, "");
        ASSERT_EQ(r.dialler.failure, "");
        EXPECT_TRUE(r.acceptor.attempt_via_relay) << "the attempt names the relay and the dialler's verified key";
        EXPECT_TRUE(r.dialler.started_on_relay);
        EXPECT_GT(r.relay_forwarded, 0u);
        EXPECT_GE(r.stun_answers, 2u) << "both peers learnt their outside address from the relay's STUN service";
        EXPECT_TRUE(r.dialler.datagram_before) << "a datagram over the relay";
        EXPECT_TRUE(r.dialler.datagram_after);
        EXPECT_GT(r.dialler.sent_bytes, 0u);
        EXPECT_EQ(r.dialler.echoed_bytes, r.dialler.sent_bytes) << "every byte of the stream came back, in order";
    }

    std::optional<NatLab> lab_;
};

TEST_F(NatTraversal, ARelayedConnectionMovesToADirectPathThroughBothNats) {
    auto r = run_world(*lab_, {});
    expect_relayed_start_and_intact_stream(r);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.dialler.moved);
    EXPECT_GE(r.dialler.path_changes, 1);
    EXPECT_GE(r.dialler.chunks_before_move, 1u) << "the stream was open across the move";
    EXPECT_GE(r.dialler.chunks_after_move, 1u);
    const auto* path = selected_path(r.dialler.final_paths);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->kind, PathKind::Direct);
    // Through the NATs: the acceptor's router's public address (its STUN-reported one), not its LAN's.
    EXPECT_EQ(path->remote.address().to_string(), kPublicB) << text_of(path->remote);
    const auto* followed = selected_path(r.acceptor.paths_at_end);
    ASSERT_NE(followed, nullptr);
    EXPECT_EQ(followed->kind, PathKind::Direct) << "the acceptor follows the dialler to the direct path";
    EXPECT_EQ(followed->remote.address().to_string(), kPublicA) << text_of(followed->remote);
    std::cout << "moved to the direct path " << r.dialler.move_time.count() << " ms after the handshake\n";
}

TEST_F(NatTraversal, WithUdpBetweenTheNatsBlockedTheConnectionStaysOnTheRelay) {
    ASSERT_EQ(lab_->block_udp_between_routers(), "");
    auto r = run_world(*lab_, {.expect_direct = false});
    expect_relayed_start_and_intact_stream(r);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(r.dialler.moved);
    const auto* path = selected_path(r.dialler.final_paths);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->kind, PathKind::Relay);
}

// Router B gives every flow a port of its own, so the address its STUN answer tells is useless to A; its
// miniupnpd maps the acceptor's port, and that mapping is the direct path. The main thread joins LAN B
// meanwhile: the NAT-PMP client finds its gateway in /proc/net/route, which shows the main thread's namespace.
TEST_F(NatTraversal, BehindARouterThatChangesPortsTheDirectPathComesFromItsPortMapping) {
    QM_REQUIRE_FACILITY("miniupnpd", std::filesystem::exists("/usr/sbin/miniupnpd"),
                        qm::testing::package("miniupnpd-nftables"));
    ASSERT_EQ(lab_->randomise_ports_of_router_b(), "");
    ASSERT_EQ(lab_->start_port_mapper_b(), "");
    WorldReport r;
    ASSERT_TRUE(lab_->inside(Place::LanB, [&] { r = run_world(*lab_, {.port_mapping_b = true}); }));
    expect_relayed_start_and_intact_stream(r);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.dialler.moved);
    const auto* path = selected_path(r.dialler.final_paths);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->kind, PathKind::Direct);
    EXPECT_EQ(path->remote.address().to_string(), kPublicB);
    EXPECT_NE(r.acceptor.mapping_rules.find("dport " + std::to_string(path->remote.port()) + " "), std::string::npos)
        << "the direct path " << text_of(path->remote) << " is router B's mapping:\n" << r.acceptor.mapping_rules;
}

// The same router without a mapping: no direct path can be made, and the connection stays on the relay.
TEST_F(NatTraversal, BehindARouterThatChangesPortsWithoutAMappingTheConnectionStaysOnTheRelay) {
    ASSERT_EQ(lab_->randomise_ports_of_router_b(), "");
    auto r = run_world(*lab_, {.expect_direct = false});
    expect_relayed_start_and_intact_stream(r);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(r.dialler.moved);
}

}  // namespace
}  // namespace qm::p2p::nat::testing
