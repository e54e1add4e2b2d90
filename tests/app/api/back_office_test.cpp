// Setup's back office hooked to the command API's host: real stores in a temporary data folder, the
// process's diagnostics log, the updater made as the application makes it (only its HTTPS client scripted),
// its periodic check on a runtime whose clock the test moves, and the commands through the dispatcher.
#include "app/back_office.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/api/app_operations.hpp"
#include "portable/diagnostics/ring_sink.hpp"
#include "portable/update/build_version.hpp"
#include "portable/update/swap.hpp"
#include "sys/log.hpp"
#include "support/scripted_save_dialog.hpp"

namespace qm::app::api {
namespace {

using namespace std::chrono_literals;
using Answer = std::pair<bool, std::string>;

// The constructor prepares the data folder and the stores, runs init_stores_and_logging, then
// attaches the result to the host; run sends one command through the dispatcher, and sent gives
// the events raised so far. The emit, client and page callbacks capture this, so a rig has to stay
// at one address; the mutex and the atomic see to that by making it neither copyable nor movable.
struct HookupRig {
    std::filesystem::path folder;
    std::shared_ptr<portable::AppStores> stores = std::make_shared<portable::AppStores>();
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    // Timers on this runtime follow the virtual clock, so a periodic wait ends when a test
    // advances the clock, not when real time passes.
    std::unique_ptr<rt::Runtime> shell_rt = std::move(*rt::Runtime::start("shell-rt", clock));
    std::shared_ptr<rt::BlockingPool> blocking = std::make_shared<rt::BlockingPool>("shell-blocking", 2);
    std::shared_ptr<bridge::CallbackAppHandle> app = std::make_shared<bridge::CallbackAppHandle>();
    std::shared_ptr<portable::diagnostics::ScriptedSaveDialog> dialog =
        std::make_shared<portable::diagnostics::ScriptedSaveDialog>();
    std::mutex mutex;
    std::vector<std::string> events;  // "name payload"
    std::vector<std::string> opened;
    // Counts calls of the client factory. Atomic, because the test thread polls it while the
    // periodic check may be running on the runtime.
    std::atomic<int> clients{0};
    proto::PeerId key{};
    std::shared_ptr<ApiHost> host = std::make_shared<ApiHost>();
    BackOffice office;

    // The build's release source with a key of the test's own, or with none (the 32 zero bytes of a build
    // given no keys), whatever this build was given.
    static portable::update::UpdaterConfig release_config(bool keyed) {
        auto config = portable::update::shipped_updater_config();
        // Both keys are cleared before one is set, so the spare stays zero in the keyed case too
        // and the main key alone makes the difference between the two configurations.
        config.main_key.fill(0);
        config.spare_key.fill(0);
        if (keyed) {
            std::array<std::uint8_t, 64> secret{};
            // libsodium writes the public half into the config and the 64-byte secret half into a
            // local that is dropped on return, so every keyed rig has a fresh key.
            crypto_sign_keypair(config.main_key.data(), secret.data());
        }
        return config;
    }

