/*
 * Plays a stage's tiles in one single-threaded loop: each turn plans a wake time, polls, applies
 * outside commands and then decoder commands, moves decoded pictures into the tiles' schedules,
 * and draws if something changed. can_present_ is false while a put image is outstanding,
 * awaiting_refresh_ is true until smooth mode's next tick, and redraw_ marks the window's content
 * as out of date. A lost device leads to rebuild(), which may leave present_ null, so later steps
 * test it. The entry function builds the parts, answers the starter, and joins the decoders
 * through shut_down() even when the loop threw.
 */
#include "media/linux/stage_presenter.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "media/linux/cpu_device.hpp"
#include "media/linux/pango_text.hpp"
#include "media/linux/present_timers.hpp"
#include "media/linux/shm_present.hpp"
#include "media/linux/sigpipe_block.hpp"
#include "media/playback/compositor.hpp"
#include "media/playback/overlay.hpp"
#include "media/playback/present_wake.hpp"
#include "media/playback/scheduling.hpp"
#include "media/playback/supervisor.hpp"

namespace qm::media {
namespace {

// Caps the poll, so the watchdog and the joining of retired decoders still run about 20 times a
// second (1000 / 50) when nothing wakes the loop.
constexpr int kMaxWaitMs = 50;

// An epoch still in the future gives 0: the negative difference cast to unsigned would otherwise
// become a huge time, and every due picture would look late.
std::uint64_t micros_since(rt::Instant epoch) {
    const auto since = std::chrono::steady_clock::now() - epoch;
    if (since <= rt::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// The X resources string of the screen's root window (where Xft.dpi lives), empty when there is none.
std::string x_resources(const std::string& display) {
    // A null name makes libxcb read DISPLAY. xcb_connect hands back an object even on failure, so
    // the error test decides whether to use it and the disconnect below runs either way.
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    std::string out;
    if (xcb_connection_has_error(c) == 0) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The length counts 4-byte units, so at most 65536 × 4 = 262144 bytes are read and a
        // longer property is cut there.
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16),
            nullptr);
        // A property that does not exist still gets a reply, of length 0, which leaves the string
        // empty. The reply is malloc'd by xcb and belongs to the caller.
        if (reply) {
            out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return out;
}

// One tile's decoder slot, its stream description and its picture schedule. The presenter holds it
// by unique_ptr because callbacks and slots() hand out pointers into it, which must survive growth
// of the vector.
struct PresenterTile {
    PresenterTile(TileId id, const TileSpec& spec, bool smooth)
        : description(spec), schedule(spec.fps, smooth) {
        slot.tile = id;
    }
    DecoderSlot slot;
    TileSpec description;
    TileSchedule schedule;
};

// Owned and used by the presenter thread. The context is kept by reference and must outlive it,
// and shut_down() has to follow run() however run() ended.
class Presenter {
  public:
    // Expects a present path already opened at width × height: that is why the client and swap
    // sizes start equal and can_present_ starts true, letting the first turn draw without waiting
    // for a completion.
    Presenter(PresenterContext& context, std::string display, std::unique_ptr<ShmPresenter> present,
              StageTimer timer, StageTimer refresh, std::uint32_t width, std::uint32_t height)
        : context_(context),
          stage_(*context.stage),
          display_(std::move(display)),
          present_(std::move(present)),
          timer_(std::move(timer)),
          refresh_(std::move(refresh)),
          client_width_(width),
          client_height_(height),
          swap_width_(width),
          swap_height_(height) {
        // The sending end goes to the supervisor and the receiving end stays here, so a decoder's
        // request to stop or rebuild is carried out by this thread in take_decoder_commands().
        auto [tx, rx] = rt::thread_channel<DecoderCommand>(rt::kUnbounded);
        decoder_commands_.emplace(std::move(rx));
        // The event callback captures the stage and not this presenter, since it also runs on
        // decoder threads, where the presenter's unlocked fields must not be touched.
        SupervisorContext supervision{std::move(tx), stage_.wake(),
                                      [stage = context.stage](DecoderEvent event) { report(*stage, event); },
                                      context.time_origin, rt::real_clock()};
        auto device = make_device(1);
        supervisor_.emplace(std::move(supervision), std::move(device));
        refresh_period_ns_ = refresh_period_ns(present_->refresh_hz().value_or(60.0));
        auto fonts = TextFonts::create();
        // Fonts that could not be made go in as null. The outcome is asked for once here, and
        // draw_overlay() asks again on each present and returns early without captions.
        overlay_ = std::make_unique<OverlayRenderer>(fonts ? std::move(*fonts) : nullptr,
                                                     dpi_from_resources(x_resources(display_)));
        if (!overlay_->available()) stage_.send_event(OverlayUnavailableEvent{});
        tiles_.reserve(16);
    }

    // Runs until Shutdown.
    void run() {
        // Stays null when the stage has no wake or one of another type. The poll then gets
        // descriptor -1 for it, which poll ignores, and the loop lives on its timeout and timers.
        auto* wake = dynamic_cast<ThreadEvent*>(stage_.wake() ? stage_.wake()->wake.get() : nullptr);
        for (;;) {
            // 1-4: when to wake next, the timer and the decoders' wake-ups.
            std::uint64_t now = micros_since(context_.time_origin);
            // The smallest front due time over the running tiles: with fronts at 16000 and 12000
            // it is 12000. A stopped tile is left out, so its old pictures cannot wake the loop.
            std::optional<std::uint64_t> earliest;
            for (const auto& tile : tiles_) {
                if (tile->slot.stopped) continue;
                if (auto due = tile->schedule.front_due_us(); due && (!earliest || *due < *earliest))
                    earliest = due;
            }
            const WakePlan plan = plan_wake(earliest, smooth_, redraw_, last_present_, gap(), now);
            switch (timer_action(timer_armed_, timer_deadline_, plan)) {
                case TimerAction::Arm:
                    timer_.arm(context_.time_origin, plan.target_us);
                    break;
                case TimerAction::Cancel:
                    timer_.cancel();
                    break;
                case TimerAction::Keep:
                    break;
            }
            // Remembers what the timer now holds, for timer_action() to compare with the next
            // plan. When the timer fires, the take() below clears timer_armed_, otherwise an
            // unchanged deadline would look armed and never be set again.
            timer_armed_ = plan.must_wait;
            timer_deadline_ = plan.target_us;
            // The value stands only around the poll: it is put back to 0 right after, while this
            // thread is awake anyway.
            if (stage_.wake()) stage_.wake()->wake_after.store(plan.wake_after_us, std::memory_order_relaxed);

            // 5: the wait. The present's own connection is read first, so that no completion already
            // taken off the socket is left waiting behind the poll.
            if (present_ && !can_present_) take_latency_signal();
            // Slots with descriptor -1 are ignored by poll. The present's connection is watched
            // only while a completion is outstanding, and the refresh timer only while its tick is
            // awaited, since its periodic ticks would otherwise keep waking an idle loop. The
            // timeout is 0 only when a present is possible and work is already due.
            pollfd fds[4] = {{wake ? wake->fd() : -1, POLLIN, 0},
                             {timer_.fd(), POLLIN, 0},
                             {-1, POLLIN, 0},
                             {-1, POLLIN, 0}};
            if (present_ && !can_present_) {
                fds[2].fd = present_->fd();
                if (awaiting_refresh_) fds[3].fd = refresh_.fd();
            }
            (void)::poll(fds, 4, can_present_ && plan.work_due ? 0 : kMaxWaitMs);
            if (stage_.wake()) stage_.wake()->wake_after.store(0, std::memory_order_relaxed);
            // Takes a pending wake without blocking. Left in place, it would keep the descriptor
            // readable and make the next poll return at once.
            if (wake) (void)wake->wait_for(rt::Duration::zero());
            if (timer_.take() > 0) timer_armed_ = false;
            if (present_ && !can_present_) take_latency_signal();

            // 6-8: commands, pictures, the watchdog.
            if (!take_commands()) return;
            // Runs after the outside commands, so a decoder's request about a tile removed just
            // above finds no tile and is dropped.
            take_decoder_commands();
            // Read again because the poll may have slept up to 50 ms. The watchdog, the choice of
            // pictures and the present below share this one value.
            now = micros_since(context_.time_origin);
            // Done before the can_present_ test, so the decoders' queues keep emptying while the
            // server still works on the last image.
            for (auto& tile : tiles_) take_pictures(*tile);
            if (present_) {
                supervisor_->watchdog(slots(), now);
            }
            supervisor_->join_finished_retired();

            // 9-12: the present.
            if (!can_present_) continue;
            if (!present_gap_passed(smooth_, redraw_, last_present_, gap(), now)) continue;
            for (auto& tile : tiles_) {
                if (tile->slot.stopped) continue;
                // choose() comes first so that a hidden tile's schedule advances with time too.
                // Only a visible tile's new picture is worth a redraw.
                if (tile->schedule.choose(now) && visible(tile->slot.tile)) redraw_ = true;
            }
            if (!redraw_) continue;
            present(now);
        }
    }

    // The decoders are shut down before the tiles are freed, because the supervisor is given
    // pointers to slots that live inside them.
    void shut_down() {
        supervisor_->shut_down(slots());
        tiles_.clear();
    }

  private:
    // The counters' shared_ptr is copied out of the table inside read(), so the tile may leave the
    // table while the event is being sent. An event for an unknown tile is dropped.
    static void report(StageShared& stage, const DecoderEvent& event) {
        // From the decoder threads too: the tile's counters are found through the stage's table.
        auto shared = stage.read([&](const StageTable& t) -> std::shared_ptr<TileVideoShared> {
            auto found = t.tiles.find(event.tile);
            return found == t.tiles.end() ? nullptr : found->second.shared;
        });
        if (!shared) return;
        switch (event.kind) {
            case DecoderEventKind::Dropped:
                // Clamped to 32 bits: a count of 5000000000 is sent as 4294967295, where a bare
                // cast would wrap it to 705032704.
                stage.send_tile_event(event.tile, *shared,
                                      TileDropped{static_cast<std::uint32_t>(
                                          std::min<std::uint64_t>(event.count, 0xFFFFFFFFU))});
                break;
            case DecoderEventKind::Failed:
                if (event.error) stage.send_tile_event(event.tile, *shared, *event.error);
                break;
            case DecoderEventKind::Ended:
                stage.send_tile_event(event.tile, *shared, TileEnded{});
                break;
        }
    }

    std::shared_ptr<PlaybackDevice> make_device(std::uint64_t generation) {
        auto device = std::make_shared<PlaybackDevice>(generation, std::make_shared<CpuDevice>());
        if (context_.device_made) context_.device_made(device);
        return device;
    }

    // Pointers into the current tiles, built afresh for each call. They must not be kept past a
    // change that erases a tile.
    std::vector<DecoderSlot*> slots() {
        std::vector<DecoderSlot*> out;
        out.reserve(tiles_.size());
        for (auto& tile : tiles_) out.push_back(&tile->slot);
        return out;
    }

    PresenterTile* find(TileId id) {
        for (auto& tile : tiles_) {
            if (tile->slot.tile == id) return tile.get();
        }
        return nullptr;
    }

    // One visible entry is enough when a tile has several. A tile that the layout does not name
    // counts as hidden.
    bool visible(TileId id) const {
        return std::any_of(layout_.begin(), layout_.end(),
                           [&](const LayoutEntry& e) { return e.tile == id && e.visible; });
    }

    // Counts only tiles that run and are visible: two visible ones at 30 and 60 fps beside a
    // hidden one at 120 give min_gap_us(2, 60).
    std::uint32_t gap() const {
        std::size_t count = 0;
        std::uint32_t fastest = 0;
        for (const auto& tile : tiles_) {
            if (tile->slot.stopped || !visible(tile->slot.tile)) continue;
            ++count;
            fastest = std::max<std::uint32_t>(fastest, tile->description.fps);
        }
        return min_gap_us(count, fastest);
    }

    // The swap chain's latency signal: the last put image's completion and, in smooth mode, the refresh
    // tick after it.
    void take_latency_signal() {
        // The tick and the completion may arrive in either order. The tick is remembered by
        // clearing the flag, so it still counts when the completion comes on a later turn.
        if (awaiting_refresh_ && refresh_.take() > 0) awaiting_refresh_ = false;
        // An error means the path is lost and leads to a rebuild, while a plain false means the
        // last image is still outstanding.
        auto ready = present_->can_present();
        if (!ready) {
            rebuild();
            return;
        }
        if (*ready && !awaiting_refresh_) can_present_ = true;
    }

    // Empties the queue as well as the schedule, or the next take_pictures() would bring the
    // released pictures straight back.
    void release_pictures(PresenterTile& tile) {
        tile.schedule.release_pictures();
        if (tile.slot.pictures) {
            while (tile.slot.pictures->try_recv()) {
            }
        }
    }

    // For a tile that never got a running decoder: it sends the error and then the end itself, in
    // that order, as no decoder will report either.
    void fail_tile_now(TileId id, TileVideoShared& shared, MediaError error) {
        stage_.send_tile_event(id, shared, std::move(error));
        stage_.send_tile_event(id, shared, TileEnded{});
    }

    // False on Shutdown.
    bool take_commands() {
        // Applies what is queued in order. Shutdown returns at once and leaves later commands
        // unread.
        while (auto command = context_.commands.try_recv()) {
            if (std::holds_alternative<ShutdownCommand>(*command)) return false;
            if (auto* add = std::get_if<AddTileCommand>(&*command)) {
                add_tile(*add);
            } else if (auto* remove = std::get_if<RemoveTileCommand>(&*command)) {
                // Done before the look-up, so captions go away even when the presenter holds no
                // such tile.
                overlay_->remove_tile(remove->tile);
                auto it = std::find_if(tiles_.begin(), tiles_.end(),
                                       [&](const auto& t) { return t->slot.tile == remove->tile; });
                if (it != tiles_.end()) {
                    // The slot is retired while the tile still exists, because erasing the tile
                    // destroys the slot with it.
                    supervisor_->retire((*it)->slot);
                    compositor_.forget(remove->tile);
                    tiles_.erase(it);
                }
                redraw_ = true;
            } else if (auto* layout = std::get_if<SetLayoutCommand>(&*command)) {
                layout_ = std::move(layout->layout);
                redraw_ = true;
            } else if (auto* smooth = std::get_if<SetSmoothCommand>(&*command)) {
                set_smooth(smooth->smooth);
            } else if (auto* resize = std::get_if<ResizeCommand>(&*command)) {
                this->resize(resize->width, resize->height);
            } else if (auto* stats = std::get_if<UpdateStatsCommand>(&*command)) {
                if (overlay_->update_stats(stats->tile, stats->stats)) redraw_ = true;
            } else if (auto* shown = std::get_if<SetStatsVisibleCommand>(&*command)) {
                overlay_->set_stats_visible(shown->visible);
                redraw_ = true;
            }
        }
        return true;
    }

    // A tile joins tiles_ only once its decoder has started. When that fails, the overlay entry
    // made for it is taken back and the tile gets its error and end.
    void add_tile(AddTileCommand& add) {
        if (!present_ || supervisor_->gave_up()) {
            fail_tile_now(add.tile, *add.shared, MediaError::device_lost());
            return;
        }
        overlay_->add_tile(add.tile, add.description.name, add.description.short_id);
        auto tile = std::make_unique<PresenterTile>(add.tile, add.description, smooth_);
        tile->slot.format =
            StreamFormat{add.description.width, add.description.height,      add.description.fps,
                         add.description.codec, add.description.profile_idc, add.description.level_idc};
        tile->slot.access_units = add.units;
        tile->slot.shared = add.shared;
        // Moving the unique_ptr into tiles_ leaves the tile at the same address, so the callbacks
        // may hold this pointer for as long as the tile exists.
        PresenterTile* raw = tile.get();
        // Pictures are dropped from the schedule and the queue, and the compositor forgets the
        // tile. The second callback below does only the latter and keeps the pictures.
        tile->slot.release_pictures = [this, raw] {
            release_pictures(*raw);
            compositor_.forget(raw->slot.tile);
        };
        tile->slot.empty_view_cache = [this, raw] { compositor_.forget(raw->slot.tile); };
        if (auto spawned = supervisor_->spawn_decoder(tile->slot); !spawned) {
            overlay_->remove_tile(add.tile);
            fail_tile_now(add.tile, *add.shared, spawned.error());
            return;
        }
        tiles_.push_back(std::move(tile));
    }

    void set_smooth(bool smooth) {
        if (smooth == smooth_) return;
        smooth_ = smooth;
        for (auto& tile : tiles_) tile->schedule.set_smooth(smooth);
        if (smooth) {
            refresh_.arm_periodic(refresh_period_ns_);
        } else {
            refresh_.cancel();
            // The timer was just cancelled, so the awaited tick would never come and presenting
            // would stall. The wait is dropped and the completion looked at again at once.
            if (awaiting_refresh_) {
                awaiting_refresh_ = false;
                if (present_) take_latency_signal();
            }
        }
    }

    // A failed resize leaves no target: nothing is drawn until a later resize succeeds (a device loss
    // rebuilds instead). While there is no target any size in range is tried, the old one included.
    void resize(std::uint32_t width, std::uint32_t height) {
        overlay_->drop_target();
        // Kept even when the size cannot be used now, since a rebuild opens its new buffers from
        // these fields.
        client_width_ = width;
        client_height_ = height;
        redraw_ = true;
        if (!present_ || width == 0 || height == 0 || width > kMaxStageDimension ||
            height > kMaxStageDimension) {
            return;
        }
        // The swap size changes only on success, hence the has_target() test: with 800 × 600
        // buffers and a failed resize to 1000 × 700, going back to 800 × 600 matches the old
        // numbers but must still make buffers.
        if (present_->has_target() && width == swap_width_ && height == swap_height_) return;
        // Released before the device check, so a failure at either step below ends in the same
        // state, without a target.
        present_->release_buffers();
        auto resized = supervisor_->device()
                           ? supervisor_->device()->check("ResizeBuffers")
                           : std::expected<void, MediaError>(std::unexpected(MediaError::device_lost()));
        if (resized) resized = present_->resize(width, height);
        if (resized) {
            swap_width_ = width;
            swap_height_ = height;
        } else if (resized.error().kind == MediaErrorKind::DeviceLost) {
            rebuild();
        }
    }

    void take_decoder_commands() {
        while (auto command = decoder_commands_->try_recv()) {
            if (command->kind == DecoderCommandKind::DeviceLost) {
                // Several decoders may report the same loss. The first report rebuilds and moves
                // the generation on, and the others then carry an old number and are ignored.
                if (supervisor_->generation() == command->generation) rebuild();
                continue;
            }
            PresenterTile* tile = find(command->tile);
            if (!tile) continue;
            supervisor_->stop_tile(tile->slot);
            redraw_ = true;
        }
    }

    void take_pictures(PresenterTile& tile) {
        if (!tile.slot.pictures) return;
        while (auto picture = tile.slot.pictures->try_recv()) {
            // A stopped tile's queue is emptied too. The flag and the current generation go along
            // for the schedule to judge the picture by.
            tile.schedule.intake(std::move(*picture), supervisor_->generation(), tile.slot.stopped);
        }
    }

    // Supplies the steps, while the supervisor decides whether and when to run them. If no new
    // path could be opened, present_ is still null afterwards and no redraw is asked for.
    void rebuild() {
        RebuildHooks hooks;
        hooks.device_reset = [this] {
            stage_.send_event(DeviceResetEvent{});
            overlay_->drop_target();
        };
        // Both waits end with the old connection, since neither its completion nor a tick tied to
        // it means anything for a new one.
        hooks.drop_swap_chain = [this] {
            present_.reset();
            can_present_ = false;
            awaiting_refresh_ = false;
        };
        // Opens at the client size, not the old swap size, so a size that arrived while there was
        // no present path takes effect here. With no image outstanding yet, can_present_ goes back
        // to true.
        hooks.create_swap_chain =
            [this](std::uint64_t generation) -> std::expected<std::shared_ptr<PlaybackDevice>, MediaError> {
            auto present = ShmPresenter::open(display_, static_cast<std::uint32_t>(context_.window),
                                              client_width_, client_height_);
            if (!present) return std::unexpected(present.error());
            present_ = std::move(*present);
            swap_width_ = client_width_;
            swap_height_ = client_height_;
            can_present_ = true;
            return make_device(generation);
        };
        // Composing happens on the CPU, so there is no pipeline to build and the step succeeds at
        // once.
        hooks.create_pipeline = []() -> std::expected<void, MediaError> { return {}; };
        supervisor_->rebuild_device(slots(), micros_since(context_.time_origin), hooks);
        if (present_) redraw_ = true;
    }

    void present(std::uint64_t now) {
        // Nothing to draw into: no present path, no target since a failed resize, or buffers made for a
        // client area of no size (1 × 1).
        const auto back = present_ ? present_->back_buffer() : std::nullopt;
        // Clearing redraw_ stops the loop from trying again on each turn. A later resize or a
        // successful rebuild sets it again. The schedules are told that the pictures were skipped,
        // and last_present_ stays as it was.
        if (!back || swap_width_ == 0 || swap_height_ == 0) {
            redraw_ = false;
            for (auto& tile : tiles_) {
                tile->schedule.after_present(PresentOutcome::Skipped, last_present_, *tile->slot.shared);
            }
            return;
        }
        const BgraTarget target = *back;
        // Null, for an unknown or stopped tile or one with no chosen picture, gives the compositor
        // no image for it. The pointer leads into the tile's schedule, which nothing changes
        // during compose().
        compositor_.compose(target, layout_, [this](TileId id) -> const PictureImage* {
            PresenterTile* tile = find(id);
            if (!tile || tile->slot.stopped || !tile->schedule.current()) return nullptr;
            return &tile->schedule.current()->image;
        });
        // Blended over the finished picture and before it is put, so captions lie above the tiles.
        draw_overlay(target, now);
        auto checked = supervisor_->device()
                           ? supervisor_->device()->check("Present")
                           : std::expected<void, MediaError>(std::unexpected(MediaError::device_lost()));
        if (checked) checked = present_->present();
        if (!checked) {
            rebuild();
            return;
        }
        // Set only after the put succeeded. From here take_latency_signal() or a rebuild has to
        // make it true again before another present.
        can_present_ = false;
        redraw_ = false;
        last_present_ = now;
        // A tick that expired before this present is thrown away first, as it would end the new
        // wait immediately.
        if (smooth_) {
            (void)refresh_.take();  // the next tick after this present
            awaiting_refresh_ = true;
        }
        for (auto& tile : tiles_) {
            // Each schedule is told of the present, and a true answer marks the tile's first
            // picture on screen.
            if (tile->schedule.after_present(PresentOutcome::Presented, last_present_, *tile->slot.shared)) {
                stage_.send_tile_event(tile->slot.tile, *tile->slot.shared, TileFirstPicture{});
            }
        }
    }

    void draw_overlay(const BgraTarget& target, std::uint64_t now) {
        if (!overlay_->available()) return;
        std::vector<const LayoutEntry*> order;
        for (const auto& entry : layout_) {
            if (entry.visible) order.push_back(&entry);
        }
        // Stable, so entries of equal z keep the layout's order: z values 0, 1, 0 give the first,
        // the third, then the second entry.
        std::stable_sort(order.begin(), order.end(),
                         [](const LayoutEntry* a, const LayoutEntry* b) { return a->z < b->z; });
        std::vector<OverlayTileRect> rects;
        for (const LayoutEntry* entry : order) {
            PresenterTile* tile = find(entry->tile);
            // Stopped and unknown tiles get no caption, and once 16 rectangles are collected the
            // remaining entries are passed over.
            if (!tile || tile->slot.stopped || rects.size() == 16) continue;
            rects.push_back(
                OverlayTileRect{entry->tile, tile_pixel_rect(*entry, target.width, target.height)});
        }
        overlay_->build(rects, target.width, target.height, supervisor_->generation(), now);
        blend_over(target, overlay_->pixels(), overlay_->stride(), overlay_->panel_rects());
    }

    PresenterContext& context_;
    StageShared& stage_;
    std::string display_;
    // Null from the loss of the device until a rebuild opens a new path, or for good when none
    // succeeds.
    std::unique_ptr<ShmPresenter> present_;
    StageTimer timer_;
    // Runs only in smooth mode, where set_smooth() arms it periodically.
    StageTimer refresh_;
    std::uint64_t refresh_period_ns_{0};
    std::optional<rt::ThreadReceiver<DecoderCommand>> decoder_commands_;
    std::optional<DecoderSupervisor> supervisor_;
    std::vector<std::unique_ptr<PresenterTile>> tiles_;
    std::vector<LayoutEntry> layout_;
    Compositor compositor_;
    std::unique_ptr<OverlayRenderer> overlay_;
    // The size last reported for the window, which may be one no buffers can be made for.
    std::uint32_t client_width_, client_height_;
    // The client size the back buffers were made for (0 × 0 makes 1 × 1 buffers that are never drawn).
    std::uint32_t swap_width_, swap_height_;
    bool timer_armed_{false};
    std::uint64_t timer_deadline_{0};
    std::uint64_t last_present_{0};
    bool smooth_{false};
    bool can_present_{true};
    bool awaiting_refresh_{false};
    // True from the start, so an empty stage is drawn before the first tile arrives.
    bool redraw_{true};
};

// The window's client size (1280 × 720 when it cannot be read).
std::pair<std::uint32_t, std::uint32_t> window_size(const std::string& display, std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
    if (xcb_connection_has_error(c) == 0) {
        // No reply comes for a window that is already gone, and the default size then stands.
        if (auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
            size = {geometry->width, geometry->height};
            std::free(geometry);
        }
    }
    xcb_disconnect(c);
    return size;
}

}  // namespace

void stage_presenter_main(PresenterContext context, std::string display) {
    // Declared first and so destroyed last: it covers the closing of the X connections as well as
    // the loop.
    const SigpipeBlock no_sigpipe;
    StageShared& stage = *context.stage;
    bool panicked = false;
    try {
        const auto [width, height] = window_size(display, static_cast<std::uint32_t>(context.window));
        auto present = ShmPresenter::open(display, static_cast<std::uint32_t>(context.window), width, height);
        auto timer = StageTimer::create();
        auto refresh = StageTimer::create();
        // One answer is sent: the present path's error goes first, then the frame timer's, then
        // the refresh timer's.
        if (!present) {
            (void)context.report.try_send(std::unexpected(present.error()));
        } else if (!timer || !refresh) {
            (void)context.report.try_send(std::unexpected(!timer ? timer.error() : refresh.error()));
        } else {
            Presenter presenter(context, display, std::move(*present), std::move(*timer), std::move(*refresh),
                                width, height);
            (void)context.report.try_send({});
            // Caught here and not by the outer handler, so that shut_down() below still joins the
            // decoders after an exception in the loop.
            try {
                presenter.run();
            } catch (...) {
                panicked = true;
            }
            presenter.shut_down();
        }
    } catch (...) {
        panicked = true;
    }
    // Set before the message is posted, so whoever handles the message already finds it set.
    stage.presenter_finished = true;
    (void)stage.post_window(kPresenterEndedMessage, panicked ? 1 : 0);
}

}  // namespace qm::media
