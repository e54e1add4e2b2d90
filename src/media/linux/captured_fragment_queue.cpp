/*
 * Passes captured fragments between two threads through one deque under one mutex. The taker looks
 * with next_packet_size or front, reads the bytes with the lock released, then calls pop, so the
 * front fragment has to outlive the trimming done by push.
 */
#include "media/linux/captured_fragment_queue.hpp"

#include <cstring>

namespace qm::media {

void CapturedFragmentQueue::set_frame_bytes(std::size_t frame_bytes) {
    std::lock_guard lock(mutex_);
    frame_bytes_ = frame_bytes;
}

void CapturedFragmentQueue::push(const void* data, std::uint32_t frames, std::uint64_t position_100ns) {
    // A fragment of zero frames would look like an empty queue to next_packet_size.
    if (frames == 0) return;
    Fragment fragment{{}, frames, position_100ns};
    if (data != nullptr) {
        fragment.bytes.resize(static_cast<std::size_t>(frames) * frame_bytes_);
        std::memcpy(fragment.bytes.data(), data, fragment.bytes.size());
    }
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    fragments_.push_back(std::move(fragment));
    queued_frames_ += frames;
    // The front fragment may be in the capture thread's hands (between front and pop): never drop it.
    while (queued_frames_ > max_frames_ && fragments_.size() > 2) {
        // With a limit of 96000 and fragments of 480 frames, the 201st makes 96480 and one goes.
        // Erasing may shift the front fragment to another slot of the deque, but moving its vector
        // keeps the heap block, so a pointer from front() stays valid.
        auto second = std::next(fragments_.begin());
        queued_frames_ -= second->frames;
        dropped_frames_ += second->frames;
        fragments_.erase(second);
    }
}

void CapturedFragmentQueue::invalidate() noexcept {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
}

std::expected<std::uint32_t, MediaError> CapturedFragmentQueue::next_packet_size() {
    std::lock_guard lock(mutex_);
    if (invalidated_) return std::unexpected(MediaError::audio_device_unavailable());
    return fragments_.empty() ? 0u : fragments_.front().frames;
}

std::expected<CapturedPacket, MediaError> CapturedFragmentQueue::front() {
    std::lock_guard lock(mutex_);
    if (invalidated_) return std::unexpected(MediaError::audio_device_unavailable());
    if (fragments_.empty()) return CapturedPacket{};
    const Fragment& f = fragments_.front();
    return CapturedPacket{f.bytes.empty() ? nullptr : f.bytes.data(), f.frames, f.bytes.empty(), f.position_100ns};
}

std::expected<void, MediaError> CapturedFragmentQueue::pop() {
    std::lock_guard lock(mutex_);
    if (invalidated_) return std::unexpected(MediaError::audio_device_unavailable());
    // Popping an empty queue succeeds and changes nothing.
    if (!fragments_.empty()) {
        queued_frames_ -= fragments_.front().frames;
        fragments_.pop_front();
    }
    return {};
}

std::uint64_t CapturedFragmentQueue::dropped_frames() const {
    std::lock_guard lock(mutex_);
    return dropped_frames_;
}

}  // namespace qm::media
