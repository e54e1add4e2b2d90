/*
 * Guards the updater's shared values with locks and assembles the host that carries them. Each
 * accessor holds one mutex just long enough to copy, replace or empty one value, so callers work
 * on what they got without holding a lock.
 */
#include "portable/update/updater_host.hpp"

#include <utility>

#include "portable/update/https_client.hpp"
#include "portable/update/swap.hpp"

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
    // Emptying the slot in the same locked step means two takers cannot both get the flag, and a
    // later raise finds nothing to cancel.
    return std::exchange(install_cancel_, nullptr);
}

void UpdaterHost::set_install_cancel(CancelFlag flag) {
    std::lock_guard lock(cancel_mutex_);
    install_cancel_ = std::move(flag);
}

bool UpdaterHost::raise_install_cancel() {
    std::lock_guard lock(cancel_mutex_);
    if (!install_cancel_) return false;
    // The flag stays in the slot, so a second raise before a take returns true again.
    install_cancel_->store(true);
    return true;
}

std::shared_ptr<UpdaterHost> make_updater_host(const std::filesystem::path& data_folder,
                                               std::shared_ptr<rt::BlockingPool> blocking,
                                               std::function<void(const UpdaterEvent&)> emit,
                                               std::function<UpdaterStoreView()> read_stores,
                                               std::shared_ptr<SwapHost> swap_host, UpdaterConfig config) {
    auto host = std::make_shared<UpdaterHost>();
    host->config = std::move(config);
    // The factory holds copies of the configuration and the pool pointer: a later change to
    // host->config does not reach its clients. It must be built before `blocking` is moved from
    // below.
    host->make_client = [config = host->config, blocking] { return make_update_client(config, blocking); };
    host->emit = std::move(emit);
    host->read_stores = std::move(read_stores);
    host->swap_host = std::move(swap_host);
    host->update_folder = data_folder / "update";
    host->blocking = std::move(blocking);
    return host;
}

}  // namespace qm::portable::update
