/*
 * Incoming bytes take one of two ways out: on_data appends them to the vector a read_append caller
 * left in landing_, or queues them in blocks_ for a later read. buffered_ counts the queued part
 * and landed_ the part already in the caller's vector but not reported; DataRead needs both to be
 * zero. The reads first ask readable() whether a reset or a stop forbids them, then settle their
 * counts through after_taking() and take_landed(), in that order. on_reset and stop_reading empty
 * both paths through discard().
 */
#include "p2p/stream_recv_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace qm::p2p {

std::size_t StreamRecvBuffer::on_data(std::span<const std::uint8_t> bytes, bool fin) {
    // Once the end or a reset is in, a late FIN is ignored along with the bytes. A stop alone
    // leaves the state at Recv, so a FIN is still recorded below.
    if (state_ != RecvState::Recv) return bytes.size();
    std::size_t dropped = 0;
    if (read_stopped_) {
        dropped = bytes.size();
    } else if (!bytes.empty()) {
        if (landing_ && blocks_.empty() && landing_->size() < landing_limit_) {
            // With a limit of 100, 90 bytes in the vector and 30 arriving, 10 land and 20 go to a
            // block. The vector is then full, so no later byte can overtake the queued 20.
            const std::size_t n = std::min(bytes.size(), landing_limit_ - landing_->size());
            landing_->insert(landing_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            landed_ += n;
            bytes = bytes.subspan(n);
        }
        if (!bytes.empty()) {
            // A block is not filled past its capacity, so queued bytes are never copied again by a
            // reallocation: with 16000 of 16384 bytes used, a 1200-byte piece opens a new block. A
            // piece above 16 KiB gets a block with room for all of it.
            if (blocks_.empty() || blocks_.back().size() + bytes.size() > blocks_.back().capacity()) {
                blocks_.emplace_back();
                blocks_.back().reserve(std::max(bytes.size(), kBlock));
            }
            blocks_.back().insert(blocks_.back().end(), bytes.begin(), bytes.end());
            buffered_ += bytes.size();
        }
    }
    if (fin) {
        landing_ = nullptr;  // nothing more will land; what did is reported by the next read
        // buffered() includes landed bytes, so a FIN behind 10 unreported ones gives DataRecvd;
        // with nothing unread it goes straight to DataRead.
        state_ = buffered() == 0 ? RecvState::DataRead : RecvState::DataRecvd;
    }
    check_invariants();
    return dropped;
}

std::size_t StreamRecvBuffer::on_reset(std::uint64_t code) {
    if (state_ != RecvState::Recv && state_ != RecvState::SizeKnown && state_ != RecvState::DataRecvd)
        return 0;
    // This has to run before the state and the code are set: discard() checks the invariants
    // itself, and those demand that a reset state and a reset code appear together.
    std::size_t dropped = discard();
    state_ = RecvState::ResetRecvd;
    reset_code_ = code;
    check_invariants();
    return dropped;
}

StreamResult<void> StreamRecvBuffer::readable() {
    if (reset_code_) {
        state_ = RecvState::ResetRead;
        return std::unexpected(StreamError{StreamErrorKind::Reset, *reset_code_, {}});
    }
    if (read_stopped_) return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
    return {};
}

StreamResult<std::optional<Taken<Bytes>>> StreamRecvBuffer::read(std::size_t max) {
    if (auto ok = readable(); !ok) return std::unexpected(ok.error());
    landing_ = nullptr;
    if (buffered_ > 0 && max > 0) {
        Taken<Bytes> taken;
        // A partly read block cannot be moved out, as its read prefix would go with it. After
        // read(1000) from a block of 16384, read(20000) copies the remaining 15384 bytes and up to
        // 4616 from the blocks behind it.
        if (front_pos_ == 0 && blocks_.front().size() <= max) {
            taken.data = std::move(blocks_.front());  // a whole block that fits goes as it is
            blocks_.pop_front();
        } else {
            while (!blocks_.empty() && taken.data.size() < max) {
                auto& front = blocks_.front();
                std::size_t n = std::min(max - taken.data.size(), front.size() - front_pos_);
                auto from = front.begin() + static_cast<std::ptrdiff_t>(front_pos_);
                taken.data.insert(taken.data.end(), from, from + static_cast<std::ptrdiff_t>(n));
                front_pos_ += n;
                if (front_pos_ == front.size()) {
                    blocks_.pop_front();
                    front_pos_ = 0;
                }
            }
        }
        taken.consumed = taken.data.size();
        // This takes the bytes from blocks_ alone, since it subtracts them from buffered_. Landed
        // bytes sit in another buffer and are added afterwards, so consumed can exceed
        // data.size().
        after_taking(taken.consumed);
        taken.consumed += take_landed();
        return taken;
    }
    if (state_ == RecvState::DataRecvd || state_ == RecvState::DataRead)
        return Taken<Bytes>{{}, take_landed()};
    return std::nullopt;
}

StreamResult<std::optional<Taken<std::vector<Bytes>>>> StreamRecvBuffer::read_chunks(std::size_t max_chunks) {
    if (auto ok = readable(); !ok) return std::unexpected(ok.error());
    landing_ = nullptr;
    if (buffered_ > 0 && max_chunks > 0) {
        Taken<std::vector<Bytes>> taken;
        while (!blocks_.empty() && taken.data.size() < max_chunks) {
            Bytes chunk = std::move(blocks_.front());
            blocks_.pop_front();
            chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(front_pos_));
            front_pos_ = 0;
            taken.consumed += chunk.size();
            taken.data.push_back(std::move(chunk));
        }
        after_taking(taken.consumed);
        taken.consumed += take_landed();
        return taken;
    }
    if (state_ == RecvState::DataRecvd || state_ == RecvState::DataRead) {
        return Taken<std::vector<Bytes>>{{}, take_landed()};
    }
    return std::nullopt;
}

