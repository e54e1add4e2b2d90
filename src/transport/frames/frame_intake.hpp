#pragma once
// The receiving side's frame intake: the next whole, decoded frame of a link, from a frame stream or
// rebuilt from error-correction shards, or what the watch must know instead.
//
// `receive_frame` (link):
// - On every call: starts the datagram receive task once, and stops the strike window's judgement, so that
//   from now on strikes are only counted and reported here (`Strikes`); closing for them is the watch's call.
// - Then, in this order each time it looks: strikes recorded since the last report (`Strikes` with their
//   number, at least 1); the next item of `frame_records`; the next event of the frame stream pipeline,
//   started on the first call (on the link's runtime, else the caller's) and kept in the link.
// - Frame stream events: `Frame` is returned and counted in `frames_received`; `Malformed` and
//   `VersionMismatch` are counted in their event counters and their bytes returned as a frame with its
//   `format_error`; `Reset` and `TimedOut` are counted in theirs and the intake goes on; the end
//   of the pipeline (every reader ended) is `FramesEnded` with the connection's close reason, again on every
//   later call.
// - Frame records: a lost-frame notice comes back as `FrameLost` with its reason, uncounted and without a
//   strike. A record is rebuilt by the `FecFrameRebuilder` the caller passes, else by the one of the link's
//   error-correction hooks; without one, or when the rebuild fails, it is `FrameLost` `NotRebuilt`; a
//   rebuilt frame that does not decode, is shorter than 93 bytes or carries another frame number is
//   `NotValid`. Both add 1 to `frames_lost` and record one strike.
// - It may be abandoned at any wait without losing anything: an item leaves its channel only when it is
//   processed to the end. The two asynchronous mutexes it waits under are released when it returns.
// Frames are not verified here: the watch checks their stream tag and signature (and judges a frame that
// broke the format by them, see drivers/frame_check.hpp).
//
// `FrameIntakeWait` is the same intake as select sources, for the task that waits on frames inside a larger
// wait (see its comment).

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "p2p/quic.hpp"
#include "rt/mutex.hpp"
#include "transport/frames/frame_send_queue.hpp"
#include "transport/frames/received_frame.hpp"
#include "transport/link/close.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

enum class FrameLostReason : std::uint8_t {
    RepairFailed = 0,
    Evicted = 1,
    NotRebuilt = 2,
    NotValid = 3,
    OverBudget = 4,
    DeadlinePassed = 5,
};

namespace intake {
struct FrameLost {
    std::uint32_t frame_number{0};
    FrameLostReason reason{FrameLostReason::NotRebuilt};
    friend bool operator==(const FrameLost&, const FrameLost&) = default;
};
struct Strikes {
    std::uint32_t count{0};
    friend bool operator==(const Strikes&, const Strikes&) = default;
};
struct FramesEnded {
    CloseReason reason;
    friend bool operator==(const FramesEnded&, const FramesEnded&) = default;
};
}  // namespace intake

using FrameIntakeEvent = std::variant<ReceivedFrame, intake::FrameLost, intake::Strikes, intake::FramesEnded>;

// A frame rebuilt from shards: `owner` keeps `bytes` alive. Refuses (NotValid) fewer than 93 bytes, a frame
// that does not decode, and one whose frame number is not `frame_number`. Both instants are `created_at`.
std::expected<ReceivedFrame, FrameLostReason> accept_rebuilt_frame(std::shared_ptr<const void> owner,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t frame_number,
                                                                   rt::Instant created_at) noexcept;

// Where error correction rebuilds a complete frame record into a frame (ending with accept_rebuilt_frame).
class FecFrameRebuilder {
  public:
    virtual ~FecFrameRebuilder() = default;
    virtual std::expected<ReceivedFrame, FrameLostReason> rebuild(MediaLink& link, FrameRecordItem& item) = 0;
};

p2p::Task<FrameIntakeEvent> receive_frame(std::shared_ptr<MediaLink> link, FecFrameRebuilder* rebuilder = nullptr);

// One wait of the intake as three select sources (rt/select.hpp) giving the same event: `strikes()`,
// `records()` and `events()`, to be put side by side in this order. Making it does what a call of
// `receive_frame` does first (the datagram task, the stopped strike window) and takes the link's two
// receiving ends if nobody holds them, starting the pipeline when the slot is empty; it holds them until it
// is destroyed, so make one per wait. When another task holds them, the records and events branches stay
// quiet for this wait (one task per link, the watch, reads frames). An item leaves its channel only inside
// the poll of the branch that returns it, so an abandoned wait loses nothing. Made and used on the
// connection's executor; the link must outlive it.
class FrameIntakeWait {
  public:
    FrameIntakeWait(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller,
                    FecFrameRebuilder* rebuilder = nullptr);
    // With both receiving ends already locked by the caller.
    FrameIntakeWait(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller, FecFrameRebuilder* rebuilder,
                    rt::AsyncMutex::Guard records, rt::AsyncMutex::Guard pipeline);

    std::optional<FrameIntakeEvent> poll_strikes();
    std::optional<FrameIntakeEvent> poll_records();
    std::optional<FrameIntakeEvent> poll_events();
    bool holds_receiving_ends() const noexcept { return records_guard_.owns_lock() && pipeline_guard_.owns_lock(); }

    struct Strikes {
        FrameIntakeWait* wait{nullptr};
        std::optional<FrameIntakeEvent> select_poll() { return wait->poll_strikes(); }
        rt::WatchPoint select_watch() { return wait->link_->strikes().notify().select_watch(); }
    };
    struct Records {
        FrameIntakeWait* wait{nullptr};
        std::optional<FrameIntakeEvent> select_poll() { return wait->poll_records(); }
        rt::WatchPoint select_watch() { return wait->link_->frame_records().select_watch(); }
    };
    struct Events {
        FrameIntakeWait* wait{nullptr};
        std::optional<FrameIntakeEvent> select_poll() { return wait->poll_events(); }
        rt::WatchPoint select_watch() { return wait->events_watch(); }
    };
    Strikes strikes() noexcept { return Strikes{this}; }
    Records records() noexcept { return Records{this}; }
    Events events() noexcept { return Events{this}; }

  private:
    void start(const asio::any_io_executor& caller);
    rt::WatchPoint events_watch();

    std::shared_ptr<MediaLink> link_;
    FecFrameRebuilder* rebuilder_;
    std::shared_ptr<rt::Clock> clock_;
    rt::AsyncMutex::Guard records_guard_;
    rt::AsyncMutex::Guard pipeline_guard_;
    std::shared_ptr<FrameStreamPipeline> pipeline_;
    // Where the events branch waits while another task holds the pipeline: nothing wakes it.
    std::mutex quiet_mutex_;
    rt::WaitList quiet_;
};

// The serving side's hand-over of a finished frame stream (see frame_send_queue.hpp): starts the link's
// queue on first use, its task on `caller` (the executor of the calling task), counting through the link's
// self reference when one is set; never waits.
void try_send_link_message(MediaLink& link, QueuedFrameStream item, const asio::any_io_executor& caller);

}  // namespace qm::transport