    explicit HookupRig(portable::settings::UpdateCheck update_check = portable::settings::UpdateCheck::Manual,
                       bool keyed = true) {
        // The rig's address is part of the name, so two rigs alive in one process get different
        // folders. An address can come round again, hence the removal of whatever an earlier rig
        // left there.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("back_office_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "data");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // setup reads it.
        std::ofstream(folder / "data" / "seen_viewers.json") << "[]";  // not an object: set aside
        stores->data.settings_path = folder / "data" / "settings.json";
        stores->data.blocklist_path = folder / "data" / "blocklist.json";
        stores->data.known_streamers_path = folder / "data" / "known_streamers.json";
        // The setting has to be in the stores before init_stores_and_logging runs, so that
        // whatever setup starts finds it there.
        stores->data.settings.update_check = update_check;
        key.bytes.fill(0x42);
        app->emit = [this](std::string_view label, std::string_view event, std::string payload) {
            std::lock_guard lock(mutex);
            // An entry is label, event and payload joined by single spaces, as in: main app-event
            // {"type":"updateFailed","reason":"cancelled"}.
            events.push_back(std::string(label) + " " + std::string(event) + " " + payload);
            return std::expected<void, std::string>();
        };
        office = init_stores_and_logging(
            {.data_folder = folder / "data",
             .location = portable::DataFolderKind::AppData,
             .stores = stores,
             .public_key = key,
             .blocking = blocking,
             .runtime = shell_rt->handle(),
             .app = app,
             .error_box = {},
             .install_log = {},
             .make_update_client = [this]() -> std::expected<std::unique_ptr<portable::update::UpdateClient>,
                                                             portable::update::UpdateError> {
                 // The attempt is counted first and then fails as Unreachable, so a check gets as
                 // far as asking for a client and stops there without using the network.
                 ++clients;
                 return std::unexpected(
                     portable::update::UpdateError::of(portable::update::UpdateErrorKind::Unreachable));
             },
             .updater_config = release_config(keyed)});
        host->blocking = blocking;
        // The opener records the address and answers success at once, so no browser starts and the
        // command does not have to wait.
        attach_back_office(*host, office, dialog, [this](const std::string& address) {
            std::lock_guard lock(mutex);
            opened.push_back(address);
            return PageOpening::settled(true);
        });
    }
    ~HookupRig() {
        // The runtime stops first, while the members its tasks reach through this still exist and
        // before the folder under them is removed.
        shell_rt->shutdown();
        std::filesystem::remove_all(folder);
    }
    // Runs one command without arguments as a task on the shell runtime and blocks for up to 20 s
    // of real time, since the virtual clock does not move by itself. A reply gives true with its
    // JSON, a command error gives false with the error's JSON, and a task that did not finish or
    // gave nothing gives false with "no outcome".
    Answer run(AppCommandKind kind) {
        auto task = shell_rt->handle().spawn(api_dispatcher_task(AppCommand{kind, {}}, host, stores));
        auto outcome = task.join_blocking(std::chrono::steady_clock::now() + 20s);
        if (!outcome || !*outcome) return {false, "no outcome"};
        if (const auto* reply = std::get_if<AppReply>(&(*outcome)->answer))
            return {true, write_app_reply(*reply)};
        return {false, app_command_error_json(std::get<AppCommandError>((*outcome)->answer))};
    }
    // Copies under the lock, so the caller can compare the list while callbacks may still add to
    // the original.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(BackOffice, TheCommandsThatWaitedForSetupAnswer) {
    HookupRig rig;
    EXPECT_EQ(rig.run(AppCommandKind::ListLayouts),
              (Answer{true, R"({"type":"layouts","layouts":[],"defaultLayout":null})"}))
        << "the saved layouts are loaded (absent: empty)";
    // Setup renamed the constructor's malformed file instead of deleting it or failing on it.
    EXPECT_TRUE(std::filesystem::exists(rig.folder / "data" / "seen_viewers.json.bad"));
    EXPECT_EQ(rig.run(AppCommandKind::OwnIdentity),
              (Answer{true, R"({"type":"identity","fingerprint":")" +
                                proto::short_id_text(proto::key_fingerprint(rig.key)) +
                                R"(","appVersion":")" + portable::update::build_version_text() + R"("})"}))
        << "the build's version";
    EXPECT_EQ(rig.office.report_app.version, portable::update::build_version_text());

    // The release page from the build's release source, through the page opener.
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), (Answer{true, R"({"type":"done"})"}));
    const auto& config = rig.office.updater->config;
    EXPECT_EQ(rig.opened, std::vector<std::string>{"https://" + config.source_host + "/" +
                                                   config.repository_path + "/releases/latest"});

    // The updater: a check through its client, no install without an offer, a cancel raising its event.
    const auto checked = rig.run(AppCommandKind::CheckForUpdate);
    // A failed check is still an answered command: the pair's flag is true and the failure stands
    // in the status.
    EXPECT_EQ(checked,
              (Answer{true, R"({"type":"update","status":{"type":"failed","reason":"unreachable"}})"}));
    EXPECT_EQ(rig.clients, 1);
    EXPECT_EQ(rig.run(AppCommandKind::InstallUpdate), (Answer{false, "\"notAvailable\""}));
    EXPECT_EQ(rig.run(AppCommandKind::CancelUpdate), (Answer{true, R"({"type":"done"})"}));
    // The whole list is compared, so this also shows that the failed check and the refused install
    // raised no event of their own.
    EXPECT_EQ(rig.sent(),
              std::vector<std::string>{R"(main app-event {"type":"updateFailed","reason":"cancelled"})"});

