// The gated operations through the dispatcher task on a runtime of its own: the network check on a second
// runtime (the engine's) with a scripted check, the export with real stores, a scripted save dialog and real
// files in a temporary folder, the release page with a recording opener; every gate on a virtual clock.
#include "app/api/app_operations.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "portable/update/updater_host.hpp"
#include "rt/timer.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "support/scripted_save_dialog.hpp"

namespace qm::app::api {
namespace {

using namespace std::chrono_literals;
using Answer = std::pair<bool, std::string>;  // resolved, and the reply's or the code's JSON

// A network check that takes `takes` on its runtime's clock and then reports, reports nothing, or throws.
class ScriptedCheck final : public NetworkCheck {
  public:
    enum class End { Report, NoReport, Throw };
    std::atomic<int> started{0};
    std::atomic<End> end{End::Report};
    rt::Duration takes{1s};
    std::optional<rt::Duration> limit;
    transport::NetworkReport report;

    asio::awaitable<std::optional<transport::NetworkReport>> run_network_check(rt::Duration given) override {
        limit = given;
        // The end is fixed before the test hears of the start, so an advance that comes first still counts.
        const auto end_at = rt::clock_for(co_await asio::this_coro::executor)->now() + takes;
        ++started;
        co_await rt::sleep_until(end_at);
        if (end == End::Throw) throw std::runtime_error("probe failed");
        if (end == End::NoReport) co_return std::nullopt;
        co_return report;
    }
};

// The shell's runtime running the dispatcher, the engine's runtime running the check, both on one virtual
// clock that the gates read too; real stores in a temporary folder.
struct OperationsRig {
    // Declared before engine_rt, whose initialiser passes it on. The shell's runtime is started
    // without it; the constructor hands the clock to the host instead, and the gates are timed by
    // that.
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    std::unique_ptr<rt::Runtime> shell_rt = std::move(*rt::Runtime::start("shell-rt"));
    std::unique_ptr<rt::Runtime> engine_rt = std::move(*rt::Runtime::start("node-rt", clock));
    std::shared_ptr<ApiHost> host = std::make_shared<ApiHost>();
    std::shared_ptr<portable::AppStores> stores = std::make_shared<portable::AppStores>();
    std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
    std::filesystem::path folder;

    OperationsRig() {
        // The rig's own address keeps two rigs alive in one process apart. The same address can
        // come back in a later run, so whatever is left there is removed first.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("app_operations_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "data");
        host->clock = clock;
        host->blocking = std::make_shared<rt::BlockingPool>("api-jobs", 2);
        host->diagnostics.data_folder = folder / "data";
        host->diagnostics.app.version = "0.1.0";
        stores->data.settings_path = folder / "data" / "settings.json";
        stores->data.blocklist_path = folder / "data" / "blocklist.json";
        stores->data.known_streamers_path = folder / "data" / "known_streamers.json";
        // Ten rows, two more than a reply carries. Row 0 is the home relay and has no latency; row
        // i has 1500 * i microseconds, so row 1 is shown as 1 ms and row 7, with 10500, as 10.
        for (int i = 0; i < 10; ++i) {
            transport::RelayRow row;
            row.url = "https://r" + std::to_string(i) + ".example/relay";
            if (i > 0) row.latency = std::chrono::microseconds(1500 * i);
            row.home = i == 0;
            row.status =
                i == 9 ? transport::RelayCheckStatus::Unreachable : transport::RelayCheckStatus::Healthy;
            check->report.relays.push_back(row);
        }
        check->report.public_ipv4 = p2p::SocketAddr(asio::ip::make_address("11.0.0.1"), 4000);
    }
    // Both runtimes stop before the folder goes, so that no task of theirs is working on its
    // files. Some tests have already shut one down, so shutdown has to bear being called twice.
    ~OperationsRig() {
        shell_rt->shutdown();
        engine_rt->shutdown();
        std::filesystem::remove_all(folder);
    }

