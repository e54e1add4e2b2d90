// Tiles as the watch tasks ask for them, the page's tile commands, audio that follows the focus, the
// stage's events and the statistics tick, against the scripted player.
#include <cmath>
#include <limits>

#include "viewer_fixture.hpp"

namespace qm::node::viewer::testing {
namespace {

// The player's tile spec takes 1280, 720, 60, 1, 100 and 31 from here, in that order; the 0 and
// the flag do not show up in the spec the first test expects.
const TileFormat kFormat{1280, 720, 0, 100, 31, 60, 1, true};

// Adds the steps that bring watches as far as a tile. With a fresh player the tiles are numbered
// from 1, so watching() gives w0 tile 1 and w1 tile 2, and the expected call texts below depend on
// that.
class TilesTest : public ViewerTest {
  protected:
    // Adds and confirms `count` watches, then gives each a tile; returns their scripted tasks.
    std::vector<std::shared_ptr<StartedWatch>> watching(int count) {
        std::vector<std::shared_ptr<StartedWatch>> out;
        // Seeds start at 1 and differ, since a second watch of the same streamer would be refused
        // as AlreadyWatching. The order of adding decides the ids: w0, w1 and so on.
        for (int i = 0; i < count; ++i)
            add(ticket_of(static_cast<std::uint8_t>(i + 1), "S" + std::to_string(i)));
        // Confirmed in id order, because watch(i) counts tasks in the order they started; only so
        // does out[i] belong to watch "w" + i.
        for (int i = 0; i < count; ++i) confirm("w" + std::to_string(i));
        for (int i = 0; i < count; ++i) {
            out.push_back(watch(static_cast<std::size_t>(i)));
            // ASSERT macros need a void function, so a task that never started is reported as an
            // empty vector, and the caller's check of the size fails the test.
            if (!out.back()) return {};
        }
        // Every tile is asked for with attach id 1, which comes back as the last number of the
        // kTileAssignedTag command.
        for (int i = 0; i < count; ++i)
            update(out[static_cast<std::size_t>(i)], update::TileWanted{"w" + std::to_string(i), 1, kFormat});
        // Throws away the events of the set-up but not the player's calls; a test that doesn't
        // want those has to take them itself.
        drain();
        return out;
    }
    // Empties the log as it reads it, so each expectation covers just the operations made since
    // the previous call.
    std::vector<std::string> calls() { return players_->player->take_calls(); }
    // A WatchingEvent carries the whole list, so the last one is the current state. Without one in
    // `events` the result has no rows, and a caller that indexes rows relies on a change having
    // been announced.
    const WatchingEvent last_watching(const std::vector<NodeEvent>& events) {
        WatchingEvent last;
        for (const auto& e : events)
            if (auto* w = std::get_if<WatchingEvent>(&e)) last = *w;
        return last;
    }
};

TEST_F(TilesTest, ATileWantedIsAddedAndHandedToItsWatchTask) {
    start();
    add(ticket_of(1, "Alice"));
    confirm("w0");
    auto w0 = watch(0);
    ASSERT_TRUE(w0);
    drain();
    // 7 is the attach id, chosen unlike the tile number 1 so that a mix-up of the two would show
    // in the command checked below.
    update(w0, update::TileWanted{"w0", 7, kFormat});
    const auto events = drain();
    ASSERT_EQ(players_->player->specs.size(), 1u);
    EXPECT_EQ(players_->player->specs[0],
              (TileSpec{"Alice", proto::key_fingerprint(streamer_key(1)), 1280, 720, 60, 1, 100, 31}));
    // The stream is created before its volume and mute state are set. A single tile is audible
    // without being focused, hence "unmute".
    EXPECT_EQ(calls(), (std::vector<std::string>{"add 1", "stream 1", "volume 1 100", "unmute 1"}));
    {
        // The scripted task appends to this list on the runtime thread under the same mutex.
        std::lock_guard lock(watches_->mutex);
        ASSERT_EQ(w0->commands.size(), 1u);
        EXPECT_EQ(w0->commands[0], (WatchCommand{kTileAssignedTag, 1, 7}));
    }
    std::vector<PersistKnownStreamerEvent> remembered;
    for (const auto& e : events)
        if (auto* p = std::get_if<PersistKnownStreamerEvent>(&e)) remembered.push_back(*p);
    EXPECT_EQ(remembered,
              (std::vector<PersistKnownStreamerEvent>{{proto::key_to_hex(streamer_key(1)), "Alice"}}));

    update(w0, update::TileWanted{"w0", 8, kFormat});  // a new admission replaces the tile; remembered once
    const auto again = drain();
    // The old tile and its stream go before the new ones come. The scripted player never hands out
    // a number twice, so the replacement is tile 2.
    EXPECT_EQ(calls(), (std::vector<std::string>{"remove 1", "unstream 1", "add 2", "stream 2",
                                                 "volume 2 100", "unmute 2"}));
    for (const auto& e : again) {
        EXPECT_FALSE(std::holds_alternative<PersistKnownStreamerEvent>(e));
    }

    update(w0, update::TileReleased{"w0", 7});  // an older attach id: nothing
    // Attach id 8 is the current one, so this release takes effect; had id 7 done so, the calls
    // would look the same but a late release could remove a newer tile.
    update(w0, update::TileReleased{"w0", 8});
    drain();
    EXPECT_EQ(calls(), (std::vector<std::string>{"remove 2", "unstream 2"}));
}

TEST_F(TilesTest, ARefusedTileEndsTheWatch) {
    // Set before start(), while no runtime thread exists yet that could read it.
    players_->player->refuse_tiles = media::MediaErrorKind::NoHardwareDecoder;
    start();
    add(ticket_of(1));
    confirm("w0");
    auto w0 = watch(0);
    ASSERT_TRUE(w0);
    drain();
    update(w0, update::TileWanted{"w0", 1, kFormat});
    const auto events = drain();
    // The refusal reaches the page twice: as an error event and as the message of the watch's
    // Ended status.
    EXPECT_EQ(errors_in(events), (std::vector<NodeErrorKind>{NodeErrorKind::NoHardwareDecoder}));
    auto status = std::find_if(events.begin(), events.end(), [](const NodeEvent& e) {
        return std::holds_alternative<WatchStatusEvent>(e);
    });
    ASSERT_NE(status, events.end());
    EXPECT_EQ(std::get<WatchStatusEvent>(*status).state, WatchState::Ended);
    EXPECT_EQ(std::get<WatchStatusEvent>(*status).message,
              Named<WatchMessage>(WatchMessage::NoHardwareDecoder));
    std::lock_guard lock(watches_->mutex);
    EXPECT_EQ(w0->commands.back().tag, kWatchEndTag);  // its task was told to stop
}

TEST_F(TilesTest, AudioFollowsTheFocus) {
    start();
    auto w = watching(2);
    ASSERT_EQ(w.size(), 2u);
    // Traced: tile 1 comes alone and is unmuted; tile 2 makes two tiles without a focus, so the
    // rule runs over both and mutes 1 and 2.
    EXPECT_EQ(calls(), (std::vector<std::string>{"add 1", "stream 1", "volume 1 100", "unmute 1", "add 2",
                                                 "stream 2", "volume 2 100", "mute 1", "mute 2"}));
    // The first tile alone was audible; the second made two without a focus: both muted.
    auto row_muted = [&](const WatchingEvent& e) {
        std::vector<bool> m;
        for (const auto& r : e.watches) m.push_back(r.muted);
        return m;
    };
    // With a focus the rule turns round: the focused tile is the audible one and the other is
    // muted. The player hears of the focus before the mute changes.
    send(cmd::FocusTile{WatchId{"w1"}});
    auto focused = drain();
    EXPECT_EQ(calls(), (std::vector<std::string>{"focus 2", "mute 1", "unmute 2"}));
    EXPECT_EQ(row_muted(last_watching(focused)), (std::vector<bool>{true, false}));
    EXPECT_TRUE(last_watching(focused).watches[1].focused);

    send(cmd::SetTileMuted{WatchId{"w0"}, false});  // until the rule runs again
    EXPECT_EQ(row_muted(last_watching(drain())), (std::vector<bool>{false, false}));
    // Clearing the focus runs the rule again. Two tiles without a focus are both muted, which also
    // overwrites the unmuting of w0 by hand.
    send(cmd::FocusTile{std::nullopt});
    const auto cleared = last_watching(drain());
    EXPECT_EQ(row_muted(cleared), (std::vector<bool>{true, true}));
    EXPECT_FALSE(cleared.watches[0].focused || cleared.watches[1].focused);

    // Sent without a drain in between, so the last list holds the result of both commands: w0
    // alone, audible by the rule for a single tile.
    send(cmd::FocusTile{WatchId{"w1"}});
    send(cmd::RemoveWatch{WatchId{"w1"}});  // the focused watch goes: the one left is audible, nobody focused
    const auto removed = last_watching(drain());
    ASSERT_EQ(removed.watches.size(), 1u);
    EXPECT_FALSE(removed.watches[0].muted);
    EXPECT_FALSE(removed.watches[0].focused);
}

TEST_F(TilesTest, VolumePopOutAndUnknownWatches) {
    start();
    auto w = watching(1);
    ASSERT_EQ(w.size(), 1u);
    // Drops the calls of the set-up, so that the list compared below starts with the volume.
    calls();
    // A volume above 100 is cut to 100 instead of being refused, both in the row and in the call
    // to the player.
    send(cmd::SetTileVolume{WatchId{"w0"}, 250});
    send(cmd::PopOutTile{WatchId{"w0"}});
    const auto events = drain();
    EXPECT_EQ(last_watching(events).watches[0].volume, 100);
    EXPECT_TRUE(last_watching(events).watches[0].popped_out);
    EXPECT_EQ(calls(), (std::vector<std::string>{"volume 1 100", "pop out 1"}));
    // No w5 was ever added. Each of the four commands is answered with its own UnknownWatch error,
    // which the vector of four equal kinds checks.
    send(cmd::SetTileVolume{WatchId{"w5"}, 1});
    send(cmd::SetTileMuted{WatchId{"w5"}, true});
    send(cmd::FocusTile{WatchId{"w5"}});
    send(cmd::PopInTile{WatchId{"w5"}});
    EXPECT_EQ(errors_in(drain()), std::vector<NodeErrorKind>(4, NodeErrorKind::UnknownWatch));
}

TEST_F(TilesTest, LayoutsAreCheckedBeforeTheStageSeesThem) {
    start();
    auto w = watching(1);  // w0 has a tile
    // Added after watching(1), so it becomes w1; it is never confirmed and therefore has no task
    // and no tile. Seed 9 keeps its key apart from that of w0.
    add(ticket_of(9));     // w1 is still confirming
    ASSERT_EQ(w.size(), 1u);
    calls();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        std::vector<TilePlacementDto> tiles;
        // Empty where the layout is accepted and must reach the player.
        std::optional<NodeErrorKind> error;
    };
    // Fixes the top at 0 and the height at 1, so that a row varies only the left edge and the
    // width.
    auto placement = [](std::string id, float x, float w) {
        return TilePlacementDto{WatchId{std::move(id)}, {x, 0, w, 1}, 0, true};
    };
    // The right edge decides the first and fifth rows: 0.5 + 0.5000005 is 1.0000005 and passes,
    // 0.5 + 0.5001 is 1.0001 and does not. The row for w1 shows that a watch without a tile counts
    // as unknown here, even though the watch exists.
    const Row rows[] = {
        {"fits within the tolerance", {placement("w0", 0.5F, 0.5000005F)}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"zero width", {placement("w0", 0, 0)}, NodeErrorKind::InvalidLayout},
        {"not a number", {placement("w0", nan, 0.5F)}, NodeErrorKind::InvalidLayout},
        {"past the edge", {placement("w0", 0.5F, 0.5001F)}, NodeErrorKind::InvalidLayout},
        {"twice", {placement("w0", 0, 0.5F), placement("w0", 0.5F, 0.5F)}, NodeErrorKind::InvalidLayout},
        {"a watch without a tile", {placement("w1", 0, 0.5F)}, NodeErrorKind::UnknownWatch},
        {"seventeen", std::vector<TilePlacementDto>(17, placement("w0", 0, 1)), NodeErrorKind::InvalidLayout},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        send(cmd::SetLayout{LayoutDto{r.tiles}});
        // Not drain(): that ends at the first InvalidLayout and swallows it, and this is the very
        // error most of the rows wait for.
        settle();
        if (r.error) {
            auto error = next<ErrorEvent>();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, *r.error);
            // A refused layout is stopped before the player, so not even a part of it is applied.
            EXPECT_TRUE(calls().empty());
        } else {
            drain();
            // Exactly one call, so the oversized probe that drain() sends has not reached the
            // player either. The empty layout is passed on as "layout 0".
            EXPECT_EQ(calls(), (std::vector<std::string>{"layout " + std::to_string(r.tiles.size())}));
        }
    }
}

