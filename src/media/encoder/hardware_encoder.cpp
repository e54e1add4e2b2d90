/*
 * Picks an encoder for a codec on the capture adapter and brings it to a configured state.
 * open_hardware_encoder takes the first candidate whose vendor text passes match_vendor_id,
 * activates and unlocks it, gives it the device, probes and sets its properties, then sets the
 * media types and reads the output buffer needs. The HardwareEncoder owns the activation from
 * early on, so each later error return cleans up through its destructor and release.
 */
#include "media/encoder/hardware_encoder.hpp"

#include <algorithm>
#include <cctype>

#include "media/encoder/event_slot.hpp"

namespace qm::media {

HardwareEncoder& HardwareEncoder::operator=(HardwareEncoder&& other) noexcept {
    if (this != &other) {
        // The current encoder goes first, since overwriting the activation pointer alone would
        // skip its shutdown. The source's pointers end up null, so its destructor shuts nothing
        // down.
        release();
        name = std::move(other.name);
        property_probe = other.property_probe;
        settings = other.settings;
        property_failures = other.property_failures;
        transform = std::move(other.transform);
        activation = std::move(other.activation);
        adapter_luid = other.adapter_luid;
        input_stream_id = other.input_stream_id;
        output_stream_id = other.output_stream_id;
        output_buffer_size = other.output_buffer_size;
        provides_samples = other.provides_samples;
        retry_pending = other.retry_pending;
    }
    return *this;
}

HardwareEncoder::~HardwareEncoder() { release(); }

void HardwareEncoder::release() noexcept {
    if (activation) (void)activation->shutdown();
    transform.reset();
    // The null activation left here keeps a second call, or one on a moved-from encoder, from
    // shutting anything down.
    activation.reset();
}

// Compares by number, not by text: "VEN_10DE" parses to 0x10DE (4318), and leading zeros as in
// "VEN_000010DE" match too. A bare "VEN_" or a non-hex character after the prefix gives false.
bool match_vendor_id(std::string_view text, std::uint32_t vendor_id) noexcept {
    if (text.size() <= 4) return false;
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    if (upper(text[0]) != 'V' || upper(text[1]) != 'E' || upper(text[2]) != 'N' || text[3] != '_') return false;
    std::uint64_t value = 0;
    for (char c : text.substr(4)) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is.
        if (value > 0xFFFFFFFFull) return false;
    }
    return value == vendor_id;
}

// Fills out from the front and returns how many entries count; without peak_constrained that is
// six, and out[6] is left untouched.
std::size_t encoder_property_values(const EncoderSettings& s, std::array<PropertyValue, 7>& out) {
    std::size_t n = 0;
    out[n++] = {EncoderProperty::LowLatencyMode, 1};
    out[n++] = {EncoderProperty::DefaultBPictureCount, 0};
    out[n++] = {EncoderProperty::RateControlMode, s.peak_constrained ? 1u : 0u};
    out[n++] = {EncoderProperty::MeanBitRate, s.bitrate};
    if (s.peak_constrained) out[n++] = {EncoderProperty::MaxBitRate, s.peak_bitrate};
    out[n++] = {EncoderProperty::BufferSize, s.buffer_size};
    out[n++] = {EncoderProperty::GopSize, s.gop_size};
    return n;
}

namespace {

VideoMediaType build_video_media_type(const EncoderSettings& s, VideoSubtype subtype) {
    VideoMediaType type;
    type.subtype = subtype;
    type.width = s.width;
    type.height = s.height;
    type.fps_numerator = s.fps;
    type.fps_denominator = 1;
    return type;
}

// Indexes the table by property number, so the enum's values must run from 0 without gaps up to
// kEncoderPropertyCount. Modifiability is asked only for supported properties, and an answer other
// than kOk becomes NotModifiable with its code dropped.
std::array<PropertyProbe, kEncoderPropertyCount> probe_encoder_properties(EncoderTransform& transform) {
    std::array<PropertyProbe, kEncoderPropertyCount> probe{};
    for (std::size_t i = 0; i < kEncoderPropertyCount; ++i) {
        const auto property = static_cast<EncoderProperty>(i);
        const std::uint32_t supported = transform.is_supported(property);
        if (supported == hresult::kOk) {
            const bool modifiable = transform.is_modifiable(property) == hresult::kOk;
            probe[i] = {modifiable ? PropertySupport::Modifiable : PropertySupport::NotModifiable, 0};
        } else if (supported == hresult::kFalse || supported == hresult::kNotImplemented) {
            probe[i] = {PropertySupport::NotSupported, supported};
        } else {
            probe[i] = {PropertySupport::QueryFailed, supported};
        }
    }
    return probe;
}

}  // namespace

