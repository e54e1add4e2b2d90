// Two whole engines with the seeded impairment proxy between them: B is given A's invite re-encoded with the
// proxy's address in place of A's (A's key and token unchanged), so every datagram between them passes the
// proxy, which delays each 30 ms each way (a round trip at which the streamer turns error correction on)
// and loses some at random. The stream must go on as it does on a clean path.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <thread>

#include "integration/support/two_engines.hpp"
#include "proto/invite.hpp"
#include "support/debian_tools.hpp"
#include "support/impair/udp_impair_proxy.hpp"

namespace qm::integration {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;

constexpr const char* kProxyAddress = "11.0.0.9";

class LossyTwoEngines : public TwoEnginesTest {
  protected:
    void SetUp() override {
        TwoEnginesTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(qm::testing::debian_system(std::string("ip addr replace ") + kProxyAddress + "/32 dev lo"),
                  0);
        const auto port = a_->ipv4_port();
        ASSERT_TRUE(port.has_value()) << "A listens on no IPv4 port";
        proxy_.emplace(asio::ip::udp::endpoint{asio::ip::make_address("11.0.0.1"), *port},
                       impair::ProxyOptions{.seed = 36,
                                            .listen = {asio::ip::make_address(kProxyAddress), 0},
                                            .server_side = asio::ip::make_address(kProxyAddress)});
    }
    void TearDown() override {
        if (proxy_) {
            const auto to_a = proxy_->counters(impair::Direction::ToServer);
            const auto to_b = proxy_->counters(impair::Direction::ToClient);
            std::cerr << "proxy: to A " << to_a.passed << " passed, " << to_a.lost() << " lost; to B "
                      << to_b.passed << " passed, " << to_b.lost() << " lost, " << to_b.strangers
                      << " strangers\n";
        }
        TwoEnginesTest::TearDown();  // the engines go before the proxy
        proxy_.reset();
    }

    // A's invite with the proxy's address as its only one.
    std::string through_proxy(const std::string& link) {
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        auto ticket = proto::parse_invite(link, true, now);
        EXPECT_TRUE(ticket.has_value());
        if (!ticket) return {};
        const auto at = proxy_->address();
        const auto octets = at.address().to_v4().to_bytes();
        ticket->addrs = {proto::SocketAddr{proto::IpAddress::v4(octets[0], octets[1], octets[2], octets[3]),
                                           at.port()}};
        auto encoded = proto::encode_invite(*ticket);
        EXPECT_TRUE(encoded.has_value());
        return encoded ? std::string(encoded->begin(), encoded->end()) : std::string{};
    }

    // How often B's watch left "watching" since the start.
    std::size_t watch_breaks() const {
        std::size_t breaks = 0;
        bool watching = false;
        for (const auto& event : b_->events())
            if (const auto* status = std::get_if<node::WatchStatusEvent>(&event)) {
                const bool now = status->state.value() == node::WatchState::Watching;
                if (watching && !now) ++breaks;
                watching = now;
            }
        return breaks;
    }
    // Reads B's events for `span`.
    void read_events_for(std::chrono::milliseconds span) {
        (void)b_->wait_event([](const node::NodeEvent&) { return false; }, span);
    }

    std::optional<impair::UdpImpairProxy> proxy_;
};

// 30 ms each way and nothing lost: B watches on, and its watch stays one connection. (Frames whose capture
// times fell behind the frame before them once made B's session refuse one now and then; each hole made
// B's decoder ask for a key frame, and six such asks within ten seconds restarted the connection.)
TEST_F(LossyTwoEngines, ADelayedPathKeepsOneConnection) {
    impair::Impairment delayed;
    delayed.delay = 30ms;
    proxy_->impair_both(delayed);
    const std::string link = through_proxy(go_live());
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link, 30));
    read_events_for(60s);
    EXPECT_EQ(watch_breaks(), 0u);
    EXPECT_EQ(b_->connections(), 1u);
}

// A start lossy enough for even a loaded machine's stream to cross the streamer's switch to error-corrected
// datagrams: frames come as shards, some are rebuilt from parity or repairs, and B's slot table sees them
// come so. Then at 2 % loss the stream
// goes on: the counters B shows rise as A drew them, the halted picture matches A's and B's units decode.
// (Frames are not required to be rebuilt at 2 %: a connection B restarts there, after holes from frames
// given up, starts on frame streams, and 2 % never loses enough for the switch to shards.)
TEST_F(LossyTwoEngines, FramesRebuiltFromShardsOnALossyPathThenShownInOrderAtTwoPercent) {
    impair::Impairment lossy;
    lossy.delay = 30ms;
    lossy.loss = 0.2;
    proxy_->impair_both(lossy);
    const std::string link = through_proxy(go_live());
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link, 30));
    const auto stage = stage_window();
    ASSERT_TRUE(stage.has_value()) << "no stage window on B's display";
    using transport::LinkCounter;
    const auto rebuilt = [&] {
        return b_->link_counter(LinkCounter::blocks_recovered) + b_->link_counter(LinkCounter::blocks_repaired);
    };
    const auto state = [&] {
        return "blocks completed " + std::to_string(b_->link_counter(LinkCounter::blocks_completed)) +
               ", rebuilt " + std::to_string(rebuilt()) + ", frames lost " +
               std::to_string(b_->link_counter(LinkCounter::frames_lost)) + ", units " +
               std::to_string(b_->submitted_count()) + " (" + std::to_string(b_->released_from_shards()) +
               " from shards), playout statistics reset " + std::to_string(b_->playout_statistics_resets());
    };
    const auto until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        return done();
    };
    ASSERT_TRUE(until(180s, [&] { return b_->link_counter(LinkCounter::blocks_completed) > 0; })) << state();
    ASSERT_TRUE(until(180s, [&] { return rebuilt() > 0; })) << state();
    // B's slot table knows they came as shards: it releases them as such, and the first of them after
    // frames from streams (the stream starts on those) emptied the playout delay's statistics. On a loaded
    // machine the frames that came over streams at 20 % can all miss their release before the streamer
    // switches (every one of 30 units from shards, twice in eight runs, at loads of 11 and 21): such a watch
    // never moved from streams to shards, and has nothing to measure afresh. The slot table's counters reach
    // the test in copies made every 100 ms, while the units handed to the stage are counted as they go: a
    // copy read before the count that equals it shows that no unit so far came from a stream (a copy never
    // runs ahead), and between two releases such a moment comes after every copy.
    ASSERT_TRUE(until(60s, [&] { return b_->released_from_shards() > 0; })) << state();
    bool all_from_shards = false;
    for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        const std::uint64_t copied = b_->released_from_shards();
        if (b_->submitted_count() == copied) {
            all_from_shards = true;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!all_from_shards) {
        EXPECT_TRUE(until(60s, [&] { return b_->playout_statistics_resets() > 0; })) << state();
    } else {
        std::cerr << "every unit so far came from shards: " << state() << "\n";
    }
    std::cerr << "at 20 %: " << state() << "\n";

    lossy.loss = 0.02;
    proxy_->impair_both(lossy);
    const std::size_t units_before = b_->submitted_count();
    ASSERT_NO_FATAL_FAILURE(expect_counters_rise(*stage, 150));
    EXPECT_GT(b_->submitted_count(), units_before + 120) << state();
    std::cerr << "at 2 %: " << state() << "\n";

    ASSERT_NO_FATAL_FAILURE(expect_halted_frame_matches(*stage));
    ASSERT_NO_FATAL_FAILURE(expect_units_decode());
}

}  // namespace
}  // namespace qm::integration
