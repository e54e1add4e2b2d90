#pragma once
// Large stream send buffers kept for reuse once the peer acknowledged them: fresh memory costs a page fault
// per 4 KiB written, more than copying the data into it.
//
// - Only buffers of at least kMinReused bytes of capacity are kept, and at most `capacity` bytes of them
//   (a send window's worth); smaller pieces come from the allocator's own free lists without faults.
// - take(size) hands back the smallest kept buffer that holds `size` without wasting more than as much
//   again, emptied; otherwise a fresh buffer with room for `size`.
// - One pool serves one connection; nothing here is thread-safe.

#include <cstddef>
#include <vector>

#include "p2p/bytes.hpp"

namespace qm::p2p {

class SendBufferPool {
  public:
    static constexpr std::size_t kMinReused = 64 * 1024;

    explicit SendBufferPool(std::size_t capacity) : capacity_(capacity) {}

    // An empty buffer with room for at least `size` bytes.
    Bytes take(std::size_t size);
    // Keeps `buffer` for reuse when it is large enough and there is room; otherwise lets it go.
    void give_back(Bytes&& buffer);
    // Lets every kept buffer go (the connection ended).
    void clear();

    std::size_t spare_bytes() const { return spare_bytes_; }

  private:
    std::size_t capacity_;
    std::vector<Bytes> spare_;
    std::size_t spare_bytes_{0};
};

}  // namespace qm::p2p