    // The install's precheck reads the running file and the temporary folder.
    const auto& swap = *rig.office.updater->swap_host;
    EXPECT_EQ(swap.executable, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_EQ(swap.created_file, rig.folder / "data" / "created.json");
    EXPECT_EQ(swap.temp_folder, std::filesystem::canonical(std::filesystem::temp_directory_path()));
    // The answer depends on where this build stands: a checkout under the temporary folder runs from it.
    const auto ready = swap.preflight();
    // The added slash keeps the prefix to whole folder names: with /tmp as the temporary folder,
    // /tmp/build/x is under it and /tmpfiles/x is not.
    if (swap.executable.native().starts_with(swap.temp_folder.native() + "/")) {
        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error().kind, portable::update::UpdateErrorKind::RunningFromTemp);
    } else {
        EXPECT_TRUE(ready.has_value());
    }
}

TEST(BackOffice, TheExportHoldsTheLogWrittenSinceSetup) {
    HookupRig rig;
    static const sys::Log log("quillmere_app::hookup_test");
    log.info("hook-up marker line");
    const auto target = rig.folder / "report.txt";
    // The path is scripted before the command runs, because the export asks the dialog for it
    // while it is running.
    rig.dialog->script(target);
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics),
              (Answer{true, R"({"type":"exported","result":{"type":"saved","fileName":"report.txt"}})"}));
    std::ifstream in(target);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("quillmere_app/hookup_test: hook-up marker line"), std::string::npos) << text;
    EXPECT_NE(text.find("AppData"), std::string::npos) << "the data folder's location word";
}

TEST(BackOffice, ThePeriodicCheckRunsOnTheShellRuntimeOnlyWhenTheSettingIsAuto) {
    for (auto setting : {portable::settings::UpdateCheck::Manual, portable::settings::UpdateCheck::Auto}) {
        HookupRig rig(setting);
        const int expected = setting == portable::settings::UpdateCheck::Auto ? 1 : 0;
        // Polls for about 4 s of real time until a task is asleep on the virtual clock. Advancing
        // earlier would move time before the alarm exists, and the alarm would then count from the
        // later time.
        const auto wait_for_alarm = [&] {
            for (int i = 0; i < 4000 && rig.clock->pending_alarms() == 0; ++i)
                std::this_thread::sleep_for(1ms);
            ASSERT_GT(rig.clock->pending_alarms(), 0u);
        };
        wait_for_alarm();  // the task waits for its first minute
        rig.clock->advance(59s);
        // Real time for the runtime to act on the new clock value; without it a check started too
        // early could be missed by the next line.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(rig.clients, 0) << "nothing before the first minute";
        rig.clock->advance(1s);
        // With Manual the expected count is 0, so this loop ends at once; with Auto it waits for
        // the one check that is due at 60 s.
        for (int i = 0; i < 4000 && rig.clients < expected; ++i) std::this_thread::sleep_for(1ms);
        wait_for_alarm();
        rig.clock->advance(300s);  // a manual setting looks again after 300 s
        wait_for_alarm();
        // At 360 s of virtual time Auto still stands at one check and Manual at none.
        EXPECT_EQ(rig.clients, expected);
        EXPECT_TRUE(rig.sent().empty()) << "a failed check sends nothing";
    }
}

// A build given no release keys: the check answers that updates are not available here without building a
// client, and the periodic check never runs, whatever the setting.
TEST(BackOffice, ABuildWithoutReleaseKeysNeverAsksForUpdates) {
    HookupRig rig(portable::settings::UpdateCheck::Auto, false);
    EXPECT_EQ(rig.run(AppCommandKind::CheckForUpdate),
              (Answer{true, R"({"type":"update","status":{"type":"failed","reason":"notAvailable"}})"}));
    EXPECT_EQ(rig.run(AppCommandKind::InstallUpdate), (Answer{false, "\"notAvailable\""}));
    // Moves the clock 1200 s in all, well past the first minute at which a keyed build with this
    // setting makes its check.
    for (int i = 0; i < 4; ++i) {
        rig.clock->advance(300s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rig.clock->pending_alarms(), 0u) << "no periodic task waits to check";
    EXPECT_EQ(rig.clients, 0);
    EXPECT_TRUE(rig.sent().empty());
}

}  // namespace
}  // namespace qm::app::api
