#pragma once
// The start of the executable that an update just put in place ("--updated-from <token>"): it tells the
// process that started it that it came up, waits for that process to let go of the data folder, and deletes
// the previous executable.
//
// In order:
// 1. Open the hand-off FIFO of the token. When it cannot be opened the start goes on as a normal start that
//    ignored its two arguments (`NormalStartInstead`).
// 2. Resolve the data folder (its standard-error line and error box, exit 1) and load the stores (exit 1, no
// message, the FIFO not
//    set).
// 3. Set the FIFO (failure: exit 1, no message).
// 4. Wait up to 25 s for the instance lock, never creating it. Still held: exit 0 when a running copy answers
//    the probe, else 1. Missing: "Quillmere was removed from this PC.", exit 1. Anything else: exit 1.
// 5. Load the stores again under the lock, so that what the exiting copy saved last is what this one starts
//    with (failure: exit 1, no message).
// 6. Delete "<executable>.old", waiting while it is busy (up to 5 s); "operation not supported" is dropped,
//    any other failure is "Quillmere: delete .old: <error>" on standard error, and the start goes on.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "app/handoff.hpp"
#include "app/instance_lock.hpp"
#include "portable/app_stores.hpp"
#include "portable/data_folder.hpp"
#include "portable/update/swap_files.hpp"
#include "portable/update/update_event.hpp"

namespace qm::app {

inline constexpr std::chrono::seconds kUpdateLockWait{25};
inline constexpr const char* kRemovedFromPcText = "Quillmere was removed from this PC.";

// What a start does to the world; the real steps unless a test replaces them.
struct StartSteps {
    std::function<std::expected<portable::DataFolder, portable::StartupStoreFailure>()> resolve_folder;
    std::function<std::expected<portable::LoadedStores, portable::StartupStoreFailure>(
        const portable::DataFolder&)>
        load_stores;
    std::function<void(std::string_view)> show_error_box;
    // Waits for the instance lock of the folder (open_instance_lock with the limit).
    std::function<sys::LockAttempt(const std::filesystem::path& folder, rt::Duration limit)> wait_for_lock;
    // Whether a running copy answers on the hand-off socket.
    std::function<bool()> probe_running_copy;
    // The running executable's path, when known.
    std::function<std::optional<std::filesystem::path>()> executable_path;
    portable::update::RetryTiming delete_timing;
    // The instance decision's: one attempt on the lock, creating the file; one hand-off attempt (3 s); the
    // clock and pause of its busy retries.
    std::function<sys::LockAttempt(const std::filesystem::path& folder)> take_lock;
    std::function<ForwardResult(const std::optional<HandOffMessage>& message, bool wait)> forward;
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    std::function<void(rt::Duration)> pause;
};

// The running copy's stores and its held lock.
struct ClaimedInstance {
    portable::LoadedStores stores;
    sys::UniqueFd lock;
};
struct NormalStartInstead {};
using UpdateStartOutcome = std::variant<ClaimedInstance, NormalStartInstead, int>;

UpdateStartOutcome start_after_update(const portable::update::UpdateToken& token, const StartSteps& steps);

// The running executable: /proc/self/exe resolved, none when unreadable or deleted.
std::optional<std::filesystem::path> running_executable_path();

}  // namespace qm::app
