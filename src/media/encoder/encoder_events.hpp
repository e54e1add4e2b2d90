#pragma once
// The events the encode thread reports on the pipeline's event channel, and the sink it reports them to.
//
// The pipeline's sink puts an event into its bounded event channel without waiting, and drops it when the
// channel is full, closed, or the pipeline's final event was already sent; the encode thread never learns
// which, and never waits.

#include <cstdint>
#include <variant>

#include "media/error.hpp"

namespace qm::media {

// The encoder was reopened for a new picture size.
struct EncoderResized {
    std::uint16_t width{0};
    std::uint16_t height{0};
    friend bool operator==(const EncoderResized&, const EncoderResized&) = default;
};

// The encoder stopped with this error; the encode thread ends.
struct EncoderFailed {
    MediaError error;
    friend bool operator==(const EncoderFailed&, const EncoderFailed&) = default;
};

using EncoderEvent = std::variant<EncoderResized, EncoderFailed>;

class EncoderEventSink {
  public:
    virtual ~EncoderEventSink() = default;
    // Never blocks, never fails: an event that cannot be delivered is dropped.
    virtual void post(const EncoderEvent& event) noexcept = 0;
};

}  // namespace qm::media
