// Frame delivery on loopback: from the streamer's hand-over of a signed frame (its own stream, the send
// queue) to the viewer's intake returning it decoded, beside the QUIC layer's own one-way stream
// latency for the same sizes in the same run, with the frame's time split at its stream's acceptance and
// the end of its read; and the sustained rate of 100 KiB frames beside raw streams.
// Goals: frame latency at most 1.2x the stream's at p50; frame throughput at least 0.8 of raw goodput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "loopback_pair.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {
namespace {

using p2p::Bytes;
using p2p::Task;
using Clock = std::chrono::steady_clock;

// Raw streams and frames take turns, kRounds rounds of kSamples each, so that a change in the machine's
// load during the run moves both figures alike.
constexpr int kRounds = 7;
constexpr int kSamples = 40;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::shared_ptr<const proto::Signer> bench_signer() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x11);
    return std::make_shared<proto::Ed25519Signer>(seed);
}

Task<std::vector<Clock::time_point>> read_streams(std::shared_ptr<p2p::Connection> conn, int count) {
    std::vector<Clock::time_point> done;
    for (int i = 0; i < count; ++i) {
        auto stream = co_await conn->accept_uni();
        if (!stream) break;
        for (;;) {
            auto chunk = co_await (*stream)->read(1 << 20);
            if (!chunk || chunk->empty()) break;
        }
        done.push_back(Clock::now());
    }
    co_return done;
}

Task<std::vector<Clock::time_point>> write_streams(std::shared_ptr<p2p::Connection> conn, p2p::SharedBytes data,
                                                   int count, bool paced) {
    std::vector<Clock::time_point> started;
    for (int i = 0; i < count; ++i) {
        if (paced) co_await rt::sleep_for(std::chrono::milliseconds(5));
        started.push_back(Clock::now());
        auto stream = co_await conn->open_uni();
        if (!stream) break;
        if (!co_await (*stream)->write_shared(data)) break;
        (void)(*stream)->finish();
    }
    co_return started;
}

// When each frame came out of the intake, and the instants its reader gave it: the stream's acceptance and
// the end of its read.
struct Received {
    std::vector<Clock::time_point> done;
    std::vector<Clock::time_point> accepted;
    std::vector<Clock::time_point> read;
};

