/*
 * Drives node_command_route with parsed JSON commands and checks three results: the answer
 * returned, the settings and block list in memory and on disk, and the commands that reached the
 * engine's queue. A test that needs a running engine calls run_engine first, which puts the
 * sending handle in the engine slot and keeps the receiving end in the rig. Reading that end with
 * queued empties it, so commands are counted once. Save failures come back through the notice
 * callback into a list.
 */
#include "app/api/node_route.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/handle.hpp"
#include "proto/ids.hpp"

namespace qm::app::api {
namespace {

using namespace std::chrono_literals;
using node::NodeCommandKind;
using node::NodeErrorKind;
using portable::settings::AudioMode;
using RouteAnswer = std::expected<void, NodeErrorKind>;

// 64 characters, which parse_peer_id_hex accepts as a viewer's key.
const std::string kRouteViewer = std::string(63, '0') + "7";

// Real stores with their files in a temporary folder, the engine slot in any of its states (a running engine
// is a real command channel whose far end the test reads), a virtual clock and a recording notice sender.
struct RouteRig {
    std::filesystem::path folder;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    std::vector<bridge::AppNotice> notices;
    // Empty until run_engine, and queued then reports no commands.
    std::optional<node::RuntimeInputs> engine;  // the engine task's ends while running
    // Declared after clock because members are initialised in declaration order and this one
    // copies it. The lambda holds this, so a rig must stay where it was built.
    NodeRouteServices services{clock, [this](bridge::AppNotice kind) { notices.push_back(kind); }};

    RouteRig() {
        // The object's address keeps rigs alive at the same time apart. An address can come round
        // again, so any leftover folder is removed before a new one is made.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("node_route_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        state->stores = std::make_shared<portable::AppStores>();
        auto& data = state->stores->data;
        // Only the paths are set and no file is created, so a file found later was written by a
        // routed command.
        data.settings_path = folder / "settings.json";
        data.blocklist_path = folder / "blocklist.json";
        data.game_audio_supported = false;
    }
    ~RouteRig() { std::filesystem::remove_all(folder); }

