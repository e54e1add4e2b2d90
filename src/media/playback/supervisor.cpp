/*
 * Starts, watches, stops and joins the threads that decode each tile's video, and replaces the
 * device they share once it is lost. A decoder is reached only through its slot: pictures come
 * back on one channel, new devices go out on another, and the control word carries its busy time
 * in and the stop flag out. Hung decoders and lost devices both draw on small arrays of timestamps
 * that limit how often recovery is tried. When a limit is reached, the tile or the whole stage
 * fails through the same report-then-stop path.
 */
#include "media/playback/supervisor.hpp"

#include <algorithm>
#include <thread>

namespace qm::media {

namespace {
constexpr std::uint64_t kWindowUs = 60'000'000;
constexpr std::size_t kStackBytes = 2'097'152;

// The `now >= *slot` test keeps the unsigned subtraction from wrapping when a stamp lies ahead of
// `now`; such a stamp counts as outside. The window is half open: a stamp exactly 60,000,000 µs
// old has left it.
bool within_window(const std::optional<std::uint64_t>& slot, std::uint64_t now) {
    return slot && now >= *slot && now - *slot < kWindowUs;
}
}  // namespace

void join_with_deadline(sys::NamedThread& thread, std::chrono::steady_clock::time_point deadline) {
    if (!thread.joinable()) return;
    // Completion is tested before the deadline, so a thread that has already finished is joined
    // even when the deadline has passed.
    while (!thread.finished()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            thread.detach();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)thread.join();
}

// `generation_` must read `device_`, since the parameter has been moved from by then; this relies
// on `device_` being declared before `generation_` in the class. A null device starts at
// generation 0.
DecoderSupervisor::DecoderSupervisor(SupervisorContext context, std::shared_ptr<PlaybackDevice> device)
    : context_(std::move(context)),
      device_(std::move(device)),
      generation_(device_ ? device_->generation() : 0) {}

std::expected<void, MediaError> DecoderSupervisor::spawn_decoder(DecoderSlot& slot) {
    if (!slot.access_units) return std::unexpected(MediaError::closed());
    auto pictures = rt::thread_channel<DecodedPicture>(1);
    auto devices = rt::thread_channel<DeviceUpdate>(rt::kUnbounded);
    if (slot.empty_view_cache) slot.empty_view_cache();
    slot.pictures.emplace(std::move(pictures.receiver));  // a picture left in the old channel goes with it
    slot.devices.emplace(std::move(devices.sender));
    // Each start gets its own control word. A hung predecessor still holds the old one with `stop`
    // set, so sharing it would either stop the new decoder or release the old one.
    auto control = std::make_shared<DecoderControl>();

    DecoderStart start;
    start.pictures = std::move(pictures.sender);
    start.commands = context_.commands;
    start.wake = context_.wake;
    start.access_units = slot.access_units;
    start.devices = std::move(devices.receiver);
    start.report = context_.report;
    start.format = slot.format;
    start.epoch = context_.epoch;
    start.clock = context_.clock;
    start.device = device_;
    start.shared = slot.shared;
    start.control = control;
    start.tile = slot.tile;
    start.threading = context_.threading;
    auto thread = context_.start_thread(
        "media-decode", [start = std::move(start)]() mutable { decode_thread_main(std::move(start)); },
        sys::ThreadOptions{kStackBytes});
    if (!thread) return std::unexpected(MediaError::hresult("spawn media-decode", 0));
    // A predecessor still attached is let go, not waited for, so a start never blocks the caller
    // on an old decoder.
    if (slot.thread.joinable()) slot.thread.detach();
    slot.thread = std::move(*thread);
    slot.control = std::move(control);
    return {};
}

// Only signals and never waits: the thread handle stays in the slot for `retire` or `shut_down` to
// collect. Repeating it on a stopped tile is harmless, which `shut_down` relies on.
void DecoderSupervisor::stop_tile(DecoderSlot& slot) {
    slot.stopped = true;
    if (slot.release_pictures) slot.release_pictures();
    slot.access_units.reset();
    if (slot.control) slot.control->stop.store(true, std::memory_order_release);
}

void DecoderSupervisor::retire(DecoderSlot& slot) {
    stop_tile(slot);
    if (slot.thread.joinable()) retired_.push_back(std::move(slot.thread));
    join_finished_retired();
}

void DecoderSupervisor::join_finished_retired() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->finished()) {
            (void)it->join();
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

// Failed goes out before Ended, and `stop_tile` then sets `stopped`, which makes the watchdog and
// later rebuilds pass over this tile.
void DecoderSupervisor::fail_tile(DecoderSlot& slot, MediaError error) {
    context_.report(DecoderEvent{DecoderEventKind::Failed, slot.tile, 0, error});
    context_.report(DecoderEvent{DecoderEventKind::Ended, slot.tile, 0, std::nullopt});
    stop_tile(slot);
}

void DecoderSupervisor::watchdog(std::vector<DecoderSlot*> tiles, std::uint64_t now_us) {
    for (DecoderSlot* slot : tiles) {
        if (slot->stopped || !slot->control || !slot->thread.joinable()) continue;
        const std::uint64_t busy = slot->control->busy_since.load(std::memory_order_relaxed);
        // A zero stamp means idle, and a stamp at or after `now_us` would wrap the subtraction.
        // Exactly 1,000,000 µs of work is still tolerated; one more counts as hung.
        if (busy == 0 || now_us <= busy || now_us - busy <= kDecoderHungUs) continue;

        // The flag must be set before `spawn_decoder` puts a new control word in the slot, or the
        // hung thread could no longer be reached.
        slot->control->stop.store(true, std::memory_order_release);
        slot->thread.detach();  // it ends alone
        if (slot->restarts < std::numeric_limits<std::uint32_t>::max()) ++slot->restarts;
        // Counted before the new stamp is written. With restarts at 10 s and 50 s, a hang at 65 s
        // finds two recent ones and fails the tile; at 71 s the first has aged out and a third
        // restart is allowed.
        const auto recent = std::count_if(slot->restart_slots.begin(), slot->restart_slots.end(),
                                          [&](const auto& at) { return within_window(at, now_us); });
        if (slot->restarts <= 3 && recent < 2) {
            auto empty = std::find_if(slot->restart_slots.begin(), slot->restart_slots.end(),
                                      [](const auto& at) { return !at.has_value(); });
            if (empty == slot->restart_slots.end()) {
                empty = *slot->restart_slots[0] <= *slot->restart_slots[1] ? slot->restart_slots.begin()
                                                                           : slot->restart_slots.begin() + 1;
            }
            *empty = now_us;
            if (auto spawned = spawn_decoder(*slot); !spawned) {
                fail_tile(*slot, spawned.error());
            } else {
                context_.report(DecoderEvent{DecoderEventKind::Dropped, slot->tile, 1, std::nullopt});
            }
        } else {
            fail_tile(*slot, MediaError::codec_error("decoder hung"));
        }
    }
}

bool DecoderSupervisor::on_device_lost(std::uint64_t generation, std::vector<DecoderSlot*> tiles,
                                       std::uint64_t now_us, RebuildHooks& hooks) {
    // Two decoders reporting the loss of generation 4 cause one rebuild: the first moves the
    // counter to 5, so the second no longer matches.
    if (generation != generation_ || gave_up_) return false;
    rebuild_device(std::move(tiles), now_us, hooks);
    return true;
}

void DecoderSupervisor::rebuild_device(std::vector<DecoderSlot*> tiles, std::uint64_t now_us,
                                       RebuildHooks& hooks) {
    // Pictures and the swap chain are let go before the supervisor drops its own device reference.
    // The generation advances even if the rebuild then fails.
    if (hooks.device_reset) hooks.device_reset();
    for (DecoderSlot* slot : tiles) {
        if (slot->release_pictures) slot->release_pictures();
    }
    if (hooks.drop_swap_chain) hooks.drop_swap_chain();
    device_.reset();
    ++generation_;

    // Gives up only when all three stamps are recent. After rebuilds at 0, 10 and 20 s, a loss at
    // 30 s ends playback, while one at 60 s reuses the stamp from 0 s.
    bool give_up = std::all_of(rebuild_slots_.begin(), rebuild_slots_.end(),
                               [&](const auto& at) { return within_window(at, now_us); });
    if (!give_up) {
        auto slot =
            std::find_if(rebuild_slots_.begin(), rebuild_slots_.end(), [](const auto& at) { return !at; });
        if (slot == rebuild_slots_.end()) {
            slot = std::min_element(rebuild_slots_.begin(), rebuild_slots_.end());
        }
        *slot = now_us;
        auto made = hooks.create_swap_chain(generation_);
        if (!made) {
            give_up = true;
        } else if (auto pipeline = hooks.create_pipeline(); !pipeline) {
            if (hooks.drop_swap_chain) hooks.drop_swap_chain();
            give_up = true;
        } else {
            // Stored only once both swap chain and pipeline exist, so `device_` stays null after a
            // failed rebuild. Running decoders keep their threads and receive the new device
            // through their channel.
            device_ = std::move(*made);
            for (DecoderSlot* tile : tiles) {
                if (!tile->stopped && tile->thread.joinable() && tile->devices) {
                    tile->devices->try_send(DeviceUpdate{device_});
                }
            }
            return;
        }
    }
    gave_up_ = true;
    for (DecoderSlot* slot : tiles) {
        if (!slot->stopped) fail_tile(*slot, MediaError::device_lost());
    }
}

void DecoderSupervisor::shut_down(std::vector<DecoderSlot*> tiles) {
    std::vector<sys::NamedThread> handles = std::move(retired_);
    retired_.clear();
    // Every tile is told to stop before any thread is waited for, so the decoders wind down side
    // by side and share the one 500 ms allowance.
    for (DecoderSlot* slot : tiles) {
        stop_tile(*slot);
        if (slot->thread.joinable()) handles.push_back(std::move(slot->thread));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (sys::NamedThread& handle : handles) join_with_deadline(handle, deadline);
}

}  // namespace qm::media
