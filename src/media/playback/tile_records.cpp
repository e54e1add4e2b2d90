/*
 * Gates device operations through `check`, which runs the stall hook, then tests for loss, then
 * consumes a matching injected fault. The mutex guards the hook and the fault list, while the lost
 * flag is atomic.
 */
#include "media/playback/tile_records.hpp"

#include <algorithm>

namespace qm::media {

void PlaybackDevice::inject_fault(std::string operation, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(operation), code});
}

void PlaybackDevice::set_stall(std::function<void(std::string_view operation)> stall) {
    auto shared =
        stall ? std::make_shared<const std::function<void(std::string_view)>>(std::move(stall)) : nullptr;
    std::lock_guard lock(mutex_);
    stall_ = std::move(shared);
}

std::expected<void, MediaError> PlaybackDevice::check(const char* operation) {
    std::shared_ptr<const std::function<void(std::string_view)>> stall;
    {
        std::lock_guard lock(mutex_);
        stall = stall_;
    }
    // Runs outside the lock, so a blocked hook does not hold up other threads; the local reference
    // keeps it alive if `set_stall` replaces it meanwhile. A loss marked during the stall is
    // caught next.
    if (stall) (*stall)(operation);
    if (lost()) return std::unexpected(MediaError::device_lost());
    std::lock_guard lock(mutex_);
    if (faults_.empty()) return {};
    // Takes the oldest match, so two faults for one operation fail two successive checks.
    const auto fault = std::find_if(faults_.begin(), faults_.end(),
                                    [&](const Fault& f) { return f.operation == operation; });
    if (fault == faults_.end()) return {};
    const std::uint32_t code = fault->code;
    faults_.erase(fault);
    const MediaError error = MediaError::from_failed_call(operation, code, DeviceLossSet::Full);
    if (error.kind == MediaErrorKind::DeviceLost) lost_.store(true, std::memory_order_release);
    return std::unexpected(error);
}

}  // namespace qm::media
