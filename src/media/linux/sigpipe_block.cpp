/*
 * Blocks SIGPIPE for the calling thread while a SigpipeBlock lives, then restores the thread's
 * earlier mask.
 */
#include "media/linux/sigpipe_block.hpp"

#include <pthread.h>

#include <ctime>

namespace qm::media {

namespace {

sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
    const sigset_t set = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    was_pending_ = sigpipe_pending();
}

SigpipeBlock::~SigpipeBlock() {
    // A signal pending before the block is left alone. One raised since is consumed before
    // unblocking, which would deliver it.
    if (!was_pending_ && sigpipe_pending()) {
        const sigset_t set = only_sigpipe();
        const timespec now{0, 0};
        (void)sigtimedwait(&set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qm::media