Task<Received> receive_frames(std::shared_ptr<MediaLink> link, int count) {
    Received got;
    while (static_cast<int>(got.done.size()) < count) {
        auto event = co_await receive_frame(link);
        if (std::holds_alternative<intake::FramesEnded>(event)) break;
        if (const auto* frame = std::get_if<ReceivedFrame>(&event)) {
            got.done.push_back(Clock::now());
            got.accepted.push_back(frame->accepted_at);
            got.read.push_back(frame->received_at);
        }
    }
    co_return got;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Where a frame's time goes: from the hand-over to its stream's acceptance, the read, and from the read's end
// to the intake's return (the reader's hand-over to the task that waits on the intake).
struct Stages {
    std::vector<double> to_accept_ms, read_ms, to_intake_ms;
    void add(const std::vector<Clock::time_point>& started, const Received& got) {
        const auto n = std::min(started.size(), got.done.size());
        for (std::size_t i = 0; i < n; ++i) {
            to_accept_ms.push_back(ms_between(started[i], got.accepted[i]));
            read_ms.push_back(ms_between(got.accepted[i], got.read[i]));
            to_intake_ms.push_back(ms_between(got.read[i], got.done[i]));
        }
    }
};

// The streamer signs each frame once, before any viewer's sender gets it: the hand-over is the signed frame.
// Signed once per benchmark and sent again in every round.
std::vector<SignedFrame> sign_frames(std::size_t size, int count) {
    StreamFrameSigner signer(bench_signer(), proto::VideoCodec::H264, proto::StreamId8{});
    const Bytes payload(size, 0x5a);
    std::vector<SignedFrame> signed_frames;
    for (int i = 0; i < count; ++i) {
        auto frame = signer.sign(payload, i % 60 == 0, static_cast<std::uint64_t>(i));
        if (frame) signed_frames.push_back(std::move(*frame));
    }
    return signed_frames;
}

Task<std::vector<Clock::time_point>> send_frames(std::shared_ptr<MediaLink> link,
                                                 const std::vector<SignedFrame>& signed_frames, bool paced) {
    std::vector<Clock::time_point> started;
    for (const auto& frame : signed_frames) {
        if (paced) co_await rt::sleep_for(std::chrono::milliseconds(5));
        started.push_back(Clock::now());
        (void)co_await send_frame_on_stream(link, frame, Clock::now() + std::chrono::seconds(5));
    }
    co_return started;
}

struct Run {
    std::vector<double> latency_ms;
    double seconds{0};
};

Run measure(std::vector<Clock::time_point> started, std::vector<Clock::time_point> done) {
    Run run;
    const auto n = std::min(started.size(), done.size());
    for (std::size_t i = 0; i < n; ++i) {
        run.latency_ms.push_back(std::chrono::duration<double, std::milli>(done[i] - started[i]).count());
    }
    if (n > 0) run.seconds = std::chrono::duration<double>(done[n - 1] - started[0]).count();
    return run;
}

void append(Run& into, const Run& from) {
    into.latency_ms.insert(into.latency_ms.end(), from.latency_ms.begin(), from.latency_ms.end());
    into.seconds += from.seconds;
}

// Raw streams and frames on connections of their own: once a link's frame pipeline runs, it accepts every
// stream of its connection.
struct Pairs {
    p2p::bench::LoopbackPair raw;
    p2p::bench::LoopbackPair frames;
    std::optional<std::string> connect() {
        if (auto failed = raw.connect()) return failed;
        return frames.connect();
    }
    std::shared_ptr<MediaLink> viewer_link() {
        return new_media_link(frames.client(), frames.client()->remote_identity(), true, std::nullopt);
    }
    std::shared_ptr<MediaLink> streamer_link() {
        return new_media_link(frames.server(), frames.server()->remote_identity(), true, std::nullopt);
    }
    // The links go on the threads that use them.
    void drop(std::shared_ptr<MediaLink> viewer, std::shared_ptr<MediaLink> streamer) {
        frames.client_thread().run([](std::shared_ptr<MediaLink> l) -> Task<void> { l.reset(); co_return; }(std::move(viewer)));
        frames.server_thread().run([](std::shared_ptr<MediaLink> l) -> Task<void> { l.reset(); co_return; }(std::move(streamer)));
    }
};

// Arg: frame size. Samples one at a time (5 ms apart), raw streams and frames taking turns.
void BM_FrameLatency(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Pairs pairs;
    if (auto failed = pairs.connect()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    auto viewer = pairs.viewer_link();
    auto streamer = pairs.streamer_link();
    auto data = std::make_shared<const Bytes>(size + kFrameHeaderBytes, 0x5a);
    const auto signed_frames = sign_frames(size, kSamples);
    Run raw, frames;
    Stages stages;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto got = pairs.raw.client_thread().start(read_streams(pairs.raw.client(), kSamples));
            auto sent = pairs.raw.server_thread().start(write_streams(pairs.raw.server(), data, kSamples, true));
            append(raw, measure(sent.get(), got.get()));
            auto got_frames = pairs.frames.client_thread().start(receive_frames(viewer, kSamples));
            auto sent_frames = pairs.frames.server_thread().start(send_frames(streamer, signed_frames, true));
            const auto started = sent_frames.get();
            const auto received = got_frames.get();
            stages.add(started, received);
            append(frames, measure(started, received.done));
        }
    }
    state.counters["to_accept_p50_ms"] = percentile(stages.to_accept_ms, 0.5);
    state.counters["read_p50_ms"] = percentile(stages.read_ms, 0.5);
    state.counters["to_intake_p50_ms"] = percentile(stages.to_intake_ms, 0.5);
    state.counters["stream_p50_ms"] = percentile(raw.latency_ms, 0.5);
    state.counters["stream_p99_ms"] = percentile(raw.latency_ms, 0.99);
    state.counters["frame_p50_ms"] = percentile(frames.latency_ms, 0.5);
    state.counters["frame_p99_ms"] = percentile(frames.latency_ms, 0.99);
    state.counters["p50_ratio"] = percentile(frames.latency_ms, 0.5) / std::max(1e-9, percentile(raw.latency_ms, 0.5));
    pairs.drop(std::move(viewer), std::move(streamer));
}
BENCHMARK(BM_FrameLatency)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 300 frames of 100 KiB back to back, as raw streams and as frames, taking turns for kRounds rounds. The
// rates are over all rounds; the ratio is the median of the rounds' ratios, which a change of the
// machine's load between rounds moves least.
void BM_FrameThroughput(benchmark::State& state) {
    constexpr std::size_t kSize = 100 << 10;
    constexpr int kCount = 300;
    Pairs pairs;
    if (auto failed = pairs.connect()) {
        state.SkipWithError(failed->c_str());
        return;
    }
    auto viewer = pairs.viewer_link();
    auto streamer = pairs.streamer_link();
    auto data = std::make_shared<const Bytes>(kSize + kFrameHeaderBytes, 0x5a);
    const auto signed_frames = sign_frames(kSize, kCount);
    constexpr double kBitsPerRound = double{kCount} * (kSize + kFrameHeaderBytes) * 8;
    double raw_mbps = 0, frame_mbps = 0, ratio = 0;
    for (auto _ : state) {
        Run raw, frames;
        std::vector<double> ratios;
        for (int round = 0; round < kRounds; ++round) {
            auto got = pairs.raw.client_thread().start(read_streams(pairs.raw.client(), kCount));
            auto sent = pairs.raw.server_thread().start(write_streams(pairs.raw.server(), data, kCount, false));
            auto raw_round = measure(sent.get(), got.get());
            auto got_frames = pairs.frames.client_thread().start(receive_frames(viewer, kCount));
            auto sent_frames = pairs.frames.server_thread().start(send_frames(streamer, signed_frames, false));
            auto frame_round = measure(sent_frames.get(), got_frames.get().done);
            if (frame_round.seconds > 0) ratios.push_back(raw_round.seconds / frame_round.seconds);
            append(raw, raw_round);
            append(frames, frame_round);
        }
        raw_mbps = raw.seconds > 0 ? kRounds * kBitsPerRound / raw.seconds / 1e6 : 0;
        frame_mbps = frames.seconds > 0 ? kRounds * kBitsPerRound / frames.seconds / 1e6 : 0;
        ratio = percentile(ratios, 0.5);
    }
    state.counters["stream_mbit_s"] = raw_mbps;
    state.counters["frame_mbit_s"] = frame_mbps;
    state.counters["ratio"] = ratio;
    pairs.drop(std::move(viewer), std::move(streamer));
}
BENCHMARK(BM_FrameThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::transport
