// The tile playout buffer on real Opus packets (libopus encodes them here): ordering, redundancy,
// concealment, late packets and resyncs, the jitter, target and drift estimates, catch-up, the table of
// contents rule against libopus, and the sound against Debian's opusdec.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "media/audio/opus_toc.hpp"
#include "media/audio/support/ogg_opus_writer.hpp"
#include "media/audio/support/tools.hpp"
#include "media/playback/playout.hpp"
#include "media/playback/support/h264_clips.hpp"

namespace qm::media {
namespace {

// The length of one packet and of one filled block: 480 frames at 48 kHz. Sequence number times
// this value is a packet's presentation time.
constexpr std::uint64_t kBlockUs = 10'000;

SharedBytes shared(std::span<const std::uint8_t> bytes) {
    WritableBytes out(bytes.size() + 1);
    out.append(bytes);
    return std::move(out).freeze();
}

// 10 ms Opus packets of a stereo sine, made by libopus.
class SineEncoder {
  public:
    explicit SineEncoder(double hz = 440.0, int bitrate = 96000) : hz_(hz) {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
        // Without variable bitrate the packets keep the size that the rate implies. At 510,000
        // bits per second 10 ms take about 637 bytes, which the test of oversized payloads relies
        // on.
        if (bitrate > 96000) opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    }
    ~SineEncoder() { opus_encoder_destroy(encoder_); }
    std::vector<std::uint8_t> next() {
        float pcm[960];
        // The sample counter runs on from call to call, so the sine has no phase jump between
        // packets. The encoder keeps state as well, so the packets belong together in the order
        // they were made.
        for (int i = 0; i < 480; ++i, ++sample_) {
            const float v =
                0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * hz_ * sample_ / 48000.0));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        std::vector<std::uint8_t> packet(1500);
        const int n =
            opus_encode_float(encoder_, pcm, 480, packet.data(), static_cast<opus_int32>(packet.size()));
        // libopus returns a negative number on failure; the packet then comes back empty.
        packet.resize(static_cast<std::size_t>(std::max(n, 0)));
        return packet;
    }

  private:
    // Made in the constructor and destroyed in the destructor, so the object must not be copied.
    OpusEncoder* encoder_{nullptr};
    double hz_;
    std::uint64_t sample_{0};
};

// A playout driven as the audio thread drives it: packets arrive, and every 10 ms one block is filled.
class PlayoutDriver {
  public:
    PlayoutDriver() : playout(*TilePlayout::create()) {
        playout->pick_up_settings(settings);
        // Two seconds of tone, encoded in advance. Longer runs reuse the packets modulo 200, which
        // breaks the tone at the seam but leaves sequence numbers and times intact.
        for (int i = 0; i < 200; ++i) packets.push_back(encoder.next());
    }
    PlayoutPacket packet(std::uint32_t seq, std::uint64_t arrival, bool with_previous = true) {
        PlayoutPacket p;
        p.seq = seq;
        p.pts_us = seq * kBlockUs;
        p.arrival_us = arrival;
        p.payload = shared(packets[seq % packets.size()]);
        // The redundant copy is the payload of the packet before, so a single lost packet can be
        // played from the one that follows it. Packet 0 has no predecessor.
        if (with_previous && seq > 0) p.previous = shared(packets[(seq - 1) % packets.size()]);
        return p;
    }
    // The lateness is the arrival time less the presentation time. With the usual 5 ms and a
    // desired delay of 20 ms the first packet is due at 25,000 us, which is where many of the
    // tests start to fill.
    void arrive(std::uint32_t seq, std::int64_t lateness_us = 5'000, bool with_previous = true) {
        playout->intake(packet(seq, seq * kBlockUs + static_cast<std::uint64_t>(lateness_us), with_previous));
    }
    // One 10 ms block at `now`; returns the block's samples.
    std::vector<float> fill(std::uint64_t now) {
        // Starting from zeros, a block that the playout leaves untouched reads as silence.
        std::vector<float> mix(960, 0.0f);
        playout->fill(mix, 480, now);
        return mix;
    }

