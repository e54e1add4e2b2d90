#pragma once
// The encode size: a source's size fitted into the size box of an encode tier.
//
// Tier t allows 1280 + 640 t by 720 + 360 t (tier 0: 1280x720, tier 1: 1920x1080, tier 2: 2560x1440). A
// source that fits keeps its size, cut to even sides (a height of at least 2); a larger one is scaled down
// keeping its aspect ratio, the constrained side taking the box's value and the other side cut to even. A
// result below 64 on a side is unusable: at start-up and on a tier change the box itself is used instead;
// on a content-size change the change is ignored. A source with a zero side gets the box.

#include <cstdint>
#include <optional>

#include "media/device.hpp"

namespace qm::media {

enum class FitContext : std::uint8_t { StartOrTier, ContentChange };

constexpr ImageSize size_box(std::uint8_t tier) noexcept {
    return {1280u + 640u * tier, 720u + 360u * tier};
}

// Nothing only for a content change whose fitted size is below 64 on a side.
std::optional<ImageSize> fit_encode_size(ImageSize source, ImageSize box, FitContext context) noexcept;

}  // namespace qm::media
