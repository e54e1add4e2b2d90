// The streamer's media record over a pipeline and capture double: thread channels the test feeds, the
// real forwarder threads and blocking pool.
#include "node/streamer/media_io.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/harness.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

// Polls a condition that another thread makes true (the forwarders run on their own threads).
template <class Pred>
bool comes_true(Pred pred) {
    // The limit turns a condition that never comes true into a failed assertion instead of a hang.
    // The predicate may run many times, so one with a side effect must be harmless while it still
    // returns false.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// What the media double hands out, and what it was asked.
struct MediaDouble {
    // An error set here fails every later start of its medium until the test resets it.
    std::optional<media::MediaError> video_error;
    std::optional<media::MediaError> audio_error;
    // The senders are empty until a start succeeds, and each further successful start replaces
    // them, so a test always feeds the newest pipeline or capture. Dereferencing one before that
    // is undefined.
    std::optional<rt::ThreadSender<media::EncodedVideoFrame>> frames;
    std::optional<rt::ThreadSender<media::PipelineEvent>> events;
    std::optional<rt::ThreadSender<media::AudioPacket>> packets;
    std::optional<rt::ThreadSender<media::AudioCaptureEvent>> capture_events;
    int video_starts{0};
    int stops{0};
};

// Drives the start and stop calls to their end on the test's own thread, while the forwarders move
// what the test puts into the double's channels. The slots begin filled, so a test can start a
// medium at once.
class MediaIoTest : public ::testing::Test {
  protected:
    // The functions capture the fixture, so what they are asked and what they hand out lands in
    // media_double.
    MediaStarts starts() {
        MediaStarts s;
        s.video = [this](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const VideoPipelineRequest&)
            -> std::expected<media::VideoPipelineOutputs, media::MediaError> {
            ++media_double.video_starts;
            // The error returns before any channel is made, so a refused start leaves the senders
            // of the last good one in place.
            if (media_double.video_error) return std::unexpected(*media_double.video_error);
            // Room for 64 frames lets a test send its ten without a refusal, even when the
            // forwarder has not read one yet.
            auto frames = rt::thread_channel<media::EncodedVideoFrame>(64);
            auto events = rt::thread_channel<media::PipelineEvent>(16);
            media_double.frames.emplace(std::move(frames.sender));
            media_double.events.emplace(std::move(events.sender));
            return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver),
                                               std::make_shared<media::EncoderControl>()};
        };
        s.audio = [this](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const AudioCaptureRequest&)
            -> std::expected<media::AudioCaptureOutputs, media::MediaError> {
            if (media_double.audio_error) return std::unexpected(*media_double.audio_error);
            auto packets = rt::thread_channel<media::AudioPacket>(8);
            auto events = rt::thread_channel<media::AudioCaptureEvent>(16);
            media_double.packets.emplace(std::move(packets.sender));
            media_double.capture_events.emplace(std::move(events.sender));
            return media::AudioCaptureOutputs{std::move(packets.receiver), std::move(events.receiver),
                                              std::make_shared<media::AudioCaptureControl>()};
        };
        return s;
    }
    // Both slots get a holder of their own, but their stop callbacks add to the same counter, so
    // stops counts video and audio together.
    MediaPair pair() {
        auto holder = std::make_shared<MediaHolder>(
            [this](MediaHolder::Slot&) -> std::expected<void, media::MediaError> {
                ++media_double.stops;
                return {};
            });
        // A default thread id belongs to no running thread.
        return MediaPair{holder, std::make_shared<MediaHost>(std::thread::id{})};
    }
    // Returns nothing on success, otherwise the error kind the start was turned into. The starts
    // are built afresh for each call but share the one double.
    std::optional<NodeErrorKind> start_video() {
        return run(io, video_forward_thread(VideoPipelineRequest{}, video_slot, media, pool, starts()));
    }
    std::optional<NodeErrorKind> start_audio(std::uint8_t volume) {
        return run(io,
                   audio_forward_thread(AudioCaptureRequest{}, volume, audio_slot, media, pool, starts()));
    }

    asio::io_context io;
    rt::BlockingPool pool{"media-call", 2};
    // Declared before the slots, so it is destroyed after them and outlives the holders' callbacks
    // that write to it.
    MediaDouble media_double;
    MediaForwarding media;
    VideoPipelineSlot video_slot = pair();
    AudioCaptureSlot audio_slot = pair();
};

TEST_F(MediaIoTest, AStalledReaderKeepsThreeFramesQueuedAndCountsTheRest) {
    ASSERT_EQ(start_video(), std::nullopt);
    ASSERT_TRUE(video_slot);
    ASSERT_EQ(media.video_forwarders.size(), 2u);
    ASSERT_TRUE(media.video_frames && media.video_events && media.encoder && media.video_counters);
    for (int i = 0; i < 10; ++i) {
        media::EncodedVideoFrame frame;
        frame.seq = static_cast<std::uint32_t>(i);
        ASSERT_TRUE(media_double.frames->try_send(std::move(frame)));
    }
    // Each frame ends up in one of the two counters, so a sum of ten means the forwarder has dealt
    // with all of them and the separate counts below are final.
    ASSERT_TRUE(comes_true([&] { return media.video_counters->sent + media.video_counters->dropped == 10; }));
    // Nobody reads video_frames during the loop, so frames 0, 1 and 2 fill the queue and the seven
    // after them are dropped.
    EXPECT_EQ(media.video_counters->sent.load(), 3u);
    EXPECT_EQ(media.video_counters->dropped.load(), 7u);
    // The oldest frame is still at the front: a full queue refuses the new frame and does not push
    // out an old one.
    EXPECT_EQ(media.video_frames->try_recv()->seq, 0u);

    // The stop releases the queues first, then stops the pipeline and its forwarders and gives the pair back.
    run(io, stop_video_forwarding(video_slot, media, pool));
    EXPECT_EQ(media_double.stops, 1);
    EXPECT_TRUE(video_slot);
    EXPECT_TRUE(media.video_forwarders.empty());
    EXPECT_FALSE(media.video_frames || media.encoder || media.video_counters);
    // A stop with nothing running makes no media call.
    run(io, stop_video_forwarding(video_slot, media, pool));
    // The slot holds its pair again here, so it is the lack of anything running that spares the
    // media call.
    EXPECT_EQ(media_double.stops, 1);
}

