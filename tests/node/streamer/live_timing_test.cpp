// Going live and ending a stream where the time matters, on the virtual clock: the wait for an address, the
// spacing of pipeline restarts and the stop step's wait for a running audio job.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "node/streamer/mod.hpp"
#include "p2p/harness.hpp"
#include "proto/signer.hpp"
#include "rt/oneshot.hpp"
#include "support/blocking_jobs.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::node::streamer {
namespace live_timing {

using namespace std::chrono_literals;
using p2p::testing::run;

// The video starts the streamer asked for; each one succeeds with channels nobody feeds.
struct VideoStarts {
    std::mutex mutex;
    std::vector<rt::Instant> at;
    std::shared_ptr<rt::Clock> clock;
};

MediaStarts counting_starts(std::shared_ptr<VideoStarts> starts) {
    MediaStarts s;
    s.video = [starts](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const VideoPipelineRequest&)
        -> std::expected<media::VideoPipelineOutputs, media::MediaError> {
        std::lock_guard lock(starts->mutex);
        starts->at.push_back(starts->clock->now());
        auto frames = rt::thread_channel<media::EncodedVideoFrame>(4);
        auto events = rt::thread_channel<media::PipelineEvent>(4);
        return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver),
                                           std::make_shared<media::EncoderControl>()};
    };
    return s;
}

class LiveTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = harness_->use_virtual_clock();
        starts_->clock = clock_;
        events_rx_.emplace(events_.subscribe());
    }
    void TearDown() override {
        streamer_.reset();
        endpoint_.reset();
        p2p::testing::settle(io());
        // A media job still on the pool posts its end to the event loop: it must have ended, and its end
        // been run, before the harness (and the loop with it) goes. (Idle threads are no test of that: a
        // thread woken for a job counts as idle until it takes it.)
        qm::testing::finish_blocking_jobs(io(), {pool_.get()});
        p2p::testing::settle(io());
    }
    asio::io_context& io() { return harness_->io(); }

    // A streamer with media on the blocking pool; with `ticket`, an endpoint whose ticket channel it is.
    Streamer& make(std::optional<transport::TicketSender> ticket = std::nullopt) {
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        commands_ = std::move(tx);
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x33);
        auto identity = std::make_shared<proto::Ed25519Signer>(seed);
        StreamerStart start{std::move(rx),
                            events_,
                            {},
                            {},
                            clock_->now(),
                            clock_->now(),
                            std::make_unique<session::streamer::StreamerSession>(*identity)};
        start.identity = identity;
        const auto holder = [] {
            return std::make_shared<MediaHolder>(
                [](MediaHolder::Slot&) -> std::expected<void, media::MediaError> { return {}; });
        };
        const auto host = std::make_shared<MediaHost>(std::thread::id{});
        start.video_holder = holder();
        start.video_host = host;
        start.audio_holder = holder();
        start.audio_host = host;
        start.blocking = pool_;
        start.audio_mode = AudioMode::None;  // no capture: the video start is what these tests time
        if (ticket) {
            auto [accept_tx, accept_rx] = rt::channel<transport::AcceptedPeer>(1);
            accept_tx_ = std::move(accept_tx);
            auto shared = std::make_shared<transport::EndpointShared>(
                transport::EndpointConfig{}, io().get_executor(), harness_->endpoint(5), std::move(accept_rx));
            shared->ticket = std::move(*ticket);
            endpoint_ = std::make_shared<transport::TransportEndpoint>(nullptr, shared, rt::JoinHandle<void>{});
            start.endpoint = endpoint_;
        }
        StreamerOptions options;
        options.media = counting_starts(starts_);
        options.select_seed = 5;
        options.unix_ms = [] { return std::uint64_t{1'800'000'000'000}; };
        streamer_ = std::make_unique<Streamer>(std::move(start), std::move(options), io().get_executor());
        return *streamer_;
    }
    std::vector<std::string> happenings() {
        std::vector<std::string> out;
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) break;
            if (auto* error = std::get_if<ErrorEvent>(&*e)) {
                out.push_back(std::string("error ") + std::string(node_error_kind_name(error->kind)));
            } else if (auto* status = std::get_if<StreamStatusEvent>(&*e)) {
                if (out.empty() || out.back() != status->state) out.push_back(status->state);
            }
        }
        return out;
    }
    std::size_t video_starts() {
        std::lock_guard lock(starts_->mutex);
        return starts_->at.size();
    }
    rt::Instant first_start() {
        std::lock_guard lock(starts_->mutex);
        return starts_->at.front();
    }

    std::unique_ptr<p2p::testing::Harness> harness_ = p2p::testing::make_fake_harness();
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<VideoStarts> starts_ = std::make_shared<VideoStarts>();
    rt::BroadcastSender<NodeEvent> events_{rt::broadcast<NodeEvent>(64).sender};
    std::optional<rt::BroadcastReceiver<NodeEvent>> events_rx_;
    rt::Sender<NodeCommand> commands_;
    rt::Sender<transport::AcceptedPeer> accept_tx_;
    std::shared_ptr<transport::TransportEndpoint> endpoint_;
    std::unique_ptr<Streamer> streamer_;
    std::shared_ptr<rt::BlockingPool> pool_ = std::make_shared<rt::BlockingPool>("media-call", 2);
};

asio::awaitable<void> send_after(rt::Duration delay, transport::TicketSender& ticket, transport::EndpointTicket value) {
    co_await rt::sleep_for(delay);
    ticket.send(std::move(value));
}

