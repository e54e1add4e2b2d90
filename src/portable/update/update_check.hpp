#pragma once
// The update check: fetch "manifest.json" and "manifest.sig", verify them, compare the offered version with
// this program's, and record the result.
//
// Guarantees:
// - A build without a usable release key (`has_release_key`) sends no request: `start_update_check` answers
//   the status "failed" with "notAvailable" (the error "not supported") without a client, a gate or a record
//   touched, and `update_check_task` ends at once.
// - `start_update_check` enters `update_gate`, then `check_gate` (a refused second gate frees the first),
//   runs the check as a task of its own on the caller's executor holding both gates, and waits for it.
//   Refusals: Busy (a gate, nothing changed), Internal (the task ended without a status).
// - The two fetches share one 30 s deadline; a deadline passed is Unreachable. A signature that does not
//   verify is fetched and verified once more 2 s later; that second result stands. No other failure is
//   retried.
// - A verified manifest replaces `last_verified`; a newer version becomes the pending offer and the status
//   "available" (required when this program is below its minimum version); an equal or older one empties
//   the offer and gives "upToDate" with this program's version. A failure is the status "failed" with the
//   error's page reason and changes neither record.
// - `update_check_task` waits 60 s, then loops: while the stream is live or the setting is "manual" it
//   waits 300 s; a refused check waits 300 s; else it checks, announces "updateAvailable" when a newer
//   release was found and the stream is still not live, and waits 86,400 s. It holds no gate while waiting.
// - Every wait reads the task's clock (rt::clock_for), so a virtual clock drives it in tests.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "portable/update/update_error.hpp"
#include "portable/update/updater_host.hpp"

namespace qm::portable::update {

inline constexpr std::chrono::seconds kFetchDeadline{30};
inline constexpr std::chrono::seconds kBadSignatureRetryWait{2};
inline constexpr std::chrono::seconds kFirstPeriodicWait{60};
inline constexpr std::chrono::seconds kWaitAfterCheck{86'400};
inline constexpr std::chrono::seconds kWaitAfterSkip{300};

enum class CheckRefusal : std::uint8_t { Busy, Internal };
std::string_view check_refusal_code(CheckRefusal refusal) noexcept;  // "busy", "internal"

std::string manifest_url(const UpdaterConfig& config);   // .../releases/latest/download/manifest.json
std::string signature_url(const UpdaterConfig& config);  // .../releases/latest/download/manifest.sig

asio::awaitable<std::expected<UpdateStatus, CheckRefusal>> start_update_check(
    std::shared_ptr<UpdaterHost> host);

// The check itself, holding both gates until it ends (or its frame is dropped).
asio::awaitable<UpdateStatus> run_update_check(std::shared_ptr<UpdaterHost> host,
                                               rt::BusyGateHold update_hold, rt::BusyGateHold check_hold);

// Both fetches under one deadline, then the verification.
asio::awaitable<std::expected<VerifiedManifest, UpdateError>> fetch_verified_manifest(
    std::shared_ptr<UpdateClient> client, const UpdaterConfig& config);

asio::awaitable<void> update_check_task(std::shared_ptr<UpdaterHost> host);

}  // namespace qm::portable::update
