// Playback costs against the bare library calls they wrap, measured in the same run.
//
// DecodePath/720p60 and /1080p60: a 60-frame libx264 clip (made by ffmpeg when the program starts; one IDR
// picture, then P pictures, as a live stream sends) decoded unit by unit, alternately through the
// checker, the H264Decoder and the hand-over on a picture channel of one, and through a bare
// avcodec_send_packet / avcodec_receive_frame loop with the same settings (one thread, low delay).
// Counters: ours_us_per_frame, bare_us_per_frame, ratio (goal: at most 1.05).
//
// Playout: 10 ms Opus packets through TilePlayout's intake and fill, against bare opus_decode_float of the
// same packets. Counters: ours_us_per_10ms, bare_us_per_10ms, ratio (goal: at most 1.3).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

#include "media/linux/avcodec_decoder.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/playback/h264_checker.hpp"
#include "media/playback/playout.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Bytes;

// One encoded test clip: its picture size and its access units in stream order. DecodePath skips
// with an error when units is empty, so the passes can count on at least one.
struct Clip {
    std::uint16_t width;
    std::uint16_t height;
    std::vector<Bytes> units;
};

// Makes the clip for a size on the first call and hands out the stored one afterwards. The
// reference stays good while other sizes are added, because std::map never moves its entries. An
// empty result is stored like any other, so it is not tried again for that size.
const Clip& clip(std::uint16_t width, std::uint16_t height) {
    static testing::TempFolder folder;
    static std::map<std::uint32_t, Clip> clips;
    // Width in the upper 16 bits, height in the lower 16, so no two sizes share a key: 1280 × 720
    // gives 1280 * 65536 + 720 = 83886800.
    const std::uint32_t key = std::uint32_t{width} << 16 | height;
    if (auto found = clips.find(key); found != clips.end()) return found->second;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // The key frame interval of 600 is longer than the 60-frame clip, so the interval never calls
    // for a second IDR picture; zerolatency leaves out B pictures.
    const Bytes stream = testing::make_h264_clip(
        folder.path() / (size + ".h264"), size, 60,
        "-c:v libx264 -preset veryfast -tune zerolatency -profile:v high -g 600 -b:v 8M", nullptr, 60);
    return clips.emplace(key, Clip{width, height, testing::split_access_units(stream)}).first->second;
}

double elapsed_us(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

// One pass of the clip through the checker, our decoder and the hand-over.
double ours_pass(const Clip& c) {
    auto device = std::make_shared<PlaybackDevice>(1, std::make_shared<CpuDevice>());
    auto checker = make_checker_state(StreamLimits{kMaxAccessUnitBytes, c.width, c.height, 100, 52});
    H264Decoder decoder(device, 60);
    auto channel = rt::thread_channel<DecodedPicture>(1);
    // Both passes start the clock after building their objects and before opening the decoder, so
    // each side pays for one opening per pass.
    const auto started = Clock::now();
    decoder.open(c.width, c.height);
    // Goes to the checker with each unit; false until the first accepted one and true for the rest
    // of the pass.
    bool synced = false;
    std::uint64_t index = 0;
    for (const Bytes& unit : c.units) {
        const CheckVerdict verdict = check_access_unit(*checker, unit, synced);
        // A unit that is not accepted uses up no index, so the decoder sees consecutive numbers.
        if (verdict.kind != VerdictKind::Accepted) continue;
        synced = true;
        auto fed = decoder.feed(unit, index++, verdict.accepted.idr);
        // Both levels must hold something before the frame is read: fed itself, then the value
        // inside it.
        if (!fed || !*fed) continue;
        DecodedPicture picture;
        picture.keep_alive = (*fed)->frame;
        picture.image = (*fed)->image;
        // Sent and taken back on the same thread, so the channel's single place is free again
        // before the next picture.
        channel.sender.try_send(std::move(picture));
        benchmark::DoNotOptimize(channel.receiver.try_recv());
    }
    return elapsed_us(started);
}

double bare_pass(const Clip& c) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // Flags and thread count have to be set before avcodec_open2, which sets the decoder up from
    // them.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 1;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto started = Clock::now();
    avcodec_open2(context, codec, nullptr);
    for (const Bytes& unit : c.units) {
        // av_new_packet adds the padding that libavcodec may read beyond the end of the data; the
        // unit's own vector does not promise any.
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet->data);
        avcodec_send_packet(context, packet);
        // The decoder holds its own reference to data it still needs, so the packet can be emptied
        // here and filled again for the next unit.
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
    }
    // Read before the frees, so that tear-down stays out of the figure.
    const double spent = elapsed_us(started);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return spent;
}

