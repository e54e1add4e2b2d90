/*
 * Checks two sliding windows that tell new sequence numbers from repeats: one spans 1024 numbers,
 * the other 256 and also keeps a stamp for each recorded number. Both hold the highest number and
 * one bit per number back from it, bit 0 being the highest itself. Recording a higher number
 * shifts the bits, while checking changes nothing, so one const window serves many cases. The
 * stamped window also compares a stamp with those of the nearest recorded neighbours. The tests
 * build a state by recording and then probe its edges.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "session/seq_window.hpp"

namespace qm::session {
namespace {

// Records in the order given without checking first, so a test reaches the state it wants
// directly.
SeqWindow audio_window(std::initializer_list<std::uint32_t> numbers) {
    SeqWindow w;
    for (std::uint32_t n : numbers) seq_window_record(w, n);
    return w;
}

StampedSeqWindow frame_window(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> frames) {
    StampedSeqWindow w;
    for (auto [n, stamp] : frames) stamped_window_record(w, n, stamp);
    return w;
}

struct Case {
    std::uint32_t n;
    SeqVerdict verdict;
};

TEST(SeqWindow, EmptyWindowTakesAnyNumber) {
    // With no highest number yet there is nothing to be ahead of or behind, so even 0xFFFFFFFF is
    // not TooFarAhead.
    for (std::uint32_t n : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(seq_window_check(SeqWindow{}, n), SeqVerdict::Fresh) << n;
        EXPECT_EQ(stamped_window_check(StampedSeqWindow{}, n, 0), SeqVerdict::Fresh) << n;
    }
}

TEST(SeqWindow, VerdictsAroundTheEdges) {
    const SeqWindow after_100 = audio_window({100});
    const StampedSeqWindow frames_after_100 = frame_window({{100, 0}});
    // A jump of exactly kSeqMaxJump is accepted and one more is refused, in both windows. 99 is
    // behind the highest but was not recorded, so arriving late it is still Fresh.
    for (const Case& c :
         {Case{100, SeqVerdict::Duplicate}, Case{99, SeqVerdict::Fresh},
          Case{100 + kSeqMaxJump, SeqVerdict::Fresh}, Case{100 + kSeqMaxJump + 1, SeqVerdict::TooFarAhead}}) {
        EXPECT_EQ(seq_window_check(after_100, c.n), c.verdict) << c.n;
        EXPECT_EQ(stamped_window_check(frames_after_100, c.n, 0), c.verdict) << c.n;
    }
    const SeqWindow audio = audio_window({5000});
    // The window holds the highest number and the 1023 before it: 5000 - 1023 = 3977 is the last
    // one inside, and 3976 is out.
    for (const Case& c :
         {Case{3977, SeqVerdict::Fresh}, Case{3976, SeqVerdict::TooOld}, Case{0, SeqVerdict::TooOld}}) {
        EXPECT_EQ(seq_window_check(audio, c.n), c.verdict) << c.n;
    }
    const StampedSeqWindow frames = frame_window({{5000, 0}});
    // With 256 numbers the last one inside is 5000 - 255 = 4745.
    for (const Case& c : {Case{4745, SeqVerdict::Fresh}, Case{4744, SeqVerdict::TooOld}}) {
        EXPECT_EQ(stamped_window_check(frames, c.n, 0), c.verdict) << c.n;
    }
}

TEST(SeqWindow, TheOldestNumberInsideTheWindowIsJudgedByItsBit) {
    SeqWindow audio = audio_window({3977, 5000});
    EXPECT_EQ(seq_window_check(audio, 3977), SeqVerdict::Duplicate);
    seq_window_record(audio, 5001);  // 3977 falls out
    EXPECT_EQ(seq_window_check(audio, 3977), SeqVerdict::TooOld);
    // After the shift by one, 3978 is on the last bit. The set bit of 3977 must have moved out, or
    // 3978 would be taken for a repeat.
    EXPECT_EQ(seq_window_check(audio, 3978), SeqVerdict::Fresh);

    StampedSeqWindow frames = frame_window({{4745, 1}, {5000, 2}});
    EXPECT_EQ(stamped_window_check(frames, 4745, 1), SeqVerdict::Duplicate);
}

TEST(SeqWindow, AJumpOfAWholeSpanForgetsEveryEarlierBit) {
    SeqWindow audio = audio_window({10, 11, 12});
    // The highest becomes 1036, so 12 is back 1024 and just outside, while 13 is back 1023 and on
    // the last bit.
    seq_window_record(audio, 12 + 1024);
    EXPECT_EQ(seq_window_check(audio, 12), SeqVerdict::TooOld);
    EXPECT_EQ(seq_window_check(audio, 13), SeqVerdict::Fresh);
    EXPECT_EQ(seq_window_check(audio, 12 + 1024), SeqVerdict::Duplicate);

    // One less than the span keeps the old highest at the window's last bit.
    SeqWindow near = audio_window({12, 12 + 1023});
    EXPECT_EQ(seq_window_check(near, 12), SeqVerdict::Duplicate);

    StampedSeqWindow frames = frame_window({{10, 1}, {12, 2}});
    // 268 - 12 = 256 puts 12 just outside here too. The checks below use stamp 3, equal to that of
    // 268, so that stamp order does not decide the verdict on 13.
    stamped_window_record(frames, 12 + 256, 3);
    EXPECT_EQ(stamped_window_check(frames, 12, 3), SeqVerdict::TooOld);
    EXPECT_EQ(stamped_window_check(frames, 13, 3), SeqVerdict::Fresh);
}

TEST(SeqWindow, ShiftsCarryBitsAcrossWords) {
    // Jumps that are not multiples of 64 move bits between words.
    SeqWindow audio = audio_window({1000, 1001, 1063, 1064, 1065});
    // 70 is one word and 6 bits, 129 is two words and 1 bit. 1065 moves from bit 0 to bit 70 and
    // then 199; 1000 moves from bit 65 to 135 and then 264.
    seq_window_record(audio, 1065 + 70);
    seq_window_record(audio, 1065 + 70 + 129);
    for (std::uint32_t n : {1000u, 1001u, 1063u, 1064u, 1065u, 1135u, 1264u}) {
        EXPECT_EQ(seq_window_check(audio, n), SeqVerdict::Duplicate) << n;
    }
    // These lie directly beside recorded numbers, so a bit carried to the wrong place by one would
    // show up here.
    for (std::uint32_t n : {1002u, 1062u, 1066u, 1134u, 1263u}) {
        EXPECT_EQ(seq_window_check(audio, n), SeqVerdict::Fresh) << n;
    }
}

TEST(SeqWindow, PreviousMissing) {
    EXPECT_TRUE(seq_window_previous_missing(SeqWindow{}, 7));   // the very first packet
    // Computing n - 1 would wrap to 0xFFFFFFFF, so 0 needs its own answer.
    EXPECT_FALSE(seq_window_previous_missing(SeqWindow{}, 0));  // nothing comes before 0
    // Missing means that n - 1 is not recorded in the window as it stands. 7 is back 1993 from
    // 2000, beyond what the window remembers, so it counts as missing although it did arrive.
    const SeqWindow w = audio_window({5, 7, 2000});
    EXPECT_FALSE(seq_window_previous_missing(w, 2001));
    EXPECT_TRUE(seq_window_previous_missing(w, 2002));  // after highest
    EXPECT_TRUE(seq_window_previous_missing(w, 1500));  // inside, not recorded
    EXPECT_TRUE(seq_window_previous_missing(w, 8));     // 7 is behind the window now
    EXPECT_FALSE(seq_window_previous_missing(audio_window({5, 7}), 8));
    // The answer is about 6; that 7 itself is recorded plays no part.
    EXPECT_TRUE(seq_window_previous_missing(audio_window({5, 7}), 7));
}

TEST(StampedSeqWindow, StampsMustRiseWithTheFrameNumber) {
    const StampedSeqWindow w = frame_window({{10, 1000}, {12, 3000}});
    struct StampCase {
        std::uint32_t n;
        std::uint64_t stamp;
        SeqVerdict verdict;
    };
    // 11 may carry any stamp from 1000 to 3000. 13 has only an older neighbour and 9 only a newer
    // one, so a single bound applies to each of them.
    for (const StampCase& c : {
             StampCase{11, 2000, SeqVerdict::Fresh},
             StampCase{11, 999, SeqVerdict::StampOutOfOrder},   // older than its older neighbour
             StampCase{11, 3001, SeqVerdict::StampOutOfOrder},  // newer than its newer neighbour
             StampCase{11, 1000, SeqVerdict::Fresh},            // equal stamps pass on both sides
             StampCase{11, 3000, SeqVerdict::Fresh},
             StampCase{13, 2999, SeqVerdict::StampOutOfOrder},  // ahead, older than the newest
             StampCase{13, 3000, SeqVerdict::Fresh},
             StampCase{9, 1001, SeqVerdict::StampOutOfOrder},  // behind, newer than 10
             StampCase{9, 0, SeqVerdict::Fresh},
         }) {
        EXPECT_EQ(stamped_window_check(w, c.n, c.stamp), c.verdict) << c.n << " @ " << c.stamp;
    }
}

TEST(StampedSeqWindow, NeighboursAreFoundAcrossWordsAndAtTheWindowEnd) {
    // 300 is highest; 45 (back 255) sits on the last bit; 100 (back 200) and 299 (back 1) in other words.
    const StampedSeqWindow w = frame_window({{45, 10}, {100, 20}, {299, 40}, {300, 50}});
    // 200 is back 100, between 100 and 299, so stamps from 20 to 40 pass. On the way to bit 200
    // the search for the older neighbour has to cross a word with no bit set.
    EXPECT_EQ(stamped_window_check(w, 200, 30), SeqVerdict::Fresh);
    EXPECT_EQ(stamped_window_check(w, 200, 19), SeqVerdict::StampOutOfOrder);
    EXPECT_EQ(stamped_window_check(w, 200, 41), SeqVerdict::StampOutOfOrder);
    // 46 has 45 below it on the window's last bit; 45's slot stamp still counts.
    EXPECT_EQ(stamped_window_check(w, 46, 9), SeqVerdict::StampOutOfOrder);
    // The range for 46 runs from 10, the stamp of 45, to 20, the stamp of 100.
    EXPECT_EQ(stamped_window_check(w, 46, 15), SeqVerdict::Fresh);
    EXPECT_EQ(stamped_window_check(w, 46, 21), SeqVerdict::StampOutOfOrder);
}

TEST(StampedSeqWindow, ARecordBehindTheWindowLeavesTheSharedSlotAlone) {
    // 300 and 44 share slot 44; recording 44 (too old) must not overwrite 300's stamp.
    StampedSeqWindow w = frame_window({{300, 50}});
    // 44 is back 256, one past the end. If this record replaced the stamp 50 by 1, number 301 with
    // stamp 49 would pass as Fresh.
    stamped_window_record(w, 44, 1);
    EXPECT_EQ(stamped_window_check(w, 301, 49), SeqVerdict::StampOutOfOrder);
}

TEST(StampedSeqWindow, FindBit) {
    const StampedSeqWindow w = frame_window({{100, 0}, {103, 0}, {200, 0}});  // bits 0, 97, 100 set
    // The search begins at the given bit, which is included, and goes down towards bit 0, that is
    // towards newer numbers. From 99 it cannot see bit 100 and finds 97; from 96 only bit 0 is
    // left.
    EXPECT_EQ(window_find_bit(w, 255, true), 100u);
    EXPECT_EQ(window_find_bit(w, 99, true), 97u);
    EXPECT_EQ(window_find_bit(w, 96, true), 0u);
    EXPECT_EQ(window_find_bit(w, 1000, false), 255u);  // start is limited to 255
    EXPECT_EQ(window_find_bit(w, 100, false), 99u);
    // Bit 0 stands for the highest number and is set, so there is no clear bit at or below it.
    EXPECT_EQ(window_find_bit(w, 0, false), std::nullopt);
    EXPECT_EQ(window_find_bit(StampedSeqWindow{}, 255, true), std::nullopt);
    StampedSeqWindow full;
    for (std::uint32_t n = 0; n < 256; ++n) stamped_window_record(full, n, n);
    EXPECT_EQ(window_find_bit(full, 255, false), std::nullopt);
    // Bits 63 and 64 lie on either side of a word border, and the search has to include its start
    // on both.
    EXPECT_EQ(window_find_bit(full, 63, true), 63u);
    EXPECT_EQ(window_find_bit(full, 64, true), 64u);
}

TEST(SeqWindow, ClearEmptiesTheWindow) {
    StampedSeqWindow w = frame_window({{10, 5}});
    // Clearing must bring back the state that takes any number; a bit left over from 10 would make
    // it a Duplicate.
    w.clear();
    EXPECT_FALSE(w.has_highest);
    EXPECT_EQ(stamped_window_check(w, 10, 0), SeqVerdict::Fresh);
    SeqWindow a = audio_window({10});
    a.clear();
    EXPECT_EQ(seq_window_check(a, 10), SeqVerdict::Fresh);
}

}  // namespace
}  // namespace qm::session
