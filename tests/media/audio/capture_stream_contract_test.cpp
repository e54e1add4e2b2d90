// One set of checks for every capture stream: the sound server's and the scripted one the thread tests use,
// so that what the thread tests rely on is what the real stream does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "media/audio/support/fake_capture.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/linux/pulse_capture.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// What a contract case needs from one implementation.
class StreamDriver {
  public:
    // The fixture deletes its driver through this base class, which needs the virtual destructor.
    virtual ~StreamDriver() = default;
    virtual std::unique_ptr<AudioCaptureStream> open() = 0;
    virtual void produce_sound() = 0;  // something starts to play
    virtual void lose_device() = 0;    // the device goes away
};

// Scripts the sound and the loss by calling the fake stream directly. open() must come first, as
// stream_ is null until then.
class FakeDriver final : public StreamDriver {
  public:
    std::unique_ptr<AudioCaptureStream> open() override {
        auto stream = std::make_unique<testing::FakeCaptureStream>();
        // The caller owns the stream; this plain pointer is good only while the fixture keeps the
        // stream alive.
        stream_ = stream.get();
        return stream;
    }
    void produce_sound() override {
        // 960 floats for 480 frames, two to a frame.
        std::vector<float> samples(960, 0.25f);
        stream_->push(samples.data(), 480, 1);
    }
    void lose_device() override { stream_->invalidate(); }

  private:
    testing::FakeCaptureStream* stream_{nullptr};
};

// Owns a sound server for one test, so taking its sink away disturbs no other case.
class PulseDriver final : public StreamDriver {
  public:
    explicit PulseDriver(std::unique_ptr<testing::PulseServer> server) : server_(std::move(server)) {}
    std::unique_ptr<AudioCaptureStream> open() override {
        PulseOptions options;
        options.server = server_->address();
        auto stream = make_pulse_stream_opener(options)->open(AudioCaptureMode::SystemMix, 0, *stop_);
        EXPECT_THAT(stream, HoldsValue());
        // The failed expectation above reports the error, and the null makes SetUp stop the test.
        return stream ? std::move(*stream) : nullptr;
    }
    // Kept in a member, the player is not bound to this call; declared after server_, it is
    // destroyed before it.
    void produce_sound() override { player_ = server_->play_tone(440.0); }
    // Only the sink goes; the server itself is not told to quit.
    void lose_device() override { server_->pactl("unload-module module-null-sink"); }

  private:
    std::unique_ptr<testing::PulseServer> server_;
    std::unique_ptr<ManualResetEvent> stop_ = std::move(*ManualResetEvent::create());
    testing::ChildProcess player_;
};

using DriverFactory = std::function<std::unique_ptr<StreamDriver>()>;

struct StreamCase {
    const char* name;
    DriverFactory make;
    // gtest finds this when it prints the parameter and shows the name instead of raw bytes.
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class CaptureStreamContract : public ::testing::TestWithParam<StreamCase> {
  protected:
    void SetUp() override {
        // Only the pulse case needs the tools, so the fake one runs without them. The check stands
        // before make(), which starts the server.
        if (std::string_view(GetParam().name) == "pulse") {
            QM_REQUIRE_FACILITY("a PulseAudio server", testing::PulseServer::tools_present(), qm::testing::package("pulseaudio"));
        }
        driver_ = GetParam().make();
        ASSERT_NE(driver_, nullptr);
        stream_ = driver_->open();
        ASSERT_NE(stream_, nullptr);
    }

    // Waits for the stream's event, at most `limit`.
    bool event_within(std::chrono::milliseconds limit) {
        WaitableEvent* events[] = {&stream_->stream_event()};
        return wait_any(events, limit).outcome == WaitOutcome::Signalled;
    }

    // Members are destroyed in reverse order, so the stream goes before the driver that holds its
    // server and the stop event it was opened with.
    std::unique_ptr<StreamDriver> driver_;
    std::unique_ptr<AudioCaptureStream> stream_;
};

TEST_P(CaptureStreamContract, NothingIsWaitingBeforeAnythingPlays) {
    // An idle stream reports a size of 0 as a value, not as an error.
    EXPECT_THAT(stream_->next_packet_size(), HoldsValue(0u));
}

TEST_P(CaptureStreamContract, SoundSetsTheEventAndComesOnePacketAtATime) {
    driver_->produce_sound();
    std::uint32_t size = 0;
    // A real player needs time to start, and the event may be set with no packet ready yet; both
    // cases go round again until a size above 0 or the five second limit.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s; size == 0 && std::chrono::steady_clock::now() < deadline;) {
        if (!event_within(100ms)) continue;
        auto next = stream_->next_packet_size();
        ASSERT_THAT(next, HoldsValue());
        size = *next;
    }
    ASSERT_GT(size, 0u);
    auto packet = stream_->get_buffer();
    ASSERT_THAT(packet, HoldsValue());
    // The size announced beforehand must be that of the packet handed out, and the same count is
    // then given back.
    EXPECT_EQ(packet->frames, size);
    EXPECT_NE(packet->position_100ns, 0u);
    EXPECT_THAT(stream_->release_buffer(packet->frames), HoldsValue());
}

TEST_P(CaptureStreamContract, ALostDeviceFailsEveryCallAndSetsTheEvent) {
    driver_->lose_device();
    // Nothing was played in this test, so the signal has to come from the loss itself.
    ASSERT_TRUE(event_within(3'000ms));
    // The event may arrive a little before the calls begin to fail, so this polls until the first
    // error. If none comes in three seconds, the expectation after the loop fails.
    for (const auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
        if (!stream_->next_packet_size()) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(stream_->next_packet_size(), HoldsError(MediaError::audio_device_unavailable()));
    EXPECT_THAT(stream_->get_buffer(), HoldsError(MediaError::audio_device_unavailable()));
    // Zero frames, since no packet was handed out to give back.
    EXPECT_THAT(stream_->release_buffer(0), HoldsError(MediaError::audio_device_unavailable()));
}

// Runs each test once per stream. The factories are called in SetUp, not here, so a sound server
// starts only when a pulse test runs.
INSTANTIATE_TEST_SUITE_P(
    Streams, CaptureStreamContract,
    ::testing::Values(StreamCase{"fake", []() -> std::unique_ptr<StreamDriver> { return std::make_unique<FakeDriver>(); }},
                      StreamCase{"pulse", []() -> std::unique_ptr<StreamDriver> {
                          std::string error;
                          auto server = testing::PulseServer::start(error);
                          EXPECT_NE(server, nullptr) << error;
                          // A null driver ends the test at the check in SetUp.
                          if (!server) return nullptr;
                          return std::make_unique<PulseDriver>(std::move(server));
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::media
