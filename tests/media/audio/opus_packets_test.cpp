// Opus packets: the TOC check, what the chunk encoder does around the codec (loss setting, packet checks,
// sequence numbers, drops), and real libopus output read back by opusinfo and opusdec.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <vector>

#include "media/audio/chunk_encoder.hpp"
#include "media/audio/opus_codec.hpp"
#include "media/audio/opus_toc.hpp"
#include "media/audio/support/ogg_opus_writer.hpp"
#include "media/audio/support/tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::ElementsAre;

// Each row gives a packet's raw bytes and the length the parser must read from them. No value
// means the length can't be known, which differs from a code 3 packet that counts zero frames and
// so lasts 0.
TEST(OpusToc, DurationOfEachConfigurationFamilyAndFrameCode) {
    struct Case {
        std::vector<std::uint8_t> packet;
        std::optional<std::uint32_t> duration_us;
    };
    // Builds the TOC byte: configuration in the top five bits, stereo flag 0x04, frame code in the
    // low two. For example toc(18, 0) is 0x90 | 0x04 = 0x94, the byte the encoder tests below use.
    auto toc = [](unsigned config, unsigned code) { return static_cast<std::uint8_t>(config << 3 | 0x04 | code); };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{toc(0, 0)}, 10'000},        // SILK 10 ms
        {{toc(1, 0)}, 20'000},
        {{toc(2, 0)}, 40'000},
        {{toc(11, 0)}, 60'000},
        {{toc(12, 0)}, 10'000},       // hybrid
        {{toc(13, 0)}, 20'000},
        {{toc(16, 0)}, 2'500},        // CELT
        {{toc(17, 0)}, 5'000},
        {{toc(18, 0)}, 10'000},
        {{toc(31, 0)}, 20'000},
        {{toc(17, 1)}, 10'000},       // two 5 ms frames
        {{toc(17, 2), 1}, 10'000},
        {{toc(18, 1)}, 20'000},
        {{toc(16, 3), 4}, 10'000},    // code 3: the count is in the second byte's low 6 bits
        {{toc(16, 3), 0xC4}, 10'000}, // padding and VBR flags do not count
        {{toc(18, 3), 0}, 0},
        {{toc(18, 3)}, std::nullopt}, // a one-byte code-3 packet has no count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        EXPECT_EQ(opus_packet_duration_us(c.packet), c.duration_us);
    }
}

// A stand-in codec that records the loss settings and returns scripted packets.
class ScriptedCodec final : public AudioChunkCodec {
  public:
    // Logs each call, so a test sees how often the loss was set as well as the values.
    std::expected<void, MediaError> set_packet_loss_percent(int percent) override {
        losses.push_back(percent);
        return {};
    }
    // Room and first sample are noted before any scripted outcome, so they are there for failing
    // calls too. A failure wins over a length override, which wins over the packet bytes. The copy
    // needs a packet no longer than the room offered.
    std::expected<std::size_t, MediaError> encode(std::span<const float, kChunkSamples> chunk,
                                                  std::span<std::uint8_t> out) override {
        room.push_back(out.size());
        first_samples.push_back(chunk[0]);
        if (fail) return std::unexpected(MediaError::codec_error("opus encode"));
        if (length_override) return *length_override;
        std::copy(packet.begin(), packet.end(), out.begin());
        return packet.size();
    }

    std::vector<int> losses;
    std::vector<std::size_t> room;
    std::vector<float> first_samples;
    std::vector<std::uint8_t> packet{0x94, 0xAA, 0xBB};  // CELT 10 ms, stereo, one frame
    // Returned in place of the packet's size with nothing written, so a test can claim 501 bytes
    // without overrunning the 500-byte room.
    std::optional<std::size_t> length_override;
    bool fail{false};
};

struct EncoderFixture {
    EncoderFixture() {
        auto owned = std::make_unique<ScriptedCodec>();
        // The raw pointer is taken before ownership moves into the encoder. It lets tests script
        // the codec, but it dangles once the encoder is reset.
        codec = owned.get();
        // The eight places decide which packets are dropped: a ninth that nobody has read room for
        // is lost.
        auto ends = rt::thread_channel<AudioPacket>(8);
        packets = std::move(ends.receiver);
        encoder.emplace(std::move(owned), control, std::move(ends.sender), dropped);
    }
    // All samples get the same value, so whatever differs in the first sample the codec sees comes
    // from the gain.
    std::expected<void, MediaError> encode(std::uint64_t time_us, float value = 0.5f) {
        std::array<float, kChunkSamples> chunk;
        chunk.fill(value);
        return encoder->encode_audio_chunk(chunk, time_us);
    }

    std::shared_ptr<AudioCaptureControl> control = std::make_shared<AudioCaptureControl>();
    std::shared_ptr<DroppedPacketCounter> dropped = std::make_shared<DroppedPacketCounter>(0);
    ScriptedCodec* codec{nullptr};
    rt::ThreadReceiver<AudioPacket> packets;
    std::optional<ChunkEncoder> encoder;
};

// Five chunks lead to three loss settings: 5 on the first chunk from the untouched control, 20
// after the change, and 100 because 250 is capped. The repeated values at 10'000 and 30'000 must
// not reach the codec again.
TEST(ChunkEncoder, GivesTheLossOnlyWhenItChanges) {
    EncoderFixture f;
    ASSERT_THAT(f.encode(0), HoldsValue());
    ASSERT_THAT(f.encode(10'000), HoldsValue());
    f.control->loss_percent = 20;
    ASSERT_THAT(f.encode(20'000), HoldsValue());
    ASSERT_THAT(f.encode(30'000), HoldsValue());
    f.control->loss_percent = 250;
    ASSERT_THAT(f.encode(40'000), HoldsValue());
    EXPECT_THAT(f.codec->losses, ElementsAre(5, 20, 100));
    EXPECT_THAT(f.codec->room, ::testing::Each(500u));
}

TEST(ChunkEncoder, AppliesTheGainReadPerChunk) {
    EncoderFixture f;
    f.control->gain_percent = 250;  // acts as 100
    ASSERT_THAT(f.encode(0, 0.8f), HoldsValue());
    f.control->gain_percent = 50;
    ASSERT_THAT(f.encode(10'000, 0.8f), HoldsValue());  // ramps from 1.0
    ASSERT_THAT(f.encode(20'000, 0.8f), HoldsValue());  // flat 0.5
    EXPECT_FLOAT_EQ(f.codec->first_samples[0], 0.8f);
    // The gain falls from 1.0 to 0.5 over the 480 frames of the chunk, and the first frame is
    // already one step down: 0.8 * (1 - 0.5 / 480) is about 0.7992.
    EXPECT_FLOAT_EQ(f.codec->first_samples[1], 0.8f * (1.0f - 0.5f / 480));
    EXPECT_FLOAT_EQ(f.codec->first_samples[2], 0.4f);
}

TEST(ChunkEncoder, QueuesPacketsWithTimesAndSequenceNumbers) {
    EncoderFixture f;
    for (std::uint64_t t : {0u, 10'000u, 23'000u}) ASSERT_THAT(f.encode(t), HoldsValue());
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        auto packet = f.packets.try_recv();
        ASSERT_THAT(packet, HoldsValue());
        EXPECT_EQ(packet->seq, seq);
        EXPECT_EQ(packet->pts_us, seq * 10'000u);
        EXPECT_THAT(packet->opus.bytes(), ElementsAre(0x94, 0xAA, 0xBB));
    }
}

TEST(ChunkEncoder, CountsDroppedPacketsAndSkipsTheirNumbers) {
    EncoderFixture f;
    // Nothing reads during this loop, so numbers 0 to 7 fill the channel while 8 and 9 are
    // dropped. A dropped packet still uses up its number, which lets the reader see the gap.
    for (int i = 0; i < 10; ++i) ASSERT_THAT(f.encode(i * 10'000u), HoldsValue());
    EXPECT_EQ(f.dropped->load(), 2u);
    for (std::uint32_t seq = 0; seq < 8; ++seq) EXPECT_EQ(f.packets.try_recv()->seq, seq);
    // The reads above emptied the channel, so this chunk is queued, and it gets number 10 rather
    // than 8.
    ASSERT_THAT(f.encode(100'000), HoldsValue());
    EXPECT_EQ(f.packets.try_recv()->seq, 10u);

    f.packets.close();  // the engine is gone: still no error, only drops
    ASSERT_THAT(f.encode(110'000), HoldsValue());
    EXPECT_EQ(f.dropped->load(), 3u);
}

// Every case must give the same codec error and leave the channel empty, so a bad packet never
// gets as far as the reader.
TEST(ChunkEncoder, RefusesPacketsThatAreNotOne10msOpusPacket) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::optional<std::size_t> length;
        bool fail;
    };
    // The TOC bytes differ from the good 0x94 in a few bits: 0x9C is configuration 19, a 20 ms
    // frame; 0x95 is frame code 1, two 10 ms frames; 0x97 is code 3, which needs a second byte.
    // The length 501 is one more than the room.
    const std::vector<Case> cases = {
        {"encoder failure", {0x94}, std::nullopt, true},
        {"empty packet", {}, std::nullopt, false},
        {"longer than the room", {0x94}, 501, false},
        {"20 ms packet", {0x9C}, std::nullopt, false},
        {"two 10 ms frames", {0x95}, std::nullopt, false},
        {"code 3 without its count byte", {0x97}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps the state left by one refusal out of the next.
        EncoderFixture f;
        f.codec->packet = c.packet;
        f.codec->length_override = c.length;
        f.codec->fail = c.fail;
        EXPECT_THAT(f.encode(0), HoldsError(MediaError::codec_error("opus encode")));
        EXPECT_THAT(f.packets.try_recv(), HoldsError(rt::RtError::Empty));
    }
}

TEST(ChunkEncoder, CutsPacketsFromSharedBlocksThatOutliveTheEncoder) {
    EncoderFixture f;
    f.codec->packet.assign(300, 0);
    f.codec->packet[0] = 0x94;
    // Eight packets just fill the channel, so none is dropped and all eight starts can be
    // compared.
    for (int i = 0; i < 8; ++i) ASSERT_THAT(f.encode(i * 10'000u), HoldsValue());
    // Destroys the codec and the sender as well. The queued packets must keep their bytes alive by
    // themselves, and f.codec may not be used from here on.
    f.encoder.reset();
    std::vector<const std::uint8_t*> starts;
    // Ends at the first receive that gives an error, which comes once the eight queued packets are
    // out.
    while (auto packet = f.packets.try_recv()) {
        ASSERT_EQ(packet->opus.size(), 300u);
        EXPECT_EQ(packet->opus.bytes()[0], 0x94);
        starts.push_back(packet->opus.bytes().data());
    }
    ASSERT_EQ(starts.size(), 8u);
    // Each call offers the codec 500 bytes, yet the starts lie 300 apart: the next packet begins
    // where the last one ended, and the unused 200 bytes are used again.
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], starts[i - 1] + 300);
}

// 1 s of a 1 kHz stereo sine through the real encoder.
std::vector<AudioPacket> encode_sine(double frequency, int chunks) {
    auto codec = make_opus_chunk_codec();
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The early return below hands back an empty list, which the callers' checks then see.
    EXPECT_THAT(codec, HoldsValue());
    if (!codec) return {};
    // Nothing is read until all chunks are encoded, so a bounded channel would drop packets from a
    // long run.
    auto ends = rt::thread_channel<AudioPacket>(rt::kUnbounded);
    ChunkEncoder encoder(std::move(*codec), std::make_shared<AudioCaptureControl>(), std::move(ends.sender),
                         std::make_shared<DroppedPacketCounter>(0));
    // Counts on across chunks, so the sine keeps its phase. Starting again at 0 for each chunk
    // would put a jump at the chunk border for frequencies without a whole number of periods in 10
    // ms, such as 440 Hz with 4.4.
    std::size_t frame = 0;
    for (int c = 0; c < chunks; ++c) {
        std::array<float, kChunkSamples> chunk;
        for (std::size_t i = 0; i < kChunkFrames; ++i, ++frame) {
            const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * frame / 48'000.0));
            // Samples are interleaved, left then right, with the same value in both channels.
            chunk[2 * i] = v;
            chunk[2 * i + 1] = v;
        }
        EXPECT_THAT(encoder.encode_audio_chunk(chunk, c * 10'000u), HoldsValue());
    }
    std::vector<AudioPacket> packets;
    while (auto p = ends.receiver.try_recv()) packets.push_back(std::move(*p));
    return packets;
}

TEST(OpusEncoding, TheEncoderHasTheSettingsItWasGiven) {
    auto codec = make_opus_chunk_codec();
    ASSERT_THAT(codec, HoldsValue());
    const OpusEncoderSettings expected{.sample_rate = 48'000, .channels = 2, .application = 2049, .bitrate = 96'000,
                                       .complexity = 10, .vbr = 1, .vbr_constraint = 1, .frame_duration = 5003,
                                       .loss_percent = 5, .inband_fec = 1, .dtx = 0};
    EXPECT_EQ(read_opus_settings(**codec), expected);
    ASSERT_THAT((*codec)->set_packet_loss_percent(20), HoldsValue());
    // Read back from the codec after the change, so it shows that the new loss took effect there.
    EXPECT_EQ(read_opus_settings(**codec)->loss_percent, 20);
    // A codec that is not the libopus one has no settings to read and must give no value.
    ScriptedCodec other;
    EXPECT_EQ(read_opus_settings(other), std::nullopt);
}

TEST(OpusEncoding, RealPacketsAreStereo10msAtAbout96kbits) {
    auto packets = encode_sine(1'000.0, 100);
    ASSERT_EQ(packets.size(), 100u);
    std::size_t total = 0;
    for (const auto& p : packets) {
        ASSERT_GE(p.opus.size(), 1u);
        ASSERT_LE(p.opus.size(), 500u);
        EXPECT_EQ(opus_packet_duration_us(p.opus.bytes()), 10'000u);
        EXPECT_NE(p.opus.bytes()[0] & 0x04, 0) << "mono packet";
        total += p.opus.size();
    }
    // One hundred packets of 10 ms make one second, so the kilobits in total are also the rate:
    // 12'000 bytes give 96. The tolerance allows 9'500 to 14'500 bytes, since the bitrate is
    // variable.
    const double kbits = total * 8.0 / 1'000.0;  // one second of sound
    EXPECT_NEAR(kbits, 96.0, 20.0);
}

TEST(OpusEncoding, OpusinfoAndOpusdecReadWhatWeWrote) {
    QM_REQUIRE_FACILITY("opusinfo and opusdec", testing::have_program("opusinfo") && testing::have_program("opusdec"),
                        qm::testing::package("opus-tools"));
    QM_REQUIRE_FACILITY("sox", testing::have_program("sox"), qm::testing::package("sox"));
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-opus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block ends the writer's life before opusinfo opens the file.
        testing::OggOpusWriter writer(dir / "sine.opus");
        // 480 is the packet's length in samples at 48 kHz, 10 ms, so 300 packets make three
        // seconds.
        for (const auto& p : encode_sine(440.0, 300)) writer.write_packet(p.opus.bytes(), 480);
    }
    const auto info = testing::run_command("opusinfo '" + (dir / "sine.opus").string() + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_THAT(info.output, ::testing::HasSubstr("Channels: 2"));
    EXPECT_THAT(info.output, ::testing::HasSubstr("Original sample rate: 48000"));
    EXPECT_THAT(info.output, ::testing::ContainsRegex("Packet duration: +10.0ms \\(max\\), +10.0ms \\(avg\\), +10.0ms \\(min\\)"));
    const auto kbits = testing::number_after(info.output, "w/o overhead:");
    ASSERT_TRUE(kbits.has_value()) << info.output;
    EXPECT_NEAR(*kbits, 96.0, 20.0);

    const auto decoded = testing::run_command("opusdec --quiet '" + (dir / "sine.opus").string() + "' '" +
                                              (dir / "sine.wav").string() + "'");
    // ASSERT, because without a decoded file there is no frequency to measure.
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_NEAR(testing::rough_frequency((dir / "sine.wav").string()), 440.0, 10.0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::media
