// The open, the drain, the event slot and the instance's waits against a scripted transform.
#include <deque>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/encoder/encoder_instance.hpp"
#include "media/encoder/event_slot.hpp"
#include "media/encoder/hardware_encoder.hpp"
#include "media/encoder/output_pool.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using qm::testing::value_of;

class ScriptedSample final : public OutputSample {
  public:
    class Piece final : public OutputBuffer {
      public:
        std::vector<std::uint8_t> bytes;
        bool null_data{false};
        std::expected<std::span<const std::uint8_t>, std::uint32_t> lock() override {
            if (null_data) return std::span<const std::uint8_t>();
            return std::span<const std::uint8_t>(bytes);
        }
        std::uint32_t unlock() override { return hresult::kOk; }
    };
    std::vector<Piece> pieces;
    std::uint32_t declared_length{0};
    bool key{false};
    std::expected<std::uint32_t, std::uint32_t> clean_point() override { return key ? 1u : 0u; }
    std::expected<std::uint32_t, std::uint32_t> total_length() override { return declared_length; }
    std::expected<std::uint32_t, std::uint32_t> buffer_count() override {
        return static_cast<std::uint32_t>(pieces.size());
    }
    std::expected<OutputBuffer*, std::uint32_t> buffer(std::uint32_t index) override { return &pieces.at(index); }
};

std::shared_ptr<ScriptedSample> sample_of(std::uint32_t length, std::size_t pieces, bool key = false) {
    auto sample = std::make_shared<ScriptedSample>();
    sample->declared_length = length;
    sample->key = key;
    for (std::size_t i = 0; i < pieces; ++i) {
        ScriptedSample::Piece piece;
        piece.bytes.assign(length / pieces + (i == 0 ? length % pieces : 0), static_cast<std::uint8_t>(i));
        sample->pieces.push_back(std::move(piece));
    }
    return sample;
}

// What the transform answers, set by each test.
struct Script {
    std::uint32_t stream_ids_status{hresult::kNotImplemented};
    std::uint32_t output_size{0};
    std::function<std::uint32_t(EncoderProperty)> set_value = [](EncoderProperty) { return hresult::kOk; };
    std::deque<std::pair<std::uint32_t, std::shared_ptr<OutputSample>>> outputs;  // status, sample
    std::deque<TransformEvent> events;  // delivered one per armed request; none: the request waits
    std::vector<std::pair<EncoderProperty, std::uint32_t>> values_set;
    std::optional<VideoMediaType> output_type;
    int inputs{0};
};

