/*
 * Keeps a record for each tile and passes its sound to the audio thread. Adding a tile makes a
 * packet channel: the receiving end travels in a command with the decoder, while the sending end
 * stays in the record for later packets. Settings and counters go through an object that both
 * sides share, so they need no command. One mutex guards the records and the closed flag, and
 * commands are sent under it, so their order matches the order of changes to the records.
 */
#include "media/playback/mixer.hpp"

#include <chrono>
#include <limits>

#include "media/playback/mixer_rules.hpp"

namespace qm::media {

MixerControl::MixerControl(rt::ThreadSender<MixerCommand> commands, std::shared_ptr<MixerShared> shared,
                           rt::Instant epoch, PlayoutFactory playouts, std::function<rt::Instant()> now)
    : commands_(std::move(commands)),
      shared_(std::move(shared)),
      epoch_(epoch),
      playouts_(std::move(playouts)),
      now_(std::move(now)) {
    if (!playouts_) playouts_ = [] { return TilePlayout::create(); };
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::expected<void, MediaError> MixerControl::check_room(TileId tile) const {
    if (closed_) return std::unexpected(MediaError::closed());
    if (tiles_.contains(tile)) return std::unexpected(MediaError::invalid_config("tile already added"));
    if (tiles_.size() >= kMixerMaxTiles) return std::unexpected(MediaError::invalid_config("too many tiles"));
    return {};
}

// Only a full queue is reported. Any other send failure counts as success, so callers go on to
// update their records.
std::expected<void, MediaError> MixerControl::send_command(MixerCommand command) {
    auto sent = commands_.try_send(std::move(command));
    if (!sent && sent.error().error == rt::RtError::Full) return std::unexpected(MediaError::queue_full());
    return {};  // a gone audio thread drops it
}

// Room is checked twice because the lock is released while the decoder is made. In that gap
// another thread may add the same tile, take the last place or close the handle. The first check
// merely spares the cost of a decoder that would be refused.
std::expected<void, MediaError> MixerControl::add_tile_stream(TileId tile) {
    {
        std::lock_guard lock(mutex_);
        if (auto room = check_room(tile); !room) return room;
    }
    auto playout = playouts_();
    if (!playout) return std::unexpected(MediaError::codec_error("opus decoder setup"));
    std::lock_guard lock(mutex_);
    if (auto room = check_room(tile); !room) return room;
    auto shared = std::make_shared<TileAudioShared>();
    // The underrun count is common to all tiles, so its value now is kept as the baseline that
    // tile_stats later compares with.
    shared->underruns_at_add.store(shared_->underruns.load());
    // Set before the command is sent, so the audio thread cannot see the new tile unmuted by
    // default.
    shared->muted.store(true);
    auto [packet_tx, packet_rx] = rt::thread_channel<ArrivedPacket>(kMixerPacketCapacity);
    // The record is stored only after the command is queued. With a full queue the tile stays
    // unknown here, and the caller may add it again.
    if (auto sent = send_command(MixerAddCommand{tile, std::move(packet_rx), shared, std::move(*playout)});
        !sent) {
        return sent;
    }
    tiles_.emplace(tile, Entry{std::move(packet_tx), std::move(shared)});
    return {};
}

std::expected<void, MediaError> MixerControl::remove_tile_stream(TileId tile) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(MediaError::closed());
    auto found = tiles_.find(tile);
    if (found == tiles_.end()) return std::unexpected(MediaError::unknown_tile());
    // Sent before the record is erased: when the queue is full the tile remains usable and the
    // removal can be retried.
    if (auto sent = send_command(MixerRemoveCommand{tile}); !sent) return sent;
    tiles_.erase(found);
    return {};
}

std::expected<void, MediaError> MixerControl::push_packet(TileId tile, MixerPacket packet) {
    // The clock is read before the lock is taken, so waiting for the mutex does not make a packet
    // look later than it was. A time before the epoch becomes 0, since a negative count cast to
    // unsigned would turn into a huge one.
    const auto since = now_() - epoch_;
    const std::uint64_t arrival =
        since <= rt::Duration::zero()
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(MediaError::closed());
    auto found = tiles_.find(tile);
    if (found == tiles_.end()) return std::unexpected(MediaError::unknown_tile());
    Entry& entry = found->second;
    if (!audio_packet_sizes_ok(packet.current.size(), packet.previous.size())) {
        // Bad sizes and a full channel count as rejected on the tile; a closed handle or an
        // unknown tile has no record to count on.
        entry.shared->packets_rejected.fetch_add(1);
        return std::unexpected(MediaError::invalid_config("audio packet size"));
    }
    auto sent = entry.packets.try_send(ArrivedPacket{std::move(packet), arrival});
    if (!sent && sent.error().error == rt::RtError::Full) {
        entry.shared->packets_rejected.fetch_add(1);
        return std::unexpected(MediaError::queue_full());
    }
    entry.shared->packets_accepted.fetch_add(1);
    return {};
}

// Runs f while the lock is held, so the record cannot be removed under it; f must therefore not
// call back into a method that locks the mutex.
template <class F>
std::expected<void, MediaError> MixerControl::with_tile(TileId tile, F&& f) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(MediaError::closed());
    auto found = tiles_.find(tile);
    if (found == tiles_.end()) return std::unexpected(MediaError::unknown_tile());
    f(*found->second.shared);
    return {};
}

std::expected<void, MediaError> MixerControl::set_tile_volume(TileId tile, std::uint8_t percent) {
    return with_tile(tile, [&](TileAudioShared& s) { s.volume.store(clamp_volume_percent(percent)); });
}

std::expected<void, MediaError> MixerControl::set_tile_muted(TileId tile, bool muted) {
    return with_tile(tile, [&](TileAudioShared& s) { s.muted.store(muted); });
}

void MixerControl::set_master_volume(std::uint8_t percent) {
    shared_->master_volume.store(clamp_volume_percent(percent));
}

std::expected<void, MediaError> MixerControl::set_tile_min_delay(TileId tile, std::uint32_t us) {
    return with_tile(tile, [&](TileAudioShared& s) { s.minimum_delay_us.store(clamp_min_delay_us(us)); });
}

std::expected<TileAudioStats, MediaError> MixerControl::tile_stats(TileId tile) const {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(MediaError::closed());
    auto found = tiles_.find(tile);
    if (found == tiles_.end()) return std::unexpected(MediaError::unknown_tile());
    const TileAudioShared& s = *found->second.shared;
    // The counters are loaded one after another while the audio thread may be running, so they
    // need not belong to the same instant.
    return TileAudioStats{s.packets_accepted.load(), s.redundant.load(), s.concealed.load(),
                          underruns_since(shared_->underruns.load(), s.underruns_at_add.load()),
                          s.delay_us.load()};
}

void MixerControl::close() {
    // Declared outside the locked block so that the records are destroyed after the mutex is
    // released. Other callers then wait only for the swap, not for the channels to be torn down.
    std::map<TileId, Entry> tiles;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        tiles.swap(tiles_);
    }
}

}  // namespace qm::media
