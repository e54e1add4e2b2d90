// The streamer task's rate over a real path: the engine goes live on a pipeline double whose frames follow
// the bitrate its encoder control block is asked for, and one viewer watches through the seeded impairment
// proxy, reporting what arrives. With the streamer-to-viewer direction limited to 5 Mbit/s the rate the
// encoder is asked for must fall below 5 Mbit/s, and rise above it again once the limit is lifted: the
// whole loop from the viewer's reports through the task's session, its rate policy and its encoder call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "node/streamer/support/quic_fixture.hpp"
#include "proto/invite.hpp"
#include "support/impair/udp_impair_proxy.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;

constexpr std::uint32_t kLimitBps = 5'000'000;
// About 300 ms at the limit, so that the limit shows as queueing delay the reports carry (behind a shallow
// buffer it shows mostly as loss, and reports that arrive empty give the policy nothing to lower the rate on).
constexpr std::size_t kQueueBytes = 192 * 1024;
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);

// A video pipeline double whose frames follow its encoder's bitrate: 60 frames a second on a thread of its
// own into the real frame channel, each of the last requested bitrate / 60 bits (the first a key frame, and
// every key frame request answered with one), with a real encoder control block. Every bitrate the
// encoder is asked for is kept with the time it was taken.
struct RatePipeline {
    struct Request {
        std::chrono::steady_clock::time_point at;
        std::uint32_t bps;
    };
    std::mutex mutex;
    std::vector<Request> requests;
    std::atomic<std::uint32_t> bps{12'500'000};
    std::atomic<std::uint32_t> frames_sent{0};

    std::vector<Request> taken() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::uint32_t current() { return bps.load(); }
};

// The running replay, held in the media holder's slot; dropping it ends the thread.
struct RateReplay {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~RateReplay() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

void produce(RatePipeline& owner, std::atomic<bool>& stop, rt::ThreadSender<media::EncodedVideoFrame> frames,
             rt::ThreadSender<media::PipelineEvent> events, std::shared_ptr<media::EncoderControl> control,
             rt::Instant epoch) {
    std::uint32_t seq = 0;
    bool key = true;
    auto due = std::chrono::steady_clock::now();
    while (!stop.load()) {
        if (const auto bitrate = control->take_pending_bitrate()) {
            owner.bps.store(bitrate);
            std::lock_guard lock(owner.mutex);
            owner.requests.push_back({std::chrono::steady_clock::now(), bitrate});
        }
        if (control->take_key_frame_request()) key = true;
        const std::size_t size = std::max<std::size_t>(owner.bps.load() / 8 / 60, 16);
        std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(seq));
        media::WritableBytes payload(size);
        (void)payload.append(bytes);
        media::EncodedVideoFrame frame;
        frame.payload = std::move(payload).freeze();
        frame.capture_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch).count());
        frame.seq = seq++;
        frame.width = 1280;
        frame.height = 720;
        frame.level = 31;
        frame.key_frame = key;
        key = false;
        if (frames.try_send(std::move(frame))) owner.frames_sent.fetch_add(1);
        due += kFramePeriod;
        std::this_thread::sleep_until(due);  // the encoder's own pace, not a test's wait
    }
    (void)events.try_send(media::pipeline_event::Ended{media::PipelineEnd::stopped()});
}

MediaHolder::StopOperation replay_stop() {
    return [](MediaHolder::Slot& slot) -> std::expected<void, media::MediaError> {
        if (!slot.object) return std::unexpected(media::MediaError{media::MediaErrorKind::NotRunning});
        slot.object.reset();  // joins the thread
        return {};
    };
}