    // The endpoint is null because the replaced factory ignores it and returns the scripted check.
    // The slot keeps a handle of the current engine_rt, so a test that replaces that runtime must
    // call this again.
    void fill_slot() {
        host->network_check->put({nullptr, engine_rt->handle()});
        host->check_for_endpoint = [check = check](auto) { return check; };
    }
    // Returns at once with the task's handle, for commands that can end only after the test has
    // done something, such as advancing the clock. The fields are left empty, so this suits
    // commands without arguments.
    rt::JoinHandle<DispatchOutcome> start(AppCommandKind kind) {
        return shell_rt->handle().spawn(api_dispatcher_task(AppCommand{kind, {}}, host, stores));
    }
    // Waits up to 20 s of real time, whatever the virtual clock says. The outer level is empty
    // when the wait ran out, the inner one when the task was dropped. Both become "no outcome",
    // which is not JSON and cannot be mistaken for a command's error.
    static Answer answer_of(rt::JoinHandle<DispatchOutcome>& task) {
        auto outcome = task.join_blocking(std::chrono::steady_clock::now() + 20s);
        if (!outcome || !*outcome) return {false, "no outcome"};
        if (const auto* reply = std::get_if<AppReply>(&(*outcome)->answer))
            return {true, write_app_reply(*reply)};
        return {false, app_command_error_json(std::get<AppCommandError>((*outcome)->answer))};
    }
    // Blocks the test's thread, so the test cannot advance the clock meanwhile: a command that
    // waits for virtual time must go through start.
    Answer run(AppCommandKind kind) {
        auto task = start(kind);
        return answer_of(task);
    }
    // Polls for about 20 s of real time. A test calls this before it advances the clock; otherwise
    // the check could begin after the advance and fix its end too late. The ASSERT returns from
    // this helper only, not from the test.
    void wait_for_checks(int count) const {
        for (int i = 0; i < 20000 && check->started < count; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(check->started, count);
    }
    // The presence of a tally is what the export takes as live. The lock is needed because a
    // dialog calls this in the middle of an export.
    void go_live() {
        std::lock_guard lock(stores->mutex);
        stores->data.stream_tally.emplace();
    }
};

const Answer kBusy{false, "\"busy\""};
const Answer kNotAvailable{false, "\"notAvailable\""};

TEST(RunNetworkCheck, OneCheckAtATimeFiveSecondsApartWithTheFirstEightRows) {
    OperationsRig rig;
    // This refusal and the accepted start below happen at the same virtual instant, so a command
    // that found the slot empty must not have used up the 5 s.
    EXPECT_EQ(rig.run(AppCommandKind::RunNetworkCheck), kNotAvailable) << "before the engine started";
    EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate)) << "an empty slot leaves the gate open";

    rig.fill_slot();
    auto first = rig.start(AppCommandKind::RunNetworkCheck);
    rig.wait_for_checks(1);
    EXPECT_EQ(rig.run(AppCommandKind::RunNetworkCheck), kBusy) << "while the first runs";
    rig.clock->advance(1s);
    auto [resolved, json] = OperationsRig::answer_of(first);
    ASSERT_TRUE(resolved) << json;
    EXPECT_EQ(rig.check->limit, rt::Duration(10s));
    const auto reply = Json::parse(json);
    EXPECT_EQ(reply["type"], "networkReport");
    ASSERT_EQ(reply["report"]["relays"].size(), 8u) << "the first 8 of 10 rows";
    // Compared as text, which also pins the order of the keys; lookups in the parsed value would
    // not.
    EXPECT_TRUE(json.starts_with(
        R"({"type":"networkReport","report":{"relays":[{"host":"r0.example","status":"healthy","home":true,)"
        R"("latencyMs":null},{"host":"r1.example","status":"healthy","home":false,"latencyMs":1},)"))
        << json;
    EXPECT_EQ(reply["report"]["relays"][7]["latencyMs"], 10);
    EXPECT_EQ(reply["report"]["publicIpv4"], true);
    EXPECT_EQ(reply["report"]["publicIpv6"], false);
    EXPECT_EQ(reply["report"]["portMapping"], "unknown");
    {
        std::lock_guard lock(rig.host->last_network_report.mutex);
        ASSERT_TRUE(rig.host->last_network_report.report);
        EXPECT_EQ(rig.host->last_network_report.report->relays.size(), 8u) << "the copy kept has the same 8";
    }
    EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate));
    // The gap counts from the start: 1 s has gone by in the check, so this brings it to 5 s less 1
    // ns.
    rig.clock->advance(4s - 1ns);
    EXPECT_EQ(rig.run(AppCommandKind::RunNetworkCheck), kBusy) << "ended, but 5 s have not passed";
    EXPECT_EQ(rig.run(AppCommandKind::RunNetworkCheck), kBusy) << "refusals never move the last start";
    // Exactly 5 s after the first start. Had one of the two refusals counted as a start, the next
    // command would be busy too.
    rig.clock->advance(1ns);
    auto second = rig.start(AppCommandKind::RunNetworkCheck);
    rig.wait_for_checks(2);
    rig.clock->advance(1s);
    EXPECT_TRUE(OperationsRig::answer_of(second).first);
}

