#pragma once
// The updater's shared state, made once at start-up and shared by the check, its periodic task, the
// install and the diagnostics report.
//
// - Two busy gates: `update_gate` (no interval) keeps checks and installs from overlapping; `check_gate`
//   (10 s) keeps checks at least 10 s apart. A refusal is the page's "busy".
// - `pending_offer`: the newer release the latest successful check found (the install downloads it);
//   `last_verified`: the last manifest that verified in this run. Each has its own lock, taken only to copy
//   or write it; no code holds both.
// - `install_cancel`: the running install's cancel flag while its download runs, else none.
// - What the host must be given: the configuration, this program's version, a client factory, the event
//   sink (the page's "app-event"), a view of the stores for the periodic task and the live probe, and for
//   installs the swap host and the update folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "portable/update/build_version.hpp"
#include "portable/update/manifest.hpp"
#include "portable/update/update_client.hpp"
#include "portable/update/update_error.hpp"
#include "portable/update/updater_config.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/busy_gate.hpp"

namespace qm::portable::update {

class SwapHost;

// The application events the updater sends to the page.
struct UpdateAvailable {
    ReleaseInfo info;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct UpdateProgress {
    UpdatePhase phase{UpdatePhase::Downloading};
    std::uint32_t received_bytes{0};
    std::uint32_t total_bytes{0};
    friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};
struct UpdateFailed {
    UpdateFailure reason{UpdateFailure::Unreachable};
    friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
using UpdaterEvent = std::variant<UpdateAvailable, UpdateProgress, UpdateFailed>;

struct LastVerified {
    ReleaseVersion version;
    ReleaseVersion min_version;
    ReleaseKey signer{ReleaseKey::Main};
    friend bool operator==(const LastVerified&, const LastVerified&) = default;
};

// What the periodic task and the install read of the stores, under the stores' lock.
struct UpdaterStoreView {
    bool stream_active{false};
    bool auto_check{false};  // the setting updateCheck is "auto"
};

inline constexpr std::chrono::seconds kCheckGateInterval{10};

struct UpdaterHost {
    UpdaterConfig config;
    ReleaseVersion running_version = build_version();
    UpdateClientFactory make_client;
    std::function<void(const UpdaterEvent&)> emit;
    std::function<UpdaterStoreView()> read_stores;

    std::shared_ptr<rt::BusyGate> update_gate = rt::new_busy_gate(std::chrono::seconds{0});
    std::shared_ptr<rt::BusyGate> check_gate = rt::new_busy_gate(kCheckGateInterval);

    // The install's part.
    std::shared_ptr<SwapHost> swap_host;
    std::filesystem::path update_folder;         // "update" inside the data folder
    std::shared_ptr<rt::BlockingPool> blocking;  // where the swap runs

    std::optional<VerifiedManifest> copy_pending_offer() const;
    void set_pending_offer(std::optional<VerifiedManifest> offer);
    std::optional<LastVerified> copy_last_verified() const;
    void set_last_verified(LastVerified verified);

    // The install cancel slot.
    CancelFlag take_install_cancel();
    void set_install_cancel(CancelFlag flag);
    // Sets the flag in the slot, under the slot's lock; false when the slot is empty.
    bool raise_install_cancel();

    void send(const UpdaterEvent& event) const {
        if (emit) emit(event);
    }
    UpdaterStoreView stores() const { return read_stores ? read_stores() : UpdaterStoreView{}; }

  private:
    mutable std::mutex offer_mutex_;
    std::optional<VerifiedManifest> pending_offer_;
    mutable std::mutex verified_mutex_;
    std::optional<LastVerified> last_verified_;
    mutable std::mutex cancel_mutex_;
    CancelFlag install_cancel_;
};

// The host as the application makes it: the build's configuration (unless one is given), the real HTTPS
// client on `blocking` (also where the swap runs), "update" inside `data_folder`, this build's version. The
// shell gives the event sink, the stores' view and the swap host (make_swap_host), then starts
// `update_check_task` on its runtime.
std::shared_ptr<UpdaterHost> make_updater_host(const std::filesystem::path& data_folder,
                                               std::shared_ptr<rt::BlockingPool> blocking,
                                               std::function<void(const UpdaterEvent&)> emit,
                                               std::function<UpdaterStoreView()> read_stores,
                                               std::shared_ptr<SwapHost> swap_host,
                                               UpdaterConfig config = shipped_updater_config());

}  // namespace qm::portable::update
