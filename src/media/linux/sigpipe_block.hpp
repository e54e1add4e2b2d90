#pragma once
// SIGPIPE held off the calling thread for a scope. libxcb writes to the X server's socket with plain
// sendmsg: when the server goes away between libxcb's poll and its write, the kernel raises SIGPIPE on the
// writing thread, and its default action ends the whole process. With SIGPIPE blocked the write fails with
// EPIPE instead and the connection turns broken, which the media threads already treat as the server gone.
//
// Guarantees:
// - While the value lives, SIGPIPE is blocked on this thread (whatever the process's disposition).
// - On its end, a SIGPIPE that became pending during the scope is taken off (not delivered later), and the
//   thread's previous mask comes back.
// - A process that ignores SIGPIPE loses nothing: ignored signals are discarded, never pending.

#include <signal.h>

namespace qm::media {

class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t previous_{};
    bool was_pending_{false};
};

}  // namespace qm::media