TEST(RunNetworkCheck, NoReportAFailedCheckAndAnEngineStopAnswerNotAvailableAndFreeTheGate) {
    OperationsRig rig;
    rig.fill_slot();
    int checks = 0;
    for (auto end : {ScriptedCheck::End::NoReport, ScriptedCheck::End::Throw}) {
        rig.check->end = end;
        auto task = rig.start(AppCommandKind::RunNetworkCheck);
        rig.wait_for_checks(++checks);
        rig.clock->advance(1s);
        EXPECT_EQ(OperationsRig::answer_of(task), kNotAvailable);
        EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate));
        rig.clock->advance(4s);  // the next check is not refused on this one's account
    }
    {
        std::lock_guard lock(rig.host->last_network_report.mutex);
        EXPECT_FALSE(rig.host->last_network_report.report);
    }

    rig.check->end = ScriptedCheck::End::Report;
    auto stopped = rig.start(AppCommandKind::RunNetworkCheck);
    rig.wait_for_checks(++checks);
    EXPECT_TRUE(rt::is_busy(*rig.host->network_check_gate));
    // Nothing advances the clock here: the answer has to come from the check being dropped with
    // its runtime, while the dispatcher lives on in the shell's.
    rig.engine_rt->shutdown();  // the engine stops during the check
    EXPECT_EQ(OperationsRig::answer_of(stopped), kNotAvailable);
    EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate));

    // The next engine start refills the slot; a check after the gate's interval is accepted.
    rig.engine_rt = std::move(*rt::Runtime::start("node-rt", rig.clock));
    rig.fill_slot();
    // No virtual time has passed since the stopped check began, so its full 5 s are still to go.
    rig.clock->advance(5s);
    auto again = rig.start(AppCommandKind::RunNetworkCheck);
    rig.wait_for_checks(++checks);
    rig.clock->advance(1s);
    EXPECT_TRUE(OperationsRig::answer_of(again).first);
}

TEST(RunNetworkCheck, ATaskDroppedBeforeItRanReleasesItsHold) {
    OperationsRig rig;
    auto hold = rt::try_enter_busy_gate(rig.host->network_check_gate, rig.clock->now());
    ASSERT_TRUE(hold);
    rig.engine_rt->shutdown();
    // The runtime is already shut down, so the task never runs and is destroyed as it stands;
    // destroying the hold it owns is what opens the gate.
    auto task = spawn_app_host_task(rig.engine_rt->handle(), rig.check, std::move(*hold));
    EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate));
    EXPECT_FALSE(task.join_blocking(std::nullopt)->has_value());
    // fill_slot was not called in this test, so no factory holds a second reference to the check.
    EXPECT_EQ(rig.check.use_count(), 1) << "the task's reference is gone too";
}

