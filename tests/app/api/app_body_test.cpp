/*
 * Runs app_command_body on JSON commands and checks both the answer and the engine commands it
 * offers. Each test builds a BodyRig, whose call wraps the command in an Invocation, runs the body
 * on the rig's runtime and returns whether it resolved, with the JSON. The rig's sender records
 * each command and can refuse it, so a test sets engine_refuses before a call and reads offered
 * after it. Offered kinds add up over calls until a test clears them.
 */
#include "app/api/app_body.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/support/log_lines.hpp"
#include "rt/runtime.hpp"

namespace qm::app::api {
namespace {

using namespace std::chrono_literals;

// Real stores with their settings file in a temporary folder, the body run on a runtime of its own, and an
// engine that takes or refuses the commands it is offered.
struct BodyRig {
    std::filesystem::path folder;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<ApiHost> host = std::make_shared<ApiHost>();
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::start("shell-rt"));
    // Holds refused commands too, since the sender records a kind before it decides on the answer.
    std::vector<node::NodeCommandKind> offered;
    // While set, every offered command is refused with this kind; empty means all are taken.
    std::optional<node::NodeErrorKind> engine_refuses;

    BodyRig() {
        // The object's address keeps the folders of rigs that exist at the same time apart. An
        // address can come round again, so anything left under that name is deleted first.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("app_body_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        state->stores = std::make_shared<portable::AppStores>();
        state->stores->data.settings_path = folder / "settings.json";
        // Cleared so that these two settings are unset whatever the stores start with; the first
        // test expects them as null.
        state->stores->data.settings.name.reset();
        state->stores->data.settings.pause_hotkey.reset();
        host->blocking = std::make_shared<rt::BlockingPool>("api-jobs", 2);
        host->fingerprint = "ABCD-EFGH-JKMN";
    }
    ~BodyRig() {
        // The runtime stops before the folder goes, so no task on it is left to use the settings
        // file.
        runtime->shutdown();
        std::filesystem::remove_all(folder);
    }

    // The call's answer: resolved (true) or rejected, with its JSON.
    std::pair<bool, std::string> call(const std::string& cmd, std::string label = "main",
                                      std::optional<std::string> url = "qmapp://app/index.html") {
        // Shared with both callbacks, so the pair stays valid if one of them runs after the wait
        // below has given up. It starts as false with empty text, which matches none of the
        // answers expected below when neither callback runs.
        auto answer = std::make_shared<std::pair<bool, std::string>>();
        Invocation invocation{"app_command",
                              std::move(label),
                              std::move(url),
                              R"({"cmd":)" + cmd + "}",
                              [answer](std::string json) {
                                  *answer = {true, std::move(json)};
                              },
                              [answer](std::string json) {
                                  *answer = {false, std::move(json)};
                              }};
        EngineCommandSender send =
            [this](node::NodeCommand command) -> std::expected<void, node::NodeErrorKind> {
            offered.push_back(command.kind());
            if (engine_refuses) return std::unexpected(*engine_refuses);
            return {};
        };
        auto done =
            runtime->handle().block_on(app_command_body(std::move(invocation), state, host, send), 10s);
        // A body that does not finish within 10 s fails the test here, but the call still returns
        // whatever answer it has.
        EXPECT_TRUE(done.has_value());
        return *answer;
    }
};

TEST(AppCommandBody, AnswersGetSettingsWithEveryKey) {
    BodyRig rig;
    auto [resolved, json] = rig.call(R"({"type":"getSettings"})");
    ASSERT_TRUE(resolved) << json;
    const auto reply = Json::parse(json);
    EXPECT_EQ(reply["type"], "settings");
    // Counts the keys, so adding or dropping a setting means changing this number.
    EXPECT_EQ(reply["settings"].size(), 22u);
    EXPECT_TRUE(reply["settings"]["name"].is_null());
    EXPECT_TRUE(reply["settings"]["pauseHotkey"].is_null());
    EXPECT_TRUE(reply["settings"]["defaultLayout"].is_null());
}

TEST(AppCommandBody, RefusesForeignCallersAndUnreadableCommandsWithTheirCodes) {
    BodyRig rig;
    // This call and the next each change one thing, first the window label and then the page
    // address, so each check is seen to refuse on its own.
    EXPECT_EQ(rig.call(R"({"type":"getSettings"})", "second"),
              (std::pair<bool, std::string>{false, "\"internal\""}));
    EXPECT_EQ(rig.call(R"({"type":"getSettings"})", "main", "https://example.com/"),
              (std::pair<bool, std::string>{false, "\"internal\""}));
    // None of the three carries a readable type: two are not objects and the third names its key
    // kind. They get invalidInput, unlike the known commands below, which get notAvailable.
    for (std::string cmd : {"null", "3", R"({"kind":"getSettings"})"})
        EXPECT_EQ(rig.call(cmd), (std::pair<bool, std::string>{false, "\"invalidInput\""})) << cmd;
    EXPECT_EQ(rig.call(R"({"type":"prepareRemoval"})"),
              (std::pair<bool, std::string>{false, "\"notAvailable\""}));
    // Every field is filled in, with a token of 32 characters, and the answer is still
    // notAvailable.
    EXPECT_EQ(rig.call(R"({"type":"removeFromPc","confirm":true,"token":")" + std::string(32, 'a') +
                       R"(","firewallContinue":true})"),
              (std::pair<bool, std::string>{false, "\"notAvailable\""}));
    for (std::string later : {"checkForUpdate", "installUpdate", "exportDiagnostics", "runNetworkCheck"}) {
        EXPECT_EQ(rig.call(R"({"type":")" + later + "\"}"),
                  (std::pair<bool, std::string>{false, "\"notAvailable\""}))
            << later;
    }
    // Covers all the calls above: not one of the refused commands reached the sender.
    EXPECT_TRUE(rig.offered.empty());
}

