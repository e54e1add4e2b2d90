#pragma once
// One frame of a capture's frame pool, as the capture back end hands it out.
//
// A frame holds one of the pool's buffers until it is closed; the pool produces no new frame while all its
// buffers are held, so whoever holds a frame closes it as soon as it can. Destroying a frame closes it.

#include <cstdint>
#include <expected>
#include <memory>

#include "media/device.hpp"
#include "media/error.hpp"

namespace qm::media {

// A size as the source reports it; a negative side counts as 0.
struct SourceSize {
    std::int32_t width{0};
    std::int32_t height{0};
};

class CaptureFrame {
  public:
    virtual ~CaptureFrame() = default;
    // The size of the source's picture when it was grabbed. Errors: the back end's ("ContentSize").
    virtual std::expected<SourceSize, MediaError> content_size() = 0;
    // The pool buffer holding the picture at (0, 0); it may be larger or smaller than the content.
    // Errors: the back end's ("Surface").
    virtual std::expected<ImageRef, MediaError> surface() = 0;
    // When the picture was grabbed, in 100 ns units on the monotonic timeline (CLOCK_MONOTONIC).
    // Errors: the back end's ("SystemRelativeTime").
    virtual std::expected<std::int64_t, MediaError> system_relative_time() = 0;
    // Gives the buffer back to the pool; later calls do nothing.
    virtual void close() noexcept = 0;
};
using FramePtr = std::unique_ptr<CaptureFrame>;

// Closes and releases a frame.
inline void close_frame(FramePtr& frame) noexcept {
    if (frame) {
        frame->close();
        frame.reset();
    }
}

}  // namespace qm::media
