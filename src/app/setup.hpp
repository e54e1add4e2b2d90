#pragma once
// The setup hook: what runs on the main thread once the loop exists, in a fixed order: the platform facts
// and the start-up audio mode, the media host, the application state, the shared records, the main window,
// and last the engine start (only when the media host started).
//
// Guarantees:
// - A media host that does not start is one line "Quillmere: <text>" on standard error; the engine is then
//   unavailable and no `engine-start` runs, but the window still opens.
// - `link-dispatch` (the deep-link inbox's reader) starts before the window, when there is an inbox and an
//   application handle; a thread that cannot start is "Quillmere: link-dispatch thread: <error>" and the
//   inbox's items then wait for ever.
// - In smoke-test mode the thread `smoke` waits for the page and prints its report (app/smoke), then asks the
//   shell to exit with the report's code; the window's hooks feed it. A thread that cannot start is
//   "Quillmere: smoke thread: <error>" and the start goes on as a normal one.
// - The back office (app/back_office: the log ring, the late stores, the updater and its periodic check on
//   the shell's runtime) is made after the smoke thread and handed to `register_host`, which makes the API
//   host of it; without `register_host` none of it is made.
// - Outside smoke-test mode, `link-registration` then keeps the link scheme pointing at this executable
//   (app/link_registration); a thread that cannot start is "Quillmere: link-registration thread: <error>".
// - A window that cannot be built stops the media host and fails the setup (the process ends).
// - The settings' audio mode, when the loader left it to be chosen, and the game-audio flag are written into
//   the stores before anything else sees them (`settle_startup_audio`); the page's settings then show the
//   mode the engine starts with.
// - `engine-start` is stored in the exit state, so that an exit while it runs waits for it. It is given the
//   engine's start arguments (`engine_start_args`, made in the first step, completed with the seen viewers
//   of the late stores just before the thread starts) and starts the engine (app/bridge/engine_start.hpp);
//   without the application's handle it hands the media host to the orderly stop and marks the engine
//   unavailable. Without a media host the arguments are released at once (the key wiped).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/back_office.hpp"
#include "app/bridge/app_handle.hpp"
#include "app/bridge/copy_request.hpp"
#include "app/bridge/engine_state.hpp"
#include "app/engine_start_args.hpp"
#include "app/instance_shared.hpp"
#include "app/link_registration.hpp"
#include "app/main_window.hpp"
#include "app/media_host.hpp"
#include "app/platform_facts.hpp"
#include "app/shell_runtime.hpp"
#include "portable/app_stores.hpp"
#include "portable/settings/settings.hpp"
#include "sys/hardening.hpp"

namespace qm::app::bridge {
struct LaunchOptions;
}

namespace qm::app {

// The application's shared state, registered with the shell as "state".
struct AppState {
    std::string display_name;
    bool game_audio_supported{false};
    portable::settings::AudioMode startup_audio_mode{portable::settings::AudioMode::AllPcAudio};
    EngineSlot engine;
    std::shared_ptr<portable::AppStores> stores;
    // Stamped by the page's copyInvite, read by the event forwarder.
    std::shared_ptr<bridge::InviteCopyRequest> copy_request = std::make_shared<bridge::InviteCopyRequest>();
    PendingNotices pending_notices;
};

struct SetupInput {
    std::shared_ptr<portable::AppStores> stores;
    std::optional<portable::Identity> identity;  // the loaded identity key; the engine starts only with it
    std::filesystem::path data_folder;
    portable::DataFolderKind data_folder_kind{portable::DataFolderKind::ExeFolder};
    std::vector<std::string> startup_notices;
    std::shared_ptr<InstanceShared> shared;
    std::shared_ptr<ExitState> exit_state;
    // The shell's runtime (application commands, update tasks); none in tests that need none.
    std::shared_ptr<ShellRuntime> shell_runtime;
    // The shell's blocking threads (the update client, the swap).
    std::shared_ptr<rt::BlockingPool> blocking;
    bool smoke_test{false};
    // The process's hardening at entry, for the smoke report.
    nlohmann::json hardening_summary = nlohmann::json::object();
    bool interactive{true};
};

// What setup uses of the world beyond the shell, replaceable in tests.
struct SetupServices {
    std::function<PlatformFacts()> facts = [] { return platform_facts(); };
    std::function<std::expected<MediaHost, MediaHostError>()> start_media = [] { return start_media_host(); };
    // Installs the crash handlers again after the media start; true when another handler had replaced them.
    std::function<bool()> reinstall_crash_filter = [] {
        const bool replaced = !sys::crash_handlers_installed();
        sys::install_crash_handlers();
        return replaced;
    };
    // Registers a shared value with the shell (the first of a type wins).
    std::function<void(std::shared_ptr<AppState>)> register_state;
    std::function<void(std::shared_ptr<InstanceShared>)> register_shared;
    // Tells the page the engine's state.
    std::function<void(EngineState)> engine_state_changed;
    // The application as the engine bridge and `link-dispatch` reach it; with it (and an identity)
    // `engine-start` starts the engine, which then tells the page its state itself.
    std::shared_ptr<bridge::AppHandle> app;
    LinkDispatchTime link_dispatch_time;
    // Takes the back office and makes the API host ("host") of it.
    std::function<void(BackOffice)> register_host;
    // The error box from any thread (the update install's).
    std::function<void(const std::string&)> error_box;
    // The link scheme's registration on `link-registration` (not in smoke-test mode); none: not started.
    std::optional<LinkRegistrationPorts> link_registration;
    // Seams of the back office, the real ones when empty.
    std::function<std::shared_ptr<portable::diagnostics::DiagnosticsRing>()> install_log;
    portable::update::UpdateClientFactory make_update_client;
    // Adjusts the engine's launch (its clock, bind, resolver and sides) before the start; none: the real one.
    std::function<void(bridge::LaunchOptions&)> adjust_engine_launch;
};

std::expected<void, std::string> setup(ShellPort& shell, SetupInput input, SetupServices services = {});

}  // namespace qm::app
