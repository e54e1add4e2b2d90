#pragma once
// The data folder's instance lock, "instance.lock" (sys/instance_lock): taken at once, creating the file, by
// a normal start; waited for, never created, by the start after an update.

#include <filesystem>
#include <functional>
#include <memory>

#include "rt/clock.hpp"
#include "sys/instance_lock.hpp"

namespace qm::app {

inline constexpr std::chrono::milliseconds kLockRetryPause{10};

// One attempt, creating the file when missing.
sys::LockAttempt take_instance_lock(const std::filesystem::path& data_folder);

struct LockWaitTiming {
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    std::function<void(rt::Duration)> pause;  // the default sleeps
};

// Tries without creating every 10 ms while the lock is Busy, until `limit` has passed; gives the first
// other answer, or Busy.
sys::LockAttempt open_instance_lock(const std::filesystem::path& data_folder, rt::Duration limit,
                                    const LockWaitTiming& timing = {});

}  // namespace qm::app
