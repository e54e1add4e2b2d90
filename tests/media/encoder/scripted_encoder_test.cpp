// The open, the drain, the event slot and the instance's waits against a scripted transform.
#include <deque>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/encoder/encode_thread.hpp"
#include "media/encoder/encoder_instance.hpp"
#include "media/encoder/event_slot.hpp"
#include "media/encoder/hardware_encoder.hpp"
#include "media/encoder/output_pool.hpp"
#include "media/encoder/percentile_ring.hpp"
#include "media/encoder/support/scripted_transform.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using qm::testing::value_of;

using namespace qm::media::testing;

// The third value is the vendor number that registry entries are matched against: "VEN_10DE" fits
// it, "VEN_8086" does not.
const CaptureDevice kNvidia{nullptr, 7, 0x10DE};

// The 100,000,000 bit/s asked for here are not what the encoder gets: the first open test finds a
// mean of 41,666,666 in the checked settings.
EncoderSettings h264_1080p() { return value_of(check_encoder_settings(VideoCodec::H264, 1920, 1080, 60, 100'000'000)); }

TEST(MatchVendorId, Cases) {
    // The prefix and the hex digits match in either case, and at least one valid digit must follow
    // the prefix. "VEN_10000000010DE" does not fit in 32 bits, and cutting it to its low 32 bits
    // would leave 0x10DE, so overflow has to be a mismatch. Leading zeros do no harm.
    const std::pair<const char*, bool> cases[] = {
        {"VEN_10DE", true}, {"ven_10de", true}, {"VEN_", false}, {"VEN_10DG", false},
        {"DEV_10DE", false}, {"VEN_10000000010DE", false}, {"VEN_000010DE", true},
    };
    for (auto [text, matches] : cases) EXPECT_EQ(match_vendor_id(text, 0x10DE), matches) << text;
}

TEST(OpenHardwareEncoder, TakesTheFirstCandidateOfTheAdaptersVendor) {
    ScriptedRegistry registry;
    // One candidate without a vendor, one of another vendor and two that match, so that both
    // skipping and stopping at the first match are exercised.
    registry.vendors = {std::nullopt, "VEN_8086", "VEN_10DE", "VEN_10DE"};
    auto encoder = value_of(open_hardware_encoder(registry, kNvidia, h264_1080p()));
    // Activations are counted by candidate index. Only index 2 is activated; index 3 would match
    // as well but is not touched once the open has succeeded.
    EXPECT_THAT(registry.activations, ::testing::ElementsAre(0, 0, 1, 0, 0, 0, 0, 0));
    EXPECT_EQ(encoder.name, "unknown encoder");
    EXPECT_EQ(encoder.input_stream_id, 0u);
    EXPECT_EQ(encoder.output_buffer_size, kMinOutputBufferSize);  // 0 is raised
    // The constant-bitrate form: six properties, rate control 0, the mean as the settings derived it.
    EXPECT_FALSE(encoder.settings.peak_constrained);
    EXPECT_EQ(encoder.settings.bitrate, 41'666'666u);
    EXPECT_EQ(registry.script->values_set.size(), 6u);
    // The values are recorded in the order they were written, so index 2 is the third property
    // set.
    EXPECT_EQ(registry.script->values_set[2], std::make_pair(EncoderProperty::RateControlMode, 0u));
    // The probe covers more than the six values written above: entry 8 is reported as unsupported
    // without failing the open.
    EXPECT_EQ(encoder.property_probe[8].support, PropertySupport::NotSupported);

    // There is no fallback to another vendor's encoder: a list with only foreign candidates gives
    // the same error as the empty list below.
    registry.vendors = {"VEN_8086"};
    EXPECT_THAT(open_hardware_encoder(registry, kNvidia, h264_1080p()),
                HoldsError(MediaError::no_hardware_encoder(VideoCodec::H264)));
    registry.vendors = {};
    EXPECT_THAT(open_hardware_encoder(registry, kNvidia, h264_1080p()),
                HoldsError(MediaError::no_hardware_encoder(VideoCodec::H264)));
}

