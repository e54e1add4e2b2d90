// The stage's shared record: its operations against the real channels, as the presenter and the engine see
// them (commands with their wake-ups, events with their delivery rules).
#include "media/playback/stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;

struct CountingWake : WakeSignal {
    void signal() noexcept override { ++count; }
    std::atomic<int> count{0};
};

TileSpec stream(std::uint16_t width = 1280, std::uint16_t height = 720, std::uint16_t fps = 60) {
    return TileSpec{
        "Alice", 0x123456789ABCDEFULL & ((1ULL << 60) - 1), width, height, fps, VideoCodec::H264, 100, 51};
}

class StageTest : public ::testing::Test {
  protected:
    StageTest() {
        auto events = rt::thread_channel<StageEvent>(kStageEventCapacity);
        auto [tx, rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
        commands.emplace(std::move(rx));
        auto record = std::make_shared<WakeRecord>();
        record->wake = wake;
        stage = std::make_shared<StageShared>(std::move(events), std::move(tx), record);
    }

    // The commands queued so far, by variant index.
    std::vector<std::size_t> command_kinds() {
        std::vector<std::size_t> kinds;
        while (auto command = commands->try_recv()) {
            kinds.push_back(command->index());
            taken.push_back(std::move(*command));
        }
        return kinds;
    }
    std::vector<StageEvent> drain(rt::ThreadReceiver<StageEvent>& events) {
        std::vector<StageEvent> all;
        while (auto event = events.try_recv()) all.push_back(std::move(*event));
        return all;
    }

    std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
    std::optional<rt::ThreadReceiver<StageCommand>> commands;
    std::vector<StageCommand> taken;
    std::shared_ptr<StageShared> stage;
};

constexpr std::size_t kAdd = 0, kRemove = 1, kSetLayout = 2, kSetSmooth = 3, kUpdateStats = 5, kShutdown = 7;

TEST_F(StageTest, IdentifiersCountUpFromOneAndAreNeverReused) {
    EXPECT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    EXPECT_THAT(stage->add_tile(stream()), HoldsValue(2u));
    EXPECT_THAT(stage->remove_tile(2), HoldsValue());
    EXPECT_THAT(stage->add_tile(stream(8)),
                HoldsError(MediaError::invalid_config("stream format has no bitstream checker")));
    EXPECT_THAT(stage->add_tile(stream()), HoldsValue(3u))
        << "neither removal nor a refusal gives an id back";
}

TEST_F(StageTest, TileCountAndPixelBudgetAreCheckedAgainstTheTilesThere) {
    ASSERT_THAT(stage->add_tile(stream(3840, 2160, 60)), HoldsValue(1u))
        << "one 2160p60 tile is exactly the budget";
    EXPECT_THAT(stage->add_tile(stream(16, 16, 1)),
                HoldsError(MediaError::invalid_config("stage pixel rate over budget")));
    ASSERT_THAT(stage->remove_tile(1), HoldsValue());
    for (int i = 0; i < 16; ++i) ASSERT_THAT(stage->add_tile(stream(320, 180, 30)), HoldsValue());
    EXPECT_THAT(stage->add_tile(stream(0, 180, 30)), HoldsError(MediaError::invalid_config("too many tiles")))
        << "the count is checked before the dimensions";
}

TEST_F(StageTest, EveryAddAndRemoveInstallsTheGridAndSendsItsCommands) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(2u));
    const std::vector<LayoutEntry> mine{{0.0F, 0.0F, 0.5F, 0.5F, 2, 3, true}};
    ASSERT_THAT(stage->set_layout(mine), HoldsValue());
    EXPECT_EQ(stage->layout(), mine);
    stage->write([](StageTable& t) { t.saved_layout = t.layout; });
    ASSERT_THAT(stage->remove_tile(2), HoldsValue());
    const TileId one[] = {1};
    EXPECT_EQ(stage->layout(), *grid_layout(one));
    EXPECT_FALSE(stage->read([](const StageTable& t) { return t.saved_layout.has_value(); }));
    EXPECT_EQ(command_kinds(), (std::vector<std::size_t>{kAdd, kSetLayout, kAdd, kSetLayout, kSetLayout,
                                                         kRemove, kSetLayout}));
    EXPECT_EQ(wake->count, 7) << "every command wakes the presenter";
    const auto& add = std::get<AddTileCommand>(taken[2]);
    EXPECT_EQ(add.tile, 2u);
    EXPECT_EQ(add.description.name, "Alice");
    ASSERT_TRUE(add.units);
    EXPECT_EQ(add.units->try_recv(), std::unexpected(rt::RtError::Closed))
        << "removal closed the tile's queue";
}

