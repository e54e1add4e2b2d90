#pragma once
// What a watch task keeps across its attempts, and the watch-level half of carrying out its session's
// actions (an admission, a stream given up, the next attempt, a new status).
//
// Guarantees: every time handed to the session is a watch time on the task's clock from the viewer's time
// origin (the session is made at that origin, so its clock and the watch time agree); `perform_watch_action`
// answers whether it carried the action out, and waits only for room on the update channel (a closed
// channel drops the update).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "node/viewer/player_port.hpp"
#include "node/viewer/records.hpp"
#include "node/viewer/slot_table.hpp"
#include "rt/clock.hpp"
#include "session/viewer/viewer_session.hpp"

namespace qm::node::viewer {

// The version this build greets with.
inline constexpr proto::AppVersion kViewerAppVersion{0, 1, 0};

struct WatchTaskState {
    WatchTaskState(WatchTaskStart start_record, const proto::VerifyingKey& streamer_key,
                   std::shared_ptr<rt::Clock> task_clock);

    std::uint64_t now_us() const;
    session::viewer::ViewerActions feed(const session::viewer::ViewerSessionInput& input);

    WatchTaskStart start;
    proto::VerifyingKey streamer;
    std::shared_ptr<rt::Clock> clock;
    session::viewer::ViewerSession session;
    FrameSlotTable slots;
    std::optional<std::uint64_t> next_attempt;
    std::optional<TileId> tile;
    proto::StreamId8 stream_field{};
    std::uint64_t attach_id{0};
    std::optional<std::uint32_t> largest_one_way_us;  // since the previous sample
    bool high_rtt{false};
    std::uint64_t feedback_sent{0};
    std::uint64_t feedback_failed{0};
};

// The assigned tile of the player as the slot table's sink.
class TileSink final : public AccessUnitSink {
  public:
    TileSink(PlayerControl& player, TileId tile) : player_(player), tile_(tile) {}
    SubmitAnswer submit(ReleasedAccessUnit unit) override {
        return player_.submit_access_unit(tile_, std::move(unit));
    }

  private:
    PlayerControl& player_;
    TileId tile_;
};

// Copies the slot table's counters into the watch's `WatchFrameStats`, when it has one.
void publish_frame_stats(const WatchTaskState& state);

// The sink of the watch's assigned tile, or none.
std::optional<TileSink> tile_sink(WatchTaskState& state);

asio::awaitable<void> send_watch_update(WatchTaskState& state, WatchUpdate update);

// Admitted, StreamStopped, DialAt and StatusChanged; false for every other action (left to the caller).
asio::awaitable<bool> perform_watch_action(WatchTaskState& state,
                                           const session::viewer::ViewerAction& action);

// Feeds one input outside a connection and carries out the watch-level actions of its answer.
asio::awaitable<void> feed_outside(WatchTaskState& state, const session::viewer::ViewerSessionInput& input);

}  // namespace qm::node::viewer