TEST_F(MediaIoTest, FailedStartsNameThePagesErrorAndLeaveTheRecordAlone) {
    // A running pipeline comes first, so that the failed starts below have a record they could
    // damage.
    ASSERT_EQ(start_video(), std::nullopt);
    auto* frames_before = &*media.video_frames;
    // Every successful start makes a new encoder control, and this copy keeps the first one alive,
    // so an equal pointer later means the record still holds the first start's control.
    const auto encoder_before = media.encoder;
    struct Row {
        media::MediaError error;
        NodeErrorKind kind;
    };
    const Row video_rows[] = {
        {media::MediaError::device_lost(), NodeErrorKind::GpuReset},
        {media::MediaError::thread_timeout("media-pacer"), NodeErrorKind::MediaFailed},
        {media::MediaError::unknown_tile(), NodeErrorKind::UnknownWatch},
        {media::MediaError::invalid_config("frame rate out of range"), NodeErrorKind::InvalidSettings},
    };
    for (const Row& r : video_rows) {
        media_double.video_error = r.error;
        EXPECT_EQ(start_video(), r.kind);
        EXPECT_TRUE(video_slot) << "the pair comes back";
        EXPECT_EQ(&*media.video_frames, frames_before);
        EXPECT_EQ(media.encoder, encoder_before);
    }
    // The last two rows differ only in the thread's name: a panic on the pool's call thread is an
    // internal error, one on the capture thread counts as the audio device's.
    const Row audio_rows[] = {
        {media::MediaError::not_supported("game audio"), NodeErrorKind::Unsupported},
        {media::MediaError::hresult("IAudioClient::Initialize", 0x80004005), NodeErrorKind::AudioDevice},
        {media::MediaError::thread_panicked("media-call"), NodeErrorKind::Internal},
        {media::MediaError::thread_panicked("media-audio-cap"), NodeErrorKind::AudioDevice},
    };
    for (const Row& r : audio_rows) {
        media_double.audio_error = r.error;
        EXPECT_EQ(start_audio(50), r.kind);
        EXPECT_FALSE(media.audio_packets);
    }
    // An empty slot: another call of that medium is under way.
    const int starts_before = media_double.video_starts;
    VideoPipelineSlot taken = std::move(video_slot);
    // Moving from an optional leaves it engaged, so only the reset makes the slot read as empty.
    video_slot.reset();
    // With the error cleared the double would accept a start, so the Internal below can come only
    // from the empty slot, and the unchanged start count shows the double was not reached.
    media_double.video_error.reset();
    EXPECT_EQ(start_video(), NodeErrorKind::Internal);
    EXPECT_EQ(media_double.video_starts, starts_before);
    EXPECT_EQ(&*media.video_frames, frames_before);
    // A stop whose slot is empty lets the forwarders go without a media call.
    run(io, stop_video_forwarding(video_slot, media, pool));
    // The holder needed for a stop is in the pair that was taken away. The zero also shows that
    // none of the failed starts stopped the running pipeline.
    EXPECT_EQ(media_double.stops, 0);
    EXPECT_TRUE(media.video_forwarders.empty());
}

TEST_F(MediaIoTest, AudioStartsWithTheGameVolumeCappedAtOneHundred) {
    // 250 fits the 8-bit volume but is above the cap, so it becomes 100; the 40 further down is
    // under it and passes unchanged.
    ASSERT_EQ(start_audio(250), std::nullopt);
    EXPECT_EQ(media.audio_control->gain_percent.load(), 100);
    ASSERT_EQ(media.audio_forwarders.size(), 2u);
    ASSERT_EQ(start_audio(40), std::nullopt);  // a start on a running capture replaces the set
    EXPECT_EQ(media.audio_control->gain_percent.load(), 40);
    media::AudioPacket packet;
    packet.seq = 9;
    // This sender belongs to the second start, so the packet's arrival shows that the record now
    // reads from the new capture.
    ASSERT_TRUE(media_double.packets->try_send(std::move(packet)));
    // The check takes the packet out of the queue, which is harmless because the polling ends with
    // the first one received.
    ASSERT_TRUE(comes_true([&] { return media.audio_packets->try_recv().has_value(); }));
    run(io, stop_audio_forwarding(audio_slot, media, pool));
    // One stop in all: replacing the running set made no stop call of its own.
    EXPECT_EQ(media_double.stops, 1);
    EXPECT_FALSE(media.audio_packets || media.audio_control);
}

}  // namespace
}  // namespace qm::node::streamer
