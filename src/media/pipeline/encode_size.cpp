/*
 * Compares aspect ratios by cross-multiplying in 64 bits, so no division rounding decides which
 * side is constrained.
 */
#include "media/pipeline/encode_size.hpp"

#include <algorithm>

namespace qm::media {
namespace {

std::uint32_t even_of(std::uint64_t v) noexcept {
    // The largest even 32-bit value, so the cast cannot wrap.
    if (v > 0xFFFF'FFFFu) return 4'294'967'294u;
    return static_cast<std::uint32_t>(v) & ~1u;
}

}  // namespace

std::optional<ImageSize> fit_encode_size(ImageSize source, ImageSize box, FitContext context) noexcept {
    const std::uint64_t w = source.width, h = source.height, bw = box.width, bh = box.height;
    if (w == 0 || h == 0) return box;
    ImageSize fitted;
    if (w <= bw && h <= bh) {
        fitted = {even_of(w), std::max(2u, even_of(h))};
    } else if (bh * w < bw * h) {  // relatively taller than the box
        // A 1080x1920 source in a 1280x720 box gives 720 * 1080 / 1920 = 405, cut to 404x720.
        fitted = {even_of(bh * w / h), box.height};
    } else {
        fitted = {box.width, std::max(2u, even_of(bw * h / w))};
    }
    if (fitted.width < 64 || fitted.height < 64) {
        if (context == FitContext::ContentChange) return std::nullopt;
        return box;
    }
    return fitted;
}

}  // namespace qm::media
