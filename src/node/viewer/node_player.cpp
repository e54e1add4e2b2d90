// The node's stage and mixer as the viewer's player, and the player start the viewer uses by default.

// g++ 12 sees the moved-from event of a refused queue send as maybe uninitialized (a false positive in the
// inlined destructor of the forwarder's mapped item).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <chrono>
#include <mutex>

#include "node/viewer/dial.hpp"
#include "node/viewer/watch.hpp"

namespace qm::node::viewer {

// The buffer is created with the size of the whole span, so the append has room for it and its
// answer is dropped. Freezing consumes the writable buffer, and the result no longer refers to the
// caller's bytes.
media::SharedBytes shared_bytes_of(std::span<const std::uint8_t> bytes) {
    media::WritableBytes buffer(bytes.size());
    (void)buffer.append(bytes);
    return std::move(buffer).freeze();
}

namespace {

constexpr std::size_t kPlayerEventQueue = 16;

// Every number other than 1 and 2, including 0, becomes Av1, so an unknown codec is never passed
// on as H.264.
media::VideoCodec media_codec_of(std::uint8_t wire_codec) {
    switch (wire_codec) {
        case 1:
            return media::VideoCodec::H264;
        case 2:
            return media::VideoCodec::Hevc;
        default:
            return media::VideoCodec::Av1;  // refused by the stage: it checks H.264 only
    }
}

// Translates one stage event into the viewer's own type; it is the mapping given to the stage's
// forwarder. The branch is chosen at compile time for each alternative, and the last one takes
// whatever is not named before it. An alternative added to media::StageEvent therefore needs its
// own branch, or it is reported as CaptionsUnavailable.
StageNotice notice_of(media::StageEvent event) {
    return std::visit(
        [](auto& e) -> StageNotice {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, media::StageTileEvent>) {
                // Only a drop event can weigh more than 1: a count of 5 gives 5, a count of 0 is
                // raised to 1, and other tile events keep 1.
                std::uint32_t weight = 1;
                if (const auto* dropped = std::get_if<media::TileDropped>(&e.event))
                    weight = std::max<std::uint32_t>(dropped->count, 1);
                return stage_event::Tile{e.tile, media::tile_event_kind(e.event), weight};
            } else if constexpr (std::is_same_v<E, media::StageClosedEvent>) {
                return stage_event::WindowClosed{};
            } else if constexpr (std::is_same_v<E, media::DeviceResetEvent>) {
                return stage_event::KeyFramesForAll{};
            } else if constexpr (std::is_same_v<E, media::LayoutChangedEvent>) {
                stage_event::Layout layout;
                for (const auto& entry : e.layout) {
                    layout.placements.push_back(
                        StagePlacement{entry.x, entry.y, entry.w, entry.h, entry.tile, entry.z,
                                       static_cast<std::uint8_t>(entry.visible ? 1 : 0)});
                }
                return layout;
            } else if constexpr (std::is_same_v<E, media::FocusChangedEvent>) {
                return stage_event::Focus{e.tile};
            } else {
                return stage_event::CaptionsUnavailable{};
            }
        },
        event);
}

// A notice with an empty failure stands for any mixer event other than a failure, so the reader
// must test the optional before using it.
MixerNotice notice_of_mixer(media::MixerEvent event) {
    if (const auto* failed = std::get_if<media::MixerFailedEvent>(&event)) return MixerNotice{failed->error};
    return MixerNotice{};
}

// The stage's and mixer's operations for the viewer; answers the viewer ignores are dropped here.
class NodePlayer final : public PlayerControl {
  public:
    // The mixer may be null, but the stage must not be: the tile operations use stage_ without a
    // test. time_origin must be the origin from which the arrival times of submitted frames are
    // counted.
    NodePlayer(std::shared_ptr<Stage> stage, std::shared_ptr<Mixer> mixer, rt::Instant time_origin)
        : stage_(std::move(stage)), mixer_(std::move(mixer)), time_origin_(time_origin) {}

