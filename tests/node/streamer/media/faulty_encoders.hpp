/*
 * Wraps the default encoder registry in three layers that mirror how an encoder is obtained: the
 * registry hands out wrapped activations, and activating one yields a wrapped transform. One
 * shared switches object is passed down through all three, so a flag set by its holder also
 * reaches transforms that already exist. Only enumeration and picture input consult the flags.
 */
#pragma once
// The system's encoders behind switches a test flips: `refuse` makes the enumeration fail, as on a machine
// without a usable encoder, and `fail_next_picture` makes the next picture any of them is given fail
// (once), as an encoder that breaks mid-stream. Everything else passes through to the real encoders.

#include <atomic>
#include <memory>

#include "media/encoder/encode_thread.hpp"
#include "media/encoder/transform.hpp"
#include "media/error.hpp"

namespace qm::node::streamer::testing {

struct EncoderSwitches {
    // Stays in force until it is cleared, and is read only by `enumerate`, so transforms already
    // activated keep working while it is set.
    std::atomic<bool> refuse{false};
    // The `process_input` call that takes it clears it, so setting it twice before a picture
    // arrives still gives one failure.
    std::atomic<bool> fail_next_picture{false};
    // Raised just after `fail_next_picture` is cleared, so a reader may briefly see the flag down
    // and the old count. Refused enumerations are not counted.
    std::atomic<int> failures{0};  // pictures refused so far
};

class FaultyTransform final : public media::EncoderTransform {
  public:
    FaultyTransform(std::unique_ptr<media::EncoderTransform> inner, std::shared_ptr<EncoderSwitches> switches)
        : inner_(std::move(inner)), switches_(std::move(switches)) {}

    std::uint32_t unlock_async() override { return inner_->unlock_async(); }
    std::uint32_t process_message(media::TransformMessage message, media::ImageDevice* device) override {
        return inner_->process_message(message, device);
    }
    std::expected<media::StreamIds, std::uint32_t> stream_ids() override { return inner_->stream_ids(); }
    std::uint32_t is_supported(media::EncoderProperty property) override { return inner_->is_supported(property); }
    std::uint32_t is_modifiable(media::EncoderProperty property) override {
        return inner_->is_modifiable(property);
    }
    std::uint32_t set_value(media::EncoderProperty property, std::uint32_t value) override {
        return inner_->set_value(property, value);
    }
    std::uint32_t set_output_type(std::uint32_t stream, const media::VideoMediaType& type) override {
        return inner_->set_output_type(stream, type);
    }
    std::uint32_t set_input_type(std::uint32_t stream, const media::VideoMediaType& type) override {
        return inner_->set_input_type(stream, type);
    }
    std::expected<media::OutputStreamInfo, std::uint32_t> output_stream_info(std::uint32_t stream) override {
        return inner_->output_stream_info(stream);
    }
    std::expected<media::VideoMediaType, std::uint32_t> output_available_type(std::uint32_t stream,
                                                                              std::uint32_t index) override {
        return inner_->output_available_type(stream, index);
    }
    // The callback goes straight to the inner transform, so events do not pass through this
    // wrapper.
    std::uint32_t begin_get_event(std::shared_ptr<media::EventCallback> callback) override {
        return inner_->begin_get_event(std::move(callback));
    }
    std::uint32_t process_input(std::uint32_t stream, const media::InputSample& sample) override {
        // The exchange reads and clears the flag in one atomic step: when several transforms share
        // the switches, one request fails a picture in just one of them. The inner transform is
        // not given that picture.
        if (switches_->fail_next_picture.exchange(false)) {
            ++switches_->failures;
            return media::hresult::kFail;
        }
        return inner_->process_input(stream, sample);
    }
    std::uint32_t process_output(media::OutputDataBuffer& buffer) override { return inner_->process_output(buffer); }

  private:
    std::unique_ptr<media::EncoderTransform> inner_;
    std::shared_ptr<EncoderSwitches> switches_;
};

class FaultyActivation final : public media::EncoderActivation {
  public:
    FaultyActivation(std::unique_ptr<media::EncoderActivation> inner, std::shared_ptr<EncoderSwitches> switches)
        : inner_(std::move(inner)), switches_(std::move(switches)) {}
    std::optional<std::string> vendor_id_attribute() override { return inner_->vendor_id_attribute(); }
    std::optional<std::string> friendly_name() override { return inner_->friendly_name(); }
    std::expected<std::unique_ptr<media::EncoderTransform>, std::uint32_t> activate() override {
        auto transform = inner_->activate();
        if (!transform) return transform;
        // The switches are copied rather than moved because this object keeps its own reference
        // for later activations, while the transform's copy lets it outlive this wrapper.
        return std::make_unique<FaultyTransform>(std::move(*transform), switches_);
    }
    std::uint32_t shutdown() override { return inner_->shutdown(); }

  private:
    std::unique_ptr<media::EncoderActivation> inner_;
    std::shared_ptr<EncoderSwitches> switches_;
};

class FaultyEncoders final : public media::EncoderRegistry {
  public:
    explicit FaultyEncoders(std::shared_ptr<EncoderSwitches> switches)
        : inner_(media::default_encoder_registry()), switches_(std::move(switches)) {}
    std::expected<std::vector<std::unique_ptr<media::EncoderActivation>>, std::uint32_t> enumerate(
        media::VideoCodec codec, std::uint64_t adapter_luid) override {
        // Returns before the real registry is asked, with the same code a refused picture gets.
        if (switches_->refuse) return std::unexpected(media::hresult::kFail);
        auto real = inner_->enumerate(codec, adapter_luid);
        if (!real) return real;
        std::vector<std::unique_ptr<media::EncoderActivation>> out;
        for (auto& candidate : *real) {
            // Null entries are dropped because the wrapper calls through its inner pointer
            // unchecked. Three candidates with a null second one give two wrapped ones, in their
            // original order.
            if (candidate) out.push_back(std::make_unique<FaultyActivation>(std::move(candidate), switches_));
        }
        // An empty list still counts as success here, unlike the error that `refuse` produces.
        return out;
    }

  private:
    std::shared_ptr<media::EncoderRegistry> inner_;
    std::shared_ptr<EncoderSwitches> switches_;
};

}  // namespace qm::node::streamer::testing
