#pragma once
// Counts the packets ngtcp2 declares lost from its qlog output, the only place ngtcp2 0.12 reports them.
// The output arrives in pieces, and an event's name may be cut between two of them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::p2p::detail {

class LostPacketCounter {
  public:
    void feed(std::string_view piece);
    std::uint64_t count() const { return count_; }

  private:
    std::string tail_;  // the end of the previous piece: at most one name's length less one byte
    std::uint64_t count_{0};
};

}  // namespace qm::p2p::detail