TEST(AppCommandBody, ASettingsChangeIsSavedAndOfferedToTheEngineBeforeTheAnswer) {
    BodyRig rig;
    // Must exist before the call whose log lines it is to catch.
    app::testing::LogLines log;
    rig.engine_refuses = node::NodeErrorKind::Busy;  // the engine still starting: the reply stands
    auto [resolved, json] = rig.call(R"({"type":"updateSettings","patch":{"gameVolume":40,"toasts":false}})");
    ASSERT_TRUE(resolved) << json;
    EXPECT_EQ(Json::parse(json)["settings"]["gameVolume"], 40);
    // The patch changes two settings, but only gameVolume has an engine command; toasts is saved
    // without one.
    EXPECT_EQ(rig.offered, std::vector<node::NodeCommandKind>{node::NodeCommandKind::SetGameVolume});
    EXPECT_TRUE(std::filesystem::exists(rig.folder / "settings.json"));
    EXPECT_EQ(log.lines("quillmere_app::app_api"),
              std::vector<std::string>{"settings change not applied to the engine kind=Busy"});

    // Each refused command is its own line, the kind in its log form.
    rig.engine_refuses = node::NodeErrorKind::NetworkUnavailable;
    // Both settings in this patch lead to an engine command, so two lines join the earlier one and
    // the log holds three. The call still resolves, because a refusal by the engine does not undo
    // the save.
    ASSERT_TRUE(
        rig.call(R"({"type":"updateSettings","patch":{"gameVolume":30,"showOnDiscord":true}})").first);
    EXPECT_EQ(
        log.lines("quillmere_app::app_api"),
        (std::vector<std::string>{"settings change not applied to the engine kind=Busy",
                                  "settings change not applied to the engine kind=NetworkUnavailable",
                                  "settings change not applied to the engine kind=NetworkUnavailable"}));
    rig.engine_refuses.reset();

    // A page-only change gives no engine command.
    rig.offered.clear();
    ASSERT_TRUE(rig.call(R"({"type":"updateSettings","patch":{"joinSounds":false}})").first);
    EXPECT_TRUE(rig.offered.empty());
}

TEST(AppCommandBody, AFailedSaveAnswersSaveFailedAndKeepsTheOldSettings) {
    BodyRig rig;
    // The parent folder does not exist, so the settings file cannot be written.
    rig.state->stores->data.settings_path = rig.folder / "no-such-folder" / "settings.json";
    EXPECT_EQ(rig.call(R"({"type":"updateSettings","patch":{"gameVolume":10}})"),
              (std::pair<bool, std::string>{false, "\"saveFailed\""}));
    // The save comes before the offer: when it fails, the engine hears nothing of the new volume.
    EXPECT_TRUE(rig.offered.empty());
    auto [resolved, json] = rig.call(R"({"type":"getSettings"})");
    ASSERT_TRUE(resolved);
    // Still the volume the rig started with, not the 10 from the patch, so the failed change did
    // not stay in memory either.
    EXPECT_EQ(Json::parse(json)["settings"]["gameVolume"], 100);
}

TEST(AppCommandBody, ForgettingSeenViewersReachesTheEngineEvenWhenItsJobFails) {
    BodyRig rig;  // the seen-viewer record is not loaded: its job answers notAvailable
    EXPECT_EQ(rig.call(R"({"type":"forgetSeenViewers"})"),
              (std::pair<bool, std::string>{false, "\"notAvailable\""}));
    // The page got a rejection, yet the command was offered: here, unlike a settings change, the
    // engine's part does not depend on the job's success.
    EXPECT_EQ(rig.offered, std::vector<node::NodeCommandKind>{node::NodeCommandKind::ForgetSeenViewers});
    EXPECT_EQ(rig.call(R"({"type":"listLayouts"})"),
              (std::pair<bool, std::string>{false, "\"notAvailable\""}));
    // The command may also come as an array holding just its type. The version is taken from the
    // build, so the expected text needs no edit when the version changes.
    EXPECT_EQ(rig.call(R"(["ownIdentity"])"),
              (std::pair<bool, std::string>{
                  true, R"({"type":"identity","fingerprint":"ABCD-EFGH-JKMN","appVersion":")" +
                            portable::update::build_version_text() + R"("})"}));
    // An empty block list is a normal resolved answer, in contrast to listLayouts above, which is
    // rejected in the same rig.
    EXPECT_EQ(rig.call(R"({"type":"listBlocked"})"),
              (std::pair<bool, std::string>{true, R"({"type":"blocked","blocked":[]})"}));
}

}  // namespace
}  // namespace qm::app::api
