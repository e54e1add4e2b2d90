#pragma once
// The frame hand-off slot: the newest captured frame passed from the capture to the pacer thread without
// either side waiting or taking a lock.
//
// A triple buffer: the writer always has a buffer to fill, the reader always gets the most recently
// published frame, and a frame that was published but never read is closed the moment a newer one is
// published over it, so the capture's two-buffer pool is never starved by a slow reader. Every publish
// sets the frame-ready event that wakes the pacer.
//
// Exactly one writer (inside the capture's drain, one at a time) and one reader (the pacer thread). The
// back byte is the only word both touch: bits 0 and 1 name the back buffer, bit 2 says it holds a frame
// published after the reader's last take. The writer's, back and reader's indices are always a permutation
// of 0, 1, 2; a buffer is touched only by the side whose index names it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "media/capture_event.hpp"
#include "media/capture_frame.hpp"
#include "media/device.hpp"

namespace qm::media {

class GpuFence;

enum class SlotKind : std::uint8_t {
    Borrowed = 0,  // `texture` is the capture frame's own picture and `frame` is held
    Owned = 1,     // `texture` is an image of the capture's own holding a copy; no frame
    Empty = 2,     // nothing; no other field means anything
};

struct FrameSlot {
    ImageRef texture;
    std::uint64_t capture_us{0};  // pipeline clock
    std::uint32_t width{0};       // of the valid picture, which starts at (0, 0) of `texture`
    std::uint32_t height{0};
    std::uint64_t sequence{0};    // 1 for a capture's first published frame, one more for each after it
    FramePtr frame;
    SlotKind kind{SlotKind::Empty};
};

// Releases what a slot holds: the frame (closed) and the texture; the slot becomes Empty.
void drop_slot_contents(FrameSlot& slot) noexcept;

namespace detail {
struct HandoffShared {
    std::array<FrameSlot, 3> buffers;
    std::atomic<std::uint8_t> back{1};
};
inline constexpr std::uint8_t kFresh = 4;
}  // namespace detail

class HandoffWriter {
  public:
    // The buffer to fill; its previous contents are the writer's to drop or reuse (an Owned texture).
    FrameSlot& buffer() noexcept { return shared_->buffers[index_]; }
    // Makes the filled buffer the newest frame and sets `event` (when given). The buffer received in
    // exchange loses a Borrowed frame the reader never took (closed at once); an Owned copy keeps its
    // texture for reuse.
    void publish(FrameEvent* event) noexcept;

  private:
    friend std::pair<HandoffWriter, class HandoffReader> create_frame_handoff();
    explicit HandoffWriter(std::shared_ptr<detail::HandoffShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::HandoffShared> shared_;
    std::uint8_t index_{0};
};

class HandoffReader {
  public:
    // The reader's buffer after taking in the newest published frame, if one came since the last take.
    // Taking a new one hands the frame of the previous buffer to `fence` (with `now_us`), which keeps it
    // until the device has finished reading it; with nothing to hand over, the fence only gets its current
    // query pair back. Without a new frame the same buffer comes back and the fence is not touched.
    const FrameSlot& take_latest(GpuFence& fence, std::uint64_t now_us) noexcept;
    // The reader's buffer as it is; `take_frame` moves its frame out (for the capture's teardown).
    const FrameSlot& current() const noexcept { return shared_->buffers[index_]; }
    FramePtr take_frame() noexcept { return std::move(shared_->buffers[index_].frame); }

  private:
    friend std::pair<HandoffWriter, HandoffReader> create_frame_handoff();
    explicit HandoffReader(std::shared_ptr<detail::HandoffShared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<detail::HandoffShared> shared_;
    std::uint8_t index_{2};
};

// All three buffers Empty: the writer fills 0, the back buffer is 1 (not fresh), the reader holds 2.
std::pair<HandoffWriter, HandoffReader> create_frame_handoff();

}  // namespace qm::media