// Uses the plain fixture and confirms nothing, so no player has been started that could take the
// layout.
TEST_F(ViewerTest, ALayoutBeforeAnyPlayerSucceedsSilently) {
    start();
    send(cmd::SetLayout{LayoutDto{}});
    EXPECT_TRUE(drain().empty());
}

TEST_F(TilesTest, StageEvents) {
    start();
    auto w = watching(2);
    ASSERT_EQ(w.size(), 2u);
    calls();
    // Plays the player's side of the queue. The sender exists only once a player has started, so a
    // watch has to be confirmed first.
    auto stage = [&](StageNotice n) {
        on_runtime([&] { ASSERT_TRUE(players_->stage_events->try_send(std::move(n)).has_value()); });
    };

    // Sent twice, yet one error is expected below: the page is told of missing captions once.
    stage(stage_event::CaptionsUnavailable{});
    stage(stage_event::CaptionsUnavailable{});
    // Meant for tile 2 alone, so the 5 arrives only in the commands of w1; the request for all
    // that follows reaches both tasks with 0.
    stage(stage_event::Tile{2, kTileKeyFrameCode, 5});
    stage(stage_event::KeyFramesForAll{});
    // Tile 2 is translated back to the id w1 on the way to the page. No watch has tile 99, so that
    // placement is left out while the rest of the layout is still sent.
    stage(stage_event::Layout{{{0, 0, 0.5F, 1, 2, 1, 1}, {0.5F, 0, 0.5F, 1, 99, 0, 1}}});
    stage(stage_event::Focus{2});
    auto events = drain();
    EXPECT_EQ(errors_in(events), (std::vector<NodeErrorKind>{NodeErrorKind::CaptionsUnavailable}));
    EXPECT_TRUE(last_watching(events).watches[0].captions_unavailable);
    EXPECT_TRUE(last_watching(events).watches[1].focused);
    std::vector<LayoutEvent> layouts;
    for (const auto& e : events)
        if (auto* l = std::get_if<LayoutEvent>(&e)) layouts.push_back(*l);
    ASSERT_EQ(layouts.size(), 1u);  // the tile of no watch is skipped
    EXPECT_EQ(layouts[0].layout.tiles,
              (std::vector<TilePlacementDto>{{WatchId{"w1"}, {0, 0, 0.5F, 1}, 1, true}}));
    {
        std::lock_guard lock(watches_->mutex);
        // The whole list in order: tile 2 assigned for attach id 1, the request for this tile,
        // then the one for all tiles.
        EXPECT_EQ(w[1]->commands,
                  (std::vector<WatchCommand>{
                      {kTileAssignedTag, 2, 1}, {kKeyFrameWantedTag, 5, 0}, {kKeyFrameWantedTag, 0, 0}}));
        EXPECT_EQ(w[0]->commands.back(), (WatchCommand{kKeyFrameWantedTag, 0, 0}));
    }

    stage(stage_event::Tile{1, kTileClosedCode, 1});  // the watch goes as by removeWatch, without a status
    events = drain();
    for (const auto& e : events) {
        EXPECT_FALSE(std::holds_alternative<WatchStatusEvent>(e));
    }
    EXPECT_EQ(last_watching(events).watches.size(), 1u);

    // A code that is not one of the named tile codes carries a media error kind. DeviceLost
    // becomes the error GpuReset, and the watch ends with the message InternalError.
    stage(stage_event::Tile{2, static_cast<std::uint32_t>(media::MediaErrorKind::DeviceLost), 1});
    events = drain();
    EXPECT_EQ(errors_in(events), (std::vector<NodeErrorKind>{NodeErrorKind::GpuReset}));
    auto status = std::find_if(events.begin(), events.end(), [](const NodeEvent& e) {
        return std::holds_alternative<WatchStatusEvent>(e);
    });
    ASSERT_NE(status, events.end());
    EXPECT_EQ(std::get<WatchStatusEvent>(*status).message, Named<WatchMessage>(WatchMessage::InternalError));
}

