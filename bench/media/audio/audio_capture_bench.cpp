// Audio capture against a private PulseAudio server with a null sink.
//
// Capture/SystemMix and Capture/ProgramTree: two seconds of a playing tone captured into Opus packets.
// Counters: cpu_us_per_s (this process, every thread: the capture thread and the client library's loop),
// parec_opusenc_cpu_us_per_s (parec | opusenc recording the same monitor into 10 ms Opus packets at
// 96 kbit/s and complexity 10, in the same run; user + system of both), packets.
//
// Latency: 40 bursts written to a 10 ms playback stream on the sink, each timed from the write that carries
// its first sample to the first packet holding it. Counters: sink_to_packet_us_p50, _p99, bursts_seen.
#include <benchmark/benchmark.h>

#include <opus/opus.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "media/audio/audio_capture.hpp"
#include "media/audio/support/child_process.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/linux/process_tree.hpp"
#include "media/linux/pulse_capture.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PulseServer;

// Shared by both halves of the comparison: the capture loop runs this long, then the reference
// pipeline sleeps this long. The counters divide by it, so changing it keeps them per second.
constexpr auto kCaptureTime = 2s;

// Reads the CPU clock summed over the process's threads, in microseconds, so time spent asleep
// adds nothing. A reading of 1 s and 500,000 ns gives 1,000,500. Only the difference of two
// readings is meaningful here.
double process_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A running total over every child reaped so far, so the caller subtracts an earlier reading.
// Children still running, and work not yet waited for, are missing from it.
double children_cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// On failure this marks the benchmark as skipped and returns null, so a caller only has to return.
std::unique_ptr<PulseServer> start_server(benchmark::State& state) {
    std::string error;
    auto server = PulseServer::start(error);
    if (!server) state.SkipWithError(("no PulseAudio server: " + error).c_str());
    return server;
}

// CPU of parec | opusenc doing the same for `duration`, as the shell's children (user + system).
double parec_opusenc_cpu_us(const PulseServer& server, std::chrono::seconds duration) {
    // Taken before the spawn, so that CPU of children reaped earlier in the run cancels out of the
    // result.
    const double before = children_cpu_us();
    const std::string out = server.folder() + "/reference.opus";
    // The shell is the direct child, and parec and opusenc run below it. The server's environment
    // entry points parec at the private server rather than at the user's own.
    auto pipeline = ChildProcess::spawn(
        {"sh", "-c",
         "parec --latency-msec=10 -d qm_null.monitor --format=s16le --rate=48000 --channels=2 --raw | "
         "opusenc --quiet --raw --raw-rate 48000 --raw-chan 2 --bitrate 96 --framesize 10 --comp 10 "
         "--expect-loss 5 - '" + out + "'"},
        {server.env()});
    std::this_thread::sleep_for(duration);
    // Stop parec (the pipeline's source) so that opusenc finishes its file and the shell reaps both: only
    // reaped children count in RUSAGE_CHILDREN.
    for (std::uint32_t pid : process_tree(static_cast<std::uint32_t>(pipeline.pid()))) {
        // A process may be gone between the listing and this read; getline then fails and it is
        // passed over. Only parec is signalled: opusenc must live on to see the end of its input,
        // and the shell to reap both.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "parec") ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    // Waiting has to come before the second reading, because the pipeline's CPU time enters the
    // total only once the shell itself has been reaped.
    pipeline.wait_for(std::chrono::milliseconds(3000));
    return children_cpu_us() - before;
}

// Runs our capture and then the reference one after the other, never at once, against the same
// server and the same player. The player starts first and gets 300 ms, so that its process and
// stream are there when a capture by process tree looks for them.
void capture(benchmark::State& state, AudioCaptureMode mode) {
    auto server = start_server(state);
    if (!server) return;
    PulseOptions options;
    options.server = server->address();
    auto player = server->play_tone(440.0, 60.0);
    std::this_thread::sleep_for(300ms);
    double ours = 0, reference = 0;
    std::size_t packets = 0;
    for (auto _ : state) {
        AudioCaptureSlot slot;
        // Read before the capture starts and again after it stops, so the cost of starting and
        // stopping is part of our figure.
        const double cpu_before = process_cpu_us();
        auto out = start_audio_capture(slot, mode, static_cast<std::uint32_t>(player.pid()),
                                       std::chrono::steady_clock::now(), make_pulse_audio_environment(options));
        if (!out) {
            state.SkipWithError("the capture did not start");
            return;
        }
        const auto end = std::chrono::steady_clock::now() + kCaptureTime;
        // The 20 ms limit on each receive lets the loop notice the end time even when no packets
        // arrive. Timeouts are not counted as packets.
        while (std::chrono::steady_clock::now() < end) {
            if (out->packets.recv_for(20ms)) ++packets;
        }
        (void)stop_audio_capture(slot);
        ours += process_cpu_us() - cpu_before;
        reference += parec_opusenc_cpu_us(*server, std::chrono::duration_cast<std::chrono::seconds>(kCaptureTime));
    }
    // Total captured time over all iterations: one iteration of 2 s gives 2, so 30,000 us of CPU
    // is reported as 15,000 us per second.
    const double seconds = static_cast<double>(state.iterations()) * std::chrono::duration<double>(kCaptureTime).count();
    state.counters["cpu_us_per_s"] = ours / seconds;
    state.counters["parec_opusenc_cpu_us_per_s"] = reference / seconds;
    state.counters["packets"] = static_cast<double>(packets);
}

void BM_CaptureSystemMix(benchmark::State& state) { capture(state, AudioCaptureMode::SystemMix); }
void BM_CaptureProgramTree(benchmark::State& state) { capture(state, AudioCaptureMode::ProcessTree); }
// One fixed iteration keeps the library from repeating a run that already lasts several seconds.
BENCHMARK(BM_CaptureSystemMix)->Name("Capture/SystemMix")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureProgramTree)->Name("Capture/ProgramTree")->Iterations(1)->Unit(benchmark::kMillisecond);