    TileAudioShared settings;
    SineEncoder encoder;
    std::vector<std::vector<std::uint8_t>> packets;
    std::unique_ptr<TilePlayout> playout;
};

TEST(TilePlayoutTest, ReorderedPacketsPlayInOrder) {
    PlayoutDriver d;
    // Packet 6 arrives before 5, but both are in the ring long before their turn, so the swap
    // costs nothing.
    const std::uint32_t order[] = {0, 1, 2, 3, 4, 6, 5, 7, 8, 9};
    for (std::uint32_t seq : order) d.arrive(seq);
    for (int block = 0; block < 20; ++block) d.fill(25'000 + block * kBlockUs);
    const PlayoutCounters& c = d.playout->counters();
    EXPECT_EQ(c.frames_played, 10u);
    EXPECT_EQ(c.concealed, 10u) << "the ten blocks after the last packet";
    EXPECT_EQ(c.redundant, 0u);
    EXPECT_EQ(c.late_packets, 0u);
    EXPECT_EQ(c.packets_inserted, 10u);
}

TEST(TilePlayoutTest, LostPacketPlaysTheRedundantCopyOrConceals) {
    for (const bool with_previous : {true, false}) {
        PlayoutDriver d;
        for (std::uint32_t seq = 0; seq < 12; ++seq) {
            // Packet 7 never arrives, but packet 8 carries its copy when copies are on. Twelve
            // blocks are then 11 played and 1 redundant; without copies they are 11 played and 1
            // concealed. A block played from the copy is not counted among the frames played.
            if (seq != 7) d.arrive(seq, 5'000, with_previous);
        }
        for (int block = 0; block < 12; ++block) d.fill(25'000 + block * kBlockUs);
        const PlayoutCounters& c = d.playout->counters();
        EXPECT_EQ(c.redundant, with_previous ? 1u : 0u);
        EXPECT_EQ(c.concealed, with_previous ? 0u : 1u);
        EXPECT_EQ(c.frames_played, 11u);
        EXPECT_EQ(c.decode_failures, 0u);
    }
}

TEST(TilePlayoutTest, TenConcealmentsThenCountedSilence) {
    PlayoutDriver d;
    for (std::uint32_t seq = 0; seq < 5; ++seq) d.arrive(seq);
    std::vector<float> last;
    // The 20 blocks divide into 5 played, 10 concealed and 5 silent. Concealment stops after ten
    // in a row, and the last block must then be exactly zero rather than a faded remainder.
    for (int block = 0; block < 20; ++block) last = d.fill(25'000 + block * kBlockUs);
    const PlayoutCounters& c = d.playout->counters();
    EXPECT_EQ(c.frames_played, 5u);
    EXPECT_EQ(c.concealed, 10u);
    EXPECT_EQ(c.silent_frames, 5u);
    for (float v : last) ASSERT_EQ(v, 0.0f);
    // The playout counts in its own plain counters; publish copies them to the shared atomics,
    // from which another thread can read.
    d.playout->publish(d.settings);
    EXPECT_EQ(d.settings.concealed.load(), 10u);
    EXPECT_EQ(d.settings.silent_frames.load(), 5u);
}

TEST(TilePlayoutTest, LatePacketsRaiseTheTargetAndFiftyResync) {
    PlayoutDriver d;
    for (std::uint32_t seq = 0; seq < 10; ++seq) d.arrive(seq);
    for (int block = 0; block < 4; ++block) d.fill(25'000 + block * kBlockUs);
    // Ten packets came and four were played, so 4 is expected next and six are waiting.
    ASSERT_EQ(d.playout->expected_seq(), 4u);
    const std::uint32_t target = d.playout->target_delay_us();
    d.arrive(2);  // two frames behind
    EXPECT_EQ(d.playout->target_delay_us(), std::min<std::uint32_t>(target + 5'000, 40'000));
    EXPECT_EQ(d.playout->counters().late_packets, 1u);
    EXPECT_EQ(d.playout->ring_count(), 6u) << "the late packet is discarded";
    // Each late packet adds 5 ms to the target. Five of them would add 25 ms, but the cap holds it
    // at 40 ms.
    for (int i = 0; i < 4; ++i) d.arrive(2);
    EXPECT_EQ(d.playout->target_delay_us(), 40'000u) << "at most 40 ms";
    // Five late packets have come already, so these bring the run to 49, one short of a resync.
    for (int i = 0; i < 44; ++i) d.arrive(1);
    EXPECT_EQ(d.playout->counters().resyncs, 0u);
    d.arrive(1);  // the 50th in a row
    // The 50th late packet is taken as the new position of the stream instead of being discarded.
    // The six waiting packets are dropped, this one becomes the expected one, and it is not
    // counted as late, which leaves that counter at 49.
    EXPECT_EQ(d.playout->counters().resyncs, 1u);
    EXPECT_EQ(d.playout->expected_seq(), 1u);
    EXPECT_EQ(d.playout->ring_count(), 1u);
    EXPECT_EQ(d.playout->counters().late_packets, 49u);
}

TEST(TilePlayoutTest, JumpsOf63AreBufferedAnd64Resync) {
    PlayoutDriver d;
    d.arrive(0);
    // The ring has 64 slots chosen by the sequence number modulo 64. With 0 expected, 63 is the
    // furthest packet that still has a slot of its own.
    d.arrive(63);
    EXPECT_EQ(d.playout->ring_count(), 2u);
    EXPECT_EQ(d.playout->counters().resyncs, 0u);
    d.arrive(64);  // slot 0 again, 64 ahead of the expected 0
    EXPECT_EQ(d.playout->counters().resyncs, 1u);
    EXPECT_EQ(d.playout->expected_seq(), 64u);
    EXPECT_EQ(d.playout->ring_count(), 1u);
    d.arrive(64);
    // The three stored packets are 0, 63 and 64; the counter is not reset by the resync.
    EXPECT_EQ(d.playout->counters().packets_inserted, 3u) << "a duplicate is not stored";
}

TEST(TilePlayoutTest, PayloadsOtherThanTenMillisecondsAreNotDecoded) {
    PlayoutDriver d;
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        // No redundant copies, so nothing but concealment can stand in for a refused payload.
        PlayoutPacket p = d.packet(seq, seq * kBlockUs + 5'000, false);
        if (seq == 1) {
            std::vector<std::uint8_t> twenty_ms = d.packets[1];
            twenty_ms[0] = 0x08;  // configuration 1: SILK 20 ms, one frame
            p.payload = shared(twenty_ms);
        }
        if (seq == 2) {
            // A real 10 ms packet, but above 500 bytes.
            SineEncoder loud(440.0, 510'000);
            const auto big = loud.next();
            EXPECT_GT(big.size(), 500u);
            p.payload = shared(big);
        }
        d.playout->intake(std::move(p));
    }
    for (int block = 0; block < 3; ++block) d.fill(25'000 + block * kBlockUs);
    EXPECT_EQ(d.playout->counters().decode_failures, 2u);
    // A refused payload still takes up its turn and counts as a played frame. That is why all
    // three count here, although only the first was decoded.
    EXPECT_EQ(d.playout->counters().frames_played, 3u);
    EXPECT_EQ(d.playout->counters().concealed, 0u) << "a failed payload's concealment is not counted again";
}

// The RFC 3550 estimator (A.8) in floating point, over the same transit trace. Blocks are played whenever
// more than 40 packets wait, so that the ring keeps moving and no packet comes late.
TEST(TilePlayoutTest, JitterFollowsRfc3550AndSetsTheTarget) {
    PlayoutDriver d;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spread(0, 12'000);
    double reference = 0;
    std::int64_t last = 0;
    for (std::uint32_t seq = 0; seq < 400; ++seq) {
        const std::int64_t transit = spread(random);
        d.arrive(seq, transit);
        while (d.playout->ring_count() > 40) d.fill(seq * kBlockUs);
        // The estimate moves a sixteenth of the way towards the change in transit time between
        // neighbouring packets. The first packet has no neighbour, so it only sets the starting
        // transit.
        if (seq > 0) reference += (std::abs(static_cast<double>(transit - last)) - reference) / 16.0;
        last = transit;
    }
    EXPECT_NEAR(static_cast<double>(d.playout->jitter_us()), reference, 2.0);

    // A steady 5 ms swing: the jitter settles at 5 ms and the target at 25 ms.
    PlayoutDriver e;
    std::uint32_t seq = 0;
    // Every second packet comes later by the given size, so neighbouring transit times differ by
    // just that amount and the jitter converges to it. The sequence number is captured by
    // reference, so a second call continues the same stream.
    auto swing = [&](std::uint32_t packets, std::int64_t size) {
        for (std::uint32_t i = 0; i < packets; ++i, ++seq) {
            e.arrive(seq, seq % 2 ? size : 0);
            while (e.playout->ring_count() > 40) e.fill(seq * kBlockUs);
        }
    };
    swing(300, 5'000);
    EXPECT_NEAR(static_cast<double>(e.playout->jitter_us()), 5'000.0, 2.0);
    EXPECT_NEAR(e.playout->target_delay_us(), 25'000.0, 10.0);
    // A 1 ms swing: the jitter falls at once, the target sinks by 1 us a millisecond of arrivals.
    const std::uint32_t from = e.playout->target_delay_us();
    swing(250, 1'000);
    // 250 packets span 2,500 ms, so the target sinks by about 2,500 us, to near 22,500.
    EXPECT_NEAR(e.playout->target_delay_us(), from - 2'500.0, 60.0);
    swing(260, 1'000);
    // Another 2,600 ms would take the target just below 20 ms, where the lower limit stops it.
    EXPECT_EQ(e.playout->target_delay_us(), 20'000u);
}

TEST(TilePlayoutTest, DriftOfOnePerMilleGivesAStepNear1001) {
    PlayoutDriver d;
    // Packets every 10 ms of pts, arriving every 9.99 ms: the sender's media runs 0.1 % fast. Each block is
    // played the desired 20 ms after its packet's arrival, so the buffer holds steady.
    for (std::uint32_t seq = 0; seq < 2'600; ++seq) {
        const std::uint64_t arrival = 1'000'000 + seq * 9'990ull;
        d.playout->intake(d.packet(seq, arrival));
        d.fill(arrival + 20'000);
    }
    ASSERT_TRUE(d.playout->drift_ppm());
    // 10 ms of media in 9.99 ms of arrival time is a ratio of 1.001001, or 1,001 parts per
    // million. The playout has to read that much faster than the device plays, hence a step near
    // 1.001.
    EXPECT_NEAR(*d.playout->drift_ppm(), 1'001.0, 5.0);
    EXPECT_NEAR(d.playout->step(), 1.001, 0.0003);
    EXPECT_EQ(d.playout->counters().resyncs, 0u);
}

// A live stream on time, one packet every 10 ms, against a device that takes its frames at a steady 48 kHz
// in chunks of its period: once playing, the rate stays at 1 and nothing is concealed, skipped or stretched.
// The first chunk asks for a whole buffer before the first packet arrives, as a new stream's does.
TEST(TilePlayoutTest, AStreamOnTimePlaysAtItsOwnRate) {
    struct Case {
        std::uint64_t period_us;
        std::int64_t transit_us;
        std::uint64_t first_chunk_frames;
    };
    // The periods are shorter than a packet, equal to it, one and a half times as long and twice
    // as long, so a chunk may need half a packet or several.
    for (const Case c : {Case{5'000, 5'000, 1'440}, Case{10'000, 3'000, 480}, Case{15'000, 12'000, 720},
                         Case{20'000, 7'000, 960}}) {
        PlayoutDriver d;
        const std::uint64_t start = 1'000'000;
        std::uint32_t next = 0;
        double lowest = 2, highest = 0;
        std::vector<float> mix(2 * 48'000);
        // The stream asks for sound before there is a packet. This must not count as concealment,
        // since the sum checked at the end has to be 0.
        d.playout->fill(mix, c.first_chunk_frames, start - c.first_chunk_frames * 1'000'000 / 48'000);
        for (std::uint64_t now = start; now < start + 25'000'000; now += c.period_us) {
            // Hands over what has arrived up to now before the chunk is filled. With long periods
            // that can be two packets at once, with short ones none.
            for (std::uint64_t arrival = start + next * kBlockUs + c.transit_us; arrival <= now;
                 arrival = start + next * kBlockUs + c.transit_us) {
                d.playout->intake(d.packet(next++, arrival));
            }
            d.playout->fill(mix, c.period_us * 48 / 1'000, now);
            // The first two seconds are left out of the rate limits, because the estimates start
            // without any history.
            if (now < start + 2'000'000) continue;
            lowest = std::min(lowest, d.playout->step());
            highest = std::max(highest, d.playout->step());
        }
        const PlayoutCounters& counters = d.playout->counters();
        EXPECT_GT(lowest, 0.9995) << c.period_us;
        EXPECT_LT(highest, 1.0005) << c.period_us;
        EXPECT_LE(std::abs(d.playout->smoothed_error_us()), 5'000) << c.period_us;
        EXPECT_EQ(counters.concealed + counters.skipped_frames + counters.stretched_frames + counters.resyncs, 0u)
            << c.period_us;
        // 25 seconds hold 2,500 packets; the margin of five covers the start and those still
        // buffered at the end.
        EXPECT_GE(counters.frames_played, 2'495u) << c.period_us;
    }
}

TEST(TilePlayoutTest, ExcessBufferIsDrainedByDroppingFrames) {
    struct Case {
        std::uint32_t buffered;
        std::uint64_t skipped;
    };
    // 200 ms of excess are 20 frames. Dropping 19 leaves 10 ms, inside the 15 ms limit checked
    // below, while 18 would leave 20 ms. With five packets buffered the dropping stops at four, so
    // that one is left to play.
    for (const Case c : {Case{40, 19}, Case{5, 4}}) {
        PlayoutDriver d;
        for (std::uint32_t seq = 0; seq < c.buffered; ++seq) d.playout->intake(d.packet(seq, seq * kBlockUs));
        // Playback starts 200 ms beyond the desired 20 ms delay of the first packet.
        d.fill(220'000);
        EXPECT_EQ(d.playout->counters().skipped_frames, c.skipped) << c.buffered;
        EXPECT_GE(d.playout->counters().frames_played, 1u);
        if (c.buffered == 40) {
            EXPECT_LE(d.playout->smoothed_error_us(), 15'000);
        } else {
            EXPECT_EQ(d.playout->ring_count(), 0u) << "the one packet left is played";
        }
    }
}

TEST(TilePlayoutTest, TableOfContentsRuleAgreesWithLibopus) {
    for (unsigned config = 0; config < 32; ++config) {
        for (unsigned code = 0; code < 4; ++code) {
            for (unsigned count : {1u, 2u, 3u}) {
                std::uint8_t packet[3] = {static_cast<std::uint8_t>(config << 3 | code),
                                          static_cast<std::uint8_t>(count), 0};
                const int samples = opus_packet_get_nb_samples(packet, 3, 48000);
                const auto ours = opus_packet_duration_us(packet);
                ASSERT_TRUE(ours);
                // libopus gives an error for combinations it does not allow, such as too long a
                // total, and there is nothing to compare then.
                if (samples > 0) {
                    EXPECT_EQ(*ours == 10'000, samples == 480) << config << " " << code;
                    // Cross-multiplied to stay in whole numbers: 2.5 ms is 2,500 us * 48 = 120,000
                    // = 120 samples * 1,000.
                    EXPECT_EQ(static_cast<std::uint64_t>(*ours) * 48,
                              static_cast<std::uint64_t>(samples) * 1'000)
                        << config << " " << code;
                }
                // The second byte holds a frame count only for code 3. For the other codes further
                // counts would repeat the same case.
                if (code != 3) break;
            }
        }
    }
}

std::vector<float> read_wav_left(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    const std::string_view text(bytes.data(), bytes.size());
    const auto data = text.find("data");
    std::vector<float> left;
    if (data == std::string_view::npos) return left;
    // The samples begin after the four letters and the four-byte chunk size. A frame is two 16-bit
    // samples, so a step of 4 bytes stays on the left channel. Going through unsigned bytes keeps
    // the low byte from being sign-extended into the high one.
    for (std::size_t i = data + 8; i + 3 < bytes.size(); i += 4) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                      (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        left.push_back(static_cast<float>(sample) / 32768.0f);
    }
    return left;
}

TEST(TilePlayoutTest, SoundMatchesOpusdecOfTheSamePackets) {
    ASSERT_TRUE(testing::have_program("opusdec"))
        << "opus-tools is needed (scripts/deps/media_playback.list)";
    testing::TempFolder folder;
    PlayoutDriver d;
    {
        // The inner scope destroys the writer before opusdec opens the file.
        testing::OggOpusWriter writer(folder.path() / "tone.opus");
        for (const auto& packet : d.packets) writer.write_packet(packet, 480);
    }
    const auto decoded = testing::run_command("opusdec --quiet '" + (folder.path() / "tone.opus").string() +
                                              "' '" + (folder.path() / "tone.wav").string() + "'");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    const std::vector<float> reference = read_wav_left(folder.path() / "tone.wav");
    // The comparison below reads the reference up to index 47,999.
    ASSERT_GT(reference.size(), 48'000u);

    std::vector<float> ours;
    std::uint32_t next = 0;
    // The first block is due exactly at the desired delay, so nothing steers the rate.
    for (std::uint64_t now = 5'000; now < 2'300'000; now += kBlockUs) {
        while (next < d.packets.size() && next * kBlockUs + 5'000 <= now) d.arrive(next++);
        // The loop makes 230 blocks, or 110,400 samples. That covers the largest index read below,
        // 24,000 + 19,999 + 23,999.
        const auto block = d.fill(now);
        for (std::size_t i = 0; i < block.size(); i += 2) ours.push_back(block[i]);
    }
    // Align on the best lag, then compare 0.5 s from the middle of the tone.
    const std::size_t from = 24'000;
    const std::size_t length = 24'000;
    std::size_t best_lag = 0;
    double best = -1e30;
    for (std::size_t lag = 0; lag < 20'000; ++lag) {
        double sum = 0;
        // A steady tone matches itself again after each whole period, so the best lag need not be
        // the true delay. It is enough that it puts the two signals in phase.
        for (std::size_t i = 0; i < 2'400; ++i) sum += reference[from + i] * ours[from + lag + i];
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    double signal = 0;
    double noise = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double r = reference[from + i];
        const double diff = r - ours[from + best_lag + i];
        signal += r * r;
        noise += diff * diff;
    }
    // 30 dB means that the difference carries less than a thousandth of the tone's energy. The
    // lower bound on the noise avoids a division by zero if the two signals are identical.
    const double snr_db = 10.0 * std::log10(signal / std::max(noise, 1e-12));
    EXPECT_GT(snr_db, 30.0) << "lag " << best_lag;
}

}  // namespace
}  // namespace qm::media
