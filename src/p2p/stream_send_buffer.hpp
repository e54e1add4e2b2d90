#pragma once
// The send side of one stream: the bytes the application queued, held until the peer acknowledged them
// (ngtcp2 sends from them without copying), and where the stream stands among QUIC's send states.
//
//       held, acknowledged   in flight            queued, not yet sent
//       |<--------------->|<----------------->|<---------------------->|
//       [ chunk 0      ][ chunk 1 ][ chunk 2                ][ chunk 3 ]
//       ^                 ^                   ^                        ^
//     base              acked               sent                     write
//
// - Offsets only grow, and base <= acked <= sent <= write. A chunk is let go (its owned buffer to the pool)
//   only once the acknowledged range covers all of it, so base is where the first chunk still held begins.
// - Acknowledged ranges arrive in stream order (ngtcp2 reports them so): where one ends is all that counts.
// - unsent() lists the bytes from `sent` on without copying them; its `fin` says whether a FIN may go with
//   that write: only when the write holds the last chunk. Chunks may be slices of one shared buffer, which
//   end at the same address, so that is decided by counting chunks, never by comparing addresses.
// - The FIN counts as sent when a write that unsent() allowed to carry it took every remaining byte.
// - States follow RFC 9000 3.1. DataRecvd is reached once the FIN went out and every byte is acknowledged;
//   the acknowledgement of a FIN that travels without data is not waited for. ResetRecvd is the end of a
//   stream the transport closed before all of it was acknowledged (after a reset from either side).
// - Debug builds check these rules after every change. Nothing here is thread-safe.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"
#include "p2p/send_buffer_pool.hpp"

namespace qm::p2p {

enum class SendState : std::uint8_t {
    Ready,       // nothing handed to the transport yet
    Send,        // bytes went out, the FIN has not
    DataSent,    // the FIN went out; bytes wait for acknowledgement
    DataRecvd,   // the FIN went out and every byte was acknowledged
    ResetSent,   // reset by this side, or by the transport answering the peer's STOP_SENDING
    ResetRecvd,  // closed by the transport before every byte was acknowledged
};

class StreamSendBuffer {
  public:
    // The queued bytes from `sent` on, in order, as views into the chunks; `count` entries of the output
    // are filled. `fin`: every unsent byte is listed and a FIN was asked for, so this write carries it.
    struct Unsent {
        std::size_t count{0};
        bool fin{false};
    };

    SendState state() const { return state_; }
    // The code of the peer's STOP_SENDING, once known.
    std::optional<std::uint64_t> stop_code() const { return stop_code_; }
    bool finish_requested() const { return finish_requested_; }
    // DataRecvd or ResetRecvd: nothing more happens on this side.
    bool done() const { return state_ == SendState::DataRecvd || state_ == SendState::ResetRecvd; }

    std::uint64_t base_offset() const { return base_; }
    std::uint64_t acked_offset() const { return acked_; }
    std::uint64_t sent_offset() const { return sent_; }
    std::uint64_t write_offset() const { return write_; }
    // Bytes held for acknowledgement: whole chunks, so a partly acknowledged chunk counts in full.
    std::uint64_t unacked_bytes() const { return write_ - base_; }

    // Whether the application may queue more: Stopped with the peer's code once it stopped the stream,
    // ClosedStream once the stream is finishing, finished or reset.
    StreamResult<void> writable() const;
    // Queue bytes while writable(): a buffer this stream owns, or a slice of a buffer the application
    // shares, held by reference until acknowledged. Empty writes queue nothing.
    void write(Bytes owned);
    void write_shared(SharedBytes buffer, std::span<const std::uint8_t> slice);
    // Asks for the FIN after what is queued; refused as writable() refuses.
    StreamResult<void> finish();
    // True when a RESET_STREAM is now due; false once every byte is acknowledged or the stream was reset.
    bool reset();
    // The peer's STOP_SENDING, which the transport answers with a reset. Ignored once done or reset.
    void on_stop_sending(std::uint64_t code);

    // Bytes or a FIN wait for the send loop.
    bool wants_to_send() const;
    Unsent unsent(std::span<std::span<const std::uint8_t>> out) const;
    // The transport took `n` more bytes from the last unsent() list, with its FIN when that list allowed one.
    void mark_sent(std::uint64_t n);
    // [offset, offset + length) is acknowledged. Returns the bytes let go; owned buffers go to `pool`.
    std::uint64_t on_acked(std::uint64_t offset, std::uint64_t length, SendBufferPool& pool);
    // The transport closed the stream and keeps no reference to its bytes: all are let go, and the count
    // returned. `code` is the stream's application code, if it had one: a send side that neither this side
    // reset nor the peer fully acknowledged was stopped by the peer with it.
    std::uint64_t on_closed(std::optional<std::uint64_t> code);

  private:
    struct Chunk {
        Bytes owned;
        SharedBytes shared;
        std::span<const std::uint8_t> bytes;  // into `owned` or `*shared`
    };

    void append(Chunk chunk);
    void check_invariants() const;

    std::deque<Chunk> chunks_;
    std::uint64_t base_{0};
    std::uint64_t acked_{0};
    std::uint64_t sent_{0};
    std::uint64_t write_{0};
    // The chunk that holds `sent` (chunks_.size() when all is sent) and its stream offset, so that the send
    // loop starts there instead of walking the chunks in flight for every packet.
    std::size_t unsent_chunk_{0};
    std::uint64_t unsent_chunk_offset_{0};
    SendState state_{SendState::Ready};
    bool finish_requested_{false};
    std::optional<std::uint64_t> stop_code_;
};

}  // namespace qm::p2p
