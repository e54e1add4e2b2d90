// The streamer end to end on real media: one viewer's recording read by Debian's tools (ffprobe the frames,
// opusinfo and opusdec with sox the sound, python3-nacl the signatures), and four viewers at once, one of
// them behind a lossy link.
#include "node/streamer/media/live_media_fixture.hpp"

namespace qm::node::streamer {
namespace {

namespace impair = qm::testing::impair;

TEST_F(LiveMediaOverQuic, AViewerRecordsTheWindowAndTheSoundAsTheEncodersMadeThem) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording recording;
    auto& watch = recording_viewer(52, *invite, recording);
    // Ten seconds of frames at 60 a second, with a generous limit for a loaded machine.
    ASSERT_TRUE(run_until([&] { return recording.numbers.size() >= 600; }, 240s))
        << "frames accepted: " << watch.frames_accepted() << ", refused: " << watch.frames_refused();
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    ASSERT_TRUE(run_until([&] { return !streamer_->live(); }, 30s));
    run_for(200ms);
    EXPECT_EQ(watch.frames_refused(), 0u);

    // Every frame the viewer got is its encoder's, byte for byte; the first is a key frame.
    ASSERT_FALSE(recording.numbers.empty());
    EXPECT_TRUE(recording.key_frames.front());
    const Alignment aligned = expect_encoders_frames(recording);
    if (HasFailure()) return;
    const std::string viewer_file = write_file("viewer.h264", recording.payloads);
    if (aligned.contiguous) {
        std::vector<std::vector<std::uint8_t>> same_span;
        {
            std::lock_guard lock(encoder_.mutex);
            same_span.assign(encoder_.frames.begin() + static_cast<std::ptrdiff_t>(aligned.first),
                             encoder_.frames.begin() +
                                 static_cast<std::ptrdiff_t>(aligned.first + recording.payloads.size()));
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


// Noise, so that the lossy link loses enough packets for the streamer to switch its viewer to
// error-corrected datagrams.
using FourViewersOverQuic = NoisyLiveMediaOverQuic;

TEST_F(FourViewersOverQuic, EveryViewerGetsTheEncodersFramesTheLossyOneRebuiltFromShards) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";

    // The lossy viewer comes through the seeded proxy with 30 ms of delay each way (a round trip long enough
    // for error correction to be worth it), from 11.0.0.3 as the streamer sees it. It starts with a fifth of
    // the packets lost each way, so that even a loaded machine's stream loses enough of them for the
    // streamer to switch the viewer to error-corrected datagrams, then loses 2 %.
    const auto proxied = proxy_to_streamer(2026);
    impair::UdpImpairProxy& proxy = *proxied;
    impair::Impairment lossy;
    lossy.loss = 0.2;
    lossy.delay = 30ms;
    proxy.impair_both(lossy);

    std::array<Recording, 4> recordings;
    std::vector<WatchDriver*> watches;
    watches.push_back(&recording_viewer(60, *invite, recordings[0], 1));
    watches.push_back(&recording_viewer(61, *invite, recordings[1], 2));
    watches.push_back(&recording_viewer(62, *invite, recordings[2], 4));
    watches.push_back(&recording_viewer(63, *invite, recordings[3], 1, proxy.address()));
    const auto& lossy_link = *watches[3]->link().link;
    const auto shards_rebuilt = [&] {
        return lossy_link.counters().get(transport::LinkCounter::blocks_recovered) +
               lossy_link.counters().get(transport::LinkCounter::blocks_repaired);
    };
    const auto shards_taken = [&] { return lossy_link.counters().get(transport::LinkCounter::blocks_completed); };
    // Every viewer gets frames, and the lossy one takes them as shards; then, at 2 %, it has rebuilt frames
    // from their shards (a lost shard made up for by parity or a repair) and gets 120 more. Generous limits
    // for a loaded machine.
    const auto counts = [&] {
        std::string out;
        for (std::size_t i = 0; i < watches.size(); ++i)
            out += " viewer " + std::to_string(i) + ": " + std::to_string(recordings[i].numbers.size()) + " frames, " +
                   std::to_string(watches[i]->frames_refused()) + " refused;";
        const auto& c = lossy_link.counters();
        out += " lossy: blocks completed " + std::to_string(c.get(transport::LinkCounter::blocks_completed)) +
               ", recovered " + std::to_string(c.get(transport::LinkCounter::blocks_recovered)) + ", repaired " +
               std::to_string(c.get(transport::LinkCounter::blocks_repaired)) + ", frames lost " +
               std::to_string(c.get(transport::LinkCounter::frames_lost)) + "; proxy lost " +
               std::to_string(proxy.counters(impair::Direction::ToClient).lost_random);
        return out;
    };
    ASSERT_TRUE(run_until([&] { return shards_taken() > 0; }, 180s)) << counts();
    lossy.loss = 0.02;
    proxy.impair_both(lossy);
    const std::size_t before = recordings[3].numbers.size();
    ASSERT_TRUE(run_until(
        [&] {
            return shards_rebuilt() > 0 && recordings[3].numbers.size() >= before + 120 &&
                   std::all_of(recordings.begin(), recordings.end(),
                               [](const Recording& r) { return r.numbers.size() >= 240; });
        },
        180s))
        << counts();
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    ASSERT_TRUE(run_until([&] { return !streamer_->live(); }, 30s));

    // Whatever way they came, every frame delivered is the encoder's, byte for byte.
    for (std::size_t i = 0; i < watches.size(); ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_EQ(watches[i]->frames_refused(), 0u);
        (void)expect_encoders_frames(recordings[i]);
    }
}

}  // namespace
}  // namespace qm::node::streamer
