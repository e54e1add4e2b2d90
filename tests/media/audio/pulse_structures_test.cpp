// The data structures under the sound server back end: the mix of one program's sink inputs, the hand-over
// queue between the server's thread and the capture thread, and the process tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "media/linux/captured_fragment_queue.hpp"
#include "media/linux/mix_accumulator.hpp"
#include "media/linux/process_tree.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const MixAccumulator::Instant t0{std::chrono::seconds(100)};

std::vector<float> frames(std::initializer_list<float> left_right) { return left_right; }

TEST(MixAccumulator, AddsMembersAtTheirCursorsAndReleasesUpToTheSlowest) {
    MixAccumulator mix;
    std::vector<float> out;
    mix.add_member(1, t0);
    mix.add_member(2, t0);
    auto a = frames({0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f});
    auto b = frames({0.01f, 0.01f});
    mix.write(1, a.data(), 3, t0);
    mix.write(2, b.data(), 1, t0);
    EXPECT_EQ(mix.take(out, t0), 1u);  // member 2 has given one frame only
    EXPECT_THAT(out, ElementsAre(0.11f, 0.11f));
    mix.write(2, nullptr, 2, t0 + 1ms);  // a hole counts as silence
    out.clear();
    EXPECT_EQ(mix.take(out, t0 + 1ms), 2u);
    EXPECT_THAT(out, ElementsAre(0.2f, 0.2f, 0.3f, 0.3f));
}

TEST(MixAccumulator, AQuietMemberHoldsNobodyBackForLong) {
    MixAccumulator mix;
    std::vector<float> out;
    mix.add_member(1, t0);
    mix.add_member(2, t0);
    auto a = frames({0.5f, 0.5f, 0.5f, 0.5f});
    mix.write(1, a.data(), 2, t0 + 10ms);
    EXPECT_EQ(mix.take(out, t0 + 10ms), 0u);  // member 2 joined 10 ms ago and may still speak
    EXPECT_EQ(mix.take(out, t0 + 41ms), 2u);  // member 2 has said nothing for 41 ms: only member 1 counts
    mix.write(1, a.data(), 2, t0 + 45ms);
    EXPECT_EQ(mix.take(out, t0 + 45ms), 2u);
    // Member 2 speaks again: it starts at the released position, not where it stopped.
    auto b = frames({0.25f, 0.25f});
    mix.write(2, b.data(), 1, t0 + 50ms);
    mix.write(1, a.data(), 1, t0 + 50ms);
    out.clear();
    EXPECT_EQ(mix.take(out, t0 + 50ms), 1u);
    EXPECT_THAT(out, ElementsAre(0.75f, 0.75f));
}

TEST(MixAccumulator, ARemovedMemberAndOneFarAheadAreBounded) {
    MixAccumulator mix;
    std::vector<float> out;
    mix.add_member(1, t0);
    mix.add_member(2, t0);
    std::vector<float> long_run(2 * (MixAccumulator::kMaxLeadFrames + 100), 0.1f);
    mix.write(1, long_run.data(), MixAccumulator::kMaxLeadFrames + 100, t0);
    mix.remove_member(2);
    EXPECT_EQ(mix.take(out, t0), MixAccumulator::kMaxLeadFrames);  // the part beyond one second was lost
    EXPECT_EQ(mix.take(out, t0), 0u);
    mix.remove_member(1);
    mix.write(1, long_run.data(), 10, t0);  // writes of unknown members are ignored
    EXPECT_EQ(mix.take(out, t0), 0u);
}

TEST(CapturedFragmentQueue, HandsOverFragmentsInOrderAndHolesAsSilence) {
    CapturedFragmentQueue queue(8);
    EXPECT_THAT(queue.next_packet_size(), HoldsValue(0u));
    std::vector<float> data = {0.5f, -0.5f, 0.25f, -0.25f};
    queue.push(data.data(), 2, 1'000);
    queue.push(nullptr, 480, 2'000);
    EXPECT_THAT(queue.next_packet_size(), HoldsValue(2u));
    auto first = queue.front();
    ASSERT_THAT(first, HoldsValue());
    EXPECT_FALSE(first->silent);
    EXPECT_EQ(first->position_100ns, 1'000u);
    float copied[4];
    std::memcpy(copied, first->data, sizeof copied);
    EXPECT_THAT(copied, ElementsAreArray(data));
    ASSERT_THAT(queue.pop(), HoldsValue());
    auto hole = queue.front();
    ASSERT_THAT(hole, HoldsValue());
    EXPECT_TRUE(hole->silent);
    EXPECT_EQ(hole->data, nullptr);
    EXPECT_EQ(hole->frames, 480u);
}

TEST(CapturedFragmentQueue, InvalidationFailsEveryLaterCall) {
    CapturedFragmentQueue queue(8);
    queue.push(nullptr, 10, 0);
    queue.invalidate();
    EXPECT_THAT(queue.next_packet_size(), HoldsError(MediaError::audio_device_unavailable()));
    EXPECT_THAT(queue.front(), HoldsError(MediaError::audio_device_unavailable()));
    EXPECT_THAT(queue.pop(), HoldsError(MediaError::audio_device_unavailable()));
}

TEST(CapturedFragmentQueue, ABackloggedQueueDropsTheOldestButNeverTheOneInHand) {
    CapturedFragmentQueue queue(8, 1'000);
    std::vector<float> data(2 * 400, 0.0f);
    for (std::uint64_t i = 0; i < 4; ++i) queue.push(data.data(), 400, i);
    EXPECT_EQ(queue.dropped_frames(), 400u * 2);
    EXPECT_EQ(queue.front()->position_100ns, 0u);  // the front stays: the capture thread may be reading it
    ASSERT_THAT(queue.pop(), HoldsValue());
    EXPECT_EQ(queue.front()->position_100ns, 3u);
}

TEST(ProcessTree, ParentFromStatText) {
    struct Case {
        std::string_view stat;
        pid_t parent;
    };
    for (const Case& c : {Case{"1234 (paplay) S 77 1234 ...", 77}, Case{"9 (a) b) (c) R 1 9", 1},
                          Case{"5 (sp ace) Z 0 5", 0}, Case{"5 (cut", -1}, Case{"5 (x) S", -1}, Case{"", -1}}) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(parent_from_stat(c.stat), c.parent);
    }
}

TEST(ProcessTree, CollectsDescendantsFromAProcFolder) {
    const auto proc = std::filesystem::temp_directory_path() / ("qm-proc-" + std::to_string(::getpid()));
    auto add = [&](int pid, int parent) {
        std::filesystem::create_directories(proc / std::to_string(pid));
        std::ofstream(proc / std::to_string(pid) / "stat") << pid << " (p " << pid << ") S " << parent << " 0 0";
    };
    add(1, 0);
    add(10, 1);
    add(11, 10);
    add(12, 11);
    add(20, 1);
    add(13, 10);
    std::filesystem::create_directories(proc / "self");
    std::filesystem::create_directories(proc / "99");  // gone while listing: no stat
    EXPECT_THAT(process_tree(10, proc), ElementsAre(10u, 11u, 12u, 13u));
    EXPECT_THAT(process_tree(20, proc), ElementsAre(20u));
    EXPECT_TRUE(process_tree(30, proc).empty());
    std::filesystem::remove_all(proc);

    // The real /proc: this process lies in its own tree.
    EXPECT_TRUE(process_tree(static_cast<std::uint32_t>(::getpid())).contains(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace qm::media
