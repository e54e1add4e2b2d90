#pragma once
// Where the page's copyInvite and the engine's inviteReady meet: the time of the last copyInvite, kept
// until the next inviteReady (which copies only within 2 s of it), a notLive error or the end of the
// stream. Its lock is held only to stamp, read or empty the time; never while the stores' lock is held.

#include <mutex>
#include <optional>
#include <utility>

#include "rt/clock.hpp"

namespace qm::app::bridge {

class InviteCopyRequest {
  public:
    // The command path, before it sends copyInvite.
    void stamp(rt::Instant now) {
        std::lock_guard lock(mutex_);
        stamped_ = now;
    }
    // The time stamp, leaving the request empty.
    std::optional<rt::Instant> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stamped_, std::nullopt);
    }
    void clear() { (void)take(); }
    bool pending() const {
        std::lock_guard lock(mutex_);
        return stamped_.has_value();
    }

  private:
    mutable std::mutex mutex_;
    std::optional<rt::Instant> stamped_;
};

}  // namespace qm::app::bridge
