/*
 * Wraps one libswscale context as a converter from BGRA to NV12: create() fixes both sizes and the
 * colour handling once, and each blit() then runs one whole picture through that context.
 */
#include "media/linux/swscale_processor.hpp"

#include <limits>

#include "media/linux/av_log_forward.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace qm::media {

bool swscale_supports_bgra_to_nv12() noexcept {
    return sws_isSupportedInput(AV_PIX_FMT_BGRA) > 0 && sws_isSupportedOutput(AV_PIX_FMT_NV12) > 0;
}

std::expected<std::unique_ptr<VideoProcessor>, MediaError> SwscaleProcessor::create(ImageSize input,
                                                                                    ImageSize output) {
    // libswscale takes sizes as int. A side of 3000000000 would turn negative in the casts below,
    // so it is refused first.
    constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    if (input.width > kMaxSide || input.height > kMaxSide || output.width > kMaxSide || output.height > kMaxSide) {
        return std::unexpected(MediaError::hresult("CreateVideoProcessor", hresult::kFail));
    }
    // Set up before the context is made, so that libswscale's messages about a refusal are
    // forwarded too.
    forward_av_log();
    SwsContext* context =
        sws_getContext(static_cast<int>(input.width), static_cast<int>(input.height), AV_PIX_FMT_BGRA,
                       static_cast<int>(output.width), static_cast<int>(output.height), AV_PIX_FMT_NV12,
                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) return std::unexpected(MediaError::hresult("CreateVideoProcessor", hresult::kFail));
    // Contrast and saturation below are 16.16 fixed point, where 1 << 16 = 65536 stands for 1.0.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Source range 1 (full RGB), destination range 0 (limited YUV); brightness 0, contrast and saturation 1.
    if (sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
        // No processor owns the context yet, so this path has to free it.
        sws_freeContext(context);
        return std::unexpected(MediaError::hresult("CreateVideoProcessor", hresult::kFail));
    }
    return std::unique_ptr<VideoProcessor>(new SwscaleProcessor(context, input, output));
}

SwscaleProcessor::~SwscaleProcessor() { sws_freeContext(context_); }

std::expected<void, MediaError> SwscaleProcessor::blit(const Image& source, Image& target) {
    // A larger source is allowed, but only its top-left input-sized part is read: 1921 × 1081
    // loses its last column and row at an input of 1920 × 1080.
    if (source.format() != PixelFormat::Bgra || target.format() != PixelFormat::Nv12 ||
        source.width() < input_.width || source.height() < input_.height || target.size() != output_) {
        return std::unexpected(MediaError::hresult("VideoProcessorBlt", hresult::kFail));
    }
    const std::uint8_t* source_planes[] = {source.plane(0)};
    const int source_strides[] = {static_cast<int>(source.stride(0))};
    std::uint8_t* target_planes[] = {target.plane(0), target.plane(1)};
    const int target_strides[] = {static_cast<int>(target.stride(0)), static_cast<int>(target.stride(1))};
    const int rows = sws_scale(context_, source_planes, source_strides, 0, static_cast<int>(input_.height),
                               target_planes, target_strides);
    // The return value is the number of rows written, so 0 is a failure as well.
    if (rows <= 0) return std::unexpected(MediaError::hresult("VideoProcessorBlt", hresult::kFail));
    return {};
}

}  // namespace qm::media