class ScriptedTransform final : public EncoderTransform {
  public:
    explicit ScriptedTransform(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    std::uint32_t unlock_async() override { return hresult::kOk; }
    std::uint32_t process_message(TransformMessage, ImageDevice*) override { return hresult::kOk; }
    std::expected<StreamIds, std::uint32_t> stream_ids() override { return std::unexpected(s_->stream_ids_status); }
    std::uint32_t is_supported(EncoderProperty p) override {
        return p == EncoderProperty::Reserved ? hresult::kFalse : hresult::kOk;
    }
    std::uint32_t is_modifiable(EncoderProperty) override { return hresult::kOk; }
    std::uint32_t set_value(EncoderProperty p, std::uint32_t v) override {
        s_->values_set.emplace_back(p, v);
        return s_->set_value(p);
    }
    std::uint32_t set_output_type(std::uint32_t, const VideoMediaType& type) override {
        s_->output_type = type;
        return hresult::kOk;
    }
    std::uint32_t set_input_type(std::uint32_t, const VideoMediaType&) override { return hresult::kOk; }
    std::expected<OutputStreamInfo, std::uint32_t> output_stream_info(std::uint32_t) override {
        return OutputStreamInfo{s_->output_size, true};
    }
    std::expected<VideoMediaType, std::uint32_t> output_available_type(std::uint32_t, std::uint32_t) override {
        return s_->output_type.value_or(VideoMediaType{});
    }
    std::uint32_t begin_get_event(std::shared_ptr<EventCallback> callback) override {
        if (s_->events.empty()) {
            held_ = std::move(callback);  // never answered
            return hresult::kOk;
        }
        struct Result final : EventResult {
            TransformEvent e;
            std::expected<TransformEvent, std::uint32_t> end_get_event() override { return e; }
        } result;
        result.e = s_->events.front();
        s_->events.pop_front();
        callback->invoke(&result);
        return hresult::kOk;
    }
    std::uint32_t process_input(std::uint32_t, const InputSample&) override {
        ++s_->inputs;
        return hresult::kOk;
    }
    std::uint32_t process_output(OutputDataBuffer& buffer) override {
        if (s_->outputs.empty()) return hresult::kTransformNeedMoreInput;
        auto [status, sample] = s_->outputs.front();
        s_->outputs.pop_front();
        buffer.sample = sample;
        return status;
    }

  private:
    std::shared_ptr<Script> s_;
    std::shared_ptr<EventCallback> held_;
};

struct Candidate final : EncoderActivation {
    std::optional<std::string> vendor;
    std::shared_ptr<Script> script;
    int* activations;
    std::optional<std::string> vendor_id_attribute() override { return vendor; }
    std::optional<std::string> friendly_name() override { return std::nullopt; }
    std::expected<std::unique_ptr<EncoderTransform>, std::uint32_t> activate() override {
        ++*activations;
        return std::unique_ptr<EncoderTransform>(std::make_unique<ScriptedTransform>(script));
    }
    std::uint32_t shutdown() override { return hresult::kOk; }
};

struct ScriptedRegistry final : EncoderRegistry {
    std::vector<std::optional<std::string>> vendors;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::vector<int> activations = std::vector<int>(8, 0);
    std::expected<std::vector<std::unique_ptr<EncoderActivation>>, std::uint32_t> enumerate(VideoCodec,
                                                                                            std::uint64_t) override {
        std::vector<std::unique_ptr<EncoderActivation>> out;
        for (std::size_t i = 0; i < vendors.size(); ++i) {
            auto c = std::make_unique<Candidate>();
            c->vendor = vendors[i];
            c->script = script;
            c->activations = &activations[i];
            out.push_back(std::move(c));
        }
        return out;
    }
};

const CaptureDevice kNvidia{nullptr, 7, 0x10DE};

EncoderSettings h264_1080p() { return value_of(check_encoder_settings(VideoCodec::H264, 1920, 1080, 60, 100'000'000)); }

TEST(MatchVendorId, Cases) {
    const std::pair<const char*, bool> cases[] = {
        {"VEN_10DE", true}, {"ven_10de", true}, {"VEN_", false}, {"VEN_10DG", false},
        {"DEV_10DE", false}, {"VEN_10000000010DE", false}, {"VEN_000010DE", true},
    };
    for (auto [text, matches] : cases) EXPECT_EQ(match_vendor_id(text, 0x10DE), matches) << text;
}

TEST(OpenHardwareEncoder, TakesTheFirstCandidateOfTheAdaptersVendor) {
    ScriptedRegistry registry;
    registry.vendors = {std::nullopt, "VEN_8086", "VEN_10DE", "VEN_10DE"};
    auto encoder = value_of(open_hardware_encoder(registry, kNvidia, h264_1080p()));
    EXPECT_THAT(registry.activations, ::testing::ElementsAre(0, 0, 1, 0, 0, 0, 0, 0));
    EXPECT_EQ(encoder.name, "unknown encoder");
    EXPECT_EQ(encoder.input_stream_id, 0u);
    EXPECT_EQ(encoder.output_buffer_size, kMinOutputBufferSize);  // 0 is raised
    // The constant-bitrate form: six properties, rate control 0, the mean as the settings derived it.
    EXPECT_FALSE(encoder.settings.peak_constrained);
    EXPECT_EQ(encoder.settings.bitrate, 41'666'666u);
    EXPECT_EQ(registry.script->values_set.size(), 6u);
    EXPECT_EQ(registry.script->values_set[2], std::make_pair(EncoderProperty::RateControlMode, 0u));
    EXPECT_EQ(encoder.property_probe[8].support, PropertySupport::NotSupported);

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
    registry.script->set_value = [](EncoderProperty p) {
        return p == EncoderProperty::DefaultBPictureCount ? hresult::kFail : hresult::kOk;
    };
    registry.script->output_size = 8'388'608;
    auto encoder = value_of(open_hardware_encoder(registry, kNvidia, h264_1080p()));
    EXPECT_EQ(encoder.property_failures[1], (PropertyFailure{hresult::kFail, 1}));
    EXPECT_EQ(encoder.property_failures[0].property, kNoProperty);
    EXPECT_EQ(encoder.output_buffer_size, kMaxOutputBufferSize);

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
    std::array<PropertyValue, 7> values{};
    EXPECT_EQ(encoder_property_values(av1, values), 7u);  // peak-constrained: the peak too
    EXPECT_EQ(values[4].property, EncoderProperty::MaxBitRate);
}

TEST(OutputBufferPool, SizesAndReuse) {
    OutputBufferPool pool;
    EXPECT_EQ(pool.allocations(), 32u);
    auto small = pool.take_output_buffer(100);
    EXPECT_EQ(small.capacity(), OutputBufferPool::kDefaultCapacity);
    EXPECT_EQ(pool.allocations(), 32u);
    auto big = pool.take_output_buffer(600'000);
    EXPECT_EQ(big.capacity(), 1'048'576u);
    EXPECT_EQ(pool.allocations(), 33u);
    EXPECT_EQ(pool.pooled(), 30u);  // one taken, the smallest freed

    // A payload comes back once nobody else holds it; one still held stays remembered.
    SharedBytes held = std::move(big).freeze();
    SharedBytes copy = held;
    pool.remember_output(held);
    held = SharedBytes();
    (void)pool.take_output_buffer(100);
    EXPECT_EQ(pool.remembered(), 1u);
    copy = SharedBytes();
    auto again = pool.take_output_buffer(700'000);
    EXPECT_EQ(again.capacity(), 1'048'576u);
    EXPECT_EQ(pool.allocations(), 33u);
}

class EncoderDrainTest : public ::testing::Test {
  protected:
    EncoderDrainTest() {
        registry_.vendors = {"VEN_10DE"};
        encoder_ = value_of(open_hardware_encoder(registry_, kNvidia, h264_1080p()));
    }
    DrainResult drain() { return drain_encoder_output(encoder_, nullptr, pool_, true); }
    Script& script() { return *registry_.script; }
    ScriptedRegistry registry_;
    HardwareEncoder encoder_;
    OutputBufferPool pool_;
};

TEST_F(EncoderDrainTest, CopiesEveryBufferInOrder) {
    script().outputs.push_back({hresult::kOk, sample_of(2'097'152, 16, true)});
    auto out = value_of(drain());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->payload.size(), 2'097'152u);
    EXPECT_TRUE(out->key_frame);
    EXPECT_EQ(out->payload.bytes().back(), 15);
}

TEST_F(EncoderDrainTest, OutcomesOfOddOutputs) {
    const auto disagree = MediaError::codec_error("encoder output buffers disagree with the sample length");
    auto too_long = sample_of(100, 1);
    too_long->declared_length = 50;
    auto no_data = sample_of(100, 1);
    no_data->pieces[0].null_data = true;
    struct Case {
        std::uint32_t status;
        std::shared_ptr<OutputSample> sample;
        std::optional<MediaError> error;
        bool empty_payload;
    };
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
    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kOk, sample_of(10, 1)});
    auto first = value_of(drain());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->payload.size(), 10u);

    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kTransformStreamChange, nullptr});
    script().outputs.push_back({hresult::kOk, sample_of(10, 1)});
    EXPECT_THAT(drain(), HoldsValue(::testing::Eq(std::nullopt)));
}

