/*
 * Takes the data folder's lock file, either in one attempt that creates it or in repeated attempts
 * that never do. Both build the same path, so they contend for one file.
 */
#include "app/instance_lock.hpp"

#include <thread>

namespace qm::app {

namespace {
std::filesystem::path lock_path(const std::filesystem::path& data_folder) {
    return data_folder / "instance.lock";
}
}  // namespace

sys::LockAttempt take_instance_lock(const std::filesystem::path& data_folder) {
    return sys::try_lock_instance_file(lock_path(data_folder), true);
}

sys::LockAttempt open_instance_lock(const std::filesystem::path& data_folder, rt::Duration limit,
                                    const LockWaitTiming& timing) {
    const auto clock = timing.clock ? timing.clock : rt::real_clock();
    const auto first_try = clock->now();
    for (;;) {
        auto attempt = sys::try_lock_instance_file(lock_path(data_folder), false);
        const auto* refusal = std::get_if<sys::LockRefusal>(&attempt);
        if (refusal == nullptr || *refusal != sys::LockRefusal::Busy) return attempt;
        // Tested after an attempt, so a zero limit still tries once, and Busy can come back up to
        // one pause late.
        if (clock->now() - first_try >= limit) return attempt;
        if (timing.pause) {
            timing.pause(kLockRetryPause);
        } else {
            std::this_thread::sleep_for(kLockRetryPause);
        }
    }
}

}  // namespace qm::app