// A dialog that answers from a script and can make the stream go live while it is open.
class LiveDuringDialog final : public portable::diagnostics::SaveDialogService {
  public:
    explicit LiveDuringDialog(OperationsRig& rig, std::filesystem::path answer)
        : rig_(rig), answer_(answer) {}
    // Runs while the export waits for a target. go_live locks the stores, so the export must not
    // keep them locked while its dialog is open, or this would never return.
    std::optional<std::filesystem::path> choose_target(std::string_view) noexcept override {
        rig_.go_live();
        return answer_;
    }

  private:
    OperationsRig& rig_;
    std::filesystem::path answer_;
};

TEST(ExportDiagnostics, LiveCancelledAndGatedAnswers) {
    OperationsRig rig;
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics), kNotAvailable) << "no save dialog given";
    auto dialog = std::make_shared<portable::diagnostics::ScriptedSaveDialog>();
    rig.host->diagnostics.save_dialog = dialog;

    rig.go_live();
    // Neither this refusal nor the one above may count against the 2 s gap, as the clock stands
    // still until the cancelled export below has been let in.
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics),
              (Answer{true, R"({"type":"exported","result":{"type":"refusedWhileLive"}})"}));
    EXPECT_TRUE(dialog->asked().empty()) << "no dialog while live";
    rig.stores->data.stream_tally.reset();

    dialog->script(std::nullopt);
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics),
              (Answer{true, R"({"type":"exported","result":{"type":"cancelled"}})"}));
    EXPECT_EQ(dialog->asked(), std::vector<std::string>{"quillmere-diagnostics-20260101-000000.txt"});
    EXPECT_FALSE(rt::is_busy(*rig.host->diagnostics.export_gate)) << "the gate is released";
    // A cancelled export does count: the next one is let in 2 s after it, and not 1 ns earlier.
    rig.clock->advance(2s - 1ns);
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics), kBusy);
    rig.clock->advance(1ns);
    dialog->script(std::nullopt);
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics).first, true);

    rig.clock->advance(2s);
    const auto target = rig.folder / "late.txt";
    // The tally was reset above, so the look before the dialog passes and the one after it must
    // refuse.
    rig.host->diagnostics.save_dialog = std::make_shared<LiveDuringDialog>(rig, target);
    EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics),
              (Answer{true, R"({"type":"exported","result":{"type":"refusedWhileLive"}})"}))
        << "live again after the dialog";
    EXPECT_FALSE(std::filesystem::exists(target)) << "no file is written";
}

TEST(ExportDiagnostics, TheChosenTargetIsCheckedThenWritten) {
    OperationsRig rig;
    auto dialog = std::make_shared<portable::diagnostics::ScriptedSaveDialog>();
    rig.host->diagnostics.save_dialog = dialog;
    // The last extension decides, in upper or lower case: report.txt.log fails and Report.TXT
    // passes. A name of .txt alone is refused, and so is a good name inside the data folder. A
    // missing parent folder is answered with saveFailed instead of invalidInput. The reply names
    // the file without its folder.
    const std::pair<std::filesystem::path, Answer> rows[] = {
        {rig.folder / "report.txt.log", {false, "\"invalidInput\""}},
        {rig.folder / "report", {false, "\"invalidInput\""}},
        {rig.folder / ".txt", {false, "\"invalidInput\""}},
        {rig.folder / "data" / "notes.txt", {false, "\"invalidInput\""}},
        {rig.folder / "missing" / "report.txt", {false, "\"saveFailed\""}},
        {rig.folder / "Report.TXT",
         {true, R"({"type":"exported","result":{"type":"saved","fileName":"Report.TXT"}})"}},
    };
    for (const auto& [target, expected] : rows) {
        dialog->script(target);
        EXPECT_EQ(rig.run(AppCommandKind::ExportDiagnostics), expected) << target;
        EXPECT_FALSE(rt::is_busy(*rig.host->diagnostics.export_gate));
        rig.clock->advance(2s);
    }
    std::ifstream written(rig.folder / "Report.TXT");
    std::string first_line;
    std::getline(written, first_line);
    EXPECT_EQ(first_line, "Quillmere diagnostics");
}

