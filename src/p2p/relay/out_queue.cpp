/*
 * Keeps encoded frames in arrival order between push() and take(), with bytes_ tracking their
 * total size.
 */
#include "p2p/relay/out_queue.hpp"

namespace qm::p2p::relay {

bool OutQueue::push(std::vector<std::uint8_t> frame) {
    if (frame.empty()) return false;
    // bytes_ never exceeds max_bytes_, so this subtraction cannot wrap.
    if (frame.size() > max_bytes_ - bytes_) {
        ++dropped_;
        return false;
    }
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    return true;
}

std::vector<std::uint8_t> OutQueue::take(std::size_t max_bytes) {
    std::vector<std::uint8_t> out;
    // Frames of 600, 500 and 300 bytes with a limit of 1200 give 1100 bytes; a first frame over
    // the limit goes out alone.
    while (!frames_.empty() && (out.empty() || out.size() + frames_.front().size() <= max_bytes)) {
        auto& frame = frames_.front();
        if (out.empty()) {
            out = std::move(frame);
        } else {
            out.insert(out.end(), frame.begin(), frame.end());
        }
        frames_.pop_front();
    }
    bytes_ -= out.size();
    return out;
}

}  // namespace qm::p2p::relay
