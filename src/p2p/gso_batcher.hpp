#pragma once
// Groups the packets of one send round into GSO sends (one sendmsg with UDP_SEGMENT carries many datagrams
// of one size). The transport writes packets one after another into the batcher's buffer; the batcher
// decides where each batch ends and hands complete batches to the caller, which sends them.
//
// - Every packet of a batch has the batch's segment size except the last, which may be shorter: a shorter
//   packet ends its batch, a larger one starts the next.
// - A batch goes to one destination: a packet for another address (a path probe, say) starts a new batch,
//   and so does the next packet for the first address again.
// - A batch holds at most max_segments packets and ends before the next packet could take it over
//   max_bytes (one UDP send carries no more) or past the end of the buffer.
// - A packet that starts a new batch is moved to the front of the buffer once the batch before it was
//   handed out, so the buffer needs room for one batch only.
// - Batches are handed out in packet order, each while its bytes are still valid: during the call.
// - Destination is any copyable, default-constructible type with ==, the socket address in the connection.
// - No sockets, no clock. Nothing here is thread-safe.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>

namespace qm::p2p {

struct GsoLimits {
    std::size_t max_packet{0};      // the largest packet the transport writes
    std::size_t max_segments{64};   // what the kernel segments in one send
    std::size_t max_bytes{65'507};  // the UDP payload limit of one send
};

template <class Destination>
class GsoBatcher {
  public:
    struct Batch {
        std::span<const std::uint8_t> bytes;
        std::size_t segment{0};  // every packet's size but the last one's
        const Destination& to;
    };

    GsoBatcher(std::span<std::uint8_t> buffer, GsoLimits limits)
        : buffer_(buffer), limits_(limits), end_(std::min(buffer.size(), limits.max_bytes)) {
        assert(limits_.max_packet > 0 && limits_.max_packet <= end_ && limits_.max_segments > 0);
    }

    // Where the next packet is to be written: room for max_packet bytes.
    std::span<std::uint8_t> slot() { return buffer_.subspan(used_, limits_.max_packet); }

    // The packet of `size` bytes just written at slot(), for `to`. Calls send(const Batch&) for each batch
    // this completes: the one before it, the one it ends, or both.
    template <class Send>
    void add(std::size_t size, const Destination& to, Send&& send) {
        assert(size > 0 && size <= limits_.max_packet);
        if (segment_ != 0 && (size > segment_ || !(to == to_))) {
            std::size_t at = used_;
            flush(send);
            std::memmove(buffer_.data(), buffer_.data() + at, size);
        }
        if (segment_ == 0) {
            segment_ = size;
            to_ = to;
        }
        used_ += size;
        ++packets_;
        if (size < segment_ || packets_ == limits_.max_segments || used_ + limits_.max_packet > end_)
            flush(send);
    }

    // Hands out the batch still open, if any: the end of a send round.
    template <class Send>
    void flush(Send&& send) {
        if (used_ == 0) return;
        send(Batch{buffer_.first(used_), segment_, to_});
        used_ = 0;
        segment_ = 0;
        packets_ = 0;
    }

  private:
    std::span<std::uint8_t> buffer_;
    GsoLimits limits_;
    std::size_t end_;  // batches stay below this many bytes
    std::size_t used_{0};
    std::size_t segment_{0};  // 0: no batch open
    std::size_t packets_{0};
    Destination to_{};  // of the open batch
};

}  // namespace qm::p2p
