#pragma once
// A sliding-window counter: the stamps of recent attempts, oldest first, never more than its limit.
//
// `admit` first drops every stamp aged `length` or more (a stamp ahead of `now` is age 0), then answers
// false when `limit` stamps are left, else records `now` and answers true. A stamp exactly `length` old no
// longer counts. The ring holds at most kCapacity stamps: every limit admission uses is at most 10, and a
// larger limit acts as kCapacity.

#include <array>
#include <cstddef>
#include <cstdint>

#include "rt/clock.hpp"

namespace qm::transport {

class RateWindow {
  public:
    static constexpr std::size_t kCapacity = 16;

    bool admit(rt::Instant now, rt::Duration length, std::uint32_t limit) noexcept {
        expire(now, length);
        const std::size_t cap = limit < kCapacity ? limit : kCapacity;
        if (count_ >= cap) return false;
        stamps_[(head_ + count_) % kCapacity] = now;
        ++count_;
        return true;
    }
    // Drops the stamps aged `length` or more; the number left.
    std::size_t expire(rt::Instant now, rt::Duration length) noexcept {
        while (count_ > 0) {
            const rt::Instant oldest = stamps_[head_];
            const rt::Duration age = now > oldest ? now - oldest : rt::Duration::zero();
            if (age < length) break;
            head_ = (head_ + 1) % kCapacity;
            --count_;
        }
        return count_;
    }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

  private:
    std::array<rt::Instant, kCapacity> stamps_{};
    std::uint8_t head_{0};
    std::uint8_t count_{0};
};

}  // namespace qm::transport
