// The audio thread on a private sound server with null sinks: what reaches a sink's monitor (recorded by
// parec, measured by sox), default-sink changes, and the ends when the sink or the server goes. The render
// step's underrun rule runs against a scripted device.
#include "media/playback/audio_out.hpp"

#include <opus/opus.h>
#include <pthread.h>
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <thread>

#include "media/audio/support/child_process.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/linux/pulse_output.hpp"
#include "media/playback/realtime_priority.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsValue;

SharedBytes shared_bytes(const std::vector<std::uint8_t>& bytes) {
    WritableBytes out(bytes.size() + 1);
    out.append(bytes);
    return std::move(out).freeze();
}

// 10 ms Opus packets of a 1 kHz stereo sine of the given peak.
class Sine {
  public:
    explicit Sine(float peak) : peak_(peak) {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(256000));
        opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    }
    ~Sine() { opus_encoder_destroy(encoder_); }
    SharedBytes next() {
        float pcm[960];
        for (int i = 0; i < 480; ++i, ++sample_) {
            const auto v = static_cast<float>(
                peak_ * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(sample_) / 48000.0));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        std::vector<std::uint8_t> packet(500);
        const int n = opus_encode_float(encoder_, pcm, 480, packet.data(), 500);
        packet.resize(static_cast<std::size_t>(std::max(n, 0)));
        return shared_bytes(packet);
    }

  private:
    OpusEncoder* encoder_{nullptr};
    float peak_;
    std::uint64_t sample_{0};
};

// The audio thread with the mixer's handle, as the player start makes them.
class AudioRig {
  public:
    explicit AudioRig(const std::string& server, AudioOutputTiming timing = {}) {
        auto [command_tx, command_rx] = rt::thread_channel<MixerCommand>(kMixerCommandCapacity);
        auto [event_tx, event_rx] = rt::thread_channel<MixerEvent>(kMixerEventCapacity);
        auto [report_tx, report_rx] = rt::thread_channel<std::expected<void, MediaError>>(rt::kUnbounded);
        own_events = std::make_shared<HeldEventEnd<MixerEvent>>(std::move(event_rx));
        events.emplace(own_events->take());
        report.emplace(std::move(report_rx));
        mixer.emplace(command_tx, shared, epoch);
        AudioOutputContext context{std::move(command_rx),
                                   shared,
                                   std::move(event_tx),
                                   own_events,
                                   stop,
                                   device_changed,
                                   stats,
                                   epoch,
                                   std::move(report_tx)};
        thread = std::thread([context = std::move(context), server, timing]() mutable {
            auto backend = make_pulse_output(server, context.stop, context.device_changed);
            audio_output_main(std::move(context), std::move(backend), timing);
        });
    }
    ~AudioRig() {
        stop->set();
        if (thread.joinable()) thread.join();
    }
    // The start-up result; on success, once the sink asks for data in periods (a null sink takes the first
    // writes into a block of up to two seconds before it settles).
    std::optional<std::expected<void, MediaError>> started() {
        auto r = report->recv_for(10s);
        if (!r) return std::nullopt;
        if (*r) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            const auto first = stats->frames_written.load();
            while (stats->frames_written.load() < first + 4'800 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
        }
        return *r;
    }
    // Plays `tiles` sines for `seconds` in real time, 10 ms a packet, each tile unmuted.
    void play(const std::vector<float>& peaks, double seconds) {
        std::vector<std::unique_ptr<Sine>> sines;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const auto tile = static_cast<TileId>(i + 1);
            ASSERT_THAT(mixer->add_tile_stream(tile), HoldsValue());
            ASSERT_THAT(mixer->set_tile_muted(tile, false), HoldsValue());
            sines.push_back(std::make_unique<Sine>(peaks[i]));
        }
        const auto begin = std::chrono::steady_clock::now();
        SharedBytes previous[16];
        for (std::uint32_t seq = 0; seq < static_cast<std::uint32_t>(seconds * 100); ++seq) {
            for (std::size_t i = 0; i < sines.size(); ++i) {
                SharedBytes packet = sines[i]->next();
                (void)mixer->push_packet(static_cast<TileId>(i + 1),
                                         MixerPacket{packet, previous[i], seq * 10'000ULL, seq});
                previous[i] = packet;
            }
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (seq + 1)));
        }
    }
    std::vector<MixerEvent> events_within(rt::Duration limit) {
        std::vector<MixerEvent> all;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= rt::Duration::zero()) break;
            auto event = events->recv_for(left);
            if (!event) break;
            all.push_back(*event);
            if (std::holds_alternative<MixerStoppedEvent>(all.back())) break;
        }
        return all;
    }

    rt::Instant epoch = std::chrono::steady_clock::now();
    std::shared_ptr<MixerShared> shared = std::make_shared<MixerShared>();
    std::shared_ptr<ThreadEvent> stop = std::make_shared<ThreadEvent>(true);
    std::shared_ptr<ThreadEvent> device_changed = std::make_shared<ThreadEvent>(false);
    std::shared_ptr<RenderStats> stats = std::make_shared<RenderStats>();
    std::shared_ptr<HeldEventEnd<MixerEvent>> own_events;
    std::optional<rt::ThreadReceiver<MixerEvent>> events;
    std::optional<rt::ThreadReceiver<std::expected<void, MediaError>>> report;
    std::optional<MixerControl> mixer;
    std::thread thread;
};

class AudioOutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QM_REQUIRE_FACILITY("a PulseAudio server and sox", testing::PulseServer::tools_present(),
                            qm::testing::package("pulseaudio"));
        std::string error;
        server = testing::PulseServer::start(error);
        ASSERT_TRUE(server) << error;
    }
    // Records `sink`'s monitor as 48 kHz float stereo into a WAV file while `body` runs.
    std::string record(const std::string& sink, const std::function<void()>& body) {
        const std::string path = server->folder() + "/" + sink + ".wav";
        auto recorder = testing::ChildProcess::spawn(
            {"parec", "--device=" + sink + ".monitor", "--format=float32le", "--rate=48000", "--channels=2",
             "--latency-msec=10", "--file-format=wav", path},
            {server->env()});
        std::this_thread::sleep_for(200ms);
        body();
        std::this_thread::sleep_for(300ms);  // what the monitor still holds
        recorder.stop();
        return path;
    }
    // sox's figure `label` over `length` seconds of `path` from `from`, its windowed figures (RMS Pk) over
    // windows of `window` seconds.
    std::optional<double> sox_stat(const std::string& path, double from, double length, const std::string& label,
                                   double window = 0.05) {
        auto result = testing::run_command("sox '" + path + "' -n trim " + std::to_string(from) + " " +
                                           std::to_string(length) + " remix 1 stats -w " + std::to_string(window) +
                                           " 2>&1");
        return testing::number_after(result.output, label);
    }
    std::unique_ptr<testing::PulseServer> server;
};

