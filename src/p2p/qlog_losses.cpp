#include "p2p/qlog_losses.hpp"

#include <algorithm>

namespace qm::p2p::detail {
namespace {
constexpr std::string_view kLost = "\"recovery:packet_lost\"";
}  // namespace

void LostPacketCounter::feed(std::string_view piece) {
    // A name cut off at the end of the previous piece is completed by the start of this one. The quotes
    // keep a name from overlapping itself, so nothing is counted twice.
    std::string edge = tail_;
    edge.append(piece.substr(0, std::min(piece.size(), kLost.size() - 1)));
    if (edge.find(kLost) != std::string::npos) ++count_;
    for (auto at = piece.find(kLost); at != std::string_view::npos; at = piece.find(kLost, at + kLost.size()))
        ++count_;
    std::string_view rest = piece.size() >= kLost.size() - 1 ? piece.substr(piece.size() - (kLost.size() - 1))
                                                             : std::string_view(edge);
    tail_.assign(rest.substr(rest.size() > kLost.size() - 1 ? rest.size() - (kLost.size() - 1) : 0));
}

}  // namespace qm::p2p::detail