// A dialog that stays open until the test closes it.
class HeldDialog final : public portable::diagnostics::SaveDialogService {
  public:
    // Holds a blocking job, not the shell's runtime, until close is called. Waiting on the flag
    // and not just on the signal means that a close that comes first is not lost.
    std::optional<std::filesystem::path> choose_target(std::string_view) noexcept override {
        std::unique_lock lock(mutex);
        shown = true;
        shown_cv.notify_all();
        closed_cv.wait(lock, [&] { return closed; });
        return std::nullopt;
    }
    void wait_shown() {
        std::unique_lock lock(mutex);
        shown_cv.wait(lock, [&] { return shown; });
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        closed_cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable shown_cv, closed_cv;
    bool shown{false}, closed{false};
};

TEST(ExportDiagnostics, ATaskDroppedAtShutDownWithItsDialogOpenFreesTheGate) {
    OperationsRig rig;
    auto dialog = std::make_shared<HeldDialog>();
    rig.host->diagnostics.save_dialog = dialog;
    auto task = rig.start(AppCommandKind::ExportDiagnostics);
    dialog->wait_shown();
    EXPECT_TRUE(rt::is_busy(*rig.host->diagnostics.export_gate));
    // Shutting down drops the command's task while the dialog is still open in its job. The gate
    // must open with the task and not wait for the job, which ends only after close below.
    rig.shell_rt->shutdown();
    EXPECT_FALSE(rt::is_busy(*rig.host->diagnostics.export_gate));
    EXPECT_EQ(OperationsRig::answer_of(task), (Answer{false, "no outcome"}));
    dialog->close();  // the blocking job runs to its end
}

TEST(OpenReleasePage, HandsTheAddressOverTwoSecondsApart) {
    OperationsRig rig;
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), kNotAvailable) << "no release source";
    std::vector<std::string> opened;
    bool hands_over = true;
    rig.host->release_page.host = "releases.example";
    rig.host->release_page.repository = "quillmere/quillmere";
    rig.host->release_page.opener = [&](const std::string& address) {
        opened.push_back(address);
        return PageOpening::settled(hands_over);
    };
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), (Answer{true, R"({"type":"done"})"}));
    EXPECT_EQ(opened,
              std::vector<std::string>{"https://releases.example/quillmere/quillmere/releases/latest"});
    rig.clock->advance(1s);
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), kBusy) << "although the first has long returned";
    rig.clock->advance(1s);
    hands_over = false;
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), kNotAvailable);
    // Two launches for the last three commands: the busy one never reached the opener, the failed
    // one did.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(rt::is_busy(*rig.host->release_page.gate));
}

