#pragma once
// The real-time scheduling class for the audio output thread while it lives, when the system grants it: that
// thread does little work at short, fixed intervals and must answer the sound server in time. The decoder
// and presenter threads do not take it: they decode and compose on the processor, and a real-time class
// would let them starve the engine, the page and the encoder.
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