TEST(OpenHardwareEncoder, RecordsRefusedPropertiesAndClampsTheBufferSize) {
    ScriptedRegistry registry;
    registry.vendors = {"VEN_10DE"};
    // Refuses a single property. The open must still succeed and only note the refusal.
    registry.script->set_value = [](EncoderProperty p) {
        return p == EncoderProperty::DefaultBPictureCount ? hresult::kFail : hresult::kOk;
    };
    // 8 MiB is more than kMaxOutputBufferSize, so the size is lowered; the test before this one
    // covers the other end, where 0 is raised to the minimum.
    registry.script->output_size = 8'388'608;
    auto encoder = value_of(open_hardware_encoder(registry, kNvidia, h264_1080p()));
    // The refusal of property 1 is found in slot 1 while slot 0 still says kNoProperty, so slots
    // follow the property's position and are not filled from the front.
    EXPECT_EQ(encoder.property_failures[1], (PropertyFailure{hresult::kFail, 1}));
    EXPECT_EQ(encoder.property_failures[0].property, kNoProperty);
    EXPECT_EQ(encoder.output_buffer_size, kMaxOutputBufferSize);

    // Unlike a refused property, a failed stream ID query ends the open, and the error names the
    // call together with its HRESULT.
    registry.script->stream_ids_status = hresult::kFail;
    EXPECT_THAT(open_hardware_encoder(registry, kNvidia, h264_1080p()),
                HoldsError(MediaError::hresult("GetStreamIDs", hresult::kFail)));
}

TEST(OpenHardwareEncoder, Av1OutputTypeCarriesNoProfileOrLevel) {
    auto av1 = value_of(check_encoder_settings(VideoCodec::Av1, 1920, 1080, 60, 8'000'000));
    const VideoMediaType type = build_output_media_type(av1);
    EXPECT_FALSE(type.profile.has_value());
    EXPECT_FALSE(type.level.has_value());
    EXPECT_EQ(type.average_bitrate, 8'000'000u);
    // The caller supplies the room and gets back the number of entries filled. This
    // peak-constrained form needs all seven, against the six that the constant-bitrate H.264 open
    // writes.
    std::array<PropertyValue, 7> values{};
    EXPECT_EQ(encoder_property_values(av1, values), 7u);  // peak-constrained: the peak too
    EXPECT_EQ(values[4].property, EncoderProperty::MaxBitRate);
}

