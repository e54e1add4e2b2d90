// The streamer end to end on real media: the engine goes live on an animated window of an X server of its
// own, with the whole sound of a PulseAudio server of its own (a sine playing into its null sink), captured,
// encoded by libx264 and libopus, signed and sent over real QUIC to viewers speaking the viewer's side of the
// protocol. The viewers record what arrives; Debian's tools read the recordings: ffprobe the frames, opusinfo
// and opusdec with sox the sound, python3-nacl the signatures. A test-only wrapper round the media starts
// keeps what the encoders made, so every delivered frame is compared with its encoder's bytes.
#include <gmock/gmock.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/audio/support/ogg_opus_writer.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/capture_support/animation.hpp"
#include "media/support/x_server.hpp"
#include "node/audio_calls.hpp"
#include "node/streamer/support/quic_fixture.hpp"
#include "node/video_calls.hpp"
#include "proto/datagram.hpp"
#include "proto/invite.hpp"

namespace qm::node::streamer {
namespace {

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
        animation_.emplace(x_->display(), 320, 240);
        ASSERT_TRUE(animation_->ok());
        animation_->start();
        std::string error;
        sound_ = PulseServer::start(error);
        ASSERT_NE(sound_, nullptr) << error;
        tone_.emplace(sound_->play_tone(440.0, 120.0));
        ASSERT_NE(tone_->pid(), 0);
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
    MediaStarts recording_starts(const MediaEnvironment& environment) {
        MediaStarts starts = default_media_starts(environment);
        starts.video = [this, video = starts.video](MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder,
                                                    const VideoPipelineRequest& request) {
            auto started = video(std::move(host), holder, request);
            if (!started) return started;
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

    WatchDriver& recording_viewer(std::uint8_t seed, const ss::InviteCode& invite, Recording& recording) {
        return connect_viewer(seed, invite, proto::kCurrentVersion, 1, [&recording](WatchOptions& options) {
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
        });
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
    std::mutex relays_mutex_;  // the starts run on the media calls' blocking threads
    std::vector<std::jthread> relays_;
};

TEST_F(LiveMediaOverQuic, AViewerRecordsTheWindowAndTheSoundAsTheEncodersMadeThem) {
    ASSERT_TRUE(commands_.try_send(
        NodeCommand{cmd::GoLive{media::SourceId::window(animation_->window()), QualityPreset::Smooth}}));
    const auto invite = published_invite();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording recording;
    auto& watch = recording_viewer(52, *invite, recording);
    // Five seconds of frames at 60 a second, with a generous limit for a loaded machine.
    ASSERT_TRUE(run_until([&] { return recording.numbers.size() >= 300; }, 120s))
        << "frames accepted: " << watch.frames_accepted() << ", refused: " << watch.frames_refused();
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    ASSERT_TRUE(run_until([&] { return !streamer_->live(); }, 30s));
    run_for(200ms);
    EXPECT_EQ(watch.frames_refused(), 0u);

    // Every frame the viewer got is its encoder's, byte for byte; the first is a key frame.
    ASSERT_FALSE(recording.numbers.empty());
    EXPECT_TRUE(recording.key_frames.front());
    bool contiguous = true;
    std::size_t offset = 0;  // frames the pipeline made before the live record existed get no number
    {
        std::lock_guard lock(encoder_.mutex);
        const auto first = std::find(encoder_.frames.begin(), encoder_.frames.end(), recording.payloads.front());
        ASSERT_NE(first, encoder_.frames.end()) << "the first frame the viewer got is no encoder's";
        ASSERT_GE(static_cast<std::size_t>(first - encoder_.frames.begin()), recording.numbers.front());
        offset = static_cast<std::size_t>(first - encoder_.frames.begin()) - recording.numbers.front();
        for (std::size_t i = 0; i < recording.numbers.size(); ++i) {
            const std::size_t n = recording.numbers[i] + offset;
            ASSERT_LT(n, encoder_.frames.size()) << "frame " << n;
            ASSERT_EQ(recording.payloads[i], encoder_.frames[n]) << "frame " << n;
            EXPECT_EQ(recording.key_frames[i], encoder_.key_frames[n]) << "frame " << n;
            if (i > 0 && n != recording.numbers[i - 1] + 1) contiguous = false;
        }
    }
    const std::string viewer_file = write_file("viewer.h264", recording.payloads);
    if (contiguous) {
        std::vector<std::vector<std::uint8_t>> same_span;
        {
            std::lock_guard lock(encoder_.mutex);
            same_span.assign(encoder_.frames.begin() + static_cast<std::ptrdiff_t>(recording.numbers.front() + offset),
                             encoder_.frames.begin() + static_cast<std::ptrdiff_t>(recording.numbers.back() + offset + 1));
        }
        const std::string encoder_file = write_file("encoder.h264", same_span);
        const auto compared = mt::run_command("cmp '" + viewer_file + "' '" + encoder_file + "'");
        EXPECT_EQ(compared.status, 0) << compared.output;
    }
    const auto streams = mt::run_command(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=codec_name,profile,nb_read_packets "
        "-of default=nw=1 '" + viewer_file + "'");
    EXPECT_EQ(streams.status, 0) << streams.output;
    EXPECT_THAT(streams.output, ::testing::HasSubstr("codec_name=h264"));
    EXPECT_THAT(streams.output, ::testing::HasSubstr("profile=High"));
    EXPECT_THAT(streams.output, ::testing::HasSubstr("nb_read_packets=" + std::to_string(recording.payloads.size())));
    const auto first = mt::run_command("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                       "-read_intervals %+#1 -of csv=p=0 '" + viewer_file + "'");
    EXPECT_EQ(first.output.substr(0, 1), "1") << first.output;

    // The sound: signed datagrams whose current packets make an Ogg Opus file of the sine.
    ASSERT_GE(recording.audio_datagrams.size(), 200u);
    const auto key = proto::parse_public_key(identity_->public_key());
    ASSERT_TRUE(key.has_value());
    // The stream's tag, from the header of a frame the viewer checked.
    proto::StreamId8 tag{};
    std::copy_n(recording.first_frame_signed.front().begin() + 16, 8, tag.bytes.begin());
    const std::string sound_file = (folder_ / "viewer.opus").string();
    {
        mt::OggOpusWriter writer(sound_file);
        for (const auto& datagram : recording.audio_datagrams) {
            auto packet = proto::decode_audio_datagram(datagram);
            ASSERT_TRUE(packet.has_value());
            ASSERT_TRUE(proto::verify_signed_parts(*key, proto::audio_signing_parts(tag, *packet),
                                                   packet->datagram.last<proto::kSignatureSize>())
                            .has_value());
            writer.write_packet(packet->opus_cur, 480);
        }
    }
    const auto info = mt::run_command("opusinfo '" + sound_file + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_THAT(info.output, ::testing::HasSubstr("Channels: 2"));
    EXPECT_THAT(info.output, ::testing::HasSubstr("Original sample rate: 48000"));
    EXPECT_THAT(info.output, ::testing::ContainsRegex("Packet duration: +10.0ms \\(max\\), +10.0ms \\(avg\\), +10.0ms \\(min\\)"));
    const auto decoded = mt::run_command("opusdec --quiet '" + sound_file + "' '" + sound_file + ".wav'");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_NEAR(mt::rough_frequency(sound_file + ".wav"), 440.0, 15.0);

    // python3-nacl checks a frame's and an audio packet's signature, over the stream's own tag.
    const auto& whole = recording.first_frame_signed.front();
    const auto header = std::span<const std::uint8_t>(whole).first(transport::kFrameHeaderBytes);
    const auto payload = std::span<const std::uint8_t>(whole).subspan(transport::kFrameHeaderBytes);
    std::vector<std::uint8_t> frame_message;
    for (const auto part : proto::frame_signing_parts(header.first<transport::kFrameHeaderBytes>(), payload))
        frame_message.insert(frame_message.end(), part.begin(), part.end());
    EXPECT_TRUE(testing::nacl_verifies(identity_->public_key().bytes, frame_message,
                                       header.subspan(transport::kFrameSignedHeaderBytes, proto::kSignatureSize)));
    const auto audio = proto::decode_audio_datagram(recording.audio_datagrams.front());
    ASSERT_TRUE(audio.has_value());
    std::vector<std::uint8_t> audio_message;
    for (const auto part : proto::audio_signing_parts(tag, *audio))
        audio_message.insert(audio_message.end(), part.begin(), part.end());
    EXPECT_TRUE(testing::nacl_verifies(identity_->public_key().bytes, audio_message,
                                       audio->datagram.last(proto::kSignatureSize)));
}

}  // namespace
}  // namespace qm::node::streamer
