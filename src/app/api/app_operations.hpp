#pragma once
// The dispatcher's gated operations: the diagnostics export, the network check and the release page.
//
// Guarantees:
// - exportDiagnostics: while live, "exported" with refusedWhileLive and no dialog; then the export gate (a
//   refusal is "busy"), held to the end of the operation and released on every way out; the save dialog on a
//   blocking thread (dismissed: cancelled); the chosen path checked in order (an extension that is "txt"
//   ignoring ASCII case, not inside the data folder, none of the store files; else "invalidInput"); live
//   again (refusedWhileLive, nothing written); the report written under the stores' lock; the export job on
//   a blocking thread ("saveFailed" when it fails to write). A job that failed or was cancelled is
//   "internal". Without a save dialog the export is "notAvailable".
// - runNetworkCheck: an empty slot is "notAvailable" and leaves the gate open; then the gate ("busy"); the
//   check runs on the engine's runtime (host_task.hpp) and its report, cut to 8 relay rows, is kept as the
//   last report and answered; no report, or a task that failed or was dropped, is "notAvailable".
// - openReleasePage: the gate ("busy"), then "https://<host>/<repository>/releases/latest" handed to the
//   page opener, whose `open-page` thread is awaited without blocking the runtime, for at most
//   kReleasePageWait on the host's clock; then the hold is released. A page the opener could not hand over
//   is "notAvailable", and so is a page without release source or opener (before the gate). A launcher that
//   has not answered within the wait is "notAvailable" too, and the gate stays closed until it answers, so
//   that at most one hung launcher exists.
// - No lock is held across a wait; each is held only to copy values in or out.

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/api/dispatcher.hpp"

namespace qm::app::api {

using DispatchAnswer = std::variant<AppReply, AppCommandError>;

asio::awaitable<DispatchAnswer> export_diagnostics(std::shared_ptr<ApiHost> host,
                                                   std::shared_ptr<portable::AppStores> stores);
asio::awaitable<DispatchAnswer> run_network_check(std::shared_ptr<ApiHost> host);

std::string release_page_address(const ReleasePage& page);
// Errors: Busy, NotAvailable.
asio::awaitable<std::expected<void, AppCommandError>> open_release_page(std::shared_ptr<ApiHost> host);

// Starts `job` on the host's blocking pool; without a pool the job reads as cancelled. Await the handle's
// result through a named handle (g++ 12 mishandles temporaries passed to an awaited coroutine).
template <class F>
rt::JobHandle<std::invoke_result_t<F&>> start_host_job(ApiHost& host, F job) {
    using R = std::invoke_result_t<F&>;
    if (!host.blocking)
        return rt::JobHandle<R>::settled(std::unexpected(rt::TaskFailure{rt::RtError::ShutDown, "no blocking pool"}));
    return host.blocking->spawn_blocking(std::move(job));
}

}  // namespace qm::app::api
