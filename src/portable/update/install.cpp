/*
 * Carries an offered release from the request to install it, through download and swap, to the
 * restart, sending events to the host on the way. The starting step claims the update gate, puts a
 * cancel flag in the host's slot and hands both to a detached coroutine, which owns the gate until
 * its frame is destroyed. Cancelling touches only the flag in that slot, and the coroutine gives
 * the slot up before the swap begins. Download progress passes through a shared throttle, because
 * reports may come from another thread.
 */
#include "portable/update/install.hpp"

#include <asio/this_coro.hpp>

#include "portable/update/within_deadline.hpp"
#include "rt/task.hpp"

namespace qm::portable::update {

namespace {

// Empties the cancel slot and frees the gate when the task ends, however it ends.
struct InstallEnd {
    std::shared_ptr<UpdaterHost> host;
    rt::BusyGateHold hold;
    // The slot must be emptied before the gate is released: in the other order a new install could
    // enter and store its own flag, which this destructor would then remove. After a swap the slot
    // has already been emptied once, so this call must tolerate an empty one.
    ~InstallEnd() {
        host->take_install_cancel();
        hold.release();
    }
};

// Being a coroutine with by-value parameters, this keeps the client alive in its own frame for as
// long as the download runs.
asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_with(
    std::shared_ptr<UpdateClient> client, DownloadJob job) {
    co_return co_await client->download_release(std::move(job));
}

}  // namespace

std::string_view install_refusal_code(InstallRefusal refusal) noexcept {
    switch (refusal) {
        case InstallRefusal::RefusedWhileLive:
            return "refusedWhileLive";
        case InstallRefusal::Busy:
            return "busy";
        case InstallRefusal::NotAvailable:
            return "notAvailable";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "busy";
}

DownloadProgress::DownloadProgress(std::shared_ptr<rt::Clock> clock, rt::Instant last_emitted,
                                   std::uint32_t total, std::function<void(const UpdaterEvent&)> sink)
    : clock_(std::move(clock)), last_emitted_(last_emitted), total_(total), sink_(std::move(sink)) {}

void DownloadProgress::report(std::uint64_t received) {
    // Clamping first makes the cast to 32 bits lossless and the last-byte test exact: with a total
    // of 1000, a count of 1200 becomes 1000.
    const auto clamped = static_cast<std::uint32_t>(std::min<std::uint64_t>(received, total_));
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        // A partial count passes only 250 ms or more after the last event, so one sent at 0 ms
        // holds back 249 and lets 250 through. A clock reading before the last event is held back
        // too. The full count skips the wait.
        if (clamped < total_ && (now < last_emitted_ || now - last_emitted_ < kProgressInterval)) return;
        last_emitted_ = now;
    }
    // The sink runs after the lock is released, so a slow sink does not block other reporters.
    if (sink_) sink_(UpdateProgress{UpdatePhase::Downloading, clamped, total_});
}

std::expected<void, InstallRefusal> start_update_install(const std::shared_ptr<UpdaterHost>& host,
                                                         const asio::any_io_executor& executor) {
    if (host->stores().stream_active) return std::unexpected(InstallRefusal::RefusedWhileLive);
    // The hold is taken before the offer is read, so the gate covers everything from the choice of
    // the offer to the end of the task.
    auto hold = rt::try_enter_busy_gate(host->update_gate, rt::clock_for(executor)->now());
    if (!hold) return std::unexpected(InstallRefusal::Busy);
    auto offer = host->copy_pending_offer();
    if (!offer) return std::unexpected(InstallRefusal::NotAvailable);  // the hold goes with this frame
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag is stored before the task is spawned, so a cancel arriving before the task first
    // runs still finds it.
    host->set_install_cancel(cancel);
    rt::spawn_detached(executor,
                       install_update(host, std::move(*offer), std::move(cancel), std::move(*hold)));
    return {};
}

void cancel_update(UpdaterHost& host) {
    if (host.raise_install_cancel()) return;
    // A busy gate without a flag means a check, or an install already past its download; a
    // "cancelled" event would then be false.
    if (!rt::is_busy(*host.update_gate)) host.send(UpdateFailed{UpdateFailure::Cancelled});
}

asio::awaitable<void> install_update(std::shared_ptr<UpdaterHost> host, VerifiedManifest offer,
                                     CancelFlag cancel, rt::BusyGateHold update_hold) {
    InstallEnd end{host, std::move(update_hold)};
    auto executor = co_await asio::this_coro::executor;
    const auto clock = rt::clock_for(executor);
    const auto fail = [&](UpdateFailure reason) { host->send(UpdateFailed{reason}); };

    if (!host->swap_host) {
        fail(UpdateFailure::NotAvailable);
        co_return;
    }
    if (auto ready = host->swap_host->preflight(); !ready) {
        fail(update_failure_for(ready.error()));
        co_return;
    }
    auto client = host->make_client ? host->make_client()
                                    : std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    if (!client) {
        fail(update_failure_for(client.error()));
        co_return;
    }
    std::shared_ptr<UpdateClient> shared_client = std::move(*client);

    host->send(UpdateProgress{UpdatePhase::Downloading, 0, offer.size});
    // The 0-byte event just sent counts as the last emission, so the first partial count waits a
    // full interval.
    auto progress = std::make_shared<DownloadProgress>(clock, clock->now(), offer.size,
                                                       [host](const UpdaterEvent& e) { host->send(e); });
    if (offer.url != expected_download_url(host->config, offer.version)) {
        fail(update_failure_for(UpdateError::of(UpdateErrorKind::UnexpectedLocation)));
        co_return;
    }
    // The flag is copied, not moved, because it is read again after the download.
    DownloadJob job{.url = offer.url,
                    .expected_size = offer.size,
                    .expected_sha256 = offer.sha256,
                    .update_folder = host->update_folder,
                    .cancel = cancel,
                    .progress = [progress](std::uint64_t count) { progress->report(count); }};
    // The result has two layers: the outer one is empty when the deadline passed, the inner one
    // holds the download's own error. The 900 s start here, so preflight and client setup do not
    // count.
    auto downloaded = co_await within_deadline(download_with(shared_client, std::move(job)),
                                               rt::saturating_add(clock->now(), kDownloadDeadline));
    if (!downloaded) {
        fail(update_failure_for(UpdateError::of(UpdateErrorKind::Unreachable)));
        co_return;
    }
    if (!*downloaded) {
        fail(update_failure_for(downloaded->error()));
        co_return;
    }
    // Catches a cancel raised too late for the transfer to notice.
    if (cancel->load()) {
        fail(UpdateFailure::Cancelled);
        co_return;
    }
    // The stream was last checked before the task started, and the download may have taken
    // minutes.
    if (host->stores().stream_active) {
        fail(UpdateFailure::RefusedWhileLive);
        co_return;
    }
    host->take_install_cancel();  // from here on cancelUpdate no longer reaches this install

    host->send(UpdateProgress{UpdatePhase::Verifying, offer.size, offer.size});
    const SwapRequest request{(*downloaded)->path, (*downloaded)->sha256, (*downloaded)->size};
    if (!host->blocking) {
        fail(UpdateFailure::SafetyCheck);
        co_return;
    }
    // The job captures copies because it runs on another thread and must not depend on this
    // coroutine's frame.
    auto swap =
        host->blocking->spawn_blocking([host, request, offer]() -> std::expected<SwapOutcome, UpdateError> {
            // Captured by reference and living on this stack, so it may be called only during
            // swap_executable.
            const auto restarting = [&] {
                host->send(UpdateProgress{UpdatePhase::Restarting, offer.size, offer.size});
            };
            auto result = host->swap_host->swap_executable(request, offer, restarting);
            if (result && *result == SwapOutcome::Started) host->swap_host->request_exit();
            if (result && *result == SwapOutcome::RollbackFailed) host->swap_host->show_manual_rollback();
            return result;
        });
    auto outcome = co_await swap.result();
    // Three layers are unwrapped in order: no result from the job, an error from the swap, then an
    // outcome other than Started.
    if (!outcome) {
        fail(UpdateFailure::SafetyCheck);
    } else if (!*outcome) {
        fail(update_failure_for(outcome->error()));
    } else if (**outcome != SwapOutcome::Started) {
        fail(update_failure_for(UpdateError::of(UpdateErrorKind::StartFailed)));
    }
}

}  // namespace qm::portable::update
