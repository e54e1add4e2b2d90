// The mixer's handle against its real channels: what it refuses, what it stores and what reaches the audio
// thread's side.
#include "media/playback/mixer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;

SharedBytes bytes(std::size_t n) {
    // An empty result stands for a packet without a redundant copy. For other sizes the content
    // does not matter, since no test here decodes it.
    if (n == 0) return {};
    std::vector<std::uint8_t> data(n, 0x78);
    WritableBytes out(n);
    out.append(data);
    return std::move(out).freeze();
}

// Holds both ends of the command channel: the mixer under test sends, and the test itself plays
// the audio thread with the receiver. Commands stay queued until a test takes them, which lets the
// tests count them and fill the channel.
class MixerTest : public ::testing::Test {
  protected:
    MixerTest() {
        auto [tx, rx] = rt::thread_channel<MixerCommand>(kMixerCommandCapacity);
        commands.emplace(std::move(rx));
        mixer.emplace(std::move(tx), shared, std::chrono::steady_clock::now());
    }
    // The audio thread's view of the tile added last.
    MixerAddCommand take_add() {
        // This takes the oldest command waiting, so it yields the latest add only while nothing
        // else is queued ahead of it.
        auto command = commands->try_recv();
        EXPECT_TRUE(command && std::holds_alternative<MixerAddCommand>(*command));
        return std::move(std::get<MixerAddCommand>(*command));
    }

    std::shared_ptr<MixerShared> shared = std::make_shared<MixerShared>();
    std::optional<rt::ThreadReceiver<MixerCommand>> commands;
    std::optional<MixerControl> mixer;
};

TEST_F(MixerTest, TilesAreAddedOnceAndAtMostSixteen) {
    for (TileId tile = 1; tile <= 16; ++tile) ASSERT_THAT(mixer->add_tile_stream(tile), HoldsValue());
    EXPECT_THAT(mixer->add_tile_stream(17), HoldsError(MediaError::invalid_config("too many tiles")));
    // Sixteen tiles are registered at this point, yet the answer names the duplicate and not the
    // limit, so the lookup has to come before the count.
    EXPECT_THAT(mixer->add_tile_stream(3), HoldsError(MediaError::invalid_config("tile already added")));
    EXPECT_THAT(mixer->remove_tile_stream(3), HoldsValue());
    EXPECT_THAT(mixer->remove_tile_stream(3), HoldsError(MediaError::unknown_tile()));
    // The removal of tile 3 freed a place, so the tile refused above now fits.
    EXPECT_THAT(mixer->add_tile_stream(17), HoldsValue());
    mixer->close();
    EXPECT_THAT(mixer->add_tile_stream(18), HoldsError(MediaError::closed()));
    // Tile 17 was registered when the mixer closed, and the answer is still closed rather than
    // success.
    EXPECT_THAT(mixer->remove_tile_stream(17), HoldsError(MediaError::closed()));
    mixer->set_master_volume(30);
    EXPECT_EQ(shared->master_volume.load(), 30) << "the master volume works after the stop";
}

