#pragma once
// The instance decision of every start but the one after an update: hand the launch to a running copy and
// end, or become the running copy (the held instance lock and the loaded stores).
//
// 1. Offer the launch on the hand-off socket (activate for a normal start or a rejected link, the link for a
//    deep link, a bare probe for a background or smoke-test start), not waiting for the socket. An answer is
//    settled at once: a background start ends 0, a smoke test 2; accepted ends 0, refused 2; exiting waits
//    for the lock (10 s, then 2 s more); busy is offered again every 100 ms for up to 25 s (then message 0).
// 2. Resolve the data folder (its box, exit 1).
// 3. Take the lock, creating the file. Held: a background start ends 0, a smoke test 2; otherwise offer
// again,
//    waiting for the socket: no copy listens, wait 2 s (then message 2); another user's server, 2 s (message
//    1); another failure, 2 s (message 0); an answer is settled as in 1. The lock file unusable: message 4.
// 4. Load the stores (their box, exit 1).
// Every box ends the start with exit code 1.

#include <array>
#include <optional>
#include <variant>

#include "app/launch_mode.hpp"
#include "app/update_start.hpp"

namespace qm::app {

inline constexpr std::array<const char*, 5> kInstanceMessages = {
    "Quillmere is already running but isn't responding. Close it in the system monitor, then click the link "
    "again.",
    "Quillmere is running, but another account on this PC is blocking its link hand-off. Paste the invite "
    "into "
    "Quillmere's Watch tab instead.",
    "Quillmere's data folder is in use by another program. Wait a moment, then start Quillmere again.",
    "Quillmere was removed from this PC.",
    "Quillmere can't use its data folder. Move Quillmere to a folder in your Documents and start it again.",
};

inline constexpr std::chrono::milliseconds kBusyRetryPause{100};
inline constexpr std::chrono::seconds kBusyRetryBudget{25};
inline constexpr std::chrono::seconds kExitingCopyLockWait{10};
inline constexpr std::chrono::seconds kHeldLockWait{2};
inline constexpr std::chrono::seconds kHandOffLimit{3};

std::optional<HandOffMessage> handoff_message_for(const LaunchMode& mode);

using InstanceOutcome = std::variant<ClaimedInstance, int>;
InstanceOutcome check_single_instance(const LaunchMode& mode, const StartSteps& steps);

}  // namespace qm::app
