// Going live and ending a stream where the time matters, on the virtual clock: the wait for an address, the
// spacing of pipeline restarts and the stop step's wait for a running audio job.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
    Streamer& make(std::optional<transport::TicketSender> ticket = std::nullopt,
                   bool skip_address_wait = false, std::optional<MediaStarts> media = std::nullopt,
                   AudioMode audio_mode = AudioMode::None) {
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
        start.video_holder = video_holder_ ? video_holder_ : holder();
        start.video_host = host;
        start.audio_holder = audio_holder_ ? audio_holder_ : holder();
        start.audio_host = host;
        start.blocking = pool_;
        start.audio_mode = audio_mode;  // none by default: the video start is what these tests time
        if (ticket) {
            auto [accept_tx, accept_rx] = rt::channel<transport::AcceptedPeer>(1);
            accept_tx_ = std::move(accept_tx);
            transport::EndpointConfig config;
            config.skip_address_wait = skip_address_wait;
            auto shared = std::make_shared<transport::EndpointShared>(
                config, io().get_executor(), harness_->endpoint(5), std::move(accept_rx));
            shared->ticket = std::move(*ticket);
            endpoint_ = std::make_shared<transport::TransportEndpoint>(nullptr, shared, rt::JoinHandle<void>{});
            start.endpoint = endpoint_;
        }
        StreamerOptions options;
        options.media = media ? std::move(*media) : counting_starts(starts_);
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
    std::shared_ptr<MediaHolder> video_holder_;  // the streamer's first holders, when the test keeps them
    std::shared_ptr<MediaHolder> audio_holder_;
};

asio::awaitable<void> send_after(rt::Duration delay, transport::TicketSender& ticket, transport::EndpointTicket value) {
    co_await rt::sleep_for(delay);
    ticket.send(std::move(value));
}