TEST_F(AudioOutTest, ATileAtMinusSixDecibelsReachesTheSinkAtThatLevel) {
    AudioRig rig(server->address());
    ASSERT_EQ(rig.started(), (std::expected<void, MediaError>{}));
    // The one playback thread in the real-time class, where the system grants it (as it does root).
    const bool granted = RealtimePriority{}.granted();
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(rig.thread.native_handle(), &policy, &param), 0);
    EXPECT_EQ(policy, granted ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_TRUE(rig.stats->low_latency) << "the null sink's own format is float stereo 48 kHz";
    EXPECT_EQ(rig.stats->period_frames, 240u);
    // A buffer that outlasts a late wake-up on a loaded machine: one that ran dry lost the sink that much
    // time, and the tile's playout sped up to make it good.
    EXPECT_GE(rig.stats->buffer_frames, 1'200u) << "at least 25 ms";
    const auto path = record("qm_null", [&] { rig.play({0.5011872F}, 3.0); });
    const auto peak = sox_stat(path, 1.0, 1.5, "Pk lev dB");
    // The RMS of the loudest 10 ms window (ten whole periods of the sine): the test feeds packets in real
    // time, and a loaded machine can leave the sink a gap now and then, which would lower the whole
    // stretch's RMS but says nothing of the level the tile plays at. At a load of 76 the gaps came so often
    // that no 50 ms window was free of them.
    const auto rms = sox_stat(path, 1.0, 1.5, "RMS Pk dB", 0.01);
    ASSERT_TRUE(peak && rms);
    EXPECT_NEAR(*peak, -6.0, 0.1);
    EXPECT_NEAR(*rms, -9.01, 0.3) << "a sine at -6 dB: its RMS is 3 dB below its peak";
    // The thread goes on feeding the sink (silence once the tile's packets end): two seconds' worth, within
    // a generous limit, since a loaded machine leaves it behind the sink's pace.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (rig.stats->frames_written.load() <= 48'000u * 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(rig.stats->frames_written.load(), 48'000u * 2);
}

TEST_F(AudioOutTest, TwoFullScaleTilesAreHeldUnderTheCeiling) {
    AudioRig rig(server->address());
    ASSERT_EQ(rig.started(), (std::expected<void, MediaError>{}));
    const auto path = record("qm_null", [&] { rig.play({1.0F, 1.0F}, 2.0); });
    auto converted = testing::run_command("sox '" + path + "' -t f32 '" + path + ".raw'");
    ASSERT_EQ(converted.status, 0) << converted.output;
    std::ifstream raw(path + ".raw", std::ios::binary);
    std::vector<float> samples;
    float sample = 0;
    while (raw.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    ASSERT_GT(samples.size(), 96'000u);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    EXPECT_LE(peak, kLimiterCeiling);
    EXPECT_GT(peak, 0.85F) << "the limiter holds the peak at the ceiling, not far below it";
}

// The index of the sink our one stream plays on, by `pactl list short sink-inputs`, and of `sink`.
// Polls `done` until it holds or `limit` has passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<int> playing_sink(const testing::PulseServer& server) {
    const auto inputs = server.pactl("list short sink-inputs");
    int input = 0, sink = 0;
    if (inputs.status != 0 || std::sscanf(inputs.output.c_str(), "%d %d", &input, &sink) != 2)
        return std::nullopt;
    return sink;
}
std::optional<int> sink_index(const testing::PulseServer& server, const std::string& name) {
    const auto sinks = server.pactl("list short sinks");
    std::istringstream lines(sinks.output);
    for (std::string line; std::getline(lines, line);) {
        int index = 0;
        char found[128] = {};
        if (std::sscanf(line.c_str(), "%d %127s", &index, found) == 2 && name == found) return index;
    }
    return std::nullopt;
}

// Each step waits on what it shows, within a bound far above what a loaded machine takes (a fixed 300 ms
// for the event and for playing on failed under load).
TEST_F(AudioOutTest, ANewDefaultSinkTakesTheSoundWithOneDeviceChange) {
    ASSERT_GE(server->load_null_sink(testing::NullSinkOptions{"qm_second"}), 0);
    ASSERT_EQ(server->pactl("set-default-sink qm_null").status, 0);
    AudioRig rig(server->address());
    ASSERT_EQ(rig.started(), (std::expected<void, MediaError>{}));
    EXPECT_EQ(playing_sink(*server), sink_index(*server, "qm_null"));
    const auto second = sink_index(*server, "qm_second");
    ASSERT_TRUE(second.has_value());
    // The default changes while the sound plays: once a quarter second of it has been written.
    const auto before = rig.stats->frames_written.load();
    std::thread changer([&] {
        EXPECT_TRUE(wait_until([&] { return rig.stats->frames_written.load() >= before + 12'000; }, 20s));
        (void)server->pactl("set-default-sink qm_second");
    });
    rig.play({0.5F}, 2.0);
    changer.join();
    auto changed = rig.events->recv_for(20s);
    ASSERT_TRUE(changed.has_value()) << "no event within 20 s of the change";
    EXPECT_EQ(*changed, MixerEvent{DeviceChangedEvent{}});
    EXPECT_TRUE(wait_until([&] { return playing_sink(*server) == second; }, 20s)) << "the sound stays on qm_null";
    const auto written = rig.stats->frames_written.load();
    EXPECT_TRUE(wait_until([&] { return rig.stats->frames_written.load() > written; }, 20s)) << "and plays on";
    // One change, one reopen: nothing more came while it reopened and played on.
    EXPECT_EQ(rig.stats->device_reopens.load(), 1u);
    EXPECT_FALSE(rig.events->try_recv().has_value());
}

TEST_F(AudioOutTest, WithoutASinkTheThreadTriesFiveTimesThenEnds) {
    AudioRig rig(server->address());
    ASSERT_EQ(rig.started(), (std::expected<void, MediaError>{}));
    const auto unloaded = std::chrono::steady_clock::now();
    ASSERT_EQ(server->pactl("unload-module module-null-sink").status, 0);
    const auto events = rig.events_within(20s);
    EXPECT_EQ(events, (std::vector<MixerEvent>{MixerFailedEvent{MediaError::audio_device_unavailable()},
                                               MixerStoppedEvent{}}));
    // Each of the five attempts waits its 500 ms first, so the end cannot come sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - unloaded, 2'500ms);
    EXPECT_EQ(rig.stats->device_reopens.load(), 0u);
    // The handle stays usable; what it sends goes nowhere.
    EXPECT_THAT(rig.mixer->add_tile_stream(1), HoldsValue());
}

TEST_F(AudioOutTest, AServerKilledMidPlayEndsTheThreadCleanly) {
    AudioRig rig(server->address(), AudioOutputTiming{200ms, 50ms, 5});
    ASSERT_EQ(rig.started(), (std::expected<void, MediaError>{}));
    std::thread player([&] { rig.play({0.5F}, 1.0); });
    std::this_thread::sleep_for(300ms);
    server.reset();
    player.join();
    const auto events = rig.events_within(8s);
    EXPECT_EQ(events, (std::vector<MixerEvent>{MixerFailedEvent{MediaError::audio_device_unavailable()},
                                               MixerStoppedEvent{}}));
}

TEST_F(AudioOutTest, NoServerFailsTheStart) {
    AudioRig rig("unix:" + server->folder() + "/nobody-here");
    EXPECT_EQ(rig.started(),
              (std::expected<void, MediaError>{std::unexpected(MediaError::audio_device_unavailable())}));
    EXPECT_EQ(rig.events_within(2s),
              (std::vector<MixerEvent>{MixerFailedEvent{MediaError::audio_device_unavailable()},
                                       MixerStoppedEvent{}}));
}

// A device whose padding and buffer are scripted.
class ScriptedDevice : public RenderDevice {
  public:
    std::expected<std::uint32_t, MediaError> padding() override { return queued; }
    std::uint32_t buffer_frames() const override { return 960; }
    std::expected<std::span<float>, MediaError> get_buffer(std::uint32_t frames) override {
        return std::span<float>(buffer.data(), std::size_t{frames} * 2);
    }
    std::expected<void, MediaError> release_buffer(std::uint32_t frames, bool silent) override {
        released += frames;
        last_silent = silent;
        return {};
    }
    std::expected<std::uint64_t, MediaError> position_frames() override { return released; }
    std::uint32_t period_frames() const override { return 240; }
    bool low_latency() const override { return true; }
    std::expected<void, MediaError> start() override { return {}; }

    std::uint32_t queued{0};
    std::vector<float> buffer = std::vector<float>(1920, 7.0F);
    std::uint64_t released{0};
    bool last_silent{false};
};

TEST(MixStateTest, OnlyADrainedDeviceThatWasPrimedIsAnUnderrun) {
    auto [tx, rx] = rt::thread_channel<MixerCommand>(4);
    auto shared = std::make_shared<MixerShared>();
    MixState state(std::move(rx), shared);
    ScriptedDevice device;
    RenderStats stats;
    bool primed = false;
    ASSERT_THAT(state.render(device, primed, 0, stats, 1'000), HoldsValue());
    EXPECT_EQ(shared->underruns.load(), 0u) << "the pre-fill";
    EXPECT_TRUE(primed);
    EXPECT_EQ(device.released, 960u);
    EXPECT_EQ(device.buffer[0], 0.0F) << "no tile: silence";
    EXPECT_EQ(stats.played_frames.load(), 1'960u) << "base plus the device's position";
    device.queued = 960;
    ASSERT_THAT(state.render(device, primed, 20'000, stats, 1'000), HoldsValue());
    EXPECT_EQ(device.released, 960u) << "a full device takes nothing";
    device.queued = 0;
    ASSERT_THAT(state.render(device, primed, 40'000, stats, 1'000), HoldsValue());
    EXPECT_EQ(shared->underruns.load(), 1u);
    EXPECT_EQ(stats.underruns.load(), 1u);
}

}  // namespace
}  // namespace qm::media