TEST(OutputBufferPool, SizesAndReuse) {
    OutputBufferPool pool;
    // The pool allocates its 32 buffers up front, so a take that one of them can serve leaves this
    // count alone.
    EXPECT_EQ(pool.allocations(), 32u);
    auto small = pool.take_output_buffer(100);
    EXPECT_EQ(small.capacity(), OutputBufferPool::kDefaultCapacity);
    EXPECT_EQ(pool.allocations(), 32u);
    // 600,000 bytes exceed the default capacity, so a new buffer is made, with 1,048,576 bytes,
    // the next power of two.
    auto big = pool.take_output_buffer(600'000);
    EXPECT_EQ(big.capacity(), 1'048'576u);
    // This counts every allocation made so far, 32 + 1, and does not go down when the pool frees a
    // buffer to make room.
    EXPECT_EQ(pool.allocations(), 33u);
    EXPECT_EQ(pool.pooled(), 30u);  // one taken, the smallest freed

    // A payload comes back once nobody else holds it; one still held stays remembered.
    SharedBytes held = std::move(big).freeze();
    // The second reference stands for a reader that still has the payload after the encoder side
    // has let go of it.
    SharedBytes copy = held;
    pool.remember_output(held);
    held = SharedBytes();
    (void)pool.take_output_buffer(100);
    // Taking a buffer is when remembered payloads are looked through. The copy still shares this
    // one, so it must stay out of reach, or the next frame would overwrite bytes being read.
    EXPECT_EQ(pool.remembered(), 1u);
    copy = SharedBytes();
    // With the last reference gone, this take recovers the 1 MiB buffer, which also holds 700,000
    // bytes; the allocation count staying at 33 shows that nothing new was made.
    auto again = pool.take_output_buffer(700'000);
    EXPECT_EQ(again.capacity(), 1'048'576u);
    EXPECT_EQ(pool.allocations(), 33u);
}

TEST(OutputBufferPool, ASmallFrameGetsTheSmallestBufferThatFits) {
    OutputBufferPool pool;
    SharedBytes large = pool.take_output_buffer(600'000).freeze();
    pool.remember_output(large);
    // Dropping the last reference matters here: while it lived, the pool could not take the buffer
    // back and the choice between sizes would not arise.
    large = SharedBytes();
    auto small = pool.take_output_buffer(100);  // the 1 MiB buffer is back in the pool, but 128 KiB fit
    EXPECT_EQ(small.capacity(), OutputBufferPool::kDefaultCapacity);
    // 200,000 bytes are more than 128 KiB (131,072), so the small buffers are passed over and the
    // recovered 1 MiB one is handed out.
    EXPECT_EQ(pool.take_output_buffer(200'000).capacity(), 1'048'576u);
}

TEST(PercentileRing, NearestRankOfTheLastValues) {
    PercentileRing empty;
    // An empty ring answers 0, so callers need no check for the first value.
    EXPECT_EQ(empty.p95(), 0u);
    PercentileRing twenty;
    // Pushed in falling order so that rank and arrival differ: the 19th value to arrive is 2,
    // while the 19th smallest is 19.
    for (std::uint32_t v = 20; v >= 1; --v) twenty.push(v);
    EXPECT_EQ(twenty.p95(), 19u);  // ceil(20 x 0.95) = 19th smallest
    PercentileRing wrapped;
    for (std::uint32_t v = 1; v <= 300; ++v) wrapped.push(v);  // keeps 173..300
    EXPECT_EQ(wrapped.size(), PercentileRing::kSize);
    // The ring holds 128 values, here 173 to 300. ceil(128 x 0.95) = 122, and the 122nd smallest
    // of them is 172 + 122 = 294.
    EXPECT_EQ(wrapped.p95(), 172u + 122u);
}

// Drains an opened encoder directly, with no instance around it. A test queues a status and a
// sample in the script's outputs, calls drain() and looks at the result; no events are involved at
// this level.
class EncoderDrainTest : public ::testing::Test {
  protected:
    EncoderDrainTest() {
        registry_.vendors = {"VEN_10DE"};
        encoder_ = value_of(open_hardware_encoder(registry_, kNvidia, h264_1080p()));
    }
    DrainResult drain() { return drain_encoder_output(encoder_, nullptr, pool_, true); }
    Script& script() { return *registry_.script; }
    // Members are destroyed in reverse order, so the encoder goes before the registry it was
    // opened from.
    ScriptedRegistry registry_;
    HardwareEncoder encoder_;
    OutputBufferPool pool_;
};

TEST_F(EncoderDrainTest, CopiesEveryBufferInOrder) {
    // Sits on both limits at once, 2,097,152 bytes and 16 buffers. The next test goes one past
    // each: one more byte gives an empty payload, a 17th buffer an error.
    script().outputs.push_back({hresult::kOk, sample_of(2'097'152, 16, true)});
    auto out = value_of(drain());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->payload.size(), 2'097'152u);
    EXPECT_TRUE(out->key_frame);
    EXPECT_EQ(out->payload.bytes().back(), 15);
}

TEST_F(EncoderDrainTest, OutcomesOfOddOutputs) {
    const auto disagree = MediaError::codec_error("encoder output buffers disagree with the sample length");
    // Two different faults share this message: a declared length of 50 for 100 bytes of data, and
    // a buffer that gives no data pointer.
    auto too_long = sample_of(100, 1);
    too_long->declared_length = 50;
    auto no_data = sample_of(100, 1);
    no_data->pieces[0].null_data = true;
    struct Case {
        std::uint32_t status;
        std::shared_ptr<OutputSample> sample;
        // Empty means that the drain must succeed and return a frame; only then is empty_payload
        // looked at.
        std::optional<MediaError> error;
        bool empty_payload;
    };
    // An output that is too large or has no bytes is not an error but a frame with an empty
    // payload, which the instance later reports as a lost frame. Malformed samples and failed
    // calls are errors, and a hung device is reported as device loss instead of a plain HRESULT.
    const Case cases[] = {
        {hresult::kOk, sample_of(2'097'153, 1), std::nullopt, true},
        {hresult::kOk, sample_of(0, 0), std::nullopt, true},
        {hresult::kOk, sample_of(170, 17), MediaError::codec_error("encoder output has too many buffers"), false},
        {hresult::kOk, too_long, disagree, false},
        {hresult::kOk, no_data, disagree, false},
        {hresult::kOk, nullptr, MediaError::codec_error("encoder returned no output sample"), false},
        {hresult::kDeviceHung, nullptr, MediaError::device_lost(), false},
        {hresult::kFail, nullptr, MediaError::hresult("ProcessOutput", hresult::kFail), false},
    };
    for (const Case& c : cases) {
        // All cases share one encoder and script, so an output left unread by one case would
        // otherwise answer the next.
        script().outputs.clear();
        script().outputs.push_back({c.status, c.sample});
        auto result = drain();
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            ASSERT_THAT(result, HoldsValue());
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ((*result)->payload.empty(), c.empty_payload);
        }
    }
    script().outputs.clear();
    EXPECT_THAT(drain(), HoldsValue(::testing::Eq(std::nullopt)));  // needs more input: nothing, no error
}

TEST_F(EncoderDrainTest, AStreamChangeSetsTheTypeAgainAndRetriesOnce) {
    // The first status carries no sample; the drain has to set the output type and ask again
    // within the same call to reach the 10 bytes behind it.
    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kOk, sample_of(10, 1)});
    auto first = value_of(drain());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->payload.size(), 10u);

    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kOk, sample_of(10, 1)});
    // The second change arrives on the retry itself, so the drain gives up with neither output nor
    // error, although a good sample is next in the queue. This bounds a transform that keeps
    // announcing changes.
    EXPECT_THAT(drain(), HoldsValue(::testing::Eq(std::nullopt)));
}

