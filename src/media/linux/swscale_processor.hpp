#pragma once
// BGRA to NV12 on the CPU with libswscale: BT.709 coefficients, full-range RGB in, limited-range YUV out,
// bilinear scaling of the whole source over the whole output. One scaler context per size pair; alpha is
// ignored.

#include "media/device.hpp"

struct SwsContext;

namespace qm::media {

bool swscale_supports_bgra_to_nv12() noexcept;

class SwscaleProcessor final : public VideoProcessor {
  public:
    // Errors: Hresult "CreateVideoProcessor" (code E_FAIL) when libswscale refuses the sizes.
    static std::expected<std::unique_ptr<VideoProcessor>, MediaError> create(ImageSize input, ImageSize output);
    ~SwscaleProcessor() override;

    // The source must be BGRA of at least the input size, the target NV12 of the output size.
    // Errors: Hresult "VideoProcessorBlt" (E_FAIL) when they are not, or when libswscale fails.
    std::expected<void, MediaError> blit(const Image& source, Image& target) override;

  private:
    SwscaleProcessor(SwsContext* context, ImageSize input, ImageSize output)
        : context_(context), input_(input), output_(output) {}
    SwsContext* context_;
    ImageSize input_;
    ImageSize output_;
};

}  // namespace qm::media
