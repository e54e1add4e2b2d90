#pragma once
// The streamer end to end on real media, the suite's fixture: the engine goes live on an animated window of
// an X server of its own, with the whole sound of a PulseAudio server of its own (a sine playing into its
// null sink), captured, encoded by libx264 and libopus, signed and sent over real QUIC to viewers speaking
// the viewer's side of the protocol. The viewers record what arrives. A test-only wrapper round the media
// starts keeps what the encoders made, so every delivered frame is compared with its encoder's bytes, and
// the system's encoders are reached through a registry a test can make fail.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/audio/support/ogg_opus_writer.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/capture_support/animation.hpp"
#include "media/encoder/encode_thread.hpp"
#include "media/support/x_server.hpp"
#include "node/audio_calls.hpp"
#include "node/media_environment.hpp"
#include "node/streamer/media/faulty_encoders.hpp"
#include "node/streamer/support/quic_fixture.hpp"
#include "node/video_calls.hpp"
#include "proto/datagram.hpp"
#include "proto/invite.hpp"
#include "support/impair/udp_impair_proxy.hpp"

namespace qm::node::streamer {

using namespace std::chrono_literals;
using media::testing::Animation;
using media::testing::PulseServer;
namespace mt = media::testing;

// What the encoders handed the streamer, in order.
struct EncoderSide {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<bool> key_frames;
    std::size_t audio_packets{0};

    std::size_t frame_count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

// One viewer's recording.
struct Recording {
    std::vector<std::uint32_t> numbers;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<bool> key_frames;
    std::vector<std::vector<std::uint8_t>> first_frame_signed;  // label-free: header then payload
    std::vector<std::vector<std::uint8_t>> audio_datagrams;
};

class LiveMediaOverQuic : public StreamerOverQuic {
  protected:
    virtual Animation::Picture picture() const { return Animation::Picture::Bar; }

