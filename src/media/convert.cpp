/*
 * Turns captured frames into NV12 images by blitting each into the next slot of a small ring. A
 * convert call checks its sizes, rebuilds processor and ring together when either size differs
 * from the stored pair, then blits and moves the ring position on.
 */
#include "media/convert.hpp"

namespace qm::media {

void Nv12Converter::unbuild() noexcept {
    processor_.reset();
    for (auto& image : ring_) image.reset();
}

std::expected<void, MediaError> Nv12Converter::rebuild(ImageSize input, ImageSize output) {
    // Dropping the old state first means that any early return below leaves processor_ null, so
    // the next convert call tries the rebuild again.
    unbuild();
    if (!device_.device->supports_bt709_nv12()) {
        return std::unexpected(MediaError::not_supported("BT.709 limited NV12 conversion"));
    }
    auto processor = device_.device->create_video_processor(input, output);
    if (!processor) return std::unexpected(processor.error());
    if (!*processor) return std::unexpected(MediaError::hresult("CreateVideoProcessor", 0));
    // Filled locally and moved into the members after all four images exist, so a failure halfway
    // cannot leave a processor with a partial ring.
    std::array<ImageRef, kNv12RingSize> ring;
    for (auto& image : ring) {
        auto made = device_.device->create_image(output, PixelFormat::Nv12, kBindRenderTarget);
        if (!made) return std::unexpected(made.error());
        image = std::move(*made);
    }
    processor_ = std::move(*processor);
    ring_ = std::move(ring);
    input_ = input;
    output_ = output;
    next_index_ = 0;
    return {};
}

std::expected<ImageRef, MediaError> Nv12Converter::convert(const FrameSlot& source, std::uint32_t output_width,
                                                           std::uint32_t output_height) {
    if (output_width == 0 || output_height == 0 || output_width % 2 != 0 || output_height % 2 != 0) {
        return std::unexpected(MediaError::invalid_config("NV12 output size must be even and non-zero"));
    }
    if (source.width == 0 || source.height == 0 || !source.texture) {
        return std::unexpected(MediaError::invalid_config("empty captured frame"));
    }
    const ImageSize input{source.width, source.height};
    const ImageSize output{output_width, output_height};
    if (!built() || input != input_ || output != output_) {
        if (auto rebuilt = rebuild(input, output); !rebuilt) return std::unexpected(rebuilt.error());
    }
    ++uses_;
    const std::size_t index = next_index_ % kNv12RingSize;
    if (!ring_[index]) return std::unexpected(MediaError::hresult("VideoProcessor ring", 0));
    if (auto blitted = processor_->blit(*source.texture, *ring_[index]); !blitted) {
        return std::unexpected(blitted.error());
    }
    // Advances after a successful blit: from index 3, (3 + 1) % 4 wraps to 0.
    next_index_ = (index + 1) % kNv12RingSize;
    return ring_[index];
}

}  // namespace qm::media