// A launcher that never returns on its own: the shell's runtime goes on answering other commands while the
// release page waits, the page hears "notAvailable" after the wait, and no second launcher is started until
// the first has returned.
TEST(OpenReleasePage, AHungLauncherStallsNothingAndIsGivenUpAfterItsWait) {
    OperationsRig rig;
    // Guards launches and let_go, which the launcher and the test both use. The launcher takes
    // these locals by reference, so it must have returned before the test ends.
    std::mutex mutex;
    std::condition_variable changed;
    int launches = 0;
    bool let_go = false;
    rig.host->release_page.host = "releases.example";
    rig.host->release_page.repository = "quillmere/quillmere";
    // Wrapped in a PageOpener, whose open_page returns while the launcher is still blocked;
    // calling the launcher directly would block the shell's runtime.
    rig.host->release_page.opener = [launcher = app::PageOpener([&](const std::string&) {
                                         std::unique_lock lock(mutex);
                                         ++launches;
                                         changed.notify_all();
                                         changed.wait(lock, [&] { return let_go; });
                                         return true;
                                     })](const std::string& address) { return launcher.open_page(address); };
    auto page = rig.start(AppCommandKind::OpenReleasePage);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return launches == 1; }));
    }
    EXPECT_EQ(rig.run(AppCommandKind::OwnIdentity).first, true) << "the runtime is not held by the launcher";
    // The command's wait becomes an alarm on the virtual clock. If the clock moved before the
    // alarm was set, the wait would count from the later time and the command would not have ended
    // at the point checked below.
    for (int i = 0; i < 20000 && rig.clock->pending_alarms() == 0; ++i) std::this_thread::sleep_for(1ms);
    rig.clock->advance(kReleasePageWait - 1s);
    // A short real pause, so that a command given up too early has the chance to finish and be
    // noticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(page.is_finished()) << "still within its wait";
    rig.clock->advance(1s);
    EXPECT_EQ(OperationsRig::answer_of(page), kNotAvailable);

    // The gap has passed as well, so busy can only come from the hold that lasts as long as the
    // hanging launcher.
    rig.clock->advance(kReleasePageGap);
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), kBusy) << "while the first launcher hangs";
    {
        std::lock_guard lock(mutex);
        let_go = true;
    }
    changed.notify_all();
    // The launcher returns some real time after the signal, and the gate opens only then; no step
    // of the virtual clock is involved.
    for (int i = 0; i < 20000 && rt::is_busy(*rig.host->release_page.gate); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rt::is_busy(*rig.host->release_page.gate)) << "open once the launcher has returned";
    // let_go is still true, so the second launcher returns at once. The refused command did not
    // launch, hence 2.
    EXPECT_EQ(rig.run(AppCommandKind::OpenReleasePage), (Answer{true, R"({"type":"done"})"}));
    EXPECT_EQ(launches, 2);
}

}  // namespace
}  // namespace qm::app::api

namespace qm::app::api {
namespace {

// The endpoint's own check over real QUIC: an endpoint bound on the engine's runtime (its timers on the
// virtual clock), no relays configured, so the report has no rows and the check ends at its home-relay wait.
TEST(RunNetworkCheck, TheBoundEndpointsOwnCheckAnswersThroughTheDispatcher) {
    OperationsRig rig;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    auto bound = rig.engine_rt->handle().block_on(
        transport::bind_endpoint(transport::EndpointConfig{}, p2p::SecretKey::from_seed(seed)), 10s);
    // The outer level belongs to block_on and its 10 s limit; the inner one holds the endpoint or
    // the bind error.
    ASSERT_TRUE(bound.has_value());
    ASSERT_TRUE(bound->has_value()) << transport::describe(bound->error());
    auto endpoint = std::move(**bound);
    // check_for_endpoint is left alone here, unlike in fill_slot, so the endpoint in the slot is
    // the one that runs the check.
    rig.host->network_check->put({endpoint, rig.engine_rt->handle()});

    auto task = rig.start(AppCommandKind::RunNetworkCheck);
    // The sockets work in real time and the timers in virtual time, so both move on in small
    // steps: at most 200 * 100 ms = 20 s of virtual time, twice the 10 s limit a check is given,
    // in about 1 s of real sleep.
    for (int i = 0; i < 200 && !task.is_finished(); ++i) {
        std::this_thread::sleep_for(5ms);
        rig.clock->advance(100ms);
    }
    auto [resolved, json] = OperationsRig::answer_of(task);
    ASSERT_TRUE(resolved) << json;
    const auto reply = Json::parse(json);
    EXPECT_EQ(reply["report"]["relays"], Json::array());
    EXPECT_EQ(reply["report"]["portMapping"], "unknown");
    EXPECT_FALSE(rt::is_busy(*rig.host->network_check_gate));

    {
        // The slot has its own reference to the endpoint. It is cleared before the close, so that
        // the host neither hands out a closed endpoint nor keeps it alive.
        std::lock_guard lock(rig.host->network_check->mutex);
        rig.host->network_check->engine.reset();
    }
    (void)rig.engine_rt->handle().block_on(transport::close_endpoint(*endpoint), 10s);
    endpoint.reset();
}

}  // namespace
}  // namespace qm::app::api