class RateOverTheStreamerTask : public StreamerOverQuic {
  protected:
    void prepare(StreamerStart& start, StreamerOptions& options) override {
        start.video_holder = std::make_shared<MediaHolder>(replay_stop());
        start.video_host = std::make_shared<MediaHost>(std::thread::id{});
        start.blocking = std::make_shared<rt::BlockingPool>("media-call", 2);
        start.audio_mode = AudioMode::None;
        start.current_invite = invite_tx_;
        options.media.video = [pipeline = pipeline_](MediaHostHandle, const std::shared_ptr<MediaHolder>& holder,
                                                     const VideoPipelineRequest& request)
            -> std::expected<media::VideoPipelineOutputs, media::MediaError> {
            auto frames = rt::thread_channel<media::EncodedVideoFrame>(media::kFrameChannelCapacity);
            auto events = rt::thread_channel<media::PipelineEvent>(media::kEventChannelCapacity);
            auto control = std::make_shared<media::EncoderControl>();
            auto running = std::make_shared<RateReplay>();
            running->thread = std::thread(produce, std::ref(*pipeline), std::ref(running->stop),
                                          std::move(frames.sender), std::move(events.sender), control, request.epoch);
            holder->with_slot([&](MediaHolder::Slot& slot) { slot.object = running; });
            return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver), control};
        };
        options.media.audio = [](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const AudioCaptureRequest&)
            -> std::expected<media::AudioCaptureOutputs, media::MediaError> {
            return std::unexpected(media::MediaError::not_supported("no sound in the rate double"));
        };
    }

    void TearDown() override {
        StreamerOverQuic::TearDown();  // the stream ends with the task: the double's thread has stopped
    }

    std::optional<ss::InviteCode> published_invite() {
        auto invites = invite_tx_.subscribe();
        if (!run_until([&] { return invites.borrow() != nullptr; }, 60s)) return std::nullopt;
        const CurrentInvite current = invites.borrow();
        auto ticket = proto::parse_invite(current->link, true, static_cast<std::uint64_t>(std::time(nullptr)));
        EXPECT_TRUE(ticket.has_value());
        if (!ticket) return std::nullopt;
        return ss::InviteCode(std::span<const std::uint8_t, 16>(ticket->stream_token.bytes));
    }

    std::shared_ptr<RatePipeline> pipeline_ = std::make_shared<RatePipeline>();
    rt::WatchSender<CurrentInvite> invite_tx_{rt::watch<CurrentInvite>({}).sender};
};

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST_F(RateOverTheStreamerTask, TheEncodersRateFallsBelowAFiveMegabitLimitAndRisesWhenItIsLifted) {
    std::uint16_t port = 0;
    for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses())
        if (local.address().is_v4()) port = local.port();
    impair::ProxyOptions proxy_options;
    proxy_options.seed = 17;
    proxy_options.listen = {asio::ip::make_address("11.0.0.2"), 0};
    proxy_options.server_side = asio::ip::make_address("11.0.0.3");
    impair::UdpImpairProxy proxy({asio::ip::make_address("11.0.0.1"), port}, proxy_options);

    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::GoLive{media::SourceId::window(1), QualityPreset::Sharp}}));
    const auto invite = published_invite();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    const std::uint32_t start_bps = pipeline_->current();

    auto link = try_dial_to(52, proxy.address());
    ASSERT_TRUE(link.has_value()) << transport::describe(link.error());
    auto& watch = watch_over(*link, 52, *invite, proto::kCurrentVersion,
                             [](WatchOptions& options) { options.config.direct_settle_us = 100'000; });
    ASSERT_TRUE(run_until(
        [&] {
            return std::holds_alternative<session::viewer::phase::Watching>(watch.session().state()) &&
                   watch.reports_sent() > 5 && watch.frames_accepted() > 30;
        },
        60s))
        << "frames accepted " << watch.frames_accepted() << ", reports " << watch.reports_sent();
    // The stream runs clearly above the limit before it comes. The first reports can take the rate to its
    // floor (they measure a receive rate over a window in which media had only begun), from where the
    // viewer's clean reports raise it again by about 1 Mbit/s a second; a loaded machine delays the reports,
    // so the phase runs until then, within a generous limit.
    (void)run_until([&] { return pipeline_->current() > kLimitBps * 11 / 10; }, 90s);
    const std::uint32_t before_limit = pipeline_->current();
    ASSERT_GT(before_limit, kLimitBps) << "the stream never ran above the limit:" << [&] {
        std::string out;
        const auto requests = pipeline_->taken();
        for (const auto& r : requests)
            out += " " + std::to_string(seconds_between(requests.front().at, r.at)).substr(0, 5) + " s " +
                   std::to_string(r.bps);
        return out;
    }();

    impair::Impairment limited;
    limited.rate.bits_per_second = kLimitBps;
    limited.rate.queue_bytes = kQueueBytes;
    proxy.impair(impair::Direction::ToClient, limited);
    const auto limited_at = std::chrono::steady_clock::now();
    // Generous limits: the fall and the rise move with the viewer's reports, which a loaded machine delays.
    ASSERT_TRUE(run_until([&] { return pipeline_->current() < kLimitBps; }, 60s))
        << "the encoder was never asked for less than the limit; now " << pipeline_->current();
    const auto fell_at = std::chrono::steady_clock::now();
    std::uint32_t lowest = pipeline_->current();
    run_for(2s);
    for (const auto& r : pipeline_->taken())
        if (r.at >= limited_at) lowest = std::min(lowest, r.bps);

    proxy.impair(impair::Direction::ToClient, impair::Impairment{});
    const auto lifted_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return pipeline_->current() > kLimitBps; }, 120s))
        << "the encoder's rate did not rise above the old limit; now " << pipeline_->current();
    const auto rose_at = std::chrono::steady_clock::now();

    // The encoder saw only rates within its range; the links carried frames the viewer accepted throughout.
    for (const auto& r : pipeline_->taken()) {
        EXPECT_GE(r.bps, 500'000u);
        EXPECT_LE(r.bps, 50'000'000u);
    }
    EXPECT_EQ(watch.frames_refused(), 0u);
    EXPECT_FALSE(watch.closed().has_value());
    std::printf("encoder rate: %.2f Mbit/s at the start, %.2f before the limit; below 5 Mbit/s %.3f s after it, "
                "lowest %.2f; above 5 Mbit/s %.3f s after it was lifted; %u frames made, %llu datagrams dropped "
                "by the full queue\n",
                start_bps / 1e6, before_limit / 1e6, seconds_between(limited_at, fell_at), lowest / 1e6,
                seconds_between(lifted_at, rose_at), pipeline_->frames_sent.load(),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).queue_full));
}

}  // namespace
}  // namespace qm::node::streamer