TEST(EncoderEventSlot, OutcomesOfTheCallback) {
    auto slot = value_of(EncoderEventSlot::create());
    EncoderEventCallback callback(slot);
    struct Fixed final : EventResult {
        std::expected<TransformEvent, std::uint32_t> value;
        std::expected<TransformEvent, std::uint32_t> end_get_event() override { return value; }
    };
    auto outcome_of = [&](std::expected<TransformEvent, std::uint32_t> value) {
        Fixed result;
        result.value = value;
        callback.invoke(&result);
        EXPECT_TRUE(slot->signal().try_consume());
        return *slot->take();
    };
    EXPECT_EQ(outcome_of(TransformEvent{0, kEventNeedInput}), EventOutcome{kEventNeedInput});
    const auto failed = std::get<MediaError>(outcome_of(TransformEvent{hresult::kFail, kEventHaveOutput}));
    EXPECT_EQ(to_string(failed), "encoder event failed with HRESULT 0x80004005");
    EXPECT_EQ(outcome_of(TransformEvent{hresult::kDeviceRemoved, 0}), EventOutcome{MediaError::device_lost()});
    EXPECT_EQ(outcome_of(std::unexpected(hresult::kFail)),
              EventOutcome{MediaError::hresult("EndGetEvent", hresult::kFail)});
    callback.invoke(nullptr);
    EXPECT_EQ(*slot->take(), EventOutcome{MediaError::hresult("IMFAsyncCallback::Invoke", hresult::kPointer)});

    // The latest outcome wins; a poisoned lock keeps the slot as it was but still signals.
    slot->put(std::uint32_t{1});
    slot->put(std::uint32_t{2});
    EXPECT_EQ(*slot->take(), EventOutcome{std::uint32_t{2}});
    (void)slot->signal().try_consume();
    slot->put(std::uint32_t{3});
    EXPECT_THROW(slot->with_lock([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
    slot->put(std::uint32_t{4});
    EXPECT_TRUE(slot->signal().try_consume());
    EXPECT_FALSE(slot->take().has_value());
}

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_.vendors = {"VEN_10DE"};
        auto settings = value_of(check_encoder_settings(VideoCodec::H264, 320, 180, 30, 1'000'000));
        control_ = std::make_shared<EncoderControl>(1'000'000);
        instance_ = value_of(EncoderInstance::start(value_of(open_hardware_encoder(registry_, kNvidia, settings)),
                                                    control_, std::chrono::steady_clock::now(), nullptr));
        image_ = std::make_shared<Image>(ImageSize{320, 180}, PixelFormat::Nv12, 0);
    }
    EncodeOutcome encode() { return instance_->encode_one_frame(image_, 0, std::chrono::steady_clock::now()); }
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

TEST_F(InstanceTest, FailuresOfTheExchange) {
    struct Case {
        std::deque<TransformEvent> events;
        std::size_t empty_outputs;
        MediaError error;
    };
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
    script().events = {{0, kEventNeedInput}};
    EXPECT_EQ(std::get<MediaError>(encode()), MediaError::codec_error("encoder stalled"));
}

TEST_F(InstanceTest, ARefusedBitrateIsRetriedEvenWhenTheSame) {
    script().set_value = [](EncoderProperty p) {
        return p == EncoderProperty::MeanBitRate ? hresult::kFail : hresult::kOk;
    };
    control_->pending_bitrate.store(800'000);
    script().events = {{0, kEventNeedInput}, {0, kEventHaveOutput}};
    script().outputs.push_back({hresult::kOk, sample_of(40, 1)});
    (void)encode();
    EXPECT_EQ(instance_->bitrate_changes(), 0u);
    EXPECT_TRUE(instance_->encoder().retry_pending);
    const auto mean_sets = std::count_if(script().values_set.begin(), script().values_set.end(),
                                         [](auto& v) { return v.first == EncoderProperty::MeanBitRate; });
    EXPECT_EQ(mean_sets, 3);  // once at open, twice now
}

}  // namespace
}  // namespace qm::media
