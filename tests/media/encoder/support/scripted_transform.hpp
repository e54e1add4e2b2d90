/*
 * Stands in for a hardware encoder so that encoder code can run against fixed answers. A registry
 * hands out one activation per listed vendor, and each activation builds a transform over the
 * registry's single shared script. The transform takes its events and outputs from the front of
 * the script's queues and writes back what it was given, so a test fills the script first and
 * reads it afterwards through its own pointer. Because the script is shared, its queues and
 * counters carry on across activations rather than starting afresh.
 */
#pragma once
// A scripted encoder transform and registry: each test says which events the transform delivers (one per
// armed request, none: the request is never answered), which outputs it gives and what its calls answer,
// and reads back what was set and submitted.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/encoder/transform.hpp"

namespace qm::media::testing {

class ScriptedSample final : public OutputSample {
  public:
    // One buffer of a sample. With null_data set, lock still succeeds but yields an empty span
    // with a null pointer, which lets a test tell a failed lock from a successful one without
    // data.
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
    // Held apart from the pieces and never computed from them, so a test can declare a length that
    // disagrees with the bytes actually present.
    std::uint32_t declared_length{0};
    bool key{false};
    std::expected<std::uint32_t, std::uint32_t> clean_point() override { return key ? 1u : 0u; }
    std::expected<std::uint32_t, std::uint32_t> total_length() override { return declared_length; }
    std::expected<std::uint32_t, std::uint32_t> buffer_count() override {
        return static_cast<std::uint32_t>(pieces.size());
    }
    // The pointer leads into the pieces vector and stays good only while that vector is not
    // changed. An index past the end throws std::out_of_range instead of returning a status.
    std::expected<OutputBuffer*, std::uint32_t> buffer(std::uint32_t index) override { return &pieces.at(index); }
};

// Splits length bytes over the pieces, the first one taking the remainder: 10 bytes in 3 pieces
// become 4, 3 and 3. Each piece is filled with its own index, so the order of joined output can be
// checked. With pieces at 0 the loop never runs, so nothing is divided by zero and the sample has
// a declared length but no buffers.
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
    // Decides the answer per property, so a test can refuse one setting and accept the others. It
    // must not be left empty, since the transform calls it without checking.
    std::function<std::uint32_t(EncoderProperty)> set_value = [](EncoderProperty) { return hresult::kOk; };
    std::deque<std::pair<std::uint32_t, std::shared_ptr<OutputSample>>> outputs;  // status, sample
    std::deque<TransformEvent> events;  // delivered one per armed request; none: the request waits
    std::vector<std::pair<EncoderProperty, std::uint32_t>> values_set;
    std::optional<VideoMediaType> output_type;
    bool provides_samples{true};
    std::uint32_t set_input_status{hresult::kOk};
    std::vector<std::int64_t> sample_times;
    std::vector<std::int64_t> durations;
    int inputs{0};
    int end_streaming{0};
    bool deliver_from_thread{false};
    std::function<void(int)> on_input;  // called with the input's number (from 1), on the submitting thread  // answer each request from a thread of its own, a little later
};