VideoMediaType build_output_media_type(const EncoderSettings& s) {
    VideoMediaType type = build_video_media_type(s, subtype_of(s.codec));
    type.average_bitrate = s.bitrate;
    if (s.codec != VideoCodec::Av1) {
        type.profile = s.profile;
        type.level = s.level;
    }
    return type;
}

VideoMediaType build_input_media_type(const EncoderSettings& s) {
    return build_video_media_type(s, VideoSubtype::Nv12);
}

std::expected<HardwareEncoder, MediaError> open_hardware_encoder(EncoderRegistry& registry,
                                                                 const CaptureDevice& device,
                                                                 const EncoderSettings& requested) {
    EncoderSettings settings = requested;
    // Cleared first so that retarget_bitrate works on the constant-bitrate mode, whatever the
    // caller asked for; the caller's own settings stay unchanged.
    settings.peak_constrained = false;
    settings = retarget_bitrate(settings, settings.bitrate);

    auto listed = registry.enumerate(settings.codec, device.adapter_luid);
    // The registry's status code is dropped here: to the caller, a failed enumeration looks the
    // same as a list without a match.
    if (!listed) return std::unexpected(MediaError::no_hardware_encoder(settings.codec));
    std::unique_ptr<EncoderActivation> chosen;
    for (auto& candidate : *listed) {
        if (!candidate) continue;
        const auto vendor = candidate->vendor_id_attribute();
        if (vendor && match_vendor_id(*vendor, device.vendor_id)) {
            chosen = std::move(candidate);
            break;
        }
    }
    listed->clear();  // the others are released without being activated
    if (!chosen) return std::unexpected(MediaError::no_hardware_encoder(settings.codec));

    HardwareEncoder encoder;
    encoder.name = chosen->friendly_name().value_or("unknown encoder");
    auto transform = chosen->activate();
    // Moved in before the result of activate is checked, so even a failed activation gets a
    // shutdown call.
    encoder.activation = std::move(chosen);  // from here on a failure shuts the activation down
    if (!transform) return std::unexpected(encoder_failure("ActivateObject", transform.error()));
    // A success without a transform is an error too, reported with code 0 because there is no
    // failing status to pass on.
    if (!*transform) return std::unexpected(encoder_failure("ActivateObject", 0));
    encoder.transform = std::move(*transform);
    EncoderTransform& t = *encoder.transform;

    if (auto code = t.unlock_async(); code != hresult::kOk) {
        return std::unexpected(encoder_failure("MF_TRANSFORM_ASYNC_UNLOCK", code));
    }
    if (auto code = t.process_message(TransformMessage::SetDeviceManager, device.device.get());
        code != hresult::kOk) {
        return std::unexpected(encoder_failure("MFT_MESSAGE_SET_D3D_MANAGER", code));
    }
    // kNotImplemented keeps the default ids 0 and 0; any other error ends the open.
    if (auto ids = t.stream_ids()) {
        encoder.input_stream_id = ids->input;
        encoder.output_stream_id = ids->output;
    } else if (ids.error() != hresult::kNotImplemented) {
        return std::unexpected(encoder_failure("GetStreamIDs", ids.error()));
    }

    encoder.property_probe = probe_encoder_properties(t);
    std::array<PropertyValue, 7> values{};
    const std::size_t count = encoder_property_values(settings, values);
    for (std::size_t i = 0; i < count; ++i) {
        if (auto code = t.set_value(values[i].property, values[i].value); code != hresult::kOk) {
            // The slot is the position in values, not the property number: with MaxBitRate absent
            // in this mode, a refused BufferSize lands in slot 4 with property 5.
            encoder.property_failures[i] = {code, static_cast<std::uint8_t>(values[i].property)};
        }
    }

    if (auto code = t.set_output_type(encoder.output_stream_id, build_output_media_type(settings));
        code != hresult::kOk) {
        return std::unexpected(encoder_failure("SetOutputType", code));
    }
    if (auto code = t.set_input_type(encoder.input_stream_id, build_input_media_type(settings));
        code != hresult::kOk) {
        return std::unexpected(encoder_failure("SetInputType", code));
    }
    auto info = t.output_stream_info(encoder.output_stream_id);
    if (!info) return std::unexpected(encoder_failure("GetOutputStreamInfo", info.error()));
    // Bounds the reported size on both sides: 0 becomes 1,048,576 and 4,000,000 becomes 2,097,152.
    encoder.output_buffer_size = std::clamp(info->size, kMinOutputBufferSize, kMaxOutputBufferSize);
    encoder.provides_samples = info->provides_samples;
    encoder.settings = settings;
    encoder.adapter_luid = device.adapter_luid;
    encoder.retry_pending = false;
    // Returning moves the activation out of the local, so no destructor here shuts down the
    // encoder just opened.
    return encoder;
}

}  // namespace qm::media
