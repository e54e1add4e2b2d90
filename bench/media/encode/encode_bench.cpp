// The encode thread on 1080p60 and 720p60 NV12 pictures with the pipeline's libx264 settings, beside the
// ffmpeg program encoding the same raw pictures with the same settings in the same run.
//
// Counters: fps (frames per second through the one-at-a-time exchange, once warm), fps_with_start (the same
// from the encoder's opening over every picture, warm-up included, as ffmpeg's fps is counted), p99_ms (the
// 99th percentile of a picture's time from request to encoded frame), frame_interval_ms (one frame period at
// the stream's rate), allocs/frame (C++ heap allocations of this process per frame once warm; the encoder
// library's own malloc calls are not counted), Mbit/s (what the encoder delivered beside what was asked),
// and for ffmpeg its fps and Mbit/s over the same number of pictures, read from a file of the same pictures
// (a pipe fed row by row halves ffmpeg's speed and would flatter us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/encoder/encode_thread.hpp"
#include "media/linux/cpu_device.hpp"
#include "support/allocation_count.hpp"

namespace {

using namespace qm::media;
using Clock = std::chrono::steady_clock;

constexpr int kPictures = 240;
constexpr int kWarmUp = 30;
constexpr int kRing = 8;

std::vector<ImageRef> pictures(std::uint32_t width, std::uint32_t height) {
    std::vector<ImageRef> out;
    for (int n = 0; n < kRing; ++n) {
        auto image = std::make_shared<Image>(ImageSize{width, height}, PixelFormat::Nv12, 0);
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = image->plane(0) + y * image->stride(0);
            for (std::uint32_t x = 0; x < width; ++x) {
                row[x] = static_cast<std::uint8_t>(((x + 7u * n) / 8 + (y + 3u * n) / 8) * 16 +
                                                   ((x * y + n) % 13));
            }
        }
        for (std::size_t y = 0; y < image->plane_rows(1); ++y) {
            std::uint8_t* row = image->plane(1) + y * image->stride(1);
            for (std::uint32_t x = 0; x < width; ++x)
                row[x] = static_cast<std::uint8_t>(128 + ((x + y + n) % 24));
        }
        out.push_back(std::move(image));
    }
    return out;
}

std::uint32_t bitrate_for(std::uint32_t height) {
    return height >= 1080 ? 20'000'000 : 10'000'000;
}

void BM_EncodeThread(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const std::uint16_t fps = 60;
    const auto images = pictures(width, height);
    for (auto _ : state) {
        auto frames = qm::rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
        auto requests = qm::rt::thread_channel<EncodeRequest>(1);
        const auto epoch = Clock::now();
        auto events = make_event_channel();
        auto launched = launch_encode_thread(
            EncoderLaunch{CaptureDevice{nullptr, kCpuAdapterLuid, 0}, epoch, width, height,
                          bitrate_for(height), fps, VideoCodec::H264, std::move(requests.receiver),
                          events.sink, std::make_shared<PipelineStats>()},
            std::move(frames.sender), std::chrono::seconds(5));
        if (!launched) {
            state.SkipWithError("the encoder did not open");
            return;
        }
        auto& thread = launched->thread;
        std::vector<double> latencies;
        latencies.reserve(kPictures);
        std::size_t bytes = 0;
        std::uint64_t allocations_before = 0;
        Clock::time_point started{};
        for (int i = 0; i < kWarmUp + kPictures; ++i) {
            if (i == kWarmUp) {
                allocations_before = qm::bench::allocations();
                started = Clock::now();
            }
            const auto sent = Clock::now();
            EncodeRequest request{images[static_cast<std::size_t>(i) % kRing],
                                  qm::rt::micros_since(epoch, sent), width, height, false};
            (void)requests.sender.send(std::move(request));
            auto frame = frames.receiver.recv();
            if (!frame) {
                state.SkipWithError("the encode thread ended early");
                return;
            }
            if (i >= kWarmUp) {
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                bytes += frame->payload.size();
            }
        }
        const auto ended = Clock::now();
        const double seconds = std::chrono::duration<double>(ended - started).count();
        const double seconds_with_start = std::chrono::duration<double>(ended - epoch).count();
        const std::uint64_t allocations = qm::bench::allocations() - allocations_before;
        { auto closing = std::move(requests.sender); }
        (void)thread->join_for(std::chrono::seconds(5));
        std::sort(latencies.begin(), latencies.end());
        state.counters["fps"] = kPictures / seconds;
        state.counters["fps_with_start"] = (kWarmUp + kPictures) / seconds_with_start;
        state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["frame_interval_ms"] = 1000.0 / fps;
        state.counters["allocs/frame"] = static_cast<double>(allocations) / kPictures;
        state.counters["Mbit/s"] = bytes * 8.0 * fps / kPictures / 1e6;
        state.counters["asked_Mbit/s"] = bitrate_for(height) / 1e6;
    }
}

