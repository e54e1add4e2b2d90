#pragma once
// Opening an encoder: the first candidate of the capture adapter's vendor, configured for low-latency
// constant-bitrate encoding of NV12 pictures, with no B-frames and in-band parameter sets.
//
// The open always uses the constant-bitrate form of the settings (peak equal to mean, at most the level's
// maximum and 50 Mbit/s). It tries no other adapter, encoder or codec: a missing or foreign candidate is
// NoHardwareEncoder. What the encoder says about each property is kept in a probe table, and a property it
// refuses is recorded, never fatal.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "media/codec_settings.hpp"
#include "media/device.hpp"
#include "media/encoder/transform.hpp"
#include "media/error.hpp"

namespace qm::media {

enum class PropertySupport : std::uint32_t {
    Modifiable = 0,     // supported and modifiable
    NotModifiable = 1,  // supported but not modifiable
    NotSupported = 2,
    QueryFailed = 3,    // the code beside it says how
};

struct PropertyProbe {
    PropertySupport support{PropertySupport::NotSupported};
    std::uint32_t code{0};  // 0 beside Modifiable and NotModifiable
    friend bool operator==(const PropertyProbe&, const PropertyProbe&) = default;
};

inline constexpr std::uint8_t kNoProperty = 0xFF;

struct PropertyFailure {
    std::uint32_t code{0};
    std::uint8_t property{kNoProperty};  // kNoProperty: an empty slot
    friend bool operator==(const PropertyFailure&, const PropertyFailure&) = default;
};

inline constexpr std::uint32_t kMinOutputBufferSize = 1'048'576;
inline constexpr std::uint32_t kMaxOutputBufferSize = 2'097'152;

// An opened encoder, owned by the encode thread. Dropping it shuts the activation down, then releases the
// transform.
struct HardwareEncoder {
    HardwareEncoder() = default;
    HardwareEncoder(HardwareEncoder&&) noexcept = default;
    HardwareEncoder& operator=(HardwareEncoder&&) noexcept;
    ~HardwareEncoder();

    std::string name;
    std::array<PropertyProbe, kEncoderPropertyCount> property_probe{};
    EncoderSettings settings;  // the constant-bitrate form it was configured with
    std::array<PropertyFailure, 7> property_failures{};
    std::unique_ptr<EncoderTransform> transform;
    std::unique_ptr<EncoderActivation> activation;
    std::uint64_t adapter_luid{0};
    std::uint32_t input_stream_id{0};
    std::uint32_t output_stream_id{0};
    std::uint32_t output_buffer_size{0};
    bool provides_samples{false};
    bool retry_pending{false};

    // Shuts down and releases; later calls do nothing.
    void release() noexcept;
};

// Whether a vendor attribute ("VEN_10DE", any letter case) names `vendor_id`.
bool match_vendor_id(std::string_view text, std::uint32_t vendor_id) noexcept;

// The properties to set at open, in order, with their values: six in constant-bitrate mode, seven (the
// peak bitrate too) in peak-constrained mode.
struct PropertyValue {
    EncoderProperty property;
    std::uint32_t value;
};
std::size_t encoder_property_values(const EncoderSettings& settings, std::array<PropertyValue, 7>& out);

// The media types of the open: the coded output (with average bitrate, and profile and level except for
// AV1) and the NV12 input.
VideoMediaType build_output_media_type(const EncoderSettings& settings);
VideoMediaType build_input_media_type(const EncoderSettings& settings);

// Opens the first encoder of the device's adapter and vendor for settings.codec.
// Errors: NoHardwareEncoder (enumeration failed, or no candidate of the vendor); DeviceLost, or Hresult
// with "ActivateObject", "MF_TRANSFORM_ASYNC_UNLOCK", "MFT_MESSAGE_SET_D3D_MANAGER", "GetStreamIDs",
// "SetOutputType", "SetInputType" (a size or rate the encoder refuses), "GetOutputStreamInfo".
std::expected<HardwareEncoder, MediaError> open_hardware_encoder(EncoderRegistry& registry,
                                                                 const CaptureDevice& device,
                                                                 const EncoderSettings& settings);

}  // namespace qm::media