TEST_F(TilesTest, AFullListOfKnownStreamersStillTellsThePageOfTheNextOneButDoesNotGrow) {
    std::vector<KnownStreamer> known;
    for (int i = 0; i < 1024; ++i) {
        std::array<std::uint8_t, 32> key{};
        // The index is spread over two bytes, because one would repeat after 256 entries: 258
        // gives the bytes 2 and 1.
        key[0] = static_cast<std::uint8_t>(i);
        key[1] = static_cast<std::uint8_t>(i >> 8);
        key[2] = 0xEE;
        known.push_back({proto::PeerId{key}, "Known " + std::to_string(i)});
    }
    start(std::move(known));
    // Collects just the events that ask the page to store a streamer, since other events come in
    // the same drain.
    const auto remembered_in = [](const std::vector<NodeEvent>& events) {
        std::vector<PersistKnownStreamerEvent> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<PersistKnownStreamerEvent>(&e)) out.push_back(*p);
        return out;
    };
    const std::vector<PersistKnownStreamerEvent> carol{{proto::key_to_hex(streamer_key(9)), "Carol"}};
    add(ticket_of(9, "Carol"));  // the 1025th named streamer
    confirm("w0");
    auto first = watch(0);
    ASSERT_TRUE(first);
    drain();
    update(first, update::TileWanted{"w0", 1, kFormat});
    EXPECT_EQ(remembered_in(drain()), carol);

    // Not kept: watching Carol again tells the page again.
    send(cmd::RemoveWatch{WatchId{"w0"}});
    drain();
    add(ticket_of(9, "Carol"));
    confirm("w1");
    // Index 1 although w0 is gone: the list of started tasks never shrinks, and the new watch got
    // the id w1.
    auto second = watch(1);
    ASSERT_TRUE(second);
    drain();
    update(second, update::TileWanted{"w1", 1, kFormat});
    EXPECT_EQ(remembered_in(drain()), carol);
}