TEST_F(StageTest, SetLayoutChecksOnlyThatItsTilesExist) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    const auto before = stage->layout();
    EXPECT_THAT(
        stage->set_layout({{0.0F, 0.0F, 1.0F, 1.0F, 1, 0, true}, {0.0F, 0.0F, 1.0F, 1.0F, 9, 0, true}}),
        HoldsError(MediaError::unknown_tile()));
    EXPECT_EQ(stage->layout(), before);
    EXPECT_THAT(stage->set_layout({}), HoldsValue());
    EXPECT_TRUE(stage->layout().empty());
}

TEST_F(StageTest, RemovingTheFocusedAndTheSoloTile) {
    auto events = stage->subscribe();
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(2u));
    ASSERT_THAT(stage->focus_tile(2), HoldsValue());
    EXPECT_THAT(stage->focus_tile(5), HoldsError(MediaError::unknown_tile()));
    stage->write([](StageTable& t) { t.solo = SoloState{SoloKind::Tile, 2}; });
    ASSERT_THAT(stage->remove_tile(2), HoldsValue());
    stage->read([](const StageTable& t) {
        EXPECT_FALSE(t.focused.has_value());
        EXPECT_EQ(t.solo.kind, SoloKind::TileGone);
    });
    EXPECT_EQ(drain(events), (std::vector<StageEvent>{StageTileEvent{2, TileEnded{}}})) << "no FocusChanged";
    ASSERT_THAT(stage->focus_tile(1), HoldsValue());
    ASSERT_THAT(stage->focus_tile(std::nullopt), HoldsValue());
    EXPECT_FALSE(stage->read([](const StageTable& t) { return t.focused.has_value(); }));
}

TEST_F(StageTest, AFullAccessUnitQueueRefusesAndAsksForAResync) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    command_kinds();
    auto& add = std::get<AddTileCommand>(taken[0]);
    for (std::uint32_t seq = 0; seq < 8; ++seq)
        ASSERT_THAT(stage->submit_access_unit(1, AccessUnit{seq}), HoldsValue());
    EXPECT_THAT(stage->submit_access_unit(1, AccessUnit{8}), HoldsError(MediaError::queue_full()));
    auto stats = stage->video_stats(1);
    ASSERT_THAT(stats, HoldsValue());
    EXPECT_EQ(stats->queued, 8u);
    EXPECT_EQ(stats->queue_full, 1u);
    EXPECT_TRUE(add.shared->resync_requested.load());
    EXPECT_THAT(stage->submit_access_unit(2, AccessUnit{}), HoldsError(MediaError::unknown_tile()));
    add.units.reset();  // the decoder has ended
    EXPECT_THAT(stage->submit_access_unit(1, AccessUnit{9}), HoldsValue());
    EXPECT_EQ(stage->video_stats(1)->queued, 8u);
}

TEST_F(StageTest, TileOperationsAnswerInTheirOrderOfChecks) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    struct Row {
        const char* what;
        std::expected<void, MediaError> result;
        std::optional<MediaError> error;
    };
    const Row open[] = {
        {"pop out", stage->pop_out_tile(1), MediaError::not_supported("pop-out windows come in Phase 2")},
        {"pop out absent", stage->pop_out_tile(2), MediaError::unknown_tile()},
        {"pop in", stage->pop_in_tile(1), std::nullopt},
        {"pop in absent", stage->pop_in_tile(2), MediaError::unknown_tile()},
        {"numbered captions", stage->set_numbered_captions(),
         MediaError::not_supported("numbered tile captions")},
        {"stats absent", stage->update_tile_stats(2, TileStats{}), MediaError::unknown_tile()},
    };
    for (const auto& row : open) {
        if (row.error) {
            EXPECT_THAT(row.result, HoldsError(*row.error)) << row.what;
        } else {
            EXPECT_THAT(row.result, HoldsValue()) << row.what;
        }
    }
    stage->close_stage(std::nullopt);
    for (const auto& result : {stage->pop_out_tile(1), stage->pop_in_tile(1), stage->remove_tile(1),
                               stage->focus_tile(1), stage->submit_access_unit(1, AccessUnit{}),
                               stage->set_layout({}), stage->update_tile_stats(1, TileStats{})}) {
        EXPECT_THAT(result, HoldsError(MediaError::closed()));
    }
    EXPECT_THAT(stage->video_stats(1), HoldsError(MediaError::closed()));
    EXPECT_THAT(stage->set_numbered_captions(),
                HoldsError(MediaError::not_supported("numbered tile captions")));
}