    // Returns void because ASSERT_FALSE needs it. The slot must take the handle before the rig
    // keeps the inputs.
    void run_engine() {
        auto start = node::make_node_start({}, {});
        bridge::EngineHandle handle;
        handle.node = std::move(start.handle);
        ASSERT_FALSE(state->engine.store(std::move(handle)).has_value());
        engine.emplace(std::move(start.inputs));
    }
    // Takes what is waiting and stops at the first empty receive, so it does not block.
    std::vector<NodeCommandKind> queued() {
        std::vector<NodeCommandKind> kinds;
        while (engine) {
            auto next = engine->commands.try_recv();
            if (!next) break;
            kinds.push_back(next->kind());
        }
        return kinds;
    }
    // The text is parsed before the route sees it, so the tests cover wrong shapes of valid JSON,
    // not broken text.
    RouteAnswer route(const std::string& cmd, std::string label = "main") {
        return node_command_route(label, std::string("qmapp://app/index.html"), *state, Json::parse(cmd),
                                  services);
    }
    // Returns a copy made under the stores' mutex, so the caller compares a snapshot.
    portable::settings::Settings settings() {
        std::lock_guard lock(state->stores->mutex);
        return state->stores->data.settings;
    }
    bool settings_file() const { return std::filesystem::exists(folder / "settings.json"); }
};

TEST(NodeCommandRoute, RefusalsBeforeTheQueueByTheirCodes) {
    RouteRig rig;
    // With the engine running, a refusal below cannot come from the slot's state.
    rig.run_engine();
    // The object form with the exact type addWatch answers InvalidInvite. A different case, the
    // array form or another command's type answers Internal, even where an invite is present.
    const std::pair<const char*, NodeErrorKind> rows[] = {
        {R"({"type":"addWatch"})", NodeErrorKind::InvalidInvite},
        {R"({"type":"addWatch","invite":7})", NodeErrorKind::InvalidInvite},
        {R"({"type":"addWatch","invite":"x","extra":1})", NodeErrorKind::InvalidInvite},
        {R"({"type":"AddWatch","invite":"x"})", NodeErrorKind::Internal},
        {R"({"type":"setGameVolume","invite":"x"})", NodeErrorKind::Internal},
        {R"(["addWatch"])", NodeErrorKind::Internal},
        {R"({"type":5})", NodeErrorKind::Internal},
        {R"({"invite":"x"})", NodeErrorKind::Internal},
        {"null", NodeErrorKind::Internal},
        {R"({"type":"forgetSeenViewers"})", NodeErrorKind::Internal},
        {R"(["forgetSeenViewers"])", NodeErrorKind::Internal},
    };
    for (const auto& [cmd, code] : rows) EXPECT_EQ(rig.route(cmd), std::unexpected(code)) << cmd;
    EXPECT_EQ(rig.route(R"({"type":"pause"})", "second"), std::unexpected(NodeErrorKind::Internal));
    // The label is compared exactly: this command's shape is accepted under "main" in the volume
    // test, so the capital letter alone refuses it.
    EXPECT_EQ(rig.route(R"({"type":"setGameVolume","percent":5})", "Main"),
              std::unexpected(NodeErrorKind::Internal));
    EXPECT_TRUE(rig.queued().empty()) << "the engine never sees a refused command";
    EXPECT_EQ(rig.settings().game_volume, 100);
    EXPECT_FALSE(rig.settings_file());
}

TEST(NodeCommandRoute, EachEngineSlotStateAnswersAndNothingIsStoredOnARefusal) {
    const std::string volume = R"({"type":"setGameVolume","percent":40})";
    const std::string copy = R"({"type":"copyInvite"})";
    {
        // run_engine is not called, so the slot is still in its first state.
        RouteRig starting;
        EXPECT_EQ(starting.route(volume), std::unexpected(NodeErrorKind::Busy));
        EXPECT_EQ(starting.route(copy), std::unexpected(NodeErrorKind::Busy));
        EXPECT_FALSE(starting.state->copy_request->pending()) << "a refused copyInvite leaves no stamp";
        EXPECT_EQ(starting.settings().game_volume, 100);
        EXPECT_FALSE(starting.settings_file());
    }
    {
        RouteRig failed;
        ASSERT_TRUE(failed.state->engine.mark_unavailable());
        EXPECT_EQ(failed.route(volume), std::unexpected(NodeErrorKind::NetworkUnavailable));
    }
    {
        RouteRig stopped;
        // The handle is stored and then taken out again, which answers Internal, where a slot that
        // never had one answers Busy.
        stopped.run_engine();
        (void)take_engine_handle(stopped.state->engine);
        EXPECT_EQ(stopped.route(volume), std::unexpected(NodeErrorKind::Internal));
    }
    {
        RouteRig full;
        full.run_engine();
        // Nothing reads the queue here, so exactly kCommandCapacity commands fit and the next one
        // finds it full.
        for (std::size_t i = 0; i < node::kCommandCapacity; ++i) ASSERT_TRUE(full.route(R"(["pause"])"));
        EXPECT_EQ(full.route(copy), std::unexpected(NodeErrorKind::Busy));
        EXPECT_FALSE(full.state->copy_request->pending());
        full.engine->commands.close();  // the engine task has ended
        EXPECT_EQ(full.route(volume), std::unexpected(NodeErrorKind::Internal));
        EXPECT_EQ(full.settings().game_volume, 100);
    }
    RouteRig running;
    running.run_engine();
    ASSERT_TRUE(running.route(copy));
    // Nothing advances the virtual clock, so the stamp can be compared for equality.
    EXPECT_EQ(running.state->copy_request->take(), running.clock->now()) << "stamped with the route's clock";
    EXPECT_EQ(running.queued(), std::vector<NodeCommandKind>{NodeCommandKind::CopyInvite});
}

TEST(NodeCommandRoute, GameVolumeIsCappedAndWrittenOnlyWhenItChanges) {
    RouteRig rig;
    rig.run_engine();
    ASSERT_TRUE(rig.route(R"({"type":"setGameVolume","percent":250})"));
    EXPECT_EQ(rig.settings().game_volume, 100) << "250 is capped to the stored 100: nothing changes";
    EXPECT_FALSE(rig.settings_file());
    ASSERT_TRUE(rig.route(R"({"type":"setGameVolume","percent":60})"));
    EXPECT_EQ(rig.settings().game_volume, 60);
    ASSERT_TRUE(rig.settings_file());
    // With the file gone, its presence shows whether the next command wrote. Sending 60 over 60
    // leaves it absent; 255 is capped to 100, differs from 60 and brings it back.
    std::filesystem::remove(rig.folder / "settings.json");
    ASSERT_TRUE(rig.route(R"(["setGameVolume",60])"));
    EXPECT_FALSE(rig.settings_file()) << "the stored value again writes no file";
    ASSERT_TRUE(rig.route(R"(["setGameVolume",255])"));
    EXPECT_EQ(rig.settings().game_volume, 100);
    EXPECT_TRUE(rig.settings_file());
    EXPECT_EQ(rig.queued().size(), 4u) << "every accepted command is queued, stored or not";
    EXPECT_TRUE(rig.notices.empty());
}

TEST(NodeCommandRoute, AudioModeAndNameFollowTheStoreRules) {
    RouteRig rig;
    rig.run_engine();
    // The answer is success although the mode is not stored, since the command itself was queued.
    ASSERT_TRUE(rig.route(R"({"type":"setAudioMode","mode":"gameOnly"})"));
    EXPECT_EQ(rig.settings().audio_mode, AudioMode::AllPcAudio) << "no game-audio support: not stored";
    EXPECT_FALSE(rig.settings_file());
    ASSERT_TRUE(rig.route(R"({"type":"setAudioMode","mode":"allPcAudio"})"));
    EXPECT_TRUE(rig.settings_file()) << "written even when the mode equals the stored one";
    // The object form with a null value names a mode just as the plain string does.
    ASSERT_TRUE(rig.route(R"({"type":"setAudioMode","mode":{"none":null}})"));
    EXPECT_EQ(rig.settings().audio_mode, AudioMode::None);
    rig.state->stores->data.game_audio_supported = true;
    ASSERT_TRUE(rig.route(R"({"type":"setAudioMode","mode":"gameOnly"})"));
    EXPECT_EQ(rig.settings().audio_mode, AudioMode::GameOnly);

    // The outer spaces and the control character go, and the two spaces left around it become one.
    ASSERT_TRUE(rig.route(R"({"type":"setName","name":"  Ann \u0007 Lee  "})"));
    EXPECT_EQ(rig.settings().name, "Ann Lee") << "the cleaned form is stored";
    std::filesystem::remove(rig.folder / "settings.json");
    ASSERT_TRUE(rig.route(R"({"type":"setName","name":"Ann Lee"})"));
    EXPECT_TRUE(rig.settings_file()) << "written even when the name equals the stored one";
    std::filesystem::remove(rig.folder / "settings.json");
    // A zero-width space with a control character cleans to nothing, so it is treated like the
    // empty name: accepted and queued, with the stored name kept.
    for (const char* refused :
         {R"({"type":"setName","name":"\u200b\u0007"})", R"({"type":"setName","name":""})"}) {
        ASSERT_TRUE(rig.route(refused)) << refused;
        EXPECT_EQ(rig.settings().name, "Ann Lee") << refused;
    }
    EXPECT_FALSE(rig.settings_file());
    // Four setAudioMode and four setName commands, including those that stored nothing.
    EXPECT_EQ(rig.queued().size(), 8u);
}

TEST(NodeCommandRoute, UnblockRemovesAKnownKeyOnly) {
    RouteRig rig;
    rig.run_engine();
    const std::string unblock = R"({"type":"unblock","viewerId":")" + kRouteViewer + "\"}";
    ASSERT_TRUE(rig.route(unblock));
    EXPECT_FALSE(std::filesystem::exists(rig.folder / "blocklist.json")) << "an unknown key writes nothing";
    auto id = proto::parse_peer_id_hex(kRouteViewer);
    ASSERT_TRUE(id);
    // Inserted in memory only, so the file checked below can come only from the unblock.
    rig.state->stores->data.block_list.insert(*id);
    ASSERT_TRUE(rig.route(unblock));
    EXPECT_TRUE(rig.state->stores->data.block_list.empty());
    EXPECT_TRUE(std::filesystem::exists(rig.folder / "blocklist.json"));
    EXPECT_EQ(rig.queued(),
              (std::vector<NodeCommandKind>{NodeCommandKind::Unblock, NodeCommandKind::Unblock}));
}

TEST(NodeCommandRoute, AFailedWriteIsAcceptedKeptInMemoryAndNoticedEveryTime) {
    RouteRig rig;
    rig.run_engine();
    // The folder "missing" is never created, so both stores fail to write while their values in
    // memory still change.
    rig.state->stores->data.settings_path = rig.folder / "missing" / "settings.json";
    rig.state->stores->data.blocklist_path = rig.folder / "missing" / "blocklist.json";
    ASSERT_TRUE(rig.route(R"({"type":"setGameVolume","percent":30})"));
    ASSERT_TRUE(rig.route(R"({"type":"setName","name":"Bo"})"));
    auto id = proto::parse_peer_id_hex(kRouteViewer);
    rig.state->stores->data.block_list.insert(*id);
    ASSERT_TRUE(rig.route(R"({"type":"unblock","viewerId":")" + kRouteViewer + "\"}"));
    EXPECT_EQ(rig.settings().game_volume, 30);
    EXPECT_EQ(rig.settings().name, "Bo");
    EXPECT_TRUE(rig.state->stores->data.block_list.empty());
    // One notice each for the volume, the name and the unblock. The clock stands still throughout,
    // so a limit by time would have let fewer through.
    EXPECT_EQ(rig.notices, std::vector<bridge::AppNotice>(3, bridge::AppNotice::SaveFailed))
        << "never throttled";
}

}  // namespace
}  // namespace qm::app::api
