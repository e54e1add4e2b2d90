/*
 * Asks the release service for the newest manifest and its signature, verifies them and records
 * the result in the shared UpdaterHost. update_check_task repeats this in the background through
 * start_update_check, which takes two busy gates and runs run_update_check as its own task. A
 * verified newer version becomes the host's pending offer, and a verified manifest that is not
 * newer clears it. A check that fails before verification leaves the earlier offer as it was.
 */
#include "portable/update/update_check.hpp"

#include <asio/this_coro.hpp>

#include "portable/update/within_deadline.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"

namespace qm::portable::update {

namespace {

std::string latest_download(const UpdaterConfig& config, const char* file) {
    return "https://" + config.source_host + "/" + config.repository_path + "/releases/latest/download/" +
           file;
}

// Takes its arguments by value because a coroutine keeps references as they are; the copies live
// in its own frame while it is suspended.
asio::awaitable<std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, UpdateError>>
fetch_both(std::shared_ptr<UpdateClient> client, UpdaterConfig config) {
    auto manifest = co_await client->fetch_limited(manifest_url(config), kManifestLimit);
    if (!manifest) {
        // The size limit is reported in the manifest's own terms, while other transport errors
        // pass through unchanged.
        co_return std::unexpected(manifest.error().too_large
                                      ? UpdateError::of(UpdateErrorKind::ManifestTooLarge)
                                      : manifest.error().error);
    }
    // The limit is the exact signature length, so a longer answer is already known to be a bad
    // signature. A shorter one gets through here and is refused by verify_manifest.
    auto signature = co_await client->fetch_limited(signature_url(config), kSignatureSize);
    if (!signature) {
        co_return std::unexpected(signature.error().too_large ? UpdateError::of(UpdateErrorKind::BadSignature)
                                                              : signature.error().error);
    }
    co_return std::pair{std::move(*manifest), std::move(*signature)};
}

bool has_kind(const std::expected<VerifiedManifest, UpdateError>& result, UpdateErrorKind kind) {
    return !result && result.error().kind == kind;
}

}  // namespace

std::string_view check_refusal_code(CheckRefusal refusal) noexcept {
    return refusal == CheckRefusal::Busy ? "busy" : "internal";
}

std::string manifest_url(const UpdaterConfig& config) {
    return latest_download(config, "manifest.json");
}
std::string signature_url(const UpdaterConfig& config) {
    return latest_download(config, "manifest.sig");
}

// Holds config by reference, so the caller must keep it alive until the result arrives;
// run_update_check does so through its shared host.
asio::awaitable<std::expected<VerifiedManifest, UpdateError>> fetch_verified_manifest(
    std::shared_ptr<UpdateClient> client, const UpdaterConfig& config) {
    auto executor = co_await asio::this_coro::executor;
    // One deadline spans both downloads, so a slow manifest leaves less time for the signature.
    // The saturating addition keeps a late clock value from overflowing.
    const auto deadline = rt::saturating_add(rt::clock_for(executor)->now(), kFetchDeadline);
    auto fetched = co_await within_deadline(fetch_both(client, config), deadline);
    // The outer result tells whether the deadline was met, the inner one whether the downloads
    // succeeded.
    if (!fetched) co_return std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    if (!*fetched) co_return std::unexpected(fetched->error());
    const auto& [manifest, signature] = **fetched;
    co_return verify_manifest(manifest, signature, config);
}

asio::awaitable<UpdateStatus> run_update_check(std::shared_ptr<UpdaterHost> host,
                                               rt::BusyGateHold update_hold, rt::BusyGateHold check_hold) {
    // Both holds live in this frame: they are released when it ends, however it ends.
    auto client = host->make_client ? host->make_client()
                                    : std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    if (!client) co_return CheckFailed{update_failure_for(client.error())};
    std::shared_ptr<UpdateClient> shared_client = std::move(*client);

    auto verified = co_await fetch_verified_manifest(shared_client, host->config);
    // The two files come from separate requests, so a release published in between can pair an old
    // manifest with a new signature. One fresh fetch of both, with a new deadline, settles that
    // case; a second BadSignature is final.
    if (has_kind(verified, UpdateErrorKind::BadSignature)) {
        co_await rt::sleep_for(kBadSignatureRetryWait);
        verified = co_await fetch_verified_manifest(shared_client, host->config);
    }
    if (!verified) co_return CheckFailed{update_failure_for(verified.error())};

    // Recorded even when the version is not newer, since the manifest was verified either way.
    host->set_last_verified(LastVerified{verified->version, verified->min_version, verified->signer});
    UpdateStatus status;
    // An equal or older version counts as up to date, so a check does not offer a downgrade.
    // Running 1.4.0 with 1.5.0 offered and a minimum of 1.4.2 gives an offer marked required.
    if (verified->version > host->running_version) {
        ReleaseInfo info{.version = verified->version.text(),
                         .published = verified->published.text(),
                         .notes = verified->notes,
                         .signed_by = verified->signer,
                         .required = host->running_version < verified->min_version};
        // Moves the manifest away, so info has to be filled before this.
        host->set_pending_offer(std::move(*verified));
        status = std::move(info);
    } else {
        host->set_pending_offer(std::nullopt);
        status = UpToDate{host->running_version.text()};
    }
    // Released by hand ahead of the return, so the gates are already free when the caller receives
    // the status and wants to act on it.
    update_hold.release();
    check_hold.release();
    co_return status;
}

// A refusal means that no check result exists, because a gate was taken or the task failed. A
// check that ran and failed is an ordinary status, CheckFailed.
asio::awaitable<std::expected<UpdateStatus, CheckRefusal>> start_update_check(
    std::shared_ptr<UpdaterHost> host) {
    // Without a key that can verify a manifest there is nothing to ask the release service for.
    if (!has_release_key(host->config))
        co_return CheckFailed{update_failure_for(UpdateError::of(UpdateErrorKind::NotSupported))};
    auto executor = co_await asio::this_coro::executor;
    const auto clock = rt::clock_for(executor);
    // Both gates are needed: a check changes the pending offer, so it must not overlap an update
    // or another check.
    auto update_hold = rt::try_enter_busy_gate(host->update_gate, clock->now());
    if (!update_hold) co_return std::unexpected(CheckRefusal::Busy);
    auto check_hold = rt::try_enter_busy_gate(host->check_gate, clock->now());
    if (!check_hold) co_return std::unexpected(CheckRefusal::Busy);  // the update hold goes with this frame

    auto task = rt::spawn<UpdateStatus>(
        executor, run_update_check(std::move(host), std::move(*update_hold), std::move(*check_hold)));
    auto outcome = co_await task.join();
    if (!outcome) co_return std::unexpected(CheckRefusal::Internal);
    co_return std::move(*outcome);
}

asio::awaitable<void> update_check_task(std::shared_ptr<UpdaterHost> host) {
    if (!has_release_key(host->config)) co_return;  // a build without release keys never checks
    co_await rt::sleep_for(kFirstPeriodicWait);
    for (;;) {
        const auto before = host->stores();
        // Read anew in each round, so a changed setting takes effect after the current wait.
        if (before.stream_active || !before.auto_check) {
            co_await rt::sleep_for(kWaitAfterSkip);
            continue;
        }
        auto status = co_await start_update_check(host);
        // Only refusals take this shorter path; CheckFailed is a status and waits kWaitAfterCheck
        // like a success.
        if (!status) {
            co_await rt::sleep_for(kWaitAfterSkip);
            continue;
        }
        if (const auto* info = std::get_if<ReleaseInfo>(&*status)) {
            // A stream may have started while the check was running, so the state is read again.
            // The event is then dropped, but the offer stays stored in the host.
            if (!host->stores().stream_active) host->send(UpdateAvailable{*info});
        }
        co_await rt::sleep_for(kWaitAfterCheck);
    }
}

}  // namespace qm::portable::update
