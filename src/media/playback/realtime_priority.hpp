#pragma once
// The real-time scheduling class for a playback thread while it lives, when the system grants it.
//
// Guarantees:
// - The constructor asks for SCHED_FIFO at the lowest real-time priority for the calling thread; a refusal
//   (no privilege, no RLIMIT_RTPRIO) is not an error and leaves the thread as it was.
// - The destructor puts a granted thread back into SCHED_OTHER; it must run on the same thread.

#include <pthread.h>
#include <sched.h>

namespace qm::media {

class RealtimePriority {
  public:
    RealtimePriority() {
        sched_param param{};
        param.sched_priority = 1;
        granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RealtimePriority() {
        if (!granted_) return;
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    RealtimePriority(const RealtimePriority&) = delete;
    RealtimePriority& operator=(const RealtimePriority&) = delete;

    bool granted() const noexcept { return granted_; }

  private:
    bool granted_{false};
};

}  // namespace qm::media