void DecodePath(benchmark::State& state) {
    const Clip& c =
        clip(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
    if (c.units.empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    double ours = 0;
    double bare = 0;
    bool ours_first = true;  // alternate the order, so that neither side always meets a warm cache
    for (auto _ : state) {
        if (ours_first) {
            ours += ours_pass(c);
            bare += bare_pass(c);
        } else {
            bare += bare_pass(c);
            ours += ours_pass(c);
        }
        // With 6 iterations each side goes first three times; an odd number would favour one of
        // them.
        ours_first = !ours_first;
    }
    // 6 iterations of a 60-unit clip make 360 frames. The ratio needs no divisor, since both sides
    // went through the same clip equally often.
    const double frames = static_cast<double>(state.iterations() * c.units.size());
    state.counters["ours_us_per_frame"] = ours / frames;
    state.counters["bare_us_per_frame"] = bare / frames;
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(DecodePath)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->Iterations(6);

// Encodes a 440 Hz tone into packets of 10 ms. At 96000 bit/s a packet averages about 96000 / 100
// / 8 = 120 bytes, far below the 1500 bytes of room it is given before being cut to length.
std::vector<std::vector<std::uint8_t>> opus_packets(std::size_t count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
    std::vector<std::vector<std::uint8_t>> packets;
    std::uint64_t sample = 0;
    for (std::size_t p = 0; p < count; ++p) {
        // 480 samples per channel are 10 ms at 48 kHz; left and right interleaved make 960 floats.
        float pcm[960];
        // sample runs on across packets, so the tone keeps its phase at each boundary: the second
        // packet starts at sample 480.
        for (int i = 0; i < 480; ++i, ++sample) {
            pcm[2 * i] = pcm[2 * i + 1] =
                0.3f * static_cast<float>(
                           std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(sample) / 48000.0));
        }
        std::vector<std::uint8_t> packet(1500);
        packet.resize(static_cast<std::size_t>(opus_encode_float(encoder, pcm, 480, packet.data(), 1500)));
        packets.push_back(std::move(packet));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

void Playout(benchmark::State& state) {
    static const auto packets = opus_packets(500);
    std::vector<SharedBytes> payloads;
    for (const auto& p : packets) {
        WritableBytes bytes(p.size() + 1);
        bytes.append(p);
        payloads.push_back(std::move(bytes).freeze());
    }
    double ours = 0;
    double bare = 0;
    std::vector<float> mix(960);
    for (auto _ : state) {
        // A new playout for each iteration, made before the clock starts, because the sequence
        // numbers and times below begin at 0 again.
        auto playout = std::move(*TilePlayout::create());
        TileAudioShared settings;
        playout->pick_up_settings(settings);
        auto started = Clock::now();
        for (std::uint32_t seq = 0; seq < payloads.size(); ++seq) {
            // Times advance by 10'000 per 10 ms packet, so they are in microseconds. Packet 3
            // carries 30'000 and 35'000, and the fill after it is asked for at 55'000.
            playout->intake(PlayoutPacket{seq, seq * 10'000ull, seq * 10'000ull + 5'000, payloads[seq], {}});
            // Clears the last block before the next fill; this clearing is part of our measured
            // time.
            std::fill(mix.begin(), mix.end(), 0.0f);
            playout->fill(mix, 480, seq * 10'000ull + 25'000);
        }
        ours += elapsed_us(started);

        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
        started = Clock::now();
        for (const auto& p : packets) {
            benchmark::DoNotOptimize(
                opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), mix.data(), 480, 0));
        }
        bare += elapsed_us(started);
        opus_decoder_destroy(decoder);
    }
    // 5 iterations of 500 packets make 2500 blocks of 10 ms.
    const double blocks = static_cast<double>(state.iterations() * packets.size());
    state.counters["ours_us_per_10ms"] = ours / blocks;
    state.counters["bare_us_per_10ms"] = bare / blocks;
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(Playout)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qm::media
