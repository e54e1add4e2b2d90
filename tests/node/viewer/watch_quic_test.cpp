// The watch task against the real streamer task over real QUIC on the loopback of a network namespace of
// the suite's own: it dials with the invite, is admitted, and the frames and sound the streamer sends reach
// the tile in order, byte for byte.
#include <gtest/gtest.h>

#include <map>

#include "node/streamer/support/quic_fixture.hpp"  // tests/node
#include "node/viewer/watch.hpp"
#include "node/viewer/watch_link_fixture.hpp"
#include "proto/stream_caps.hpp"

namespace qm::node::viewer {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPlayer;

constexpr std::uint8_t kViewerSeed = 52;

class WatchOverQuic : public streamer::StreamerOverQuic {
  protected:
    // The stream goes live at its first frame, which draws the invite.
    void go_live_at_first_frame() {
        streamer::LiveRecord record;
        record.start_deadline = clock()->now() + 5s;
        record.stream_id = proto::StreamId8{{0x51, 0x4d, 2, 3, 4, 5, 6, 7}};
        record.settings = streamer_->session().settings;
        record.settings.path_timer_limits = {10'000'000, 100'000};
        record.pipeline.fps = 60;
        record.audio_running = true;
        streamer_->create_live(std::move(record));
        push_frame(true);
        ASSERT_TRUE(streamer_->session().live.has_value());
    }
    void push_frame(bool key) {
        const std::uint32_t n = frames_pushed_++;
        std::vector<std::uint8_t> bytes(400 + n % 50);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + n);
        media::WritableBytes buffer(bytes.size());
        ASSERT_TRUE(buffer.append(bytes));
        media::EncodedVideoFrame frame;
        frame.payload = std::move(buffer).freeze();
        // Captured now on the streamer's clock (its origin is the fixture's start): the sender's deadlines
        // count from there.
        frame.capture_us = watch_time_us(origin_, clock()->now());
        frame.seq = n;
        frame.width = 1280;
        frame.height = 720;
        frame.profile = 100;
        frame.level = 31;
        frame.key_frame = key;
        sent_[n] = std::move(bytes);
        streamer_->video_frame(std::move(frame));
    }

    WatchTaskStart watch_start() {
        auto viewer = bind(kViewerSeed);
        WatchTaskStart start;
        start.watch_id = "w0";
        for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses()) {
            if (local.address().is_v4())
                start.dial.direct_addresses.emplace_back(asio::ip::make_address("11.0.0.1"), local.port());
        }
        start.dial.remote_key = streamer_endpoint_->shared->id();
        start.display_name = "Bo";
        start.own_key = viewer->shared->id();
        start.streamer_key = identity_->public_key();
        const auto invite = streamer_->session().live->invite_code.span();
        std::copy(invite.begin(), invite.end(), start.stream_token.bytes.begin());
        start.time_origin = clock()->now();
        start.value16 = proto::kCapsFecRx;
        start.endpoint = viewer;
        start.player = player_;
        auto updates = rt::channel<WatchUpdate>(64);
        start.updates = std::move(updates.sender);
        updates_.emplace(std::move(updates.receiver));
        auto commands = rt::channel<WatchCommand>(16);
        start.commands = std::move(commands.receiver);
        commands_ = std::move(commands.sender);
        start.link_stats = stats_;
        return start;
    }
    std::optional<update::TileWanted> tile_wanted() {
        for (auto u = updates_->try_recv(); u; u = updates_->try_recv())
            if (const auto* wanted = std::get_if<update::TileWanted>(&*u)) return *wanted;
        return std::nullopt;
    }
    void TearDown() override {
        // The aborted task unwinds when the loop next runs it; it must have ended before what it uses goes (a
        // fixed 50 ms of the loop could run none of it on a loaded machine).
        if (watch_) {
            watch_.abort();
            EXPECT_TRUE(run_until([&] { return watch_.is_finished(); }, 60s))
                << "the watch task did not end within 60 s of its abort";
        }
        watch_ = {};
        StreamerOverQuic::TearDown();
    }

    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<WatchLinkStats> stats_ = std::make_shared<WatchLinkStats>();
    std::optional<rt::Receiver<WatchUpdate>> updates_;
    rt::Sender<WatchCommand> commands_;
    rt::JoinHandle<void> watch_;
    std::uint32_t frames_pushed_{0};
    rt::Instant origin_ = std::chrono::steady_clock::now();
    std::map<std::uint32_t, std::vector<std::uint8_t>> sent_;
};

TEST_F(WatchOverQuic, AWatchIsAdmittedAndTheStreamReachesItsTile) {
    go_live_at_first_frame();
    watch_ = rt::spawn(io_.get_executor(), watch_task(watch_start()));
    std::optional<update::TileWanted> wanted;
    ASSERT_TRUE(run_until([&] { return (wanted = tile_wanted()).has_value(); }, 5s));
    EXPECT_EQ(wanted->format.width, 1280);
    EXPECT_EQ(wanted->format.height, 720);
    ASSERT_TRUE(commands_.try_send(WatchCommand{kTileAssignedTag, 4, wanted->attach_id}));

    // 30 frames a second, every tenth a key frame, until the tile has seen 30 of them. (The streamer's
    // sender drops a frame that finds one in flight and one held, then waits for a key frame.)
    const auto start = std::chrono::steady_clock::now();
    while (player_->units.size() < 30 && std::chrono::steady_clock::now() - start < 20s) {
        push_frame(frames_pushed_ % 10 == 0);
        run_for(33ms);
    }
    ASSERT_GE(player_->units.size(), 30u)
        << "frames pushed: " << frames_pushed_ << " viewers " << streamer_->viewers().size() << " reported "
        << (streamer_->viewers().empty() ? -1 : streamer_->viewers().begin()->second.reported) << " sending "
        << (streamer_->viewers().empty() ? -1 : streamer_->viewers().begin()->second.sender_stats != nullptr)
        << " rtt " << stats_->rtt_us.load() << " sent "
        << streamer_->viewers().begin()->second.sender_stats->sent.load() << " failed "
        << streamer_->viewers().begin()->second.sender_stats->failed.load();
    std::optional<std::uint32_t> previous;
    for (const auto& unit : player_->units) {
        EXPECT_EQ(unit.tile, 4u);
        if (previous) {
            EXPECT_GT(unit.number, *previous);
        }
        previous = unit.number;
        ASSERT_TRUE(sent_.contains(unit.number));
        EXPECT_EQ(unit.payload, sent_[unit.number]) << unit.number;
    }
    EXPECT_NE(stats_->rtt_us.load(), WatchLinkStats::kNoValue);

    // Sound: each packet signed for the stream reaches the tile's mixer stream.
    for (std::uint32_t i = 0; i < 5; ++i) {
        auto block = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[60]);
        for (int b = 0; b < 60; ++b) block[b] = static_cast<std::uint8_t>(b + i);
        streamer_->audio_packet(
            media::AudioPacket{media::PacketBytes(block, 0, 60), watch_time_us(origin_, clock()->now()), i});
        run_for(20ms);
    }
    ASSERT_TRUE(run_until([&] { return player_->audio.size() >= 5; }, 3s));
    EXPECT_EQ(player_->audio.front().first, 4u);
    EXPECT_EQ(player_->audio.front().second.current.size(), 60u);

    // The user's stop: the streamer sees the viewer leave.
    ASSERT_TRUE(commands_.try_send(WatchCommand{kWatchEndTag, 0, 0}));
    ASSERT_TRUE(run_until([&] { return watch_.is_finished(); }, 3s));
    EXPECT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 3s));
}

}  // namespace
}  // namespace qm::node::viewer
