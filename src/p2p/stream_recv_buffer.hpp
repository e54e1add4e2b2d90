#pragma once
// The receive side of one stream: the bytes the transport delivered (in stream order: ngtcp2 hands them over
// only once every byte before them arrived), kept until the application reads them, and where the stream
// stands among QUIC's receive states.
//
// - read(max) takes 1..max bytes, read_chunks(max_chunks) 1..max_chunks non-empty blocks in arrival order;
//   both report the end of the stream as an empty result and nothing at all while no bytes wait and the end
//   has not come (the caller waits for a change and asks again). What they take is counted in `consumed`:
//   flow-control credit the caller gives back to the peer. A read either takes bytes or leaves the buffer
//   untouched.
// - Delivered bytes share blocks of 16 KiB, so that a stream costs one allocation per block, not per packet;
//   read() hands a whole block over without copying when it fits.
// - read_append(out, limit) copies what waits straight into the caller's buffer and then lets the bytes
//   that arrive later land there directly, without passing through a block, while `out` holds fewer than
//   `limit` bytes and nothing waits in blocks (so the stream's order holds). Landed bytes are the caller's
//   at once but are reported (and counted in `consumed`) by the next read_append; any other read, a
//   reset, a stop or a discard ends the landing, and end_landing() ends it by hand. The caller keeps `out`
//   alive and leaves its contents alone while it lands.
// - A reset from the peer, stopping to read and discarding drop whatever is unread (landed bytes not yet
//   reported count as unread) and return its size, for the same credit. After a reset every read fails with
//   Reset and the peer's code; after a stop, with ClosedStream. Bytes arriving after a stop are not kept:
//   on_data returns their count.
// - States follow RFC 9000 3.2. SizeKnown is never entered here: with in-order delivery the FIN comes with
//   the last bytes, so the stream goes from Recv to DataRecvd. DataRead is reached as soon as the end is
//   known and nothing is left unread.
// - Debug builds check these rules after every change. Nothing here is thread-safe.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"

namespace qm::p2p {

enum class RecvState : std::uint8_t {
    Recv,        // bytes may still come
    SizeKnown,   // the final size is known, bytes are missing (not entered with in-order delivery)
    DataRecvd,   // every byte and the FIN arrived; some are unread
    DataRead,    // every byte was read (or discarded)
    ResetRecvd,  // the peer reset the stream; the application was not told yet
    ResetRead,   // a read reported the reset
};

// What a read took: what the reader gets, and how many bytes left the buffer with it.
template <class T>
struct Taken {
    T data;
    std::size_t consumed{0};
};

class StreamRecvBuffer {
  public:
    static constexpr std::size_t kBlock = 16 * 1024;

    RecvState state() const { return state_; }
    std::optional<std::uint64_t> reset_code() const { return reset_code_; }
    bool read_stopped() const { return read_stopped_; }
    // Bytes delivered and not yet taken by a read (landed ones included).
    std::size_t buffered() const { return buffered_ + landed_; }
    // No more bytes will come for the reader: the end or a reset arrived, or reading stopped.
    bool ended() const { return state_ != RecvState::Recv || read_stopped_; }

    // The next bytes of the stream, and whether they are its last. Returns how many of them were not kept
    // because reading stopped or the stream had already ended.
    std::size_t on_data(std::span<const std::uint8_t> bytes, bool fin);
    // The peer's RESET_STREAM; ignored once everything was read or a reset came. Returns the unread bytes
    // it dropped.
    std::size_t on_reset(std::uint64_t code);

    // nullopt: nothing yet. An empty result: the end. A read of 0 bytes takes nothing and reports only the
    // end.
    StreamResult<std::optional<Taken<Bytes>>> read(std::size_t max);
    StreamResult<std::optional<Taken<std::vector<Bytes>>>> read_chunks(std::size_t max_chunks);
    // Appends to `out` until it holds `limit` bytes or nothing waits, then lands later bytes there (see
    // above). `data` is the count appended by this call, landed bytes included: 0 only at the end (or when
    // `out` already holds `limit` bytes).
    StreamResult<std::optional<Taken<std::size_t>>> read_append(std::vector<std::uint8_t>& out,
                                                                std::size_t limit);
    // Stops landing into the buffer given to read_append. Returns the bytes that landed since the last read:
    // they stay in that buffer, and the caller counts them as taken.
    std::size_t end_landing();
    bool landing() const { return landing_ != nullptr; }
    // Drops what is unread (the application let the stream go). Returns how much.
    std::size_t discard();
    // Stops reading: unread bytes are dropped and so are later ones. nullopt when the stream had already
    // ended or reading had stopped (no STOP_SENDING is due); else the bytes dropped.
    std::optional<std::size_t> stop_reading();

  private:
    StreamResult<void> readable();
    void after_taking(std::size_t bytes);
    // The landed bytes no read reported yet, now counted as taken.
    std::size_t take_landed();
    void check_invariants() const;

    std::deque<Bytes> blocks_;
    std::size_t front_pos_{0};  // bytes of blocks_.front() already read
    std::size_t buffered_{0};   // unread bytes in blocks_
    std::vector<std::uint8_t>* landing_{nullptr};
    std::size_t landing_limit_{0};
    std::size_t landed_{0};  // bytes put into *landing_ and not reported yet
    RecvState state_{RecvState::Recv};
    std::optional<std::uint64_t> reset_code_;
    bool read_stopped_{false};
};

}  // namespace qm::p2p
