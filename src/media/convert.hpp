#pragma once
// NV12 conversion: each captured BGRA frame scaled and converted to the encoder's NV12 size, BT.709 with
// limited (studio) range, into a ring of four NV12 images so that an image is not overwritten while the
// encoder may still read one of the three before it.
//
// The converter is built lazily: one video processor for the current (input size, output size) pair and
// four output images. A change of either size rebuilds both in the same call; a failed rebuild leaves the
// converter unbuilt. The source is stretched over the whole output (the caller picks the aspect).
//
// Owned by the pacer thread; not thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "media/device.hpp"
#include "media/error.hpp"
#include "media/handoff.hpp"

namespace qm::media {

inline constexpr std::size_t kNv12RingSize = 4;

class Nv12Converter {
  public:
    explicit Nv12Converter(CaptureDevice device) : device_(std::move(device)) {}

    // The NV12 image that now holds the source slot's picture (its texture's top-left width x height),
    // converted to output_width x output_height. The returned image is the ring's: it is written again
    // four conversions later.
    // Errors: InvalidConfig "NV12 output size must be even and non-zero" (before any other work);
    // InvalidConfig "empty captured frame"; NotSupported "BT.709 limited NV12 conversion"; the device's
    // processor, image and blit errors (a failed blit leaves the ring position unchanged).
    std::expected<ImageRef, MediaError> convert(const FrameSlot& source, std::uint32_t output_width,
                                                std::uint32_t output_height);

    bool built() const noexcept { return processor_ != nullptr; }
    std::size_t next_index() const noexcept { return next_index_; }
    std::uint64_t uses() const noexcept { return uses_; }
    const CaptureDevice& device() const noexcept { return device_; }

  private:
    std::expected<void, MediaError> rebuild(ImageSize input, ImageSize output);
    void unbuild() noexcept;

    CaptureDevice device_;
    std::unique_ptr<VideoProcessor> processor_;
    std::array<ImageRef, kNv12RingSize> ring_{};
    ImageSize input_{};
    ImageSize output_{};
    std::uint64_t uses_{0};
    std::size_t next_index_{0};
};

}  // namespace qm::media
