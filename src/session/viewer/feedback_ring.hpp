#pragma once
// The arrival records of one feedback period: the newest 32 frames, oldest first.
//
// Guarantees: fixed size; when full, a new record overwrites the oldest.

#include <array>
#include <cstdint>

#include "proto/datagram.hpp"

namespace qm::session::viewer {

class FeedbackRing {
  public:
    static constexpr std::size_t kCapacity = proto::kMaxFeedbackEntries;

    void push(const proto::FeedbackEntry& entry) noexcept {
        entries_[(head_ + count_) % kCapacity] = entry;
        if (count_ < kCapacity) {
            ++count_;
        } else {
            head_ = (head_ + 1) % kCapacity;
        }
    }

    // Copies the records, oldest first, into `report` and sets its entry count.
    void copy_to(proto::Feedback& report) const noexcept {
        for (std::size_t i = 0; i < count_; ++i) report.entries[i] = entries_[(head_ + i) % kCapacity];
        report.entry_count = static_cast<std::uint8_t>(count_);
    }

    void clear() noexcept {
        head_ = 0;
        count_ = 0;
    }
    std::size_t size() const noexcept { return count_; }

  private:
    std::array<proto::FeedbackEntry, kCapacity> entries_{};
    std::size_t head_{0};
    std::size_t count_{0};
};

}  // namespace qm::session::viewer