TEST_F(StageTest, StatisticsGoToThePresenterAndCountersComeBack) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    TileStats stats;
    stats.fps = 59.9F;
    stats.decode_us = 2'000;
    ASSERT_THAT(stage->update_tile_stats(1, stats), HoldsValue());
    stage->set_smooth(true);
    EXPECT_EQ(command_kinds(), (std::vector<std::size_t>{kAdd, kSetLayout, kUpdateStats, kSetSmooth}));
    EXPECT_EQ(std::get<UpdateStatsCommand>(taken[2]).stats, stats);
    EXPECT_EQ(stage->read([](const StageTable& t) { return t.tiles.at(1).stats; }), stats);
    auto& shared = *std::get<AddTileCommand>(taken[0]).shared;
    shared.presented = 7;
    shared.present_dropped = 2;
    shared.dropped = 3;
    shared.decode_p95_us = 4'000;
    shared.present_p95_us = 5'000;
    shared.buffer_us = 12'000;
    EXPECT_THAT(stage->tile_numbers(1), HoldsValue(TileNumbers{7, 2, 3, 4'000, 5'000, 12'000}));
}

TEST_F(StageTest, ClosingEndsEveryTileThenSaysClosedOnce) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(2u));
    command_kinds();
    stage->close_stage(MediaError::thread_panicked("media-present"));
    stage->close_stage(std::nullopt);
    auto events = stage->subscribe();
    const MediaError panic = MediaError::thread_panicked("media-present");
    EXPECT_EQ(drain(events),
              (std::vector<StageEvent>{StageTileEvent{1, panic}, StageTileEvent{1, TileEnded{}},
                                       StageTileEvent{2, panic}, StageTileEvent{2, TileEnded{}},
                                       StageClosedEvent{}}));
    EXPECT_EQ(events.try_recv(), std::unexpected(rt::RtError::Closed)) << "then the queue's end";
    EXPECT_EQ(command_kinds(), (std::vector<std::size_t>{kShutdown}));
    EXPECT_TRUE(stage->layout().empty());
    EXPECT_THAT(stage->add_tile(stream()), HoldsError(MediaError::closed()));
    stage->set_smooth(true);
    EXPECT_TRUE(command_kinds().empty()) << "set_smooth is silent after the close";
    EXPECT_EQ(stage->subscribe().try_recv(), std::unexpected(rt::RtError::Closed));
}

TEST_F(StageTest, EndedAndClosedPushTheOldestEventsOutOfAFullQueue) {
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    for (std::uint32_t i = 0; i < 20; ++i) stage->send_event(FocusChangedEvent{i});
    stage->close_stage(std::nullopt);
    auto events = stage->subscribe();
    auto all = drain(events);
    ASSERT_EQ(all.size(), kStageEventCapacity);
    EXPECT_EQ(all.front(), (StageEvent{FocusChangedEvent{2}})) << "the first 16 made it; two were pushed out";
    EXPECT_EQ(all[14], (StageEvent{StageTileEvent{1, TileEnded{}}}));
    EXPECT_EQ(all[15], (StageEvent{StageClosedEvent{}}));
}

TEST_F(StageTest, ATilesEventsStopAtItsOneEnded) {
    auto events = stage->subscribe();
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    command_kinds();
    auto& shared = *std::get<AddTileCommand>(taken[0]).shared;
    stage->send_tile_event(1, shared, TileFirstPicture{});
    stage->send_tile_event(1, shared, TileDropped{3});
    stage->send_tile_event(1, shared, TileEnded{});
    stage->send_tile_event(1, shared, TileDropped{1});
    ASSERT_THAT(stage->remove_tile(1), HoldsValue());
    EXPECT_EQ(drain(events),
              (std::vector<StageEvent>{StageTileEvent{1, TileFirstPicture{}},
                                       StageTileEvent{1, TileDropped{3}}, StageTileEvent{1, TileEnded{}}}));
    EXPECT_EQ(tile_event_kind(TileEvent{MediaError::unknown_tile()}), 15);
    EXPECT_EQ(tile_event_kind(TileEvent{TileFirstPicture{}}), 21);
}

TEST_F(StageTest, CommandsToAGonePresenterAreDroppedUnwoken) {
    commands.reset();
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    EXPECT_EQ(wake->count, 0);
}

struct RecordingPoster : WindowPoster {
    bool post(std::uint32_t message, std::uint64_t) override {
        messages.push_back(message);
        return true;
    }
    std::vector<std::uint32_t> messages;
};

TEST_F(StageTest, ALayoutChangeAsksAWindowThereForANewTitle) {
    auto poster = std::make_shared<RecordingPoster>();
    stage->set_window_poster(poster);
    ASSERT_THAT(stage->add_tile(stream()), HoldsValue(1u));
    EXPECT_TRUE(poster->messages.empty()) << "no window yet";
    stage->window = 77;
    ASSERT_THAT(stage->remove_tile(1), HoldsValue());
    EXPECT_EQ(poster->messages, (std::vector<std::uint32_t>{kTitleRefreshMessage}));
}

}  // namespace
}  // namespace qm::media
