#include "p2p/stream_recv_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace qm::p2p {

std::size_t StreamRecvBuffer::on_data(std::span<const std::uint8_t> bytes, bool fin) {
    if (state_ != RecvState::Recv) return bytes.size();
    std::size_t dropped = 0;
    if (read_stopped_) {
        dropped = bytes.size();
    } else if (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().size() + bytes.size() > blocks_.back().capacity()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(bytes.size(), kBlock));
        }
        blocks_.back().insert(blocks_.back().end(), bytes.begin(), bytes.end());
        buffered_ += bytes.size();
    }
    if (fin) state_ = buffered_ == 0 ? RecvState::DataRead : RecvState::DataRecvd;
    check_invariants();
    return dropped;
}

std::size_t StreamRecvBuffer::on_reset(std::uint64_t code) {
    if (state_ != RecvState::Recv && state_ != RecvState::SizeKnown && state_ != RecvState::DataRecvd)
        return 0;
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
    if (buffered_ > 0 && max > 0) {
        Taken<Bytes> taken;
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
        after_taking(taken.consumed);
        return taken;
    }
    if (state_ == RecvState::DataRecvd || state_ == RecvState::DataRead) return Taken<Bytes>{};
    return std::nullopt;
}

StreamResult<std::optional<Taken<std::vector<Bytes>>>> StreamRecvBuffer::read_chunks(std::size_t max_chunks) {
    if (auto ok = readable(); !ok) return std::unexpected(ok.error());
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
        return taken;
    }
    if (state_ == RecvState::DataRecvd || state_ == RecvState::DataRead) return Taken<std::vector<Bytes>>{};
    return std::nullopt;
}

void StreamRecvBuffer::after_taking(std::size_t bytes) {
    buffered_ -= bytes;
    if (state_ == RecvState::DataRecvd && buffered_ == 0) state_ = RecvState::DataRead;
    check_invariants();
}

std::size_t StreamRecvBuffer::discard() {
    std::size_t dropped = buffered_;
    blocks_.clear();
    front_pos_ = 0;
    buffered_ = 0;
    if (state_ == RecvState::DataRecvd) state_ = RecvState::DataRead;
    check_invariants();
    return dropped;
}

std::optional<std::size_t> StreamRecvBuffer::stop_reading() {
    if (ended()) return std::nullopt;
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
    assert(!read_stopped_ || buffered_ == 0);
    assert(state_ != RecvState::SizeKnown);
    bool reset = state_ == RecvState::ResetRecvd || state_ == RecvState::ResetRead;
    assert(reset == reset_code_.has_value());
    if (reset || state_ == RecvState::DataRead) assert(buffered_ == 0);
    if (state_ == RecvState::DataRecvd) assert(buffered_ > 0);
}
#endif

}  // namespace qm::p2p