    void SetUp() override {
        // The X server, the sound server and the tone start inside the suite's network namespace.
        QM_REQUIRE_FACILITY("network namespaces", transport::testing::enter_private_network(),
                            "run the suite as root: it makes a network namespace of its own");
        QM_REQUIRE_FACILITY("a PulseAudio server and its tools", PulseServer::tools_present(),
                            qm::testing::package("pulseaudio"));
        QM_REQUIRE_FACILITY("ffprobe, opusinfo, opusdec and sox",
                            mt::have_program("ffprobe") && mt::have_program("opusinfo") &&
                                mt::have_program("opusdec") && mt::have_program("sox"),
                            qm::testing::package("ffmpeg opus-tools sox"));
        auto x = mt::XServer::start({.width = 640, .height = 480});
        ASSERT_TRUE(x.has_value()) << x.error();
        x_ = std::move(*x);
        animation_.emplace(x_->display(), 320, 240, picture());
        ASSERT_TRUE(animation_->ok());
        animation_->start();
        std::string error;
        sound_ = PulseServer::start(error);
        ASSERT_NE(sound_, nullptr) << error;
        tone_.emplace(sound_->play_tone(440.0, 120.0));
        ASSERT_NE(tone_->pid(), 0);
        events_rx_.emplace(events_.subscribe());
        folder_ = std::filesystem::temp_directory_path() / ("qm-live-media-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        StreamerOverQuic::SetUp();
    }
    void TearDown() override {
        StreamerOverQuic::TearDown();
        std::lock_guard lock(relays_mutex_);
        relays_.clear();  // the pipeline and the capture have stopped: their channels are closed
        tone_.reset();
        sound_.reset();
        animation_.reset();
        x_.reset();
        std::filesystem::remove_all(folder_);
    }

    void prepare(StreamerStart& start, StreamerOptions& options) override {
        const auto host = std::make_shared<MediaHost>(std::thread::id{});
        start.video_holder = make_video_pipeline_holder();
        start.video_host = host;
        start.audio_holder = make_audio_capture_holder();
        start.audio_host = host;
        start.blocking = std::make_shared<rt::BlockingPool>("media-call", 2);
        start.media = MediaEnvironment{x_->display(), sound_->address()};
        start.audio_mode = AudioMode::AllPcAudio;
        start.current_invite = invite_tx_;
        options.media = recording_starts(start.media);
    }

    // The node's own starts on the engine's display and server, each output passed on through a relay
    // thread that keeps a copy first.
    // The system's encoders are reached through the switches' registry.
    MediaStarts recording_starts(const MediaEnvironment& environment) {
        MediaStarts starts = default_media_starts(environment);
        auto pipeline_environment = video_pipeline_environment(environment);
        pipeline_environment.encoder = [encoders = std::make_shared<testing::FaultyEncoders>(encoders_)](
                                           rt::ThreadSender<media::EncodedVideoFrame> frames) {
            return media::encode_thread_launcher(std::move(frames), encoders);
        };
        starts.video = [this, pipeline_environment](MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder,
                                                    const VideoPipelineRequest& request) {
            auto started = start_video_pipeline_call(std::move(host), holder, request, pipeline_environment);
            if (!started) return started;
            ++video_starts_;
            auto relay = rt::thread_channel<media::EncodedVideoFrame>(2);
            std::lock_guard lock(relays_mutex_);
            relays_.emplace_back([this, in = std::move(started->frames), out = std::move(relay.sender)]() mutable {
                for (;;) {
                    auto frame = in.recv();
                    if (!frame) return;
                    {
                        std::lock_guard lock(encoder_.mutex);
                        const auto bytes = frame->payload.bytes();
                        encoder_.frames.emplace_back(bytes.begin(), bytes.end());
                        encoder_.key_frames.push_back(frame->key_frame);
                    }
                    (void)out.send(std::move(*frame));
                }
            });
            started->frames = std::move(relay.receiver);
            return started;
        };
        starts.audio = [this, audio = starts.audio](MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder,
                                                    const AudioCaptureRequest& request) {
            auto started = audio(std::move(host), holder, request);
            if (!started) return started;
            auto relay = rt::thread_channel<media::AudioPacket>(8);
            std::lock_guard lock(relays_mutex_);
            relays_.emplace_back([this, in = std::move(started->packets), out = std::move(relay.sender)]() mutable {
                for (;;) {
                    auto packet = in.recv();
                    if (!packet) return;
                    {
                        std::lock_guard lock(encoder_.mutex);
                        ++encoder_.audio_packets;
                    }
                    (void)out.send(std::move(*packet));
                }
            });
            started->packets = std::move(relay.receiver);
            return started;
        };
        return starts;
    }

    // Goes live on the animated window with the default preset; the invite code once it is published.
    std::optional<ss::InviteCode> go_live_on_the_window() {
        EXPECT_TRUE(commands_.try_send(
            NodeCommand{cmd::GoLive{media::SourceId::window(animation_->window()), QualityPreset::Smooth}}));
        return published_invite();
    }

    // A seeded proxy in front of the streamer's endpoint, taking viewers at 11.0.0.2 and reaching the streamer
    // from 11.0.0.3; unimpaired until the test says otherwise.
    std::unique_ptr<qm::testing::impair::UdpImpairProxy> proxy_to_streamer(std::uint64_t seed) {
        asio::ip::udp::endpoint streamer_address;
        for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses())
            if (local.address().is_v4()) streamer_address = {asio::ip::make_address("11.0.0.1"), local.port()};
        return std::make_unique<qm::testing::impair::UdpImpairProxy>(
            streamer_address, qm::testing::impair::ProxyOptions{.seed = seed,
                                                                .listen = {asio::ip::make_address("11.0.0.2"), 0},
                                                                .server_side = asio::ip::make_address("11.0.0.3")});
    }

    // The stream's invite code, once the first frame has published its invite.
    std::optional<ss::InviteCode> published_invite() {
        auto invites = invite_tx_.subscribe();
        if (!run_until([&] { return invites.borrow() != nullptr; }, 30s)) return std::nullopt;
        const CurrentInvite current = invites.borrow();
        auto ticket = proto::parse_invite(current->link, true, static_cast<std::uint64_t>(std::time(nullptr)));
        EXPECT_TRUE(ticket.has_value());
        if (!ticket) return std::nullopt;
        return ss::InviteCode(std::span<const std::uint8_t, 16>(ticket->stream_token.bytes));
    }

    // A viewer that dials from 11.0.0.`address`, or through `via`, and records what it accepts.
    WatchDriver& recording_viewer(std::uint8_t seed, const ss::InviteCode& invite, Recording& recording,
                                  int address = 1, std::optional<asio::ip::udp::endpoint> via = {}) {
        const auto record = [&recording](WatchOptions& options) {
            options.rebuilds_fec = true;
            options.on_accepted_frame = [&recording](const transport::ReceivedFrame& frame) {
                recording.numbers.push_back(frame.header.frame_seq);
                const auto payload = frame.payload.bytes;
                recording.payloads.emplace_back(payload.begin(), payload.end());
                recording.key_frames.push_back(viewer_key_frame(frame));
                if (recording.first_frame_signed.empty()) {
                    std::vector<std::uint8_t> whole(frame.header_bytes.bytes.begin(), frame.header_bytes.bytes.end());
                    whole.insert(whole.end(), payload.begin(), payload.end());
                    recording.first_frame_signed.push_back(std::move(whole));
                }
            };
            options.on_datagram = [&recording](std::span<const std::uint8_t> datagram) {
                if (!datagram.empty() && datagram[0] == static_cast<std::uint8_t>(proto::DatagramTag::Audio))
                    recording.audio_datagrams.emplace_back(datagram.begin(), datagram.end());
            };
        };
        return connect_viewer(seed, invite, proto::kCurrentVersion, address, record, via);
    }

