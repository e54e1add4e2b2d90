#pragma once
// One application command carried out: `api_dispatcher_task` runs per command (no queue, no long-lived
// dispatcher) and gives the engine commands to pass on and the reply or error code.
//
// Guarantees:
// - Store reads happen under the stores' lock; every store change runs as a job on the host's blocking pool
//   and is awaited there, never on the runtime's thread. A job that failed or was cancelled answers
//   "internal".
// - Only the settings commands and forgetSeenViewers give engine commands: the settings change's commands
//   in the order setName, setAudioMode (the effective mode), setGameVolume, setShowOnDiscord,
//   setShareStreams; forgetSeenViewers always gives its engine command, whatever its job answered.
// - prepareRemoval and removeFromPc answer "notAvailable" whatever their fields.
// - exportDiagnostics, runNetworkCheck and openReleasePage pass their busy gates (app_operations.hpp); each
//   answers "notAvailable" while the host lacks what it needs (a save dialog, the engine's network check, a
//   release source and page opener).
// - checkForUpdate, installUpdate and cancelUpdate are the updater's steps (portable/update) and answer
//   "notAvailable" while the host has no updater.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/api/app_command.hpp"
#include "app/api/host_task.hpp"
#include "app/api/replies.hpp"
#include "app/back_office.hpp"
#include "app/bridge/notices.hpp"
#include "app/openers.hpp"
#include "node/command.hpp"
#include "portable/app_stores.hpp"
#include "portable/diagnostics/report.hpp"
#include "portable/diagnostics/ring.hpp"
#include "portable/diagnostics/save_dialog.hpp"
#include "portable/update/build_version.hpp"
#include "portable/update/updater_host.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/busy_gate.hpp"
#include "rt/clock.hpp"

namespace qm::app::api {

inline constexpr std::chrono::seconds kNetworkCheckGap{5};
inline constexpr std::chrono::seconds kExportGap{2};
inline constexpr std::chrono::seconds kReleasePageGap{2};
// How long openReleasePage waits for the desktop's launcher before it answers "notAvailable".
inline constexpr std::chrono::seconds kReleasePageWait{10};

// What an export reads beside the stores.
struct DiagnosticsContext {
    std::filesystem::path data_folder;
    portable::diagnostics::ReportApp app;
    std::shared_ptr<const portable::diagnostics::DiagnosticsRing> ring;  // none: the log section is empty
    // Shows the save dialog; none: exportDiagnostics is not available.
    std::shared_ptr<portable::diagnostics::SaveDialogService> save_dialog;
    std::shared_ptr<rt::BusyGate> export_gate = rt::new_busy_gate(kExportGap);
};

// Hands an address to the system's page opener (app/openers.hpp) and returns at once; the opening answers
// true when the page was handed over.
using PageOpener = std::function<PageOpening(const std::string& address)>;

// The release page: the release-hosting service's host name and the repository path, its gate and opener.
struct ReleasePage {
    std::string host;        // empty: no release source, the page is not available
    std::string repository;  // "owner/name"
    std::shared_ptr<rt::BusyGate> gate = rt::new_busy_gate(kReleasePageGap);
    PageOpener opener;  // none: not available
};

// The reply form of the last successful network check, for the diagnostics report.
struct LastNetworkReport {
    mutable std::mutex mutex;
    std::optional<portable::diagnostics::NetworkSummary> report;
};

// The dispatcher's shared part of the API host.
struct ApiHost {
    std::shared_ptr<rt::BlockingPool> blocking;
    std::string fingerprint;  // the ShortId text of this peer's key
    std::string app_version = portable::update::build_version_text();
    // The gates' monotonic instants and the export's wall time.
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    DiagnosticsContext diagnostics;
    ReleasePage release_page;
    std::shared_ptr<rt::BusyGate> network_check_gate = rt::new_busy_gate(kNetworkCheckGap);
    // Filled by the engine start (the application handle's slot is this one).
    std::shared_ptr<bridge::NetworkCheckSlot> network_check = std::make_shared<bridge::NetworkCheckSlot>();
    // The engine's check of the bound endpoint; tests put their own.
    std::function<std::shared_ptr<NetworkCheck>(std::shared_ptr<transport::TransportEndpoint>)>
        check_for_endpoint = endpoint_network_check;
    LastNetworkReport last_network_report;
    // The update check, install and cancel, and the last verified release for the report; none: the update
    // commands are not available.
    std::shared_ptr<portable::update::UpdaterHost> updater;
    // The command API's own notice sender, never throttled (a failure is its standard-error line).
    std::function<void(bridge::AppNotice)> notice_now;
};

struct DispatchOutcome {
    std::vector<node::NodeCommand> commands;
    std::variant<AppReply, AppCommandError> answer;
};

// Setup's hook-up of the back office: the fingerprint text; the diagnostics context (data folder, report
// record, ring and the save dialog); the updater; the release page from the updater's release source with
// the page opener. A part given as none leaves its commands answering "notAvailable".
void attach_back_office(ApiHost& host, const BackOffice& office,
                        std::shared_ptr<portable::diagnostics::SaveDialogService> save_dialog,
                        PageOpener opener);

asio::awaitable<DispatchOutcome> api_dispatcher_task(AppCommand command, std::shared_ptr<ApiHost> host,
                                                     std::shared_ptr<portable::AppStores> stores);

// A settings change's engine command as the engine takes it.
node::NodeCommand to_node_command(const portable::EngineCommand& command);

}  // namespace qm::app::api