    std::expected<TileId, media::MediaError> add_tile(const TileSpec& d) override {
        return stage_->add_tile(media::TileSpec{d.caption, d.fingerprint, d.width, d.height, d.frame_rate,
                                                media_codec_of(d.codec), d.profile, d.level});
    }
    void remove_tile(TileId tile) override { (void)stage_->remove_tile(tile); }
    // Copies the placements in their given order into a vector that the stage takes over, so the
    // caller's span need not outlive the call. Any visible value other than 0 counts as shown.
    std::expected<void, media::MediaError> set_layout(std::span<const StagePlacement> placements) override {
        std::vector<media::LayoutEntry> entries;
        entries.reserve(placements.size());
        for (const auto& p : placements)
            entries.push_back(media::LayoutEntry{p.x, p.y, p.w, p.h, p.tile, p.z, p.visible != 0});
        return stage_->set_layout(std::move(entries));
    }
    void focus_tile(std::optional<TileId> tile) override { (void)stage_->focus_tile(tile); }
    void pop_out_tile(TileId tile) override { (void)stage_->pop_out_tile(tile); }
    void pop_in_tile(TileId tile) override { (void)stage_->pop_in_tile(tile); }
    std::expected<TileNumbers, media::MediaError> tile_numbers(TileId tile) override {
        auto numbers = stage_->tile_numbers(tile);
        if (!numbers) return std::unexpected(numbers.error());
        // The values are positional: the order here must match the one that TileNumbers documents,
        // as nothing in the array types would reveal a swap.
        return TileNumbers{{numbers->presented, numbers->present_dropped, numbers->dropped},
                           {numbers->decode_p95_us, numbers->present_p95_us, numbers->buffer_us}};
    }
    void set_tile_overlay(TileId tile, const media::TileStats& overlay) override {
        (void)stage_->set_tile_overlay(tile, overlay);
    }
    // Builds the stage's access unit from a released frame and reduces the stage's answer to three
    // outcomes. The times stay in microseconds on the watch's scale.
    SubmitAnswer submit_access_unit(TileId tile, ReleasedAccessUnit unit) override {
        media::AccessUnit au;
        au.seq = unit.number;
        // The one copy of a frame after the transport read it: the stage's buffers are its own kind.
        au.payload = shared_bytes_of(unit.payload.bytes);
        au.media_time_us = unit.capture_time_us;
        au.receive_time_us = unit.last_arrival_us;
        // Handover is held at or after the last arrival, so a difference of the two unsigned times
        // cannot wrap. With an arrival at 5,000,100 and a clock reading of 5,000,090, the handover
        // becomes 5,000,100.
        au.handover_time_us =
            std::max(unit.last_arrival_us, watch_time_us(time_origin_, std::chrono::steady_clock::now()));
        au.flag = static_cast<std::uint8_t>(unit.flags);
        auto answer = stage_->submit_access_unit(tile, std::move(au));
        if (answer) return SubmitAnswer::Accepted;
        // A full queue is kept apart from the other errors so that the caller can tell a tile that
        // is behind from one that refuses the frame.
        return answer.error().kind == media::MediaErrorKind::QueueFull ? SubmitAnswer::QueueFull
                                                                       : SubmitAnswer::Refused;
    }
    bool has_mixer() const override { return mixer_ != nullptr; }
    void add_tile_stream(TileId tile) override {
        if (mixer_) (void)mixer_->add_tile_stream(tile);
    }
    void remove_tile_stream(TileId tile) override {
        if (mixer_) (void)mixer_->remove_tile_stream(tile);
    }
    void set_stream_volume(TileId tile, std::uint8_t percent) override {
        if (mixer_) (void)mixer_->set_stream_volume(tile, percent);
    }
    void set_stream_muted(TileId tile, bool muted) override {
        if (mixer_) (void)mixer_->set_stream_muted(tile, muted);
    }
    void set_audio_delay(TileId tile, std::uint32_t delay_us) override {
        if (mixer_) (void)mixer_->set_audio_delay(tile, delay_us);
    }
    // Both Opus frames are moved into the mixer's packet, so their bytes are not copied again
    // here. Without a mixer the unit is simply destroyed.
    void push_audio_packet(TileId tile, AudioUnit unit) override {
        if (!mixer_) return;
        (void)mixer_->push_audio_packet(
            tile,
            media::MixerPacket{std::move(unit.current), std::move(unit.previous), unit.pts_us, unit.seq});
    }

