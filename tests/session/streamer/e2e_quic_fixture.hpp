#pragma once
// A streamer and its viewers over real QUIC connections on loopback (real clock): the streamer's endpoint
// signs with the same key its driver signs records and frames with, and each viewer dials it directly or
// through a given address (the impairment proxy).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "p2p/harness.hpp"  // tests/p2p
#include "session/streamer/e2e_streamer_driver.hpp"
#include "session/streamer/e2e_watch_driver.hpp"

namespace qm::session::streamer::e2e {

inline constexpr std::uint8_t kStreamerSeed = 41;

inline std::shared_ptr<const proto::Ed25519Signer> signer_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);  // the seed p2p::testing::key_from uses for the endpoint's key
    return std::make_shared<const proto::Ed25519Signer>(bytes);
}

inline const proto::StreamId8 kEpoch{{0x51, 0x4d, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

inline InviteCode invite_code(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    return InviteCode(std::span<const std::uint8_t, 16>(bytes));
}

// Settings of these suites: no approval, media once a direct path has held for 100 ms.
inline StreamSettings e2e_settings() {
    StreamSettings settings;
    settings.path_timer_limits = {10'000'000, 100'000};
    settings.rate_policy.min_bps = rate::kStreamMinBps;
    rate::fill_stream_rates(settings.rate_policy, rate::RatePreset::Medium, std::nullopt);
    return settings;
}

inline StreamStarted stream_started(StreamSettings settings, std::uint8_t invite = 1) {
    StreamStarted started;
    started.settings = std::move(settings);
    started.first_invite = invite_code(invite);
    started.issued_unix_s = 1'800'000'000;
    started.stream_epoch = kEpoch;
    started.video = VideoParams{1280, 720, 60, 0, 0, false, proto::VideoCodec::H264};
    return started;
}

class QuicSessionTest : public ::testing::Test {
protected:
    QuicSessionTest()
        : harness_(p2p::testing::make_real_harness()),
          identity_(signer_of(kStreamerSeed)),
          streamer_endpoint_(harness_->endpoint(kStreamerSeed)) {}

    // The drivers' tasks unwind on the loop after their abort: the drivers stay until the loop has let them.
    void TearDown() override {
        for (auto& watch : watches_) watch->stop();
        if (driver_) driver_->stop();
        links_.clear();
        p2p::testing::settle(io(), std::chrono::milliseconds(100));
        watches_.clear();
        driver_.reset();
    }

    asio::io_context& io() { return harness_->io(); }

    StreamerDriver& start_streamer(DriverOptions options = {}) {
        driver_ = std::make_unique<StreamerDriver>(io().get_executor(), identity_, options);
        driver_->start();
        return *driver_;
    }

    // Dials the streamer from a viewer of key `seed` (to `via` when given, else to the streamer's own
    // address), hands the accepted link to the driver and starts the watch.
    WatchDriver& connect_viewer(std::uint8_t seed, std::optional<InviteCode> invite,
                                std::optional<p2p::SocketAddr> via = std::nullopt,
                                viewer::ViewerSessionConfig config = {}, bool closes_itself = true) {
        auto endpoint = viewer_endpoint(seed);
        auto address = harness_->address_of(*streamer_endpoint_);
        if (via) address.direct_addresses = {*via};
        auto [dialled, accepted] = p2p::testing::run(
            io(), p2p::testing::dial_and_accept(*endpoint, *streamer_endpoint_, address, p2p::testing::kAlpn, {}, {}),
            std::chrono::seconds(20));
        EXPECT_TRUE(dialled.has_value() && accepted.has_value());
        auto streamer_link = transport::new_media_link(*accepted, (*accepted)->remote_identity(), true, std::nullopt);
        streamer_link->set_self(streamer_link);
        streamer_link->set_runtime(io().get_executor());
        auto viewer_link = transport::new_media_link(*dialled, (*dialled)->remote_identity(), true, std::nullopt);
        viewer_link->set_runtime(io().get_executor());
        links_.push_back(streamer_link);
        links_.push_back(viewer_link);
        driver_->add_viewer(streamer_link);

        const proto::PeerId me = endpoint->id();
        WatchOptions options{viewer::ViewerIdentity{me, *proto::parse_public_key((*dialled)->remote_identity()),
                                                    viewer::HelloIdentity{me, "viewer", 0, 0}}};
        options.config = config;
        options.invite = invite;
        options.closes_itself = closes_itself;
        watches_.push_back(std::make_unique<WatchDriver>(io().get_executor(), viewer_link, std::move(options)));
        watches_.back()->start();
        return *watches_.back();
    }

    // The endpoint of the viewer of key `seed`, made on first use.
    std::shared_ptr<p2p::Endpoint> viewer_endpoint(std::uint8_t seed) {
        for (const auto& endpoint : viewer_endpoints_) {
            if (endpoint->id() == signer_of(seed)->public_key()) return endpoint;
        }
        viewer_endpoints_.push_back(harness_->endpoint(seed));
        return viewer_endpoints_.back();
    }

    // Runs the loop until `done` holds or `limit` of real time passed; whether it held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            p2p::testing::step(io(), nullptr);
        }
        return true;
    }
    void run_for(std::chrono::milliseconds span) {
        run_until([] { return false; }, span);
    }

    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<const proto::Ed25519Signer> identity_;
    std::shared_ptr<p2p::Endpoint> streamer_endpoint_;
    std::vector<std::shared_ptr<p2p::Endpoint>> viewer_endpoints_;
    std::vector<std::shared_ptr<transport::MediaLink>> links_;
    std::unique_ptr<StreamerDriver> driver_;
    std::vector<std::unique_ptr<WatchDriver>> watches_;
};

}  // namespace qm::session::streamer::e2e