class ScriptedTransform final : public EncoderTransform {
  public:
    explicit ScriptedTransform(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    ~ScriptedTransform() override {
        // Destroying a std::thread that is still joinable ends the process, so each delivery is
        // joined before the vector goes.
        for (auto& delivery : deliveries_) delivery.join();
    }
    std::uint32_t unlock_async() override { return hresult::kOk; }
    std::uint32_t process_message(TransformMessage message, ImageDevice*) override {
        if (message == TransformMessage::EndStreaming) ++s_->end_streaming;
        return hresult::kOk;
    }
    std::expected<StreamIds, std::uint32_t> stream_ids() override { return std::unexpected(s_->stream_ids_status); }
    std::uint32_t is_supported(EncoderProperty p) override {
        return p == EncoderProperty::Reserved ? hresult::kFalse : hresult::kOk;
    }
    std::uint32_t is_modifiable(EncoderProperty) override { return hresult::kOk; }
    std::uint32_t set_value(EncoderProperty p, std::uint32_t v) override {
        // Recorded before the script answers, so values_set also lists the settings that were
        // refused.
        s_->values_set.emplace_back(p, v);
        return s_->set_value(p);
    }
    std::uint32_t set_output_type(std::uint32_t, const VideoMediaType& type) override {
        s_->output_type = type;
        return hresult::kOk;
    }
    std::uint32_t set_input_type(std::uint32_t, const VideoMediaType&) override { return s_->set_input_status; }
    std::expected<OutputStreamInfo, std::uint32_t> output_stream_info(std::uint32_t) override {
        return OutputStreamInfo{s_->output_size, s_->provides_samples};
    }
    std::expected<VideoMediaType, std::uint32_t> output_available_type(std::uint32_t, std::uint32_t) override {
        // Echoes the type last set through set_output_type, or a default-constructed one if none
        // was set.
        return s_->output_type.value_or(VideoMediaType{});
    }
    std::uint32_t begin_get_event(std::shared_ptr<EventCallback> callback) override {
        if (s_->events.empty()) {
            // Keeps the callback alive without invoking it; a later request that also finds no
            // event replaces it.
            held_ = std::move(callback);  // never answered
            return hresult::kOk;
        }
        struct Result final : EventResult {
            TransformEvent e;
            std::expected<TransformEvent, std::uint32_t> end_get_event() override { return e; }
        } result;
        result.e = s_->events.front();
        // The event is copied and removed before the callback runs, so a callback that asks for
        // the next event from inside invoke gets the following one, not the same one again.
        s_->events.pop_front();
        if (s_->deliver_from_thread) {
            // The thread owns its copies of the callback and the result, because the local result
            // is gone once this call returns. The lambda is mutable since invoke takes a pointer
            // to a non-const result.
            deliveries_.emplace_back([callback = std::move(callback), result]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                callback->invoke(&result);
            });
            return hresult::kOk;
        }
        // Runs the callback inside the request itself, on the caller's thread. The result lives on
        // this stack frame, so its pointer is good only during invoke.
        callback->invoke(&result);
        return hresult::kOk;
    }
    std::uint32_t process_input(std::uint32_t, const InputSample& sample) override {
        ++s_->inputs;
        s_->sample_times.push_back(sample.sample_time);
        s_->durations.push_back(sample.duration);
        // Called after the counter and both lists are updated, so the hook already sees this input
        // in the script.
        if (s_->on_input) s_->on_input(s_->inputs);
        return hresult::kOk;
    }
    std::uint32_t process_output(OutputDataBuffer& buffer) override {
        if (s_->outputs.empty()) return hresult::kTransformNeedMoreInput;
        auto [status, sample] = s_->outputs.front();
        s_->outputs.pop_front();
        // Two ways to hand over the output: a caller that brought a MemoryOutputSample gets the
        // bytes copied into it, otherwise the scripted sample is put in the buffer. A null
        // scripted sample takes the second way even then, replacing the caller's sample with null.
        if (auto* own = dynamic_cast<MemoryOutputSample*>(buffer.sample.get()); own && sample) {
            // The caller's own sample: the bytes are written into it.
            auto* scripted = static_cast<ScriptedSample*>(sample.get());
            // Joins the pieces in order into one run of bytes. The cast above is unchecked, so a
            // script used with caller-supplied samples must queue ScriptedSample objects.
            std::vector<std::uint8_t> bytes;
            for (auto& piece : scripted->pieces) bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
            // A refused assign shows only in the buffer's status; the call itself still returns
            // the scripted status.
            if (!own->assign(bytes, scripted->key)) buffer.status = hresult::kOutputIncomplete;
            return status;
        }
        buffer.sample = sample;
        return status;
    }

  private:
    std::shared_ptr<Script> s_;
    std::shared_ptr<EventCallback> held_;
    std::vector<std::thread> deliveries_;
};

struct Candidate final : EncoderActivation {
    std::optional<std::string> vendor;
    std::shared_ptr<Script> script;
    // Points at the registry's counter for this vendor, so the registry must outlive the candidate
    // and its activations vector must not be resized meanwhile.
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
    // One counter per entry of vendors, matched by index. It has eight slots, so list at most
    // eight vendors or enlarge it before enumerate.
    std::vector<int> activations = std::vector<int>(8, 0);
    // Ignores the codec and the flags and returns candidates in the order of vendors; an empty
    // list gives a successful, empty result.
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

}  // namespace qm::media::testing
