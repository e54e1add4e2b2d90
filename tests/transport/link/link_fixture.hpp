#pragma once
// Two media links over one connected pair of the in-memory QUIC layer (or, where a fixture says so, the real
// one on loopback), on a virtual clock: the viewer's (dialled) and the streamer's (accepted, unauthenticated
// until a test says otherwise).

#include <gtest/gtest.h>

#include "p2p/fake.hpp"
#include "p2p/harness.hpp"  // tests/p2p
#include "transport/admission/slot.hpp"
#include "transport/link/link.hpp"

namespace qm::transport::testing {

class LinkPairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_ = make_harness();
        clock_ = harness_->use_virtual_clock();
        pair_ = p2p::testing::connect_pair(*harness_, client_config(), server_config());
        ASSERT_TRUE(pair_.client && pair_.server);
        viewer_ = make_link_handle(
            new_media_link(pair_.client, pair_.client->remote_identity(), true, std::nullopt, clock_->now()));
        streamer_ = make_link_handle(new_media_link(pair_.server, pair_.server->remote_identity(), true,
                                                    SlotGuard({}, nullptr, 1), clock_->now()));
        viewer_->set_self(viewer_.link);
        streamer_->set_self(streamer_.link);
    }
    void TearDown() override {
        viewer_ = {};
        streamer_ = {};
        pair_ = {};
        p2p::testing::settle(io());
    }
    virtual std::unique_ptr<p2p::testing::Harness> make_harness() { return p2p::testing::make_fake_harness(); }
    virtual p2p::TransportConfig client_config() { return {}; }
    virtual p2p::TransportConfig server_config() { return {}; }

    asio::io_context& io() { return harness_->io(); }
    rt::Instant now() const { return clock_->now(); }
    void settle(std::chrono::milliseconds bound = std::chrono::milliseconds(50)) { p2p::testing::settle(io(), bound); }
    p2p::FakeControl& control(const LinkHandle& handle) { return *p2p::fake_control(*handle->connection()); }

    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<rt::VirtualClock> clock_;
    p2p::testing::Pair pair_;
    LinkHandle viewer_;
    LinkHandle streamer_;
};

inline p2p::SharedBytes shared_bytes(std::size_t size, std::uint8_t tag = 1) {
    p2p::Bytes bytes(size, 0xAB);
    if (size > 0) bytes[0] = tag;
    return std::make_shared<const p2p::Bytes>(std::move(bytes));
}

}  // namespace qm::transport::testing