TEST_F(TilesTest, AClosedWindowLeavesEveryWatch) {
    start();
    auto w = watching(2);
    ASSERT_EQ(w.size(), 2u);
    // Sent from the runtime thread as the player's own notice would be queued; afterwards the
    // watch list is empty without any command from the page.
    on_runtime(
        [&] { ASSERT_TRUE(players_->stage_events->try_send(stage_event::WindowClosed{}).has_value()); });
    const auto events = drain();
    EXPECT_TRUE(last_watching(events).watches.empty());
    // Without watches the player is idle and gets stopped. The test polls for this, so it does not
    // depend on the stop having run before the drain ended.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(players_->mutex);
        return players_->stops == 1;
    }));
}

TEST_F(TilesTest, TheTickFeedsTheOverlayAndTheAudioDelay) {
    start();
    auto w = watching(1);
    ASSERT_EQ(w.size(), 1u);
    {
        std::lock_guard lock(players_->player->mutex);
        // In the order checked below: 40 presented, 2 late, 3 decode errors, then 4000 µs for
        // decoding and 5000 µs for presenting.
        players_->player->numbers = TileNumbers{{40, 2, 3}, {4000, 5000, 60'000}};
    }
    w[0]->link_stats->media_faults = 9;
    w[0]->link_stats->one_way_delay_us = 20'000;
    w[0]->link_stats->rtt_us = 45'000;
    // This is 15 below the largest 32-bit value, so adding any of the other times set here would
    // wrap round to a small number if the sum were not capped.
    w[0]->link_stats->playout_delay_us = 0xFFFF'FFF0;  // the sum saturates
    w[0]->link_stats->jitter_us = 3'000;
    w[0]->link_stats->received_bytes = 250'000;
    w[0]->link_stats->relayed = true;
    calls();
    // The tick runs on the virtual clock, so no overlay comes until the test moves the time by a
    // quarter of a second.
    clock_->advance(250ms);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(players_->player->mutex);
        return !players_->player->overlays.empty();
    }));
    // Held to the end of the test, as `o` refers into the list of overlays.
    std::lock_guard lock(players_->player->mutex);
    const media::TileStats& o = players_->player->overlays.back();
    EXPECT_EQ(o.rtt_us, 45'000u);
    // Left empty rather than 0, so that the panel can tell "not known" from a measured zero.
    EXPECT_FALSE(o.encode_us);
    EXPECT_EQ(o.network_us, 20'000u);
    EXPECT_EQ(o.jitter_us, 3'000u);  // the playout's measure, not the audio delay
    EXPECT_EQ(o.decode_us, 4000u);
    EXPECT_EQ(o.present_us, 5000u);
    EXPECT_EQ(o.end_to_end_us, 0xFFFF'FFFFu);
    // Losses come from the link's media faults, whereas late frames and decode errors come from
    // the player's numbers.
    EXPECT_EQ(o.lost, 9u);
    EXPECT_EQ(o.late, 2u);
    EXPECT_EQ(o.decode_errors, 3u);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.codec, 1);
    EXPECT_FLOAT_EQ(o.fps, 160.0F);    // 40 presented since the kept value 0, times four
    EXPECT_EQ(o.bitrate, 8'000'000u);  // 250,000 bytes in a quarter second
    EXPECT_FALSE(o.direct);
    // Reads the log directly because calls() would lock the mutex this test already holds. The
    // audio delay is capped like the sum above: 4294967295 is 0xFFFFFFFF.
    EXPECT_NE(std::find(players_->player->calls.begin(), players_->player->calls.end(), "delay 1 4294967295"),
              players_->player->calls.end());
}

TEST_F(TilesTest, ThePanelFollowsThePathAndTheBytesOfEachTick) {
    start();
    auto w = watching(1);
    ASSERT_EQ(w.size(), 1u);
    // Runs one tick with the given byte total and path and returns the overlay it produced.
    const auto tick = [&](std::uint64_t bytes, bool relayed) {
        w[0]->link_stats->received_bytes = bytes;
        w[0]->link_stats->relayed = relayed;
        {
            std::lock_guard lock(players_->player->mutex);
            // Emptied before the clock moves, so that the overlay read afterwards can't be one of
            // an earlier tick.
            players_->player->overlays.clear();
        }
        clock_->advance(250ms);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(players_->player->mutex);
            return !players_->player->overlays.empty();
        }));
        std::lock_guard lock(players_->player->mutex);
        // A tick without an overlay has already failed the expectation above; the default value
        // merely avoids back() on an empty list.
        return players_->player->overlays.empty() ? media::TileStats{} : players_->player->overlays.back();
    };
    // 125,000 bytes in a quarter second are 125,000 × 8 × 4 = 4,000,000 bits per second.
    const auto relayed = tick(125'000, true);
    EXPECT_FALSE(relayed.direct);
    EXPECT_EQ(relayed.bitrate, 4'000'000u);
    EXPECT_FALSE(relayed.jitter_us) << "no jitter measured yet";
    // The total rises to 187,500, but only the 62,500 new bytes count: 62,500 × 8 × 4 = 2,000,000.
    const auto direct = tick(125'000 + 62'500, false);  // hole punching moved the connection
    EXPECT_TRUE(direct.direct);
    EXPECT_EQ(direct.bitrate, 2'000'000u);
    // 1,000 is less than the 187,500 kept from the last tick; a plain unsigned subtraction would
    // give a huge rate here.
    const auto restarted = tick(1'000, false);  // a count that went back counts nothing
    EXPECT_EQ(restarted.bitrate, 0u);
}

}  // namespace
}  // namespace qm::node::viewer::testing