    // Blocking: the stage and the mixer, whose ends let their forwarders finish, then the forwarders.
    void stop(ForwarderList& forwarders) {
        if (stage_) stage_->wait_stage_closed();
        if (mixer_) (void)mixer_->stop_mixer();
        drop_forwarder_list(forwarders);
    }

  private:
    std::shared_ptr<Stage> stage_;
    std::shared_ptr<Mixer> mixer_;
    rt::Instant time_origin_;
};

}  // namespace

// Returns a function that does the whole start when it is called. It captures its arguments by
// value, so it can run later on another thread. A stage failure fails the start, while a mixer
// failure only leaves the player without sound.
PlayerStarter default_player_starter(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                     rt::Instant time_origin, std::shared_ptr<const PlayerBodies> bodies) {
    return [stage_host, mixer_host, time_origin, bodies]() -> PlayerStartOutcome {
        // The outcome begins as NotSupported, which is what the caller gets when there are no
        // bodies to start from.
        PlayerStartOutcome outcome{
            std::unexpected(media::MediaError{media::MediaErrorKind::NotSupported}), {}, {}};
        if (!bodies) return outcome;
        auto [stage, mixer] = start_player_call(stage_host, mixer_host, time_origin, *bodies);
        if (!stage) {
            outcome.player = std::unexpected(stage.error());
            // The mixer may have started although the stage did not. No player will own it then,
            // so the closure keeps it alive and the caller must run leftovers to stop it.
            if (mixer) outcome.leftovers = [m = *mixer] { stop_mixer_call(m); };
            return outcome;
        }
        if (!mixer) outcome.audio_failure = mixer.error();
        auto player = std::make_shared<NodePlayer>(*stage, mixer ? *mixer : nullptr, time_origin);
        // std::function needs a copyable closure, so the list is held by a shared pointer and
        // every copy of stop works on the same threads.
        auto forwarders = std::make_shared<ForwarderList>();
        HeldPlayer held;
        held.control = player;
        // Each event queue is read by one forwarder thread into the viewer's queue; a thread that cannot
        // start leaves that queue out (its events are not seen).
        if (auto started = spawn_mapped_forwarder<media::StageEvent, StageNotice>(
                "stage-events", (*stage)->subscribe_stage_events(), kPlayerEventQueue, notice_of)) {
            // The thread goes to the list that stop drops, the queue to the viewer. Both come from
            // the same start, so a queue is present only when its thread is in the list.
            forwarders->push_back(std::move(started->thread));
            held.stage_events.emplace(std::move(started->queue));
        }
        if (mixer) {
            if (auto started = spawn_mapped_forwarder<media::MixerEvent, MixerNotice>(
                    "mixer-events", (*mixer)->subscribe_mixer_events(), kPlayerEventQueue, notice_of_mixer)) {
                forwarders->push_back(std::move(started->thread));
                held.mixer_events.emplace(std::move(started->queue));
            }
        }
        // The closure shares ownership of the player, so the stage and mixer outlive a release of
        // held.control and can still be stopped.
        held.stop = [player, forwarders] { player->stop(*forwarders); };
        // Copies the stage pointer out of the local result, which ends with this call. The closure
        // is thus a further owner of the stage until it is destroyed.
        held.set_smooth = [stage = *stage](bool smooth) { stage->set_smooth(smooth); };
        outcome.player = std::move(held);
        return outcome;
    };
}

}  // namespace qm::node::viewer
