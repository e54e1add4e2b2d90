#pragma once
// The application's back office, made ready by setup before the window exists: the diagnostics log, the two
// stores the run did not load, the updater with its periodic check, and what the command API's host takes
// from them.
//
// Guarantees of `init_stores_and_logging`, in this order; it never fails, every problem is reported and the
// start goes on:
// - the diagnostics log is installed (the ring of 2000 entries behind the targets' level filter); a second
//   installation is the line "Quillmere: diagnostics log already installed" and the ring is then none;
// - "layouts.json" and "seen_viewers.json" are loaded under the stores' lock (portable's
//   `install_late_stores`: an unusable file is set aside as ".bad", an unreadable one is held, never
//   overwritten, each with its "file was unusable" line);
// - the updater's host: the build's release source and keys, the HTTPS client and the swap on `blocking`,
//   "update" in the data folder, the install's precheck from the running executable's canonical path (empty
//   when it cannot be had) and the canonical temporary folder, created.json, an exit request with 0 and the
//   error box; its events go to the page as "app-event"; its view of the stores reads under their lock
//   whether a stream is live and whether the setting `updateCheck` is "auto";
// - the periodic update check is started on `runtime` (detached; it lives until the runtime ends; in a build
//   without release keys it ends at once and the updater sends no request at all);
// - the fingerprint text of this peer's key.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/app_event.hpp"
#include "app/bridge/app_handle.hpp"
#include "portable/app_stores.hpp"
#include "portable/data_folder.hpp"
#include "portable/diagnostics/report.hpp"
#include "portable/diagnostics/ring.hpp"
#include "portable/update/updater_host.hpp"
#include "proto/ids.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"

namespace qm::app {

struct BackOfficeInput {
    std::filesystem::path data_folder;
    portable::DataFolderKind location{portable::DataFolderKind::ExeFolder};
    std::shared_ptr<portable::AppStores> stores;
    std::optional<proto::PeerId> public_key;     // none: the fingerprint text stays empty
    std::shared_ptr<rt::BlockingPool> blocking;  // the update client's and the swap's threads
    std::optional<rt::RuntimeHandle> runtime;    // where the periodic check runs; none: it is not started
    // The page's "app-event", the exit request and the error box (any thread).
    std::shared_ptr<bridge::AppHandle> app;
    std::function<void(const std::string&)> error_box;
    // Seams for tests, the real ones when empty.
    std::function<std::shared_ptr<portable::diagnostics::DiagnosticsRing>()> install_log;
    portable::update::UpdateClientFactory make_update_client;
    std::optional<portable::update::UpdaterConfig> updater_config;  // the build's release source and keys
};

struct BackOffice {
    std::shared_ptr<portable::diagnostics::DiagnosticsRing> ring;  // none when another receiver was installed
    std::filesystem::path data_folder;
    portable::diagnostics::ReportApp report_app;
    std::shared_ptr<portable::update::UpdaterHost> updater;
    std::string fingerprint;  // the ShortId text of this peer's key fingerprint
};

BackOffice init_stores_and_logging(BackOfficeInput input);

// The updater's event as the page's application event.
bridge::AppEvent updater_app_event(const portable::update::UpdaterEvent& event);

}  // namespace qm::app