// Decodes one packet and returns its level over both channels. The buffer holds 960 frames per
// channel, 20 ms at 48 kHz. Opus returns frames per channel, hence 2 * n samples; an error is
// negative, so the loop is skipped and the level is 0. The decoder carries state from packet to
// packet, so packets must be passed in order.
double rms(const AudioPacket& packet, OpusDecoder* decoder) {
    float pcm[960 * 2];
    const int n = opus_decode_float(decoder, packet.opus.bytes().data(), static_cast<opus_int32>(packet.opus.size()), pcm, 960, 0);
    double sum = 0;
    for (int i = 0; i < 2 * n; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    return n > 0 ? std::sqrt(sum / (2 * n)) : 0.0;
}

// Two threads work together: the writer feeds the sink without pause, while this thread asks for a
// burst, then decodes packets until one is loud enough. The writer's time stamp and the arrival
// time come from the same steady clock, so they can be subtracted directly.
void BM_SinkToPacket(benchmark::State& state) {
    auto server = start_server(state);
    if (!server) return;
    PulseOptions options;
    options.server = server->address();
    constexpr int kBursts = 40;
    std::vector<double> latencies;
    for (auto _ : state) {
        AudioCaptureSlot slot;
        auto out = start_audio_capture(slot, AudioCaptureMode::SystemMix, 0, std::chrono::steady_clock::now(),
                                       make_pulse_audio_environment(options));
        if (!out) {
            state.SkipWithError("the capture did not start");
            return;
        }
        // A writer that keeps a 10 ms playback stream fed, and stamps each burst's first write.
        const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48'000, 2};
        // Only the target length is set; -1 leaves the other fields to the server. 10 ms of stereo
        // float at 48 kHz is 480 frames of 8 bytes, 3,840 bytes, the size of one chunk in the
        // writer.
        pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format)),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
        int error = 0;
        pa_simple* playback = pa_simple_new(server->address().c_str(), "bench", PA_STREAM_PLAYBACK, nullptr, "bursts",
                                            &sample_format, nullptr, &attr, &error);
        if (playback == nullptr) {
            state.SkipWithError("no playback stream");
            return;
        }
        // Zero means that no burst is waiting to be heard. The writer sets the stamp and the
        // reader clears it when it finds the burst.
        std::atomic<std::int64_t> burst_written_ns{0};
        std::atomic<bool> writing{true};
        std::atomic<int> burst_request{0};
        std::thread writer([&] {
            std::vector<float> chunk(480 * 2);
            int burst_chunks = 0;
            std::size_t frame = 0;
            while (writing.load()) {
                // The request is taken only between bursts, since the left test stops the exchange
                // from running during one. Five chunks of 480 frames make a burst of 50 ms.
                if (burst_chunks == 0 && burst_request.exchange(0) != 0) {
                    burst_chunks = 5;
                    // Stamped before the chunk is filled and written, so time spent blocked in
                    // that write counts towards the latency.
                    burst_written_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                }
                // The frame count runs on through silence. At 1000 Hz a period is 48 frames, so
                // every chunk of 480 starts on a whole period and a burst begins at zero without a
                // jump.
                for (std::size_t i = 0; i < 480; ++i, ++frame) {
                    const float v = burst_chunks > 0 ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * frame / 48'000.0)) : 0.0f;
                    chunk[2 * i] = chunk[2 * i + 1] = v;
                }
                if (burst_chunks > 0) --burst_chunks;
                // Blocks while the stream's buffer is full, which is what paces this loop; silence
                // is written too, so that the stream does not run dry between bursts.
                pa_simple_write(playback, chunk.data(), chunk.size() * sizeof(float), nullptr);
            }
        });
        int decode_error = 0;
        OpusDecoder* decoder = opus_decoder_create(48'000, 2, &decode_error);
        std::this_thread::sleep_for(1500ms);  // past the null sink's first delay for a new monitor
        // Discards what queued up during the sleep, so that the first burst is not looked for
        // behind old packets.
        while (out->packets.try_recv()) {
        }
        for (int b = 0; b < kBursts; ++b) {
            burst_request = 1;
            const auto deadline = std::chrono::steady_clock::now() + 1s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto packet = out->packets.recv_for(20ms);
                // Packets that arrive before the writer has stamped the burst cannot hold it, and
                // there would be no start time to subtract.
                if (!packet || burst_written_ns.load() == 0) continue;
                // A full packet of the 0.5 sine has a level near 0.35. Ignoring coding loss, 0.05
                // is reached with about 0.2 ms of tone in a 10 ms packet, so a packet holding just
                // the burst's start can pass.
                if (rms(*packet, decoder) > 0.05) {
                    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                    // Clearing the stamp in the same step makes the next round ignore packets
                    // until its own burst is stamped. A burst not heard within the second adds no
                    // entry and shows up as a lower bursts_seen.
                    latencies.push_back(static_cast<double>(now - burst_written_ns.exchange(0)) / 1e3);
                    break;
                }
            }
            // Let the burst pass before the next one.
            const auto quiet = std::chrono::steady_clock::now() + 150ms;
            while (std::chrono::steady_clock::now() < quiet) (void)out->packets.recv_for(10ms);
            // The packets dropped above never reached the decoder. Opus treats an empty packet as
            // a loss and conceals it, moving the decoder's state on; the level returned is not
            // used.
            rms(AudioPacket{}, decoder);
        }
        // The writer uses the playback stream, so it must be stopped and joined before the stream
        // is freed.
        writing = false;
        writer.join();
        pa_simple_free(playback);
        opus_decoder_destroy(decoder);
        (void)stop_audio_capture(slot);
    }
    std::sort(latencies.begin(), latencies.end());
    // Picks a measured value without interpolation. With 40 entries, p50 is rank 20 (index 19) and
    // p99 is ceil(39.6) = 40, the largest. The clamp keeps the rank within the list, and an empty
    // list gives 0.
    auto nearest_rank = [&](double p) {
        if (latencies.empty()) return 0.0;
        const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(latencies.size())));
        return latencies[std::clamp<std::size_t>(rank, 1, latencies.size()) - 1];
    };
    state.counters["sink_to_packet_us_p50"] = nearest_rank(0.50);
    state.counters["sink_to_packet_us_p99"] = nearest_rank(0.99);
    state.counters["bursts_seen"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_SinkToPacket)->Name("Latency/SinkToPacket")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::media