// ffmpeg encoding the same pictures with the same settings, read from a file that holds every picture the
// encode thread is given, in the same order, once as raw NV12: looping a shorter file (-stream_loop) slows
// ffmpeg's input by itself and would flatter us.
void BM_Ffmpeg(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) {
        state.SkipWithError("ffmpeg is missing (scripts/install-deps installs it)");
        return;
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("qm-encode-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto raw = dir / "pictures.nv12";
    const auto encoded = dir / "out.h264";
    {
        std::ofstream out(raw, std::ios::binary);
        const auto images = pictures(width, height);
        for (int i = 0; i < kWarmUp + kPictures; ++i) {
            const auto& image = images[static_cast<std::size_t>(i) % kRing];
            for (std::size_t plane = 0; plane < 2; ++plane) {
                for (std::size_t row = 0; row < image->plane_rows(plane); ++row) {
                    out.write(reinterpret_cast<const char*>(image->plane(plane) + row * image->stride(plane)),
                              width);
                }
            }
        }
    }
    const std::uint32_t bitrate = bitrate_for(height);
    const std::uint32_t buffer = 2 * (bitrate / 60);
    const char* level = height >= 1080 ? "4.2" : "3.2";
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(width) + "x" +
        std::to_string(height) + " -r 60 -i '" + raw.string() +
        "' -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -level " + level +
        " -bf 0 -g 600 -forced-idr 1 -x264-params ratetol=100 -b:v " + std::to_string(bitrate) + " -maxrate " +
        std::to_string(bitrate) + " -bufsize " + std::to_string(buffer) +
        " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -f h264 '" +
        encoded.string() + "'";
    for (auto _ : state) {
        const auto started = Clock::now();
        const int status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.counters["fps"] = (kWarmUp + kPictures) / seconds;
        state.counters["Mbit/s"] =
            static_cast<double>(std::filesystem::file_size(encoded)) * 8.0 * 60 / (kWarmUp + kPictures) / 1e6;
    }
    std::filesystem::remove_all(dir);
}

// The earlier anchor, kept for comparison: the same, written to ffmpeg's standard input row by row, which
// leaves ffmpeg waiting on the pipe for about half of its time.
void BM_FfmpegFromPipe(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) {
        state.SkipWithError("ffmpeg is missing (scripts/install-deps installs it)");
        return;
    }
    const auto images = pictures(width, height);
    const std::uint32_t bitrate = bitrate_for(height);
    const std::uint32_t buffer = 2 * (bitrate / 60);
    const char* level = height >= 1080 ? "4.2" : "3.2";
    const std::string command =
        "ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + std::to_string(width) + "x" +
        std::to_string(height) +
        " -r 60 -i - -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -level " + level +
        " -bf 0 -g 600 -forced-idr 1 -b:v " + std::to_string(bitrate) + " -maxrate " +
        std::to_string(bitrate) + " -bufsize " + std::to_string(buffer) +
        " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -f null -";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "w");
        if (pipe == nullptr) {
            state.SkipWithError("ffmpeg did not start");
            return;
        }
        const auto started = Clock::now();
        for (int i = 0; i < kWarmUp + kPictures; ++i) {
            const Image& image = *images[static_cast<std::size_t>(i) % kRing];
            for (std::size_t plane = 0; plane < 2; ++plane) {
                for (std::size_t row = 0; row < image.plane_rows(plane); ++row) {
                    fwrite(image.plane(plane) + row * image.stride(plane), 1, width, pipe);
                }
            }
        }
        pclose(pipe);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.counters["fps"] = (kWarmUp + kPictures) / seconds;
    }
}

BENCHMARK(BM_EncodeThread)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ffmpeg)->Args({1920, 1080})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegFromPipe)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
