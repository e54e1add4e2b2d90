#include "portable/update/updater_host.hpp"

#include <utility>

namespace qm::portable::update {

std::optional<VerifiedManifest> UpdaterHost::copy_pending_offer() const {
    std::lock_guard lock(offer_mutex_);
    return pending_offer_;
}

void UpdaterHost::set_pending_offer(std::optional<VerifiedManifest> offer) {
    std::lock_guard lock(offer_mutex_);
    pending_offer_ = std::move(offer);
}

std::optional<LastVerified> UpdaterHost::copy_last_verified() const {
    std::lock_guard lock(verified_mutex_);
    return last_verified_;
}

void UpdaterHost::set_last_verified(LastVerified verified) {
    std::lock_guard lock(verified_mutex_);
    last_verified_ = verified;
}

CancelFlag UpdaterHost::take_install_cancel() {
    std::lock_guard lock(cancel_mutex_);
    return std::exchange(install_cancel_, nullptr);
}

void UpdaterHost::set_install_cancel(CancelFlag flag) {
    std::lock_guard lock(cancel_mutex_);
    install_cancel_ = std::move(flag);
}

bool UpdaterHost::raise_install_cancel() {
    std::lock_guard lock(cancel_mutex_);
    if (!install_cancel_) return false;
    install_cancel_->store(true);
    return true;
}

}  // namespace qm::portable::update
