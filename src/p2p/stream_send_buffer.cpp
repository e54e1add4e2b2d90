/*
 * Application bytes enter at the tail of a queue of chunks, are listed for the transport by
 * unsent(), counted as sent by mark_sent() and leave at the head through on_acked(). The four
 * offsets are absolute stream positions, while unsent_chunk_ is an index into the deque, so
 * removing the head chunk shifts the index but not unsent_chunk_offset_. finish() merely records
 * the wish for a FIN; the state moves when mark_sent() counts it as sent. reset() and
 * on_stop_sending() change the state but keep the chunks, which on_acked() or on_closed() lets go.
 */
#include "p2p/stream_send_buffer.hpp"

#include <cassert>
#include <utility>

namespace qm::p2p {

StreamResult<void> StreamSendBuffer::writable() const {
    if (stop_code_) return std::unexpected(StreamError{StreamErrorKind::Stopped, *stop_code_, {}});
    if (finish_requested_ || (state_ != SendState::Ready && state_ != SendState::Send))
        return std::unexpected(StreamError{StreamErrorKind::ClosedStream, 0, {}});
    return {};
}

void StreamSendBuffer::write(Bytes owned) {
    Chunk chunk;
    chunk.owned = std::move(owned);
    // The view is taken after the move, so it points at the storage the chunk now owns. The chunk
    // is moved again on its way into the deque, so Bytes has to keep its storage address when
    // moved.
    chunk.bytes = chunk.owned;
    append(std::move(chunk));
}

void StreamSendBuffer::write_shared(SharedBytes buffer, std::span<const std::uint8_t> slice) {
    assert(buffer && slice.data() >= buffer->data() &&
           slice.data() + slice.size() <= buffer->data() + buffer->size());
    Chunk chunk;
    chunk.shared = std::move(buffer);
    chunk.bytes = slice;
    append(std::move(chunk));
}

void StreamSendBuffer::append(Chunk chunk) {
    assert(writable());
    // The cursor must rest on a chunk with a byte left to send, which an empty one lacks. When all
    // was sent, the cursor already names the place of the next chunk: with 2 chunks held and 100
    // bytes written it is index 2, offset 100.
    if (chunk.bytes.empty()) return;
    write_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
    check_invariants();
}

StreamResult<void> StreamSendBuffer::finish() {
    if (auto ok = writable(); !ok) return ok;
    finish_requested_ = true;
    check_invariants();
    return {};
}

bool StreamSendBuffer::reset() {
    if (state_ == SendState::DataRecvd || state_ == SendState::ResetSent || state_ == SendState::ResetRecvd)
        return false;
    state_ = SendState::ResetSent;
    check_invariants();
    return true;
}

void StreamSendBuffer::on_stop_sending(std::uint64_t code) {
    if (state_ == SendState::DataRecvd || state_ == SendState::ResetSent || state_ == SendState::ResetRecvd)
        return;
    // The recorded code makes writable() answer Stopped, where a reset by this side gives
    // ClosedStream.
    stop_code_ = code;
    state_ = SendState::ResetSent;
    check_invariants();
}

bool StreamSendBuffer::wants_to_send() const {
    if (state_ != SendState::Ready && state_ != SendState::Send) return false;
    return sent_ < write_ || finish_requested_;
}

StreamSendBuffer::Unsent StreamSendBuffer::unsent(std::span<std::span<const std::uint8_t>> out) const {
    Unsent result;
    if (!wants_to_send()) return result;
    // This is the part of the first listed chunk that already went out: with that chunk at offset
    // 100 and sent_ at 130, its view starts 30 bytes in. Later chunks are listed whole.
    std::uint64_t skip = sent_ - unsent_chunk_offset_;
    for (std::size_t i = unsent_chunk_; i < chunks_.size(); ++i) {
        if (result.count == out.size()) return result;  // the last chunk is not in this write: no FIN
        out[result.count++] = chunks_[i].bytes.subspan(static_cast<std::size_t>(skip));
        skip = 0;
    }
    result.fin = finish_requested_;
    return result;
}

void StreamSendBuffer::mark_sent(std::uint64_t n) {
    assert(wants_to_send() && n <= write_ - sent_);
    sent_ += n;
    // With chunks of 100 and 50 bytes, taking 120 moves the cursor to the second chunk at offset
    // 100. Taking exactly 100 does too, since a chunk that ends at sent_ has nothing left to send.
    while (unsent_chunk_ < chunks_.size() &&
           unsent_chunk_offset_ + chunks_[unsent_chunk_].bytes.size() <= sent_) {
        unsent_chunk_offset_ += chunks_[unsent_chunk_].bytes.size();
        ++unsent_chunk_;
    }
    if (n > 0 && state_ == SendState::Ready) state_ = SendState::Send;
    // unsent() let this write carry the FIN exactly when the FIN was asked for and every byte was listed;
    // the FIN went with it when the transport took them all.
    if (finish_requested_ && sent_ == write_) {
        state_ = SendState::DataSent;
        // A FIN sent after all data was acknowledged completes the stream here, because on_acked()
        // returns early when an acknowledgement does not raise acked_.
        if (acked_ >= write_) state_ = SendState::DataRecvd;
    }
    check_invariants();
}

std::uint64_t StreamSendBuffer::on_acked(std::uint64_t offset, std::uint64_t length, SendBufferPool& pool) {
    std::uint64_t end = offset + length;
    assert(end <= sent_);
    if (end <= acked_) return 0;
    acked_ = end;
    std::uint64_t freed = 0;
    // With chunks of 100 and 50 bytes, an acknowledgement up to 120 frees 100 and leaves acked_ 20
    // bytes into the second. For a shared slice, owned is empty and popping the chunk drops its
    // reference to the buffer.
    while (!chunks_.empty() && base_ + chunks_.front().bytes.size() <= acked_) {
        std::size_t size = chunks_.front().bytes.size();
        base_ += size;
        freed += size;
        pool.give_back(std::move(chunks_.front().owned));
        chunks_.pop_front();
        // Acknowledged bytes were sent, so the first unsent chunk lies further on.
        --unsent_chunk_;
    }
    if (state_ == SendState::DataSent && acked_ >= write_) state_ = SendState::DataRecvd;
    check_invariants();
    return freed;
}

std::uint64_t StreamSendBuffer::on_closed(std::optional<std::uint64_t> code) {
    // Bytes that were queued but never sent count too. The owned buffers are destroyed here and do
    // not pass through a pool.
    std::uint64_t freed = write_ - base_;
    chunks_.clear();
    base_ = write_;
    unsent_chunk_ = 0;
    unsent_chunk_offset_ = write_;
    switch (state_) {
        case SendState::DataRecvd:
        case SendState::ResetRecvd:
            break;
        case SendState::ResetSent:
            state_ = SendState::ResetRecvd;
            break;
        case SendState::Ready:
        case SendState::Send:
        case SendState::DataSent:
            if (code) stop_code_ = code;
            state_ = SendState::ResetRecvd;
            break;
    }
    check_invariants();
    return freed;
}

#ifdef NDEBUG
void StreamSendBuffer::check_invariants() const {}
#else
void StreamSendBuffer::check_invariants() const {
    assert(base_ <= write_ && acked_ <= sent_ && sent_ <= write_);
    std::uint64_t held = 0;
    std::uint64_t offset = base_;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        assert(!chunks_[i].bytes.empty());
        if (i == unsent_chunk_) assert(offset == unsent_chunk_offset_);
        offset += chunks_[i].bytes.size();
        held += chunks_[i].bytes.size();
    }
    assert(held == write_ - base_);
    if (chunks_.empty()) {
        assert(base_ == write_ && unsent_chunk_ == 0 && unsent_chunk_offset_ == write_);
        // A closed stream may have dropped unacknowledged bytes; in the other states an empty
        // queue means that all was acknowledged.
        assert(state_ == SendState::ResetRecvd || acked_ == write_);
    } else {
        // The first chunk held is not fully acknowledged; the cursor is on the chunk that holds `sent`.
        assert(base_ <= acked_ && acked_ < base_ + chunks_.front().bytes.size());
        assert(unsent_chunk_ <= chunks_.size());
        if (unsent_chunk_ == chunks_.size()) {
            assert(sent_ == write_ && unsent_chunk_offset_ == write_);
        } else {
            assert(unsent_chunk_offset_ <= sent_ &&
                   sent_ < unsent_chunk_offset_ + chunks_[unsent_chunk_].bytes.size());
        }
    }
    switch (state_) {
        case SendState::Ready:
            assert(sent_ == 0);
            break;
        case SendState::Send:
            assert(sent_ > 0);
            break;
        case SendState::DataSent:
            assert(finish_requested_ && sent_ == write_ && acked_ < write_);
            break;
        case SendState::DataRecvd:
            assert(finish_requested_ && acked_ == write_ && chunks_.empty());
            break;
        case SendState::ResetSent:
            break;
        case SendState::ResetRecvd:
            assert(chunks_.empty());
            break;
    }
    assert(!stop_code_ || state_ == SendState::ResetSent || state_ == SendState::ResetRecvd);
}
#endif

}  // namespace qm::p2p
