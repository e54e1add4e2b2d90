#pragma once
// The frame pacer's slot grid: which captured frame goes to the encoder in each frame slot.
//
// Capture delivers frames whenever the source draws; the encoder wants one frame per slot of a fixed grid.
// `FramePacer` turns irregular arrivals into one decision per slot: a new frame, the previous frame again,
// or nothing. It is a plain value: no threads, no clock of its own, no allocation; the caller passes the
// current time into every call. Times are microseconds on the pipeline clock.
//
// Guarantees:
// - Slot k falls due at start + floor(k * 1 000 000 / fps), computed in 128 bits and saturating at the
//   largest u64.
// - A slot is served at most once, never before it is due. When the caller wakes late, the slots that fell
//   due in between are counted in `skipped` and only the newest one is served.
// - Of several frames offered between two slots only the last is served; a frame served as new is repeated
//   at later slots until another is offered.

#include <cstdint>
#include <optional>

namespace qm::media {

struct FrameRef {
    std::uint64_t sequence{0};    // the frame's sequence number in the hand-off slot
    std::uint64_t capture_us{0};  // capture time on the pipeline clock
    friend bool operator==(const FrameRef&, const FrameRef&) = default;
};

enum class TickKind : std::uint8_t { New, Repeat, NoFrame };

struct PacerTick {
    TickKind kind{TickKind::NoFrame};
    FrameRef frame{};  // meaningless for NoFrame
    std::uint64_t slot{0};
    std::uint64_t due_us{0};
    std::uint64_t lateness_us{0};  // now - due, 0 if negative
    std::uint64_t skipped{0};      // slots passed over without being served
    friend bool operator==(const PacerTick&, const PacerTick&) = default;
};

class FramePacer {
  public:
    // `fps` must be at least 1 (the pacer thread passes 10 to 120); 0 is taken as 1.
    FramePacer(std::uint64_t start_us, std::uint16_t fps) noexcept { reset(start_us, fps); }

    // The frame becomes the pending one; a pending frame not yet served is replaced and never served.
    void offer(FrameRef frame) noexcept { pending_ = frame; }
    // Due time of the next slot to serve.
    std::uint64_t next_due() const noexcept { return slot_time(next_slot_); }
    // Serves at most one slot: nothing when `now_us` is before the next slot's due time.
    std::optional<PacerTick> tick(std::uint64_t now_us) noexcept;
    // A new grid: slot 0 at `start_us`; the pending and last frames are dropped.
    void reset(std::uint64_t start_us, std::uint16_t fps) noexcept;

    std::uint64_t slot_time(std::uint64_t slot) const noexcept;
    std::uint64_t next_slot() const noexcept { return next_slot_; }
    std::uint16_t fps() const noexcept { return fps_; }

  private:
    std::optional<FrameRef> pending_;
    std::optional<FrameRef> last_;
    std::uint64_t start_us_{0};
    std::uint16_t fps_{1};
    std::uint64_t next_slot_{0};
};

}  // namespace qm::media
