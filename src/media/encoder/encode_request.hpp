#pragma once
// What passes between the pacer and the encode thread: one request per frame to encode (channel capacity 1),
// and the encode thread's one answer at start-up (channel capacity 1).

#include <cstdint>
#include <memory>
#include <variant>

#include "media/device.hpp"
#include "media/encoder/encoder_control.hpp"
#include "media/error.hpp"

namespace qm::media {

struct EncodeRequest {
    ImageRef texture;          // NV12 of the encode size; the encode thread releases it when done
    std::uint64_t time_us{0};  // microseconds since the pipeline epoch
    std::uint32_t width{0};
    std::uint32_t height{0};
    bool is_repeat{false};     // a repeated picture: encoded like any other, but no latency sample
};

// Two handles on the one control block (one for the pacer, one for the pipeline start's caller), or the
// error that ended the encode thread's start.
struct EncoderControlHandles {
    std::shared_ptr<EncoderControl> pacer;
    std::shared_ptr<EncoderControl> caller;
};
using EncoderReady = std::variant<EncoderControlHandles, MediaError>;

inline constexpr std::size_t kEncodeRequestCapacity = 1;
inline constexpr std::size_t kEncoderReadyCapacity = 1;

}  // namespace qm::media