TEST(EncoderEventSlot, OutcomesOfTheCallback) {
    auto slot = value_of(EncoderEventSlot::create());
    EncoderEventCallback callback(slot);
    // Stands in for the asynchronous result: end_get_event() either yields an event, which has a
    // status of its own, or fails as a call.
    struct Fixed final : EventResult {
        std::expected<TransformEvent, std::uint32_t> value;
        std::expected<TransformEvent, std::uint32_t> end_get_event() override { return value; }
    };
    // Runs one callback from start to finish: invoke it, check that the signal was raised and
    // consume it, then take the outcome so that the slot is empty for the next case.
    auto outcome_of = [&](std::expected<TransformEvent, std::uint32_t> value) {
        Fixed result;
        result.value = value;
        callback.invoke(&result);
        EXPECT_TRUE(slot->signal().try_consume());
        return *slot->take();
    };
    EXPECT_EQ(outcome_of(TransformEvent{0, kEventNeedInput}), EventOutcome{kEventNeedInput});
    // A failed status takes precedence over the event's type: this have-output event must not be
    // treated as output.
    const auto failed = std::get<MediaError>(outcome_of(TransformEvent{hresult::kFail, kEventHaveOutput}));
    EXPECT_EQ(to_string(failed), "encoder event failed with HRESULT 0x80004005");
    EXPECT_EQ(outcome_of(TransformEvent{hresult::kDeviceRemoved, 0}), EventOutcome{MediaError::device_lost()});
    // Here fetching the event fails, not the event itself, so the error names EndGetEvent.
    EXPECT_EQ(outcome_of(std::unexpected(hresult::kFail)),
              EventOutcome{MediaError::hresult("EndGetEvent", hresult::kFail)});
    // A null result still has to leave an outcome in the slot, or whoever waits for the event
    // would learn nothing.
    callback.invoke(nullptr);
    EXPECT_EQ(*slot->take(), EventOutcome{MediaError::hresult("IMFAsyncCallback::Invoke", hresult::kPointer)});

    // The latest outcome wins; a poisoned lock keeps the slot as it was but still signals.
    slot->put(std::uint32_t{1});
    slot->put(std::uint32_t{2});
    EXPECT_EQ(*slot->take(), EventOutcome{std::uint32_t{2}});
    (void)slot->signal().try_consume();
    slot->put(std::uint32_t{3});
    // An exception that leaves with_lock while the lock is held poisons the slot, and it still
    // reaches the caller.
    EXPECT_THROW(slot->with_lock([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
    slot->put(std::uint32_t{4});
    EXPECT_TRUE(slot->signal().try_consume());
    // A poisoned slot hands out nothing, even though 3 was put before the holder failed.
    EXPECT_FALSE(slot->take().has_value());
}

// Runs an EncoderInstance on a virtual clock, so tests decide how much time lies between pictures.
// They queue events and outputs in the script, call encode() and then read what the script
// recorded, which includes the writes made at open.
class InstanceTest : public ::testing::Test {
  protected:
    // Also called by a test between its cases, to get a new instance and control on the same
    // registry and script.
    void SetUp() override {
        registry_.vendors = {"VEN_10DE"};
        auto settings = value_of(check_encoder_settings(VideoCodec::H264, 320, 180, 30, 1'000'000));
        control_ = std::make_shared<EncoderControl>(1'000'000);
        instance_ = value_of(EncoderInstance::start(value_of(open_hardware_encoder(registry_, kNvidia, settings)),
                                                    control_, clock_->now(), clock_));
        image_ = std::make_shared<Image>(ImageSize{320, 180}, PixelFormat::Nv12, 0);
    }
    EncodeOutcome encode() { return instance_->encode_one_frame(image_, 0, clock_->now()); }
    // The events and output of `count` ordinary exchanges: need-input, then the answer.
    void script_frames(int count, std::uint32_t bytes = 40) {
        for (int i = 0; i < count; ++i) {
            script().events.push_back({0, kEventNeedInput});
            script().events.push_back({0, kEventHaveOutput});
            script().outputs.push_back({hresult::kOk, sample_of(bytes, 1)});
        }
    }
    // The mean bitrates in the order they were written. The first comes from the open, so tests
    // compare against the count they start with.
    std::vector<std::uint32_t> means_set() {
        std::vector<std::uint32_t> out;
        for (auto [p, v] : script().values_set) {
            if (p == EncoderProperty::MeanBitRate) out.push_back(v);
        }
        return out;
    }
    // Searches everything written since the open, and the record is not cleared between pictures,
    // so once true it stays true.
    bool key_frame_forced() {
        return std::any_of(script().values_set.begin(), script().values_set.end(),
                           [](auto& v) { return v.first == EncoderProperty::ForceKeyFrame; });
    }
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    Script& script() { return *registry_.script; }
    ScriptedRegistry registry_;
    std::shared_ptr<EncoderControl> control_;
    std::unique_ptr<EncoderInstance> instance_;
    ImageRef image_;
};

TEST_F(InstanceTest, OneOutputPerInput) {
    script().events = {{0, kEventNeedInput}, {0, kEventHaveOutput}};
    script().outputs.push_back({hresult::kOk, sample_of(40, 1, true)});
    auto outcome = encode();
    ASSERT_TRUE(std::holds_alternative<EncodedVideoFrame>(outcome));
    EXPECT_TRUE(std::get<EncodedVideoFrame>(outcome).key_frame);
    EXPECT_EQ(script().inputs, 1);
}

TEST_F(InstanceTest, EventsAnsweredFromAnotherThreadArriveInOrder) {
    // The answers now come from a second thread, so they may arrive while encode_one_frame is
    // already waiting for them.
    script().deliver_from_thread = true;
    script_frames(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::holds_alternative<EncodedVideoFrame>(encode())) << i;
    EXPECT_EQ(script().inputs, 3);
}

TEST_F(InstanceTest, FailuresOfTheExchange) {
    struct Case {
        std::deque<TransformEvent> events;
        std::size_t empty_outputs;
        MediaError error;
    };
    // Both waits are bounded by a count of events as well as by time: 64 events of type 999 end
    // the wait for input, and five events of type 602 with no output queued end the wait for the
    // picture.
    const Case cases[] = {
        {{{0, kEventNeedInput}, {0, kEventDrainComplete}}, 0, MediaError::codec_error("encoder drained mid-stream")},
        {{{0, kEventNeedInput}, {0, 602}, {0, 602}, {0, 602}, {0, 602}, {0, 602}},
         0,
         MediaError::codec_error("encoder produced no output")},
        {{{hresult::kDeviceRemoved, kEventNeedInput}}, 0, MediaError::device_lost()},
        {std::deque<TransformEvent>(64, TransformEvent{0, 999}), 0,
         MediaError::codec_error("encoder never asked for input")},
    };
    for (const Case& c : cases) {
        // Each case needs a new instance, because a failure can be permanent, as the stall in the
        // next test is.
        SetUp();
        script().events = c.events;
        auto outcome = encode();
        ASSERT_TRUE(std::holds_alternative<MediaError>(outcome));
        EXPECT_EQ(std::get<MediaError>(outcome), c.error);
    }
}

TEST_F(InstanceTest, NoEventWithinTheLimitStallsForGood) {
    auto outcome = encode();  // nothing is ever delivered
    EXPECT_EQ(std::get<MediaError>(outcome), MediaError::codec_error("encoder stalled"));
    // A need-input event is available now, yet the error stays: a stalled instance does not
    // recover when the transform wakes up late.
    script().events = {{0, kEventNeedInput}};
    EXPECT_EQ(std::get<MediaError>(encode()), MediaError::codec_error("encoder stalled"));
}

TEST_F(InstanceTest, ARefusedBitrateIsRetriedEvenWhenTheSame) {
    // Installed after SetUp, so the write at open was accepted and only the later ones are
    // refused.
    script().set_value = [](EncoderProperty p) {
        return p == EncoderProperty::MeanBitRate ? hresult::kFail : hresult::kOk;
    };
    control_->pending_bitrate.store(800'000);
    script().events = {{0, kEventNeedInput}, {0, kEventHaveOutput}};
    script().outputs.push_back({hresult::kOk, sample_of(40, 1)});
    (void)encode();
    // A refused write does not count as a change, and the encoder stays marked for another
    // attempt.
    EXPECT_EQ(instance_->bitrate_changes(), 0u);
    EXPECT_TRUE(instance_->encoder().retry_pending);
    const auto mean_sets = std::count_if(script().values_set.begin(), script().values_set.end(),
                                         [](auto& v) { return v.first == EncoderProperty::MeanBitRate; });
    EXPECT_EQ(mean_sets, 3);  // once at open, twice now
}

TEST_F(InstanceTest, BitrateChangesAreSpacedAndSkippedWhenUnchanged) {
    script_frames(5);
    const std::size_t at_open = means_set().size();
    control_->pending_bitrate.store(800'000);
    (void)encode();
    // Only 30 ms after the change to 800,000, so the new value waits. It stays pending without
    // being stored again and is written by the encode at 100 ms.
    clock_->advance(std::chrono::milliseconds(30));
    control_->pending_bitrate.store(700'000);
    (void)encode();  // too soon after the first change: held
    EXPECT_EQ(means_set().size(), at_open + 1);
    clock_->advance(std::chrono::milliseconds(70));
    (void)encode();
    EXPECT_EQ(means_set().back(), 700'000u);
    EXPECT_EQ(instance_->bitrate_changes(), 2u);
    EXPECT_EQ(instance_->settings().bitrate, 700'000u);
    EXPECT_EQ(instance_->settings().peak_bitrate, 700'000u);
    // The division by the frame rate comes first and drops the fraction: 700,000 / 30 = 23,333,
    // doubled to 46,666, which is two frames' worth of bits. Peak and buffer must follow the mean
    // whenever it changes.
    EXPECT_EQ(instance_->settings().buffer_size, 2u * (700'000u / 30u));
    clock_->advance(std::chrono::milliseconds(200));
    control_->pending_bitrate.store(700'000);
    (void)encode();  // equal to the bitrate in force: nothing is set
    EXPECT_EQ(means_set().size(), at_open + 2);
}

TEST_F(InstanceTest, SampleTimesFollowTheFrameRate) {
    script_frames(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<EncodedVideoFrame>(encode()));
    // Times are in units of 100 ns and come from the frame's index: 3 x 10,000,000 / 30 =
    // 1,000,000. Adding up the rounded duration of 333,333 would give 999,999 and drift further
    // with each frame.
    EXPECT_THAT(script().sample_times, ::testing::ElementsAre(0, 333333, 666666, 1000000));
    EXPECT_THAT(script().durations, ::testing::Each(333333));
}

TEST_F(InstanceTest, RefusesPicturesThatAreNotNv12OfItsSize) {
    const auto refused = MediaError::invalid_config("encoder input must be an NV12 texture of the encoder's size");
    // One need-input event does for both calls, because a refused picture is not submitted and
    // uses up no request for input.
    script().events.push_back({0, kEventNeedInput});
    image_ = std::make_shared<Image>(ImageSize{320, 180}, PixelFormat::Bgra, 0);
    EXPECT_EQ(std::get<MediaError>(encode()), refused);
    // The right format but two rows too many: size is checked as well as format.
    image_ = std::make_shared<Image>(ImageSize{320, 182}, PixelFormat::Nv12, 0);
    EXPECT_EQ(std::get<MediaError>(encode()), refused);
    EXPECT_EQ(script().inputs, 0);
}

TEST_F(InstanceTest, LateAndEmptyOutputsLoseTheFrameAndForceAKeyFrame) {
    // An output while waiting for input answers an earlier picture: discarded.
    script().events = {{0, kEventHaveOutput}, {0, kEventNeedInput}, {0, kEventHaveOutput}};
    script().outputs.push_back({hresult::kOk, sample_of(11, 1)});
    script().outputs.push_back({hresult::kOk, sample_of(22, 1)});
    auto outcome = encode();
    ASSERT_TRUE(std::holds_alternative<EncodedVideoFrame>(outcome));
    // 22 bytes identify the answer to this picture; the 11 bytes belonged to an earlier one and
    // must not be returned in its place.
    EXPECT_EQ(std::get<EncodedVideoFrame>(outcome).payload.size(), 22u);
    // Dropping the late output leaves a gap in the stream, so a key frame is now due. It can only
    // be asked for with the next picture, as this one was already submitted.
    EXPECT_TRUE(instance_->force_key_frame_pending());
    EXPECT_FALSE(key_frame_forced());

    script_frames(1, 0);  // an empty answer
    EXPECT_TRUE(std::holds_alternative<LostFrame>(encode()));
    EXPECT_TRUE(key_frame_forced());  // asked for before that picture
    // The picture that was to be the key frame got lost too, so the request is raised again.
    EXPECT_TRUE(instance_->force_key_frame_pending());
}

TEST(EncoderInstance, WritesIntoItsOwnSampleWhenTheTransformProvidesNone) {
    ScriptedRegistry registry;
    registry.vendors = {"VEN_10DE"};
    // The transform now expects the caller to supply the output sample, so the instance has to
    // bring one of its own.
    registry.script->provides_samples = false;
    auto settings = value_of(check_encoder_settings(VideoCodec::H264, 320, 180, 30, 1'000'000));
    auto instance = value_of(EncoderInstance::start(value_of(open_hardware_encoder(registry, kNvidia, settings)),
                                                    std::make_shared<EncoderControl>(1'000'000),
                                                    std::chrono::steady_clock::now(), nullptr));
    registry.script->events = {{0, kEventNeedInput}, {0, kEventHaveOutput}};
    registry.script->outputs.push_back({hresult::kOk, sample_of(33, 3, true)});
    auto outcome = instance->encode_one_frame(std::make_shared<Image>(ImageSize{320, 180}, PixelFormat::Nv12, 0), 7,
                                              std::chrono::steady_clock::now());
    ASSERT_TRUE(std::holds_alternative<EncodedVideoFrame>(outcome));
    const auto& frame = std::get<EncodedVideoFrame>(outcome);
    EXPECT_EQ(frame.payload.size(), 33u);
    EXPECT_TRUE(frame.key_frame);
    EXPECT_EQ(frame.capture_us, 7u);
    // Destroying the instance is what ends streaming, so it has to go before the count is read.
    instance.reset();
    EXPECT_EQ(registry.script->end_streaming, 1);
}

// The encode thread on a scripted encoder: what a stall and an empty answer do to the stream.
class ScriptedEncodeThread : public ::testing::Test {
  protected:
    // Gives the thread one end of each channel and keeps the other: the test sends requests and
    // receives frames. With a clock, the epoch is read from that same clock, since latencies are
    // measured against it.
    void start(std::shared_ptr<rt::Clock> clock = nullptr) {
        registry_->vendors = {"VEN_10DE"};
        auto frames = rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
        auto requests = rt::thread_channel<EncodeRequest>(1);
        frames_ = std::move(frames.receiver);
        requests_ = std::move(requests.sender);
        const rt::Instant epoch = clock ? clock->now() : std::chrono::steady_clock::now();
        auto started = launch_encode_thread(EncoderLaunch{kNvidia, epoch, 320, 180, 1'000'000, 30, VideoCodec::H264,
                                                          std::move(requests.receiver), events_.sink, stats_},
                                            std::move(frames.sender), std::chrono::seconds(5), registry_, clock);
        ASSERT_THAT(started, HoldsValue());
        thread_ = std::move(started->thread);
    }
    void request() {
        // A capture time of 0 is the epoch itself, so a frame's latency equals the time since the
        // epoch when it is finished.
        EncodeRequest r{std::make_shared<Image>(ImageSize{320, 180}, PixelFormat::Nv12, 0), 0, 320, 180, false};
        ASSERT_TRUE((*requests_).send(std::move(r)).has_value());
    }
    // A request whose frame is taken: the thread has finished everything it did before it.
    void exchange() {
        request();
        ASSERT_TRUE(frames_.recv_for(std::chrono::seconds(5)).has_value());
    }
    std::vector<PipelineEvent> events() {
        std::vector<PipelineEvent> out;
        while (auto event = events_.receiver.try_recv()) out.push_back(std::move(*event));
        return out;
    }
    std::shared_ptr<ScriptedRegistry> registry_ = std::make_shared<ScriptedRegistry>();
    EventChannel events_ = make_event_channel();
    std::shared_ptr<PipelineStats> stats_ = std::make_shared<PipelineStats>();
    rt::ThreadReceiver<EncodedVideoFrame> frames_;
    // Optional so that a test can drop the sender with reset(); the closed request channel is what
    // lets the thread finish normally. Dereferencing it needs start() to have run.
    std::optional<rt::ThreadSender<EncodeRequest>> requests_;
    std::unique_ptr<EncoderJoin> thread_;
};

TEST_F(ScriptedEncodeThread, AnEmptyAnswerUsesUpItsNumberAndForcesAKeyFrame) {
    Script& s = *registry_->script;
    for (std::uint32_t bytes : {40u, 0u, 40u}) {
        s.events.push_back({0, kEventNeedInput});
        s.events.push_back({0, kEventHaveOutput});
        s.outputs.push_back({hresult::kOk, sample_of(bytes, 1)});
    }
    start();
    for (int i = 0; i < 3; ++i) {
        request();
        // The second picture has an empty answer and sends no frame, so waiting for one would only
        // run into the timeout.
        if (i != 1) {
            auto frame = frames_.recv_for(std::chrono::seconds(5));
            ASSERT_TRUE(frame.has_value());
            // The lost picture uses up number 1, so the receiver sees 0 and then 2 and can tell
            // that something is missing.
            EXPECT_EQ(frame->seq, i == 0 ? 0u : 2u);
        }
    }
    requests_.reset();
    // The join comes before the counters and the script are read, as the thread writes both until
    // it ends.
    EXPECT_THAT(thread_->join_for(std::chrono::seconds(5)), HoldsValue());
    // The empty answer counts as encoded and also as dropped. The single forced key frame below
    // belongs to the third picture.
    EXPECT_EQ(stats_->frames_encoded.load(), 3u);
    EXPECT_EQ(stats_->encoder_dropped.load(), 1u);
    EXPECT_EQ(std::count_if(s.values_set.begin(), s.values_set.end(),
                            [](auto& v) { return v.first == EncoderProperty::ForceKeyFrame; }),
              1);
    EXPECT_EQ(s.end_streaming, 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(ScriptedEncodeThread, StatisticsArePublishedAtMostEvery250Ms) {
    Script& s = *registry_->script;
    for (int i = 0; i < 6; ++i) {
        s.events.push_back({0, kEventNeedInput});
        s.events.push_back({0, kEventHaveOutput});
        s.outputs.push_back({hresult::kOk, sample_of(40, 1)});
    }
    // Time moves inside the thread's own steps: 0, 100, 300 and 400 ms after the epoch.
    auto clock = std::make_shared<rt::VirtualClock>();
    s.on_input = [clock](int input) {
        // Inputs are counted from 1, so entry 0 is only padding. The steps add up to 0, 100, 300
        // and 400 ms, and the table has no room for a fifth input.
        const int step_ms[] = {0, 0, 100, 200, 100};
        clock->advance(std::chrono::milliseconds(step_ms[input]));
    };
    start(clock);
    for (int i = 0; i < 4; ++i) exchange();
    requests_.reset();
    EXPECT_THAT(thread_->join_for(std::chrono::seconds(5)), HoldsValue());
    // Published at 0 and 300 ms only: at 100 ms it would have left 100 ms, at 400 ms 400 ms.
    EXPECT_EQ(stats_->latency_p95_us.load(), 300'000u);
    // Still the pool's starting count: payloads of 40 bytes never need a larger buffer.
    EXPECT_EQ(stats_->buffer_allocations.load(), 32u);
}

TEST(EncodeThreadLauncher, LaunchesOnceWithTheFrameSender) {
    auto registry = std::make_shared<ScriptedRegistry>();  // no candidates
    auto frames = rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
    // The launcher takes ownership of the only frame sender and gives it away with the first
    // launch.
    auto launcher = encode_thread_launcher(std::move(frames.sender), registry);
    auto launch = [&] {
        auto requests = rt::thread_channel<EncodeRequest>(1);
        return launcher(EncoderLaunch{kNvidia, std::chrono::steady_clock::now(), 320, 180, 1'000'000, 30,
                                      VideoCodec::H264, std::move(requests.receiver), make_event_channel().sink,
                                      std::make_shared<PipelineStats>()},
                        std::chrono::seconds(5));
    };
    // The thread's failure to open an encoder comes back as the result of the launch itself, so
    // the caller needs no join to learn of it.
    EXPECT_THAT(launch(), HoldsError(MediaError::no_hardware_encoder(VideoCodec::H264)));
    // The thread has ended and the launcher holds no sender any more: the frame channel is closed.
    EXPECT_THAT(frames.receiver.try_recv(), HoldsError(rt::RtError::Closed));
    // The sender went with the first launch, even though that launch failed, so a second one can
    // only report that the channel is closed.
    EXPECT_THAT(launch(), HoldsError(MediaError::closed()));
}

TEST_F(ScriptedEncodeThread, AStalledEncoderEndsTheThreadWithAnErrorEvent) {
    start();  // the transform never answers
    request();
    const auto stalled = MediaError::codec_error("encoder stalled");
    // The request sender is still held here, so it is the stall that ends the thread, not a closed
    // channel. The same error reaches both the join and the event channel.
    EXPECT_THAT(thread_->join_for(std::chrono::seconds(5)), HoldsError(stalled));
    EXPECT_THAT(events(), ::testing::ElementsAre(PipelineEvent{pipeline_event::EncoderFailed{stalled}}));
    // Streaming is ended exactly once on the failure path as well.
    EXPECT_EQ(registry_->script->end_streaming, 1);
}

}  // namespace
}  // namespace qm::media