StreamResult<std::optional<Taken<std::size_t>>> StreamRecvBuffer::read_append(std::vector<std::uint8_t>& out,
                                                                              std::size_t limit) {
    if (auto ok = readable(); !ok) return std::unexpected(ok.error());
    if (landing_ && landing_ != &out) landing_ = nullptr;  // another buffer's landing ends here
    std::size_t copied = 0;
    // The limit bounds the whole size of out, not what this call adds: with 100 bytes in it and a
    // limit of 4096, up to 3996 are copied. If the loop ends below the limit, no block waits,
    // which landing requires.
    while (!blocks_.empty() && out.size() < limit) {
        auto& front = blocks_.front();
        const std::size_t n = std::min(limit - out.size(), front.size() - front_pos_);
        auto from = front.begin() + static_cast<std::ptrdiff_t>(front_pos_);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
        copied += n;
        front_pos_ += n;
        if (front_pos_ == front.size()) {
            blocks_.pop_front();
            front_pos_ = 0;
        }
    }
    if (copied > 0) after_taking(copied);
    const std::size_t landed = take_landed();
    // Later bytes land in `out` while it has room and the stream may still bring some.
    const bool more_may_come = state_ == RecvState::Recv && !read_stopped_;
    landing_ = more_may_come && out.size() < limit ? &out : nullptr;
    landing_limit_ = limit;
    check_invariants();
    const std::size_t taken = copied + landed;
    if (taken > 0) return Taken<std::size_t>{taken, taken};
    // A full out gives a zero result instead of nullopt, so the caller is not told to wait for
    // bytes it has no room for.
    if (state_ == RecvState::DataRecvd || state_ == RecvState::DataRead || out.size() >= limit) {
        return Taken<std::size_t>{0, 0};
    }
    return std::nullopt;
}

std::size_t StreamRecvBuffer::end_landing() {
    landing_ = nullptr;
    return take_landed();
}

std::size_t StreamRecvBuffer::take_landed() {
    const std::size_t landed = std::exchange(landed_, 0);
    // after_taking() leaves the state at DataRecvd while landed bytes are unreported, so the step
    // to DataRead is made here once they are.
    if (landed > 0 && state_ == RecvState::DataRecvd && buffered_ == 0) state_ = RecvState::DataRead;
    return landed;
}

void StreamRecvBuffer::after_taking(std::size_t bytes) {
    buffered_ -= bytes;
    if (state_ == RecvState::DataRecvd && buffered() == 0) state_ = RecvState::DataRead;
    check_invariants();
}

std::size_t StreamRecvBuffer::discard() {
    std::size_t dropped = buffered_ + std::exchange(landed_, 0);
    landing_ = nullptr;
    blocks_.clear();
    front_pos_ = 0;
    buffered_ = 0;
    if (state_ == RecvState::DataRecvd) state_ = RecvState::DataRead;
    check_invariants();
    return dropped;
}

std::optional<std::size_t> StreamRecvBuffer::stop_reading() {
    if (ended()) return std::nullopt;
    // ended() has shown the state to be Recv, and it stays there, so a later FIN or reset can
    // still be recorded.
    read_stopped_ = true;
    return discard();
}

#ifdef NDEBUG
void StreamRecvBuffer::check_invariants() const {}
#else
void StreamRecvBuffer::check_invariants() const {
    std::size_t held = 0;
    for (const auto& block : blocks_) {
        assert(!block.empty());
        held += block.size();
    }
    assert(blocks_.empty() ? front_pos_ == 0 : front_pos_ < blocks_.front().size());
    assert(buffered_ == held - front_pos_);
    assert(!read_stopped_ || (buffered_ == 0 && landed_ == 0 && !landing_));
    assert(!landing_ || blocks_.empty() || landing_->size() >= landing_limit_);
    assert(state_ != RecvState::SizeKnown);
    bool reset = state_ == RecvState::ResetRecvd || state_ == RecvState::ResetRead;
    assert(reset == reset_code_.has_value());
    if (reset || state_ == RecvState::DataRead) assert(buffered_ == 0 && landed_ == 0);
    if (state_ == RecvState::DataRecvd) assert(buffered_ + landed_ > 0);
    if (state_ != RecvState::Recv) assert(!landing_);
}
#endif

}  // namespace qm::p2p