// The pipeline starts once the endpoint's ticket names a way to reach it, or after 2 s without one.
TEST_F(LiveTiming, TheVideoStartWaitsAtMostTwoSecondsForAnAddress) {
    const p2p::SocketAddr lan(asio::ip::make_address("192.168.1.20"), 4433);
    const struct {
        const char* name;
        std::optional<rt::Duration> address_after;  // none: the ticket never names an address
        rt::Duration started_after;
    } rows[] = {
        {"never an address", std::nullopt, 2s},
        {"an address at once", 0ms, 0ms},
        {"an address after 700 ms", 700ms, 700ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        streamer_.reset();
        {
            std::lock_guard lock(starts_->mutex);
            starts_->at.clear();
        }
        auto ticket = rt::watch<transport::EndpointTicket>({});
        Streamer& s = make(std::move(ticket.sender));
        auto& sender = endpoint_->shared->ticket;
        transport::EndpointTicket reachable;
        reachable.lan_addrs = {lan};
        if (r.address_after == 0ms) sender.send(reachable);
        const rt::Instant began = clock_->now();
        std::optional<rt::AbortOnDrop<void>> later;
        if (r.address_after && *r.address_after > 0ms)
            later.emplace(rt::spawn(io().get_executor(), send_after(*r.address_after, sender, reachable)));
        (void)happenings();
        run(io(), s.handle_command(NodeCommand{cmd::GoLive{media::SourceId::window(3), QualityPreset::Smooth}}));
        EXPECT_EQ(happenings(), std::vector<std::string>{"starting"});
        ASSERT_EQ(video_starts(), 1u);
        EXPECT_EQ(first_start() - began, r.started_after);
        ASSERT_TRUE(s.live_record());
        EXPECT_EQ(s.live_record()->address.direct.size(), r.address_after ? 1u : 0u);
    }
}

// A restart asked for less than a minute after the last one ends the stream; a minute later it rebuilds.
TEST_F(LiveTiming, ARestartFiftyNineSecondsAfterTheLastEndsTheStreamSixtyOneRebuilds) {
    for (const auto& [since_last, ends] : {std::pair{59s, true}, {61s, false}}) {
        SCOPED_TRACE(since_last.count());
        streamer_.reset();
        {
            std::lock_guard lock(starts_->mutex);
            starts_->at.clear();
        }
        Streamer& s = make();
        LiveRecord record;
        record.start_deadline.reset();
        record.last_restart = clock_->now() - since_last;
        s.create_live(std::move(record));
        (void)happenings();
        run(io(), s.restart_requested());
        if (ends) {
            EXPECT_EQ(happenings(), (std::vector<std::string>{"stopping", "error mediaFailed", "offline"}));
            EXPECT_FALSE(s.live());
            EXPECT_FALSE(s.restart_running());
        } else {
            EXPECT_EQ(happenings(), std::vector<std::string>{});
            ASSERT_TRUE(s.live());
            EXPECT_EQ(s.live_record()->last_restart, clock_->now());
            EXPECT_TRUE(s.restart_running());
            for (int i = 0; i < 5000 && video_starts() == 0; ++i) {
                std::this_thread::sleep_for(1ms);
                p2p::testing::settle(io(), 0ms);
            }
            EXPECT_EQ(video_starts(), 1u) << "the rebuild starts the pipeline again";
        }
    }
}

asio::awaitable<AudioJobOutput> job_waiting_for(rt::OneshotReceiver<AudioJobOutput> rx) {
    auto out = co_await rx.recv();
    co_return out ? std::move(*out) : AudioJobOutput{};
}

// The stop step gives a running audio job what is left of its 5 s, but at least 200 ms.
TEST_F(LiveTiming, TheStopWaitsForAnAudioJobUntilItsFiveSecondsAreUpButAtLeastTwoHundredMilliseconds) {
    for (const auto& [age, waited] : {std::pair{rt::Duration(4900ms), rt::Duration(200ms)},
                                      {rt::Duration(1s), rt::Duration(4s)},
                                      {rt::Duration(6s), rt::Duration(200ms)}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
        streamer_.reset();
        Streamer& s = make();
        s.create_live(LiveRecord{});
        auto [job_tx, job_rx] = rt::oneshot<AudioJobOutput>();
        AudioJob job;
        job.started = clock_->now() - age;
        job.task = rt::spawn(io().get_executor(), job_waiting_for(std::move(job_rx)));
        s.set_audio_job(std::move(job));
        const rt::Instant began = clock_->now();
        run(io(), s.end_stream(std::nullopt, kEndByUser));
        EXPECT_EQ(clock_->now() - began, waited);
        EXPECT_FALSE(s.live());
        EXPECT_FALSE(s.audio_job().has_value()) << "the job is abandoned";
    }
    // A job that ends within its time is installed without waiting longer.
    streamer_.reset();
    Streamer& s = make();
    s.create_live(LiveRecord{});
    auto [job_tx, job_rx] = rt::oneshot<AudioJobOutput>();
    AudioJob job;
    job.started = clock_->now();
    job.task = rt::spawn(io().get_executor(), job_waiting_for(std::move(job_rx)));
    s.set_audio_job(std::move(job));
    AudioJobOutput output;
    output.audio.audio_control = std::make_shared<media::AudioCaptureControl>();
    ASSERT_TRUE(job_tx.send(std::move(output)));
    const rt::Instant began = clock_->now();
    run(io(), s.end_stream(std::nullopt, kEndByUser));
    EXPECT_EQ(clock_->now() - began, rt::Duration(0));
    EXPECT_FALSE(s.media().audio_control) << "installed, then stopped with the stream";
}

}  // namespace live_timing
}  // namespace qm::node::streamer
