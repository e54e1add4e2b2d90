#pragma once
// The receiving side's admission bookkeeping for error-corrected frames: which shards are taken in, which
// are stale, duplicate, too far ahead or contradict what came before, and how much memory the frames in
// progress may reserve.
//
// Guarantees:
// - Fixed size: 8 frames and 8 blocks in progress, a ring of 256 finished blocks and one of 16 reported
//   mismatches. Admission allocates nothing and searches linearly.
// - held_bytes (a frame's whole padded data size when its first shard is admitted, then each parity shard's
//   length) never exceeds 4,194,304 after an admission; the bound is applied before any byte is stored.
// - A contradiction is reported once per (frame, block): `first_report` is true only the first time.
// - Frames at or below last_finished are Stale for good; frames more than 512 above window_base are TooFar.
// - Room for a ninth frame comes only from finishing one frame: the newest when the shard's frame is older
//   than it, else the oldest once its deadline has passed; never the frame the shard belongs to.
//
// The ledger is not locked: its owner holds the link's FEC receive lock around every call.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

#include "proto/video_shard.hpp"
#include "transport/fec/fec_time.hpp"

namespace qm::transport::fec {

inline constexpr std::size_t kLedgerFrames = 8;
inline constexpr std::size_t kLedgerBlocks = 8;
inline constexpr std::size_t kFinishedBlocks = 256;
inline constexpr std::size_t kReportedMismatches = 16;
inline constexpr std::uint64_t kMaxHeldBytes = 4'194'304;
inline constexpr std::uint32_t kWindowAhead = 512;

struct BlockKey {
    std::uint32_t frame_id{0};
    std::uint8_t block{0};
    friend auto operator<=>(const BlockKey&, const BlockKey&) = default;
};

enum class InsertVerdict : std::uint8_t {
    Inserted = 0,
    InsertedAfterEviction = 1,
    Duplicate = 2,
    Stale = 3,
    TooFar = 4,
    Mismatch = 5,
    NoRoom = 6,
};

struct ShardInsertResult {
    InsertVerdict verdict{InsertVerdict::NoRoom};
    std::uint32_t evicted{0};   // InsertedAfterEviction: the frame finished to make room
    bool first_report{false};   // Mismatch
    bool new_frame{false};      // Inserted*: the shard opened its frame
    bool block_complete{false}; // Inserted*: its block now holds k shards
    bool admitted() const noexcept {
        return verdict == InsertVerdict::Inserted || verdict == InsertVerdict::InsertedAfterEviction;
    }
};

class ShardLedger {
  public:
    // fec_insert_shard. `deadline` is what a frame opened by this shard keeps.
    ShardInsertResult insert(const proto::VideoShardHeader& header, Instant now, std::optional<Instant> deadline);

    // Records every block of the frame as finished, then forgets it; the bytes released.
    std::uint64_t finish_frame(std::uint32_t frame_id);
    // Releases the frame and its blocks without recording them; the bytes released.
    std::uint64_t forget_frame(std::uint32_t frame_id);
    std::uint64_t frame_bytes(std::uint32_t frame_id) const;
    bool can_admit(std::uint64_t need, bool new_frame, std::optional<std::uint32_t> evict) const;

    // A block that reached k shards: its slot is freed and the block recorded as finished.
    void complete_block(BlockKey key);
    bool block_finished(BlockKey key) const;
    bool block_in_progress(BlockKey key) const { return find_block(key).has_value(); }

    // The window after frame `delivered` was delivered or given up (delivered_max already applied).
    void advance_window(std::uint32_t delivered);
    void clear();

    std::uint64_t held_bytes() const noexcept { return held_bytes_; }
    std::optional<std::uint32_t> last_finished() const noexcept { return last_finished_; }
    std::optional<std::uint32_t> window_base() const noexcept { return window_base_; }
    std::size_t frames_in_progress() const noexcept;

  private:
    struct LedgerFrame {
        bool filled{false};
        std::uint32_t frame_id{0};
        std::uint32_t frame_len{0};
        std::uint16_t shard_len{0};
        std::uint8_t block_count{0};
        std::uint64_t reserved{0};
        std::optional<Instant> deadline;
    };
    enum class BlockState : std::uint8_t { Active = 0, Reported = 1, Free = 2 };
    struct LedgerBlock {
        BlockState state{BlockState::Free};
        proto::VideoShardHeader opened_by{};
        std::bitset<256> received;
        std::uint64_t parity_bytes{0};
    };

    std::optional<std::size_t> find_block(BlockKey key) const;
    LedgerFrame* find_frame(std::uint32_t frame_id);
    void record_finished(BlockKey key);

    std::optional<std::uint32_t> last_finished_;
    std::optional<std::uint32_t> window_base_;
    std::array<std::optional<BlockKey>, kFinishedBlocks> finished_blocks_{};
    std::uint64_t finished_cursor_{0};
    std::array<std::optional<BlockKey>, kReportedMismatches> reported_mismatches_{};
    std::uint64_t mismatch_cursor_{0};
    std::array<LedgerFrame, kLedgerFrames> frames_{};
    std::array<LedgerBlock, kLedgerBlocks> blocks_{};
    std::uint64_t held_bytes_{0};
};

}  // namespace qm::transport::fec