    // Every frame of `recording` is one of its encoder's, byte for byte, with the same key-frame flag, in the
    // encoder's order: taken by their numbers (frames rebuilt from shards can overtake others), each is looked
    // for after the last one found, since the streamer numbers only the frames it took (none before the live
    // record exists, none its forwarder's full queue dropped). `first` is the encoder's index of the lowest
    // number; `contiguous` tells whether the frames were consecutive there, arriving in order.
    struct Alignment {
        std::size_t first{0};
        bool contiguous{true};
    };
    Alignment expect_encoders_frames(const Recording& recording) {
        Alignment out;
        if (recording.numbers.empty()) {
            ADD_FAILURE() << "no frames recorded";
            return out;
        }
        std::vector<std::size_t> order(recording.numbers.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return recording.numbers[a] < recording.numbers[b]; });
        std::lock_guard lock(encoder_.mutex);
        auto from = encoder_.frames.begin();
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t i = order[k];
            const auto found = std::find(from, encoder_.frames.end(), recording.payloads[i]);
            if (found == encoder_.frames.end()) {
                ADD_FAILURE() << "frame " << recording.numbers[i] << " is not its encoder's";
                return out;
            }
            const auto n = static_cast<std::size_t>(found - encoder_.frames.begin());
            if (k == 0) out.first = n;
            if (k > 0 && (found != from || i != order[k - 1] + 1 ||
                          recording.numbers[i] == recording.numbers[order[k - 1]]))
                out.contiguous = false;
            EXPECT_EQ(recording.key_frames[i], encoder_.key_frames[n]) << "frame " << recording.numbers[i];
            from = found + 1;
        }
        return out;
    }

    // Errors and stream states the streamer reported since the last call, in order.
    std::vector<std::string> happenings() {
        std::vector<std::string> out;
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) {
                if (e.error().error == rt::RtError::Lagged) continue;
                break;
            }
            if (const auto* error = std::get_if<ErrorEvent>(&*e)) {
                out.push_back(std::string("error ") + std::string(node_error_kind_name(error->kind)));
            } else if (const auto* status = std::get_if<StreamStatusEvent>(&*e)) {
                if (out.empty() || out.back() != status->state) out.push_back(status->state);
            }
        }
        return out;
    }
    // Runs until the streamer reports `what` (an error or a state), keeping what it reported on the way.
    bool run_until_reported(const std::string& what, std::vector<std::string>& seen, std::chrono::milliseconds limit) {
        return run_until(
            [&] {
                for (auto& h : happenings()) seen.push_back(std::move(h));
                return std::find(seen.begin(), seen.end(), what) != seen.end();
            },
            limit);
    }
    static bool viewer_key_frame(const transport::ReceivedFrame& frame) {
        return session::viewer::is_key_frame_flags(frame.header.flags());
    }

    std::string write_file(const std::string& name, const std::vector<std::vector<std::uint8_t>>& units) {
        const auto path = (folder_ / name).string();
        std::ofstream out(path, std::ios::binary);
        for (const auto& unit : units)
            out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
        return path;
    }

    std::unique_ptr<mt::XServer> x_;
    std::optional<Animation> animation_;
    std::unique_ptr<PulseServer> sound_;
    std::optional<mt::ChildProcess> tone_;
    std::filesystem::path folder_;
    rt::WatchSender<CurrentInvite> invite_tx_{rt::watch<CurrentInvite>({}).sender};
    EncoderSide encoder_;
    std::shared_ptr<testing::EncoderSwitches> encoders_ = std::make_shared<testing::EncoderSwitches>();
    std::optional<rt::BroadcastReceiver<NodeEvent>> events_rx_;
    std::atomic<int> video_starts_{0};  // pipelines started, rebuilds included
    std::mutex relays_mutex_;  // the starts run on the media calls' blocking threads
    std::vector<std::jthread> relays_;
};

// Noise no encoder can predict: every frame is as large as the bitrate allows, so a lossy or slow link loses
// or delays enough of it for the streamer to act (switch the viewer to error-corrected datagrams, give up
// late frames).
class NoisyLiveMediaOverQuic : public LiveMediaOverQuic {
  protected:
    Animation::Picture picture() const override { return Animation::Picture::Noise; }
};

}  // namespace qm::node::streamer
