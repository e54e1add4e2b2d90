#pragma once
// Installing the offered release: the dispatcher's steps for installUpdate and cancelUpdate, and the
// install task itself.
//
// Guarantees:
// - `start_update_install`: refused RefusedWhileLive while this PC streams; Busy while a check or an install
//   holds `update_gate`; NotAvailable without a pending offer (the gate is freed again). Otherwise a fresh
//   cancel flag goes into the install cancel slot and `install_update` runs as a task of its own holding
//   the gate until it ends.
// - `cancel_update`: sets the running download's cancel flag; with no install and the gate free it sends
//   "updateFailed" cancelled at once; during a check or a swap it does nothing.
// - `install_update`: preflight, the client, "downloading" 0 of N, the download of the offer's own location
//   (anything else is UnexpectedLocation) under a 900 s deadline, "verifying", then the swap on a blocking
//   thread ("restarting" from inside it). Started asks the application to exit with 0 and sends nothing;
//   RolledBack and RollbackFailed (which also shows the manual rename text) are "rolledBack"; a swap that
//   ended without a result is "safetyCheck"; a download finished while the stream went live is
//   "refusedWhileLive". Every failure sends one "updateFailed"; the slot is emptied and the gate freed at
//   the end, however the task ends.
// - Download progress reaches the page at most every 250 ms, and always with the last byte.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>

#include "portable/update/swap.hpp"
#include "portable/update/updater_host.hpp"
#include "rt/clock.hpp"

namespace qm::portable::update {

inline constexpr std::chrono::seconds kDownloadDeadline{900};
inline constexpr std::chrono::milliseconds kProgressInterval{250};

enum class InstallRefusal : std::uint8_t { RefusedWhileLive, Busy, NotAvailable };
std::string_view install_refusal_code(InstallRefusal refusal) noexcept;  // "refusedWhileLive", ...

std::expected<void, InstallRefusal> start_update_install(const std::shared_ptr<UpdaterHost>& host,
                                                         const asio::any_io_executor& executor);
void cancel_update(UpdaterHost& host);

asio::awaitable<void> install_update(std::shared_ptr<UpdaterHost> host, VerifiedManifest offer,
                                     CancelFlag cancel, rt::BusyGateHold update_hold);

// The throttle of download progress events; safe to call from the transfer's thread.
class DownloadProgress {
  public:
    DownloadProgress(std::shared_ptr<rt::Clock> clock, rt::Instant last_emitted, std::uint32_t total,
                     std::function<void(const UpdaterEvent&)> sink);
    void report(std::uint64_t received);

  private:
    std::shared_ptr<rt::Clock> clock_;
    std::mutex mutex_;
    rt::Instant last_emitted_;
    std::uint32_t total_;
    std::function<void(const UpdaterEvent&)> sink_;
};

}  // namespace qm::portable::update
