#include "node/viewer/watch.hpp"

namespace qm::node::viewer {

asio::awaitable<void> watch_task(WatchTaskStart start) {
    for (;;) {
        auto command = co_await start.commands.recv();
        if (!command || command->tag == kWatchEndTag) break;
    }
}

namespace {

// The node's stage and mixer as the viewer's player: they carry no tiles yet.
class NodePlayer final : public PlayerControl {
  public:
    NodePlayer(std::shared_ptr<Stage> stage, std::shared_ptr<Mixer> mixer)
        : stage_(std::move(stage)), mixer_(std::move(mixer)) {}

    std::expected<TileId, media::MediaError> add_tile(const TileSpec&) override {
        return std::unexpected(media::MediaError{media::MediaErrorKind::NotSupported});
    }
    void remove_tile(TileId) override {}
    std::expected<void, media::MediaError> set_layout(std::span<const StagePlacement>) override { return {}; }
    void focus_tile(std::optional<TileId>) override {}
    void pop_out_tile(TileId) override {}
    void pop_in_tile(TileId) override {}
    std::expected<TileNumbers, media::MediaError> tile_numbers(TileId) override {
        return std::unexpected(media::MediaError{media::MediaErrorKind::UnknownTile});
    }
    void set_tile_overlay(TileId, const media::TileStats&) override {}
    SubmitAnswer submit_access_unit(TileId, ReleasedAccessUnit) override { return SubmitAnswer::Refused; }
    bool has_mixer() const override { return mixer_ != nullptr; }
    void add_tile_stream(TileId) override {}
    void remove_tile_stream(TileId) override {}
    void set_stream_volume(TileId, std::uint8_t) override {}
    void set_stream_muted(TileId, bool) override {}
    void set_audio_delay(TileId, std::uint32_t) override {}

    void stop() {
        if (stage_) stage_->wait_stage_closed();
        if (mixer_) (void)mixer_->stop_mixer();
    }

  private:
    std::shared_ptr<Stage> stage_;
    std::shared_ptr<Mixer> mixer_;
};

}  // namespace

PlayerStarter default_player_starter(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                     rt::Instant time_origin, std::shared_ptr<const PlayerBodies> bodies) {
    return [stage_host, mixer_host, time_origin, bodies]() -> PlayerStartOutcome {
        PlayerStartOutcome outcome{
            std::unexpected(media::MediaError{media::MediaErrorKind::NotSupported}), {}, {}};
        if (!bodies) return outcome;
        auto [stage, mixer] = start_player_call(stage_host, mixer_host, time_origin, *bodies);
        if (!stage) {
            outcome.player = std::unexpected(stage.error());
            if (mixer) outcome.leftovers = [m = *mixer] { stop_mixer_call(m); };
            return outcome;
        }
        if (!mixer) outcome.audio_failure = mixer.error();
        auto player = std::make_shared<NodePlayer>(*stage, mixer ? *mixer : nullptr);
        HeldPlayer held;
        held.control = player;
        held.stop = [player] { player->stop(); };
        outcome.player = std::move(held);
        return outcome;
    };
}

}  // namespace qm::node::viewer