// The pipeline starts once the endpoint's ticket names a way to reach it, or after 2 s without one; at once
// when the endpoint says not to wait.
TEST_F(LiveTiming, TheVideoStartWaitsAtMostTwoSecondsForAnAddress) {
    const p2p::SocketAddr address(asio::ip::make_address("11.0.0.20"), 4433);
    const struct {
        const char* name;
        std::optional<rt::Duration> address_after;  // none: the ticket never names an address
        rt::Duration started_after;
        bool skip_wait{false};
    } rows[] = {
        {"never an address", std::nullopt, 2s},
        {"an address at once", 0ms, 0ms},
        {"an address after 700 ms", 700ms, 700ms},
        {"no wait, an address after 700 ms", 700ms, 0ms, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        streamer_.reset();
        {
            std::lock_guard lock(starts_->mutex);
            starts_->at.clear();
        }
        auto ticket = rt::watch<transport::EndpointTicket>({});
        Streamer& s = make(std::move(ticket.sender), r.skip_wait);
        auto& sender = endpoint_->shared->ticket;
        transport::EndpointTicket reachable;
        reachable.public_addrs = {address};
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
        EXPECT_EQ(s.live_record()->address.direct.size(), r.address_after && !r.skip_wait ? 1u : 0u);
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

// Media starts whose chosen call of each medium waits until the test opens the gate; every pipeline and
// capture they make keeps its channels open, and the test can send on the latest pipeline's events.
struct GatedStarts {
    std::mutex mutex;
    std::size_t video_calls{0};
    std::size_t audio_calls{0};
    std::size_t video_gated{0};  // the call (from 1) that waits; 0: none
    std::size_t audio_gated{0};
    std::promise<void> gate;
    std::shared_future<void> opened{gate.get_future().share()};
    bool open{false};
    std::vector<rt::ThreadSender<media::EncodedVideoFrame>> frames;
    std::vector<rt::ThreadSender<media::PipelineEvent>> events;
    std::vector<rt::ThreadSender<media::AudioPacket>> packets;
    std::vector<rt::ThreadSender<media::AudioCaptureEvent>> capture_events;

    void open_gate() {
        std::lock_guard lock(mutex);
        if (!open) gate.set_value();
        open = true;
    }
    std::size_t calls(bool video) {
        std::lock_guard lock(mutex);
        return video ? video_calls : audio_calls;
    }
};

MediaStarts gated_starts(std::shared_ptr<GatedStarts> g) {
    MediaStarts s;
    s.video =
        [g](MediaHostHandle, const std::shared_ptr<MediaHolder>& holder,
            const VideoPipelineRequest&) -> std::expected<media::VideoPipelineOutputs, media::MediaError> {
        auto frames = rt::thread_channel<media::EncodedVideoFrame>(4);
        auto events = rt::thread_channel<media::PipelineEvent>(4);
        bool wait = false;
        {
            std::lock_guard lock(g->mutex);
            wait = ++g->video_calls == g->video_gated;
            g->frames.push_back(std::move(frames.sender));
            g->events.push_back(std::move(events.sender));
        }
        if (wait) g->opened.wait();
        holder->with_slot([](MediaHolder::Slot& slot) { slot.object = std::make_shared<int>(0); });
        return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver),
                                           std::make_shared<media::EncoderControl>()};
    };
    s.audio =
        [g](MediaHostHandle, const std::shared_ptr<MediaHolder>& holder,
            const AudioCaptureRequest&) -> std::expected<media::AudioCaptureOutputs, media::MediaError> {
        auto packets = rt::thread_channel<media::AudioPacket>(8);
        auto events = rt::thread_channel<media::AudioCaptureEvent>(16);
        bool wait = false;
        {
            std::lock_guard lock(g->mutex);
            wait = ++g->audio_calls == g->audio_gated;
            g->packets.push_back(std::move(packets.sender));
            g->capture_events.push_back(std::move(events.sender));
        }
        if (wait) g->opened.wait();
        // The capture now lives in the holder, which alone can stop it (as a real start leaves it).
        holder->with_slot([](MediaHolder::Slot& slot) { slot.object = std::make_shared<int>(0); });
        return media::AudioCaptureOutputs{std::move(packets.receiver), std::move(events.receiver),
                                          std::make_shared<media::AudioCaptureControl>()};
    };
    return s;
}

class GivenUpSlots : public LiveTiming {
  protected:
    void TearDown() override {
        gated_->open_gate();  // the abandoned start ends, and with it the job that holds the old slot
        loop_.reset();
        // The stopped loop unwinds on the event loop: it must be gone before the streamer it runs in.
        p2p::testing::settle(io());
        LiveTiming::TearDown();
    }
    Streamer& make_running(AudioMode mode) {
        Streamer& s = make(std::nullopt, false, gated_starts(gated_), mode);
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        loop_commands_tx_ = std::move(tx);
        loop_commands_.emplace(std::move(rx));
        loop_.emplace(rt::spawn(io().get_executor(), s.run(*loop_commands_)));
        return s;
    }
    void command(NodeCommand c) {
        ASSERT_TRUE(loop_commands_tx_.try_send(std::move(c)).has_value());
        p2p::testing::settle(io(), 0ms);
    }
    // Real time for the media jobs on the pool, no virtual time.
    template <class Done>
    bool wait_for(Done done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            std::this_thread::sleep_for(1ms);
            p2p::testing::settle(io(), 0ms);
        }
        return done();
    }
    void go_live(Streamer& s) {
        command(NodeCommand{cmd::GoLive{media::SourceId::window(3), QualityPreset::Smooth}});
        ASSERT_TRUE(wait_for([&] { return s.live(); }));
    }

    std::shared_ptr<GatedStarts> gated_ = std::make_shared<GatedStarts>();
    rt::Sender<NodeCommand> loop_commands_tx_;
    std::optional<rt::Receiver<NodeCommand>> loop_commands_;
    std::optional<rt::AbortOnDrop<void>> loop_;
};

// A rebuild whose pipeline start outlives its 5 s ends the stream with mediaFailed; the slot it took is given
// up, and the next go-live starts a pipeline on a fresh one instead of failing internal for the engine's
// life.
TEST_F(GivenUpSlots, AStreamGoesLiveAgainAfterARebuildOutlivedItsFiveSeconds) {
    gated_->video_gated = 2;
    Streamer& s = make_running(AudioMode::None);
    go_live(s);
    {
        std::lock_guard lock(gated_->mutex);
        ASSERT_TRUE(gated_->events.back().try_send(media::pipeline_event::EncoderFailed{}));
    }
    ASSERT_TRUE(wait_for([&] { return gated_->calls(true) == 2; }))
        << "the rebuild's start waits at the gate";
    EXPECT_TRUE(s.restart_running());
    (void)happenings();
    p2p::testing::settle(io(), 5100ms);
    ASSERT_TRUE(wait_for([&] { return !s.live(); }));
    EXPECT_EQ(happenings(),
              (std::vector<std::string>{"starting", "stopping", "error mediaFailed", "offline"}))
        << "the status steps said starting until then";
    EXPECT_TRUE(s.video_slot().has_value()) << "a fresh slot in place of the one the rebuild kept";

    go_live(s);
    EXPECT_EQ(happenings(), std::vector<std::string>{"starting"}) << "no internal error";
    EXPECT_EQ(gated_->calls(true), 3u);
    EXPECT_TRUE(s.media().encoder);
}