namespace qm::app::api {
namespace {

TEST(UpdateCommands, CheckInstallAndCancelGoThroughTheUpdater) {
    namespace update = portable::update;
    OperationsRig rig;
    for (auto kind :
         {AppCommandKind::CheckForUpdate, AppCommandKind::InstallUpdate, AppCommandKind::CancelUpdate})
        EXPECT_EQ(rig.run(kind), kNotAvailable) << "no updater";

    auto updater = std::make_shared<update::UpdaterHost>();
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_keypair(updater->config.main_key.data(), secret.data());  // a build with a release key
    std::mutex events_mutex;
    std::vector<update::UpdaterEvent> events;
    updater->emit = [&](const update::UpdaterEvent& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
    };
    // No client can be made, so a check ends as unreachable without any network.
    updater->make_client = []() -> std::expected<std::unique_ptr<update::UpdateClient>, update::UpdateError> {
        return std::unexpected(update::UpdateError::of(update::UpdateErrorKind::Unreachable));
    };
    rig.host->updater = updater;

    EXPECT_EQ(rig.run(AppCommandKind::CancelUpdate), (Answer{true, R"({"type":"done"})"}));
    {
        std::lock_guard lock(events_mutex);
        EXPECT_EQ(events,
                  std::vector<update::UpdaterEvent>{update::UpdateFailed{update::UpdateFailure::Cancelled}})
            << "nothing to cancel: the page hears of a cancelled update";
    }
    EXPECT_EQ(rig.run(AppCommandKind::InstallUpdate), kNotAvailable) << "no check has found a release";
    EXPECT_FALSE(rt::is_busy(*updater->update_gate));
    // Still no release has been found, but the answer changes: a live stream is looked at before
    // the missing release.
    updater->read_stores = [] { return update::UpdaterStoreView{.stream_active = true}; };
    EXPECT_EQ(rig.run(AppCommandKind::InstallUpdate), (Answer{false, "\"refusedWhileLive\""}));
    updater->read_stores = nullptr;

    {
        auto hold = rt::try_enter_busy_gate(updater->update_gate, std::chrono::steady_clock::now());
        ASSERT_TRUE(hold);
        EXPECT_EQ(rig.run(AppCommandKind::CheckForUpdate), kBusy) << "an install or check holds the gate";
    }
    // A check that failed is still a resolved command: the failure travels as a status in the
    // reply, not as an error code.
    EXPECT_EQ(rig.run(AppCommandKind::CheckForUpdate),
              (Answer{true, R"({"type":"update","status":{"type":"failed","reason":"unreachable"}})"}));
}

TEST(UpdateCommands, TheUpdatersStatusKeepsEveryNameInTheReply) {
    namespace update = portable::update;
    // Walks the enumeration by number, from 0 to NotAvailable. A new failure is covered only if
    // its value lies below NotAvailable, and the values must stay without gaps.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(update::UpdateFailure::NotAvailable); ++i) {
        const auto failure = static_cast<update::UpdateFailure>(i);
        EXPECT_EQ(write_app_reply(AppReply(reply::Update{update::CheckFailed{failure}})),
                  R"({"type":"update","status":{"type":"failed","reason":")" +
                      std::string(update::update_failure_name(failure)) + R"("}})");
    }
    // The type in the status follows from which alternative the reply holds: a ReleaseInfo is
    // written as available, a CheckFailed as failed, an UpToDate as upToDate.
    const update::ReleaseInfo spare{"0.2.0", "2026-12-01", "Notes", update::ReleaseKey::Spare, true};
    EXPECT_EQ(write_app_reply(AppReply(reply::Update{spare})),
              R"({"type":"update","status":{"type":"available","version":"0.2.0","published":"2026-12-01",)"
              R"("notes":"Notes","signedBy":"spare","required":true}})");
    EXPECT_EQ(write_app_reply(AppReply(reply::Update{update::UpToDate{"0.1.0"}})),
              R"({"type":"update","status":{"type":"upToDate","version":"0.1.0"}})");
}

}  // namespace
}  // namespace qm::app::api
