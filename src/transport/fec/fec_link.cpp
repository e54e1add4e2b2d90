/*
 * Ties together one link's error correction: arriving shards go to the receiver, frame records are
 * rebuilt with the decoder, and sent frames are kept in a history from which repair requests are
 * answered. Parameters, receiver, decoder and history with responder each have their own lock. No
 * method holds two of these at once, so there is no lock order to keep. The streamer's encoder
 * sits apart, takes no lock, and needs ensure() to succeed before it encodes.
 */
#include "transport/fec/fec_link.hpp"

namespace qm::transport::fec {

FecLink::FecLink(Instant created_at, bool accepted_link, FecLinkGates gates, FecStreamCell* stream)
    : accepted_(accepted_link),
      own_stream_(stream ? nullptr : std::make_unique<OwnFecStreamCell>()),
      stream_(stream ? *stream : *own_stream_),
      receiver_(created_at, gates.request_send_gate, receive_counters_),
      history_(created_at),
      responder_(created_at, gates.request_gate, gates.repair_gate, repair_counters_) {}

SendParamsAnswer FecLink::update_send_params(std::uint16_t fec_enabled, std::uint16_t loss_per_mille,
                                             std::optional<std::size_t> max_datagram_size, Instant now) {
    {
        std::lock_guard lock(params_lock_);
        params_ = SendParams{fec_enabled, loss_per_mille};
    }
    {
        std::lock_guard lock(history_lock_);
        // Each parameter update also ages the history, so old frames go even when no new ones are
        // recorded.
        history_.purge(now);
    }
    // Reads the parameters again after the lock was released, so a concurrent update may already
    // show in the answer.
    return send_usable(max_datagram_size);
}

SendParamsAnswer FecLink::send_usable(std::optional<std::size_t> max_datagram_size) const {
    SendParams params;
    {
        std::lock_guard lock(params_lock_);
        params = params_;
    }
    const bool on = stream().tag == FecStreamTag::On;
    const bool usable = fec_send_usable(params.fec_enabled, max_datagram_size, accepted_, on);
    // The loss figure is handed back as set, even when sending is not usable.
    return SendParamsAnswer{static_cast<std::uint16_t>(usable ? 1 : 0), params.loss_per_mille};
}

void FecLink::record_sent_frame(const FecBlockPlan& plan, std::uint16_t loss_per_mille, Instant now) {
    std::lock_guard lock(history_lock_);
    history_.record(plan, loss_per_mille, now);
}

void FecLink::note_shards_sent(Instant now, std::uint64_t bytes) {
    std::lock_guard lock(history_lock_);
    // The responder shares the history's lock because answering a repair request uses both
    // together.
    responder_.note_shards_sent(now, bytes);
}

FecStreamSetting FecLink::stream() const {
    return stream_.load();
}

void FecLink::reset(FecStreamSetting setting, Instant now) {
    // Exchanging in one step gives each of two concurrent resets its own old setting to compare
    // with.
    const FecStreamSetting old = stream_.exchange(setting);
    const StreamChange change = decide_stream_change(old, setting);
    // Receiver and history are cleared one after the other, so another thread can briefly see the
    // first empty and the second still full.
    if (change.clear) {
        {
            std::lock_guard lock(receive_lock_);
            receiver_.clear();
        }
        std::lock_guard lock(history_lock_);
        history_.reset(now);
    }
    // Only the side that did not accept the link creates a decoder. It is kept for later streams;
    // if creation fails it stays null, and the next new stream that is on tries again.
    if (!accepted_ && change.new_stream && setting.tag == FecStreamTag::On) {
        std::lock_guard lock(decoder_lock_);
        if (!decoder_) {
            if (auto created = create_fec_decoder()) decoder_ = std::move(*created);
        }
    }
}

std::uint32_t FecLink::intake_shard(const proto::VideoShardHeader& header, std::span<const std::uint8_t> payload,
                                    Instant now, std::optional<Duration> frame_timeout, FecEventSink& sink) {
    std::lock_guard lock(receive_lock_);
    return receiver_.intake_shard(header, payload, now, frame_timeout, sink);
}

FrameCheck FecLink::check_frames(Instant now, std::optional<Duration> frame_timeout, Duration rtt, FecEventSink& sink) {
    std::lock_guard lock(receive_lock_);
    return receiver_.check_frames(now, frame_timeout, rtt, sink);
}

void FecLink::advance_window(std::uint32_t delivered) {
    std::lock_guard lock(receive_lock_);
    receiver_.advance_window(delivered);
}

std::expected<SharedBuffer, RebuildRefusal> FecLink::rebuild(FrameRecord record) {
    // Rebuilds run one at a time on the shared decoder, but shard intake goes on meanwhile because
    // the receive lock is not taken. The decoder may be null here.
    std::lock_guard lock(decoder_lock_);
    return rebuild_fec_frame(std::move(record), decoder_.get());
}

bool FecLink::has_open_frames() const {
    std::lock_guard lock(receive_lock_);
    return receiver_.reassembly().filled() > 0;
}

bool FecLink::has_decoder() const {
    std::lock_guard lock(decoder_lock_);
    return decoder_ != nullptr;
}

void FecLink::answer_repair_request(std::span<const std::uint8_t> datagram, Instant now, RepairConnection& connection) {
    // Read before the lock is taken, so a reset that happens while this call waits does not change
    // the tag it answers with.
    const FecStreamTag tag = stream().tag;
    std::lock_guard lock(history_lock_);
    responder_.answer(datagram, now, tag, history_, connection);
}

std::size_t FecLink::sent_frames() const {
    std::lock_guard lock(history_lock_);
    return history_.size();
}

bool StreamerFecEncoder::ensure() {
    if (encoder_) return true;
    // A failed creation is remembered, so later calls return false at once instead of trying again
    // for each frame.
    if (failed_) return false;
    auto created = create_fec_encoder();
    if (!created) {
        failed_ = true;
        return false;
    }
    encoder_ = std::move(*created);
    // Created only once an encoder exists, so a failed attempt leaves no pool behind.
    pool_ = BufferPool::create();
    // The pool starts with one spare large buffer.
    (void)take_pooled_buffer(pool_, kLargeSendBuffer);
    return true;
}

std::optional<FecBlockPlan> StreamerFecEncoder::encode(std::span<const std::uint8_t> frame, std::uint32_t frame_id,
                                                       std::span<const std::uint16_t> losses) {
    // Without an earlier successful ensure() there is no plan, and the frame is left unencoded.
    if (!encoder_) return std::nullopt;
    return encode_frame_shards(frame, frame_id, losses, *encoder_, pool_);
}

}  // namespace qm::transport::fec
