#include "media/linux/stage_presenter.hpp"

#include <poll.h>

#include <list>
#include <map>

#include "media/linux/cpu_device.hpp"
#include "media/linux/shm_present.hpp"
#include "media/playback/compositor.hpp"
#include "media/playback/supervisor.hpp"

namespace qm::media {
namespace {

std::uint64_t micros_since(rt::Instant epoch) {
    const auto since = std::chrono::steady_clock::now() - epoch;
    if (since <= rt::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

struct PresenterTile {
    DecoderSlot slot;
    std::optional<DecodedPicture> picture;
    bool first_sent{false};
};

class Presenter {
  public:
    Presenter(PresenterContext& context, std::unique_ptr<ShmPresenter> present)
        : context_(context), stage_(*context.stage), present_(std::move(present)) {
        auto [tx, rx] = rt::thread_channel<DecoderCommand>(rt::kUnbounded);
        decoder_commands_.emplace(std::move(rx));
        SupervisorContext supervision{std::move(tx), stage_.wake(),
                                      [this](DecoderEvent event) { report(std::move(event)); },
                                      context.time_origin, rt::real_clock()};
        supervisor_.emplace(std::move(supervision),
                            std::make_shared<PlaybackDevice>(1, std::make_shared<CpuDevice>()));
    }

    // Runs until Shutdown; false when the presenter failed on its own.
    bool run() {
        auto* wake = dynamic_cast<ThreadEvent*>(stage_.wake() ? stage_.wake()->wake.get() : nullptr);
        for (;;) {
            pollfd fds[2] = {{wake ? wake->fd() : -1, POLLIN, 0}, {present_->fd(), POLLIN, 0}};
            (void)::poll(fds, 2, 50);
            if (wake) (void)wake->wait_for(rt::Duration::zero());
            if (!take_commands()) return true;
            take_decoder_commands();
            const std::uint64_t now = micros_since(context_.time_origin);
            std::vector<DecoderSlot*> slots;
            for (auto& [id, tile] : tiles_) slots.push_back(&tile.slot);
            supervisor_->watchdog(slots, now);
            supervisor_->join_finished_retired();
            const bool fresh = take_pictures();
            auto ready = present_->can_present();
            if (!ready) return false;
            if ((fresh || dirty_) && *ready) {
                draw();
                if (!present_->present()) return false;
                dirty_ = false;
            }
        }
    }

    void shut_down() {
        std::vector<DecoderSlot*> slots;
        for (auto& [id, tile] : tiles_) slots.push_back(&tile.slot);
        supervisor_->shut_down(slots);
        tiles_.clear();
    }

  private:
    void report(DecoderEvent event) {
        auto found = tiles_.find(event.tile);
        if (found == tiles_.end()) return;
        TileVideoShared& shared = *found->second.slot.shared;
        switch (event.kind) {
            case DecoderEventKind::Dropped:
                stage_.send_tile_event(event.tile, shared,
                                       TileDropped{static_cast<std::uint32_t>(
                                           std::min<std::uint64_t>(event.count, 0xFFFFFFFFU))});
                break;
            case DecoderEventKind::Failed:
                if (event.error) stage_.send_tile_event(event.tile, shared, *event.error);
                break;
            case DecoderEventKind::Ended:
                stage_.send_tile_event(event.tile, shared, TileEnded{});
                break;
        }
    }

    // False on Shutdown.
    bool take_commands() {
        while (auto command = context_.commands.try_recv()) {
            if (std::holds_alternative<ShutdownCommand>(*command)) return false;
            if (auto* add = std::get_if<AddTileCommand>(&*command)) {
                PresenterTile& tile = tiles_[add->tile];
                tile.slot.tile = add->tile;
                tile.slot.format = StreamFormat{add->description.width, add->description.height,      add->description.fps,
                                                add->description.codec, add->description.profile_idc, add->description.level_idc};
                tile.slot.access_units = add->units;
                tile.slot.shared = add->shared;
                tile.slot.release_pictures = [&tile] { tile.picture.reset(); };
                if (auto spawned = supervisor_->spawn_decoder(tile.slot); !spawned) {
                    stage_.send_tile_event(add->tile, *add->shared, spawned.error());
                    stage_.send_tile_event(add->tile, *add->shared, TileEnded{});
                }
            } else if (auto* remove = std::get_if<RemoveTileCommand>(&*command)) {
                auto found = tiles_.find(remove->tile);
                if (found != tiles_.end()) {
                    supervisor_->retire(found->second.slot);
                    compositor_.forget(remove->tile);
                    tiles_.erase(found);
                }
                dirty_ = true;
            } else if (auto* layout = std::get_if<SetLayoutCommand>(&*command)) {
                layout_ = std::move(layout->layout);
                dirty_ = true;
            } else if (auto* resize = std::get_if<ResizeCommand>(&*command)) {
                if (present_->resize(resize->width, resize->height)) dirty_ = true;
            }
            // Smooth mode, statistics and the overlay switch: not drawn yet.
        }
        return true;
    }

    void take_decoder_commands() {
        while (auto command = decoder_commands_->try_recv()) {
            auto found = tiles_.find(command->tile);
            if (found == tiles_.end()) continue;
            if (command->kind == DecoderCommandKind::Ended) {
                stage_.send_tile_event(command->tile, *found->second.slot.shared, TileEnded{});
            }
            // Device loss cannot happen on the CPU image device.
        }
    }

    // True when a tile got a new picture.
    bool take_pictures() {
        bool fresh = false;
        for (auto& [id, tile] : tiles_) {
            if (!tile.slot.pictures) continue;
            while (auto picture = tile.slot.pictures->try_recv()) {
                if (tile.picture) tile.slot.shared->present_dropped.fetch_add(1);
                tile.picture = std::move(*picture);
                fresh = true;
            }
        }
        return fresh;
    }

    void draw() {
        compositor_.compose(present_->back_buffer(), layout_, [this](TileId id) -> const PictureImage* {
            auto found = tiles_.find(id);
            if (found == tiles_.end() || !found->second.picture) return nullptr;
            return &found->second.picture->image;
        });
        for (auto& [id, tile] : tiles_) {
            if (!tile.picture) continue;
            tile.slot.shared->presented.fetch_add(1);
            if (!tile.first_sent) {
                tile.first_sent = true;
                stage_.send_tile_event(id, *tile.slot.shared, TileFirstPicture{});
            }
        }
    }

    PresenterContext& context_;
    StageShared& stage_;
    std::unique_ptr<ShmPresenter> present_;
    std::optional<rt::ThreadReceiver<DecoderCommand>> decoder_commands_;
    std::optional<DecoderSupervisor> supervisor_;
    std::map<TileId, PresenterTile> tiles_;
    std::vector<LayoutEntry> layout_;
    Compositor compositor_;
    bool dirty_{true};
};

}  // namespace

void stage_presenter_main(PresenterContext context, std::string display) {
    StageShared& stage = *context.stage;
    bool panicked = false;
    try {
        auto present = ShmPresenter::open(display, static_cast<std::uint32_t>(context.window), 1280, 720);
        if (!present) {
            (void)context.report.try_send(std::unexpected(present.error()));
        } else {
            Presenter presenter(context, std::move(*present));
            (void)context.report.try_send({});
            (void)presenter.run();
            presenter.shut_down();
        }
    } catch (...) {
        panicked = true;
    }
    stage.presenter_finished = true;
    (void)stage.post_window(kPresenterEndedMessage, panicked ? 1 : 0);
}

}  // namespace qm::media
