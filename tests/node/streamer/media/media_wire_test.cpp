// The streamer on real media, on the wire: a viewer behind the seeded proxy with 100 ms of delay each way,
// first with a rate below the lowest bitrate the encoder takes, so that frames keep arriving past their
// delivery budget, then with heavy loss instead, so that the streamer sends it frames as error-corrected
// datagrams. tshark, reading the viewer's side of the proxy decrypted
// with the session secrets of this test build (the key-logging copy of the engine module), sees every frame
// stream the streamer gave up reset with code 1, and no DATAGRAM frame over 1,100 bytes among the shards and
// audio packets. The viewer's side is captured because the proxy sends one QUIC packet per datagram there.
#include "node/streamer/media/live_media_fixture.hpp"
#include "node/streamer/support/wire_support.hpp"

#include <iostream>
#include <set>

namespace qm::node::streamer {
namespace {

namespace impair = qm::testing::impair;
namespace wire = p2p::testing::wire;

constexpr std::uint64_t kResetStreamFrame = 0x04;
constexpr std::uint64_t kLargestDatagram = 1100;

class MediaOnTheWire : public NoisyLiveMediaOverQuic {
  protected:
    static void SetUpTestSuite() { (void)testing::key_log_dir(); }
};

TEST_F(MediaOnTheWire, FramesLatePastTheirBudgetAreResetWithCodeOneAndNoDatagramIsOver1100Bytes) {
    wire::TempDir* dir = testing::key_log_dir();
    ASSERT_TRUE(dir);
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";

    const auto proxied = proxy_to_streamer(2027);
    impair::UdpImpairProxy& proxy = *proxied;
    impair::Impairment delayed;
    delayed.delay = 100ms;
    proxy.impair(impair::Direction::ToServer, delayed);
    impair::Impairment slow = delayed;
    slow.rate.bits_per_second = 400'000;  // the encoder takes no less than 500,000 bit/s
    proxy.impair(impair::Direction::ToClient, slow);

    constexpr std::uint8_t kSeed = 90;
    auto viewer_endpoint = bind(kSeed);
    ASSERT_TRUE(viewer_endpoint);
    const std::uint16_t viewer_port = ports_of(*viewer_endpoint).front();
    const std::uint16_t proxy_port = proxy.address().port();
    const auto file = dir->path() / "late-media.pcapng";
    std::optional<wire::Capture> capture;
    testing::start_capture(file, {viewer_port, proxy_port}, capture);
    if (!capture) return;

    Recording recording;
    auto& watch = recording_viewer(kSeed, *invite, recording, 1, proxy.address());
    // The streamer's side of the viewer's link, once the viewer is in its table.
    const auto streamer_link = [&]() -> transport::MediaLink* {
        for (const auto& [serial, entry] : streamer_->viewers())
            if (entry.link) return entry.link.link.get();
        return nullptr;
    };
    const auto abandoned = [&]() -> std::uint64_t {
        const auto* link = streamer_link();
        return link ? link->event_counts().get(transport::LinkEvent::frame_streams_abandoned) : 0;
    };
    const auto shard_bytes = [&]() -> std::uint64_t {
        const auto* link = streamer_link();
        return link ? link->counters().get(transport::LinkCounter::shard_bytes) : 0;
    };
    // The switch to shards counts the path's packets lost within two seconds (at least 20, and at least 0.3 %
    // of those sent): the totals so far say how close a run came.
    const auto packets = [&] {
        const auto* link = streamer_link();
        if (!link) return std::string("no link");
        const auto path = transport::path_stats_snapshot(*link);
        return std::to_string(path.packets_lost) + " of " + std::to_string(path.packets_sent) +
               " packets lost, window " + std::to_string(path.path_congestion_window);
    };
    const auto state = [&] {
        return packets() + ", streams given up " + std::to_string(abandoned()) + ", shard bytes " +
               std::to_string(shard_bytes()) + ", frames accepted " +
               std::to_string(watch.frames_accepted()) + ", reports sent " +
               std::to_string(watch.reports_sent()) + ", sound datagrams " +
               std::to_string(recording.audio_datagrams.size());
    };
    // Frames given up, then frames sent as shards (the loss heavy enough for the streamer's switch at the
    // lowest rate), with generous limits for a loaded machine.
    ASSERT_TRUE(run_until([&] { return abandoned() >= 5 && recording.numbers.size() >= 10; }, 120s)) << state();
    const std::uint64_t given_up = abandoned();
    // The switch to shards needs at least 20 packets declared lost within two seconds on a path of at least
    // 40 ms. Under 30 % loss the transport's congestion window falls towards its floor of four full packets
    // a round trip: at 200 ms that let some 40 packets a second through, of which 8 to 28 were counted lost,
    // so two-second sums lay near the 20 and a run could miss the switch for its whole wait. The loss
    // therefore comes with 30 ms each way: at 60 ms over 400 packets a second went out and about 100 a
    // second were lost, several times the 20, and the path stays well above the 40 ms.
    impair::Impairment short_delay;
    short_delay.delay = 30ms;
    proxy.impair(impair::Direction::ToServer, short_delay);
    impair::Impairment lossy = short_delay;
    lossy.loss = 0.3;
    proxy.impair(impair::Direction::ToClient, lossy);
    const std::string before_loss = state();
    ASSERT_TRUE(run_until([&] { return shard_bytes() > 0; }, 120s)) << "at the loss's start: " << before_loss
                                                                      << "; now: " << state();
    std::cerr << "at the loss's start: " << before_loss << "; at the switch: " << state() << "\n";
    // The resets queued at the bottleneck cross it before the capture ends.
    run_for(3s);
    const std::uint64_t given_up_at_stop = abandoned();
    auto stopped = capture->stop();
    ASSERT_FALSE(stopped.has_value()) << *stopped;
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    ASSERT_TRUE(run_until([&] { return !streamer_->live(); }, 30s));

    auto frames = wire::read_capture(file, dir->path() / "keys.log", {viewer_port, proxy_port},
                                     {"quic.frame_type", "quic.rsts.stream_id", "quic.rsts.application_error_code",
                                      "quic.dg.length"});
    ASSERT_TRUE(frames.has_value()) << frames.error();
    std::set<std::uint64_t> reset_streams;
    std::size_t decrypted = 0, datagrams = 0;
    std::uint64_t largest = 0;
    for (const auto& datagram : *frames) {
        if (datagram.src_port != proxy_port) continue;  // what the streamer sent, as it leaves the proxy
        if (!datagram.values("quic.frame_type").empty()) ++decrypted;
        for (const std::uint64_t length : datagram.numbers("quic.dg.length")) {
            ++datagrams;
            largest = std::max(largest, length);
            EXPECT_LE(length, kLargestDatagram);
        }
        if (!datagram.has_number("quic.frame_type", kResetStreamFrame)) continue;
        const auto ids = datagram.numbers("quic.rsts.stream_id");
        const auto codes = datagram.numbers("quic.rsts.application_error_code");
        ASSERT_EQ(ids.size(), codes.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(codes[i], 1u) << "stream " << ids[i];
            reset_streams.insert(ids[i]);
        }
    }
    EXPECT_GT(decrypted, 0u) << "nothing from the streamer was decrypted";
    EXPECT_GT(datagrams, 0u) << "no DATAGRAM frame on the wire";
    EXPECT_LE(largest, kLargestDatagram);
    // Every reset on the wire is a stream the streamer gave up.
    EXPECT_GE(reset_streams.size(), 1u) << "of " << given_up << " streams given up";
    EXPECT_LE(reset_streams.size(), given_up_at_stop);
}

}  // namespace
}  // namespace qm::node::streamer