// An audio job still starting when the stream stops is abandoned with the slot it took; the next stream's
// sound starts on a fresh one.
TEST_F(GivenUpSlots, TheNextStreamHasSoundAfterTheStopAbandonedAnAudioJob) {
    gated_->audio_gated = 2;
    Streamer& s = make_running(AudioMode::AllPcAudio);
    go_live(s);
    ASSERT_TRUE(s.live_record()->audio_running);
    command(NodeCommand{cmd::SetAudioMode{AudioMode::AllPcAudio}});
    ASSERT_TRUE(wait_for([&] { return gated_->calls(false) == 2; })) << "the job's start waits at the gate";
    ASSERT_TRUE(s.audio_job().has_value());
    (void)happenings();
    command(NodeCommand{cmd::Stop{}});
    p2p::testing::settle(io(), 5100ms);
    ASSERT_TRUE(wait_for([&] { return !s.live(); }));
    EXPECT_EQ(happenings(), (std::vector<std::string>{"stopping", "offline"}));
    EXPECT_FALSE(s.audio_job().has_value()) << "abandoned";
    EXPECT_TRUE(s.audio_slot().has_value()) << "a fresh slot in place of the one the job kept";

    go_live(s);
    EXPECT_EQ(happenings(), std::vector<std::string>{"starting"}) << "no internal error";
    EXPECT_EQ(gated_->calls(false), 3u);
    EXPECT_TRUE(s.live_record()->audio_running);
    EXPECT_TRUE(s.media().audio_control);
}

// A holder whose stop empties it and counts.
std::shared_ptr<MediaHolder> counting_holder(std::shared_ptr<std::atomic<int>> stops) {
    return std::make_shared<MediaHolder>(
        [stops](MediaHolder::Slot& slot) -> std::expected<void, media::MediaError> {
            if (!slot.object) return std::unexpected(media::MediaError::not_running());
            slot.object.reset();
            ++*stops;
            return {};
        });
}

// A pipeline whose rebuild's start returns only after the rebuild was given up is stopped as soon as the
// start returns, although its holder is not released (the engine keeps its first holder).
TEST_F(GivenUpSlots, APipelineStartedAfterItsRebuildWasGivenUpIsStoppedAtOnce) {
    auto stops = std::make_shared<std::atomic<int>>(0);
    video_holder_ = counting_holder(stops);
    gated_->video_gated = 2;
    Streamer& s = make_running(AudioMode::None);
    go_live(s);
    {
        std::lock_guard lock(gated_->mutex);
        ASSERT_TRUE(gated_->events.back().try_send(media::pipeline_event::EncoderFailed{}));
    }
    ASSERT_TRUE(wait_for([&] { return gated_->calls(true) == 2; }))
        << "the rebuild's start waits at the gate";
    EXPECT_EQ(stops->load(), 1) << "the rebuild stopped the first pipeline";
    p2p::testing::settle(io(), 5100ms);
    ASSERT_TRUE(wait_for([&] { return !s.live(); }));
    ASSERT_FALSE(video_holder_->holds_object()) << "the given-up start has not returned yet";

    gated_->open_gate();
    EXPECT_TRUE(wait_for([&] { return stops->load() == 2; })) << "the late pipeline is stopped";
    EXPECT_FALSE(video_holder_->holds_object());
    EXPECT_TRUE(wait_for([&] { return pool_->unfinished_jobs() == 0; })) << "the stop is done, nothing waits";
}

// A capture whose start returns only after the stop abandoned its job is stopped as soon as the start
// returns, although its holder is not released (the engine keeps its first holder for its whole life): no
// capture records for a stream that has ended, and the next stream's sound is its only capture.
TEST_F(GivenUpSlots, ACaptureStartedAfterTheStopAbandonedItsJobIsStoppedAtOnce) {
    auto stops = std::make_shared<std::atomic<int>>(0);
    audio_holder_ = counting_holder(stops);
    gated_->audio_gated = 2;
    Streamer& s = make_running(AudioMode::AllPcAudio);
    go_live(s);
    command(NodeCommand{cmd::SetAudioMode{AudioMode::AllPcAudio}});
    ASSERT_TRUE(wait_for([&] { return gated_->calls(false) == 2; })) << "the job's start waits at the gate";
    EXPECT_EQ(stops->load(), 1) << "the job stopped the go-live's capture first";
    command(NodeCommand{cmd::Stop{}});
    p2p::testing::settle(io(), 5100ms);
    ASSERT_TRUE(wait_for([&] { return !s.live(); }));
    ASSERT_FALSE(s.audio_job().has_value()) << "abandoned";
    ASSERT_FALSE(audio_holder_->holds_object()) << "the abandoned start has not returned yet";

    gated_->open_gate();
    EXPECT_TRUE(wait_for([&] { return stops->load() == 2; })) << "the late capture is stopped";
    EXPECT_FALSE(audio_holder_->holds_object());
    EXPECT_TRUE(wait_for([&] { return pool_->unfinished_jobs() == 0; })) << "the stop is done, nothing waits";
}

}  // namespace live_timing
}  // namespace qm::node::streamer
