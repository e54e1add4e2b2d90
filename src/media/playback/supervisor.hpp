#pragma once
// The presenter's supervision of its decoder threads: starting one per tile, the watchdog on hung
// decoders with its restart limits, the rebuild after device loss with its rate limit, and joining every
// decoder within one deadline at shut-down.
//
// The presenter owns a DecoderSlot in each tile's state and drives the supervisor from its loop, handing
// in what only it can do (its swap chain and pipeline, releasing a tile's pictures). Times are stage-clock
// microseconds passed in.
//
// Guarantees:
// - A decoder busy for more than 1 s is stopped and left to end alone; it is restarted while the tile has
//   had at most 3 restarts and fewer than 2 in the last 60 s, else the tile fails with CodecError "decoder
//   hung". A restart keeps the tile's pictures and their timing: only the picture channel (with the one
//   picture it may hold) is new and the view cache is emptied.
// - At most three rebuilds happen in any 60 s; a fourth device loss within that time, or a rebuild whose
//   swap chain or pipeline fails, stops every tile with Failed DeviceLost and Ended, and `gave_up` stays
//   true (a later tile fails the same way).
// - A device-loss report of an older generation than the current one is ignored, so two decoders
//   reporting one loss cause one rebuild.
// - `join_with_deadline` never blocks past its deadline: a thread still running then is detached.
//
// Errors: spawn_decoder fails with Closed (no access-unit receiver) or Hresult "spawn media-decode" (code
// 0) when the thread cannot be made.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/playback/decode_thread.hpp"
#include "sys/thread.hpp"

namespace qm::media {

inline constexpr std::uint64_t kDecoderHungUs = 1'000'000;

// One tile's decoder as the presenter keeps it.
struct DecoderSlot {
    std::uint32_t tile{0};
    StreamFormat format;
    std::shared_ptr<rt::ThreadReceiver<AccessUnit>> access_units;  // null once the tile is stopped
    std::shared_ptr<TileVideoShared> shared = std::make_shared<TileVideoShared>();
    std::optional<rt::ThreadReceiver<DecodedPicture>> pictures;  // the tile's end of the picture channel
    std::optional<rt::ThreadSender<DeviceUpdate>> devices;
    std::shared_ptr<DecoderControl> control;
    sys::NamedThread thread;
    std::uint32_t restarts{0};
    std::array<std::optional<std::uint64_t>, 2> restart_slots;
    bool stopped{false};
    // Releases the tile's pictures and empties its view cache (the presenter's part): when the tile stops,
    // at a rebuild and at shut-down.
    std::function<void()> release_pictures;
    // Empties the tile's view cache only: at every start of its decoder, a restart included, after which
    // the tile goes on showing the pictures it has.
    std::function<void()> empty_view_cache;
};

// What a rebuild needs of the presenter.
struct RebuildHooks {
    std::function<void()> device_reset;     // the DeviceReset event, and the overlay's target dropped
    std::function<void()> drop_swap_chain;  // the pipeline, the swap chain and their device released
    std::function<std::expected<std::shared_ptr<PlaybackDevice>, MediaError>(std::uint64_t generation)>
        create_swap_chain;  // a new device of this generation with its swap chain
    std::function<std::expected<void, MediaError>()> create_pipeline;
};

struct SupervisorContext {
    rt::ThreadSender<DecoderCommand> commands;
    std::shared_ptr<WakeRecord> wake;
    std::function<void(DecoderEvent)> report;
    rt::Instant epoch;
    std::shared_ptr<rt::Clock> clock;
    DecoderThreading threading{DecoderThreading::Single};
    // How threads are made (tests make it fail).
    std::function<std::expected<sys::NamedThread, sys::SysError>(std::string, std::move_only_function<void()>,
                                                                 sys::ThreadOptions)>
        start_thread =
            [](std::string name, std::move_only_function<void()> body, sys::ThreadOptions options) {
                return sys::NamedThread::start(std::move(name), std::move(body), options);
            };
};

class DecoderSupervisor {
  public:
    DecoderSupervisor(SupervisorContext context, std::shared_ptr<PlaybackDevice> device);

    std::shared_ptr<PlaybackDevice> device() const noexcept { return device_; }
    std::uint64_t generation() const noexcept { return generation_; }
    bool gave_up() const noexcept { return gave_up_; }

    std::expected<void, MediaError> spawn_decoder(DecoderSlot& slot);
    // Stops a tile: its pictures released, its receiver dropped, its decoder told to stop.
    void stop_tile(DecoderSlot& slot);
    // Stops the tile and keeps its thread to be joined later (a removed tile whose decoder may be busy).
    void retire(DecoderSlot& slot);
    // Joins the retired threads that have finished.
    void join_finished_retired();
    // Every iteration while a swap chain exists.
    void watchdog(std::vector<DecoderSlot*> tiles, std::uint64_t now_us);
    // A decoder's DeviceLost report: a rebuild when it carries the current generation. True when rebuilt.
    bool on_device_lost(std::uint64_t generation, std::vector<DecoderSlot*> tiles, std::uint64_t now_us,
                        RebuildHooks& hooks);
    void rebuild_device(std::vector<DecoderSlot*> tiles, std::uint64_t now_us, RebuildHooks& hooks);
    // Stops every tile and joins every decoder, retired ones included, within 500 ms in all.
    void shut_down(std::vector<DecoderSlot*> tiles);

  private:
    void fail_tile(DecoderSlot& slot, MediaError error);

    SupervisorContext context_;
    std::shared_ptr<PlaybackDevice> device_;
    std::uint64_t generation_;
    bool gave_up_{false};
    std::array<std::optional<std::uint64_t>, 3> rebuild_slots_;
    std::vector<sys::NamedThread> retired_;
};

// Polls every 1 ms whether the thread has finished; joins it then (its result dropped), or detaches it at
// the deadline.
void join_with_deadline(sys::NamedThread& thread, std::chrono::steady_clock::time_point deadline);

}  // namespace qm::media