TEST_F(MixerTest, ANewTileIsMutedAndItsSettingsAreClamped) {
    ASSERT_THAT(mixer->add_tile_stream(1), HoldsValue());
    auto add = take_add();
    EXPECT_EQ(add.tile, 1u);
    // The playout travels inside the command ready made, so the audio thread does not have to
    // create a decoder.
    ASSERT_TRUE(add.playout);
    EXPECT_TRUE(add.shared->muted.load());
    EXPECT_EQ(add.shared->volume.load(), 100);
    // The setters write into the object that the add command handed over. The test sees the new
    // values through it without receiving a second command.
    EXPECT_THAT(mixer->set_tile_muted(1, false), HoldsValue());
    EXPECT_THAT(mixer->set_tile_volume(1, 255), HoldsValue());
    EXPECT_THAT(mixer->set_tile_min_delay(1, 600'000), HoldsValue());
    mixer->set_master_volume(255);
    EXPECT_FALSE(add.shared->muted.load());
    EXPECT_EQ(add.shared->volume.load(), 100);
    EXPECT_EQ(add.shared->minimum_delay_us.load(), 500'000u);
    EXPECT_EQ(shared->master_volume.load(), 100);
    EXPECT_THAT(mixer->set_tile_volume(2, 5), HoldsError(MediaError::unknown_tile()));
}

TEST_F(MixerTest, PacketSizesAndAFullQueue) {
    ASSERT_THAT(mixer->add_tile_stream(1), HoldsValue());
    auto add = take_add();
    struct Row {
        std::size_t current, previous;
        bool accepted;
    };
    const Row rows[] = {{501, 0, false}, {0, 0, false}, {100, 501, false}, {500, 0, true}, {1, 500, true}};
    std::uint64_t rejected = 0;
    for (const auto& row : rows) {
        auto result = mixer->push_packet(1, MixerPacket{bytes(row.current), bytes(row.previous), 0, 0});
        if (row.accepted) {
            EXPECT_THAT(result, HoldsValue()) << row.current << "/" << row.previous;
        } else {
            ++rejected;
            EXPECT_THAT(result, HoldsError(MediaError::invalid_config("audio packet size")))
                << row.current << "/" << row.previous;
        }
    }
    // Refused sizes are counted on the tile as well as reported to the caller.
    EXPECT_EQ(add.shared->packets_rejected.load(), rejected);
    // The two accepted rows are still waiting, so starting at 2 adds 62 packets and brings the
    // queue to its 64 places.
    for (std::uint32_t seq = 2; seq < kMixerPacketCapacity; ++seq) {
        ASSERT_THAT(mixer->push_packet(1, MixerPacket{bytes(20), {}, seq * 10'000ULL, seq}), HoldsValue());
    }
    EXPECT_THAT(mixer->push_packet(1, MixerPacket{bytes(20), {}, 0, 64}),
                HoldsError(MediaError::queue_full()))
        << "the 65th packet waiting";
    EXPECT_EQ(add.shared->packets_accepted.load(), 64u);
    // A packet turned away by a full queue counts as rejected too, just like one of a wrong size.
    EXPECT_EQ(add.shared->packets_rejected.load(), rejected + 1);
    auto first = add.packets.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packet.current.size(), 500u);
    add.packets.close();  // the audio thread let the tile go
    // Once the receiving end is closed a push still reports success: the packet has nowhere to go,
    // but the caller did nothing wrong.
    EXPECT_THAT(mixer->push_packet(1, MixerPacket{bytes(20), {}, 0, 65}), HoldsValue());
}

TEST_F(MixerTest, UnderrunsCountFromTheTilesAdding) {
    // The underrun counter belongs to the whole mixer. The tile remembers the value at its adding,
    // 3, and reports the difference: 5 - 3 = 2.
    shared->underruns = 3;
    ASSERT_THAT(mixer->add_tile_stream(1), HoldsValue());
    shared->underruns = 5;
    auto stats = mixer->tile_stats(1);
    ASSERT_THAT(stats, HoldsValue());
    EXPECT_EQ(stats->underruns, 2u);
    EXPECT_THAT(mixer->tile_stats(2), HoldsError(MediaError::unknown_tile()));
}

TEST_F(MixerTest, AFullCommandChannelLeavesTheTilesAsTheyWere) {
    ASSERT_THAT(mixer->add_tile_stream(1), HoldsValue());
    for (int i = 0; i < 31; ++i) {  // 63 commands queued in all
        ASSERT_THAT(mixer->remove_tile_stream(1), HoldsValue());
        ASSERT_THAT(mixer->add_tile_stream(1), HoldsValue());
    }
    // Nothing receives here, so each successful call leaves one command behind: 1 + 31 * 2 = 63
    // before this removal.
    ASSERT_THAT(mixer->remove_tile_stream(1), HoldsValue());  // the 64th
    EXPECT_THAT(mixer->add_tile_stream(1), HoldsError(MediaError::queue_full()));
    // The add must not keep its entry when the command cannot be sent. Otherwise the handle would
    // know a tile that the audio thread never heard of.
    EXPECT_THAT(mixer->tile_stats(1), HoldsError(MediaError::unknown_tile())) << "not registered";
    commands.reset();  // the audio thread has ended: commands go nowhere and succeed
    EXPECT_THAT(mixer->add_tile_stream(1), HoldsValue());
    EXPECT_THAT(mixer->remove_tile_stream(1), HoldsValue());
}

TEST_F(MixerTest, ADecoderThatCannotBeMadeIsACodecError) {
    // The receiver lives to the end of the test, so the failure below comes from the decoder
    // factory and not from a missing audio thread.
    auto [tx, rx] = rt::thread_channel<MixerCommand>(kMixerCommandCapacity);
    MixerControl failing(std::move(tx), shared, std::chrono::steady_clock::now(), [] {
        return std::expected<std::unique_ptr<TilePlayout>, MediaError>(std::unexpected(MediaError::closed()));
    });
    // The factory's own error, closed, does not reach the caller; it is replaced by a codec error.
    EXPECT_THAT(failing.add_tile_stream(1), HoldsError(MediaError::codec_error("opus decoder setup")));
    EXPECT_THAT(failing.tile_stats(1), HoldsError(MediaError::unknown_tile()));
}

}  // namespace
}  // namespace qm::media
