#pragma once
// The tile playout buffer: one tile's stream of 10 ms Opus packets, arriving late, out of order, twice or
// not at all from a sender whose clock runs at its own rate, turned into continuous 48 kHz stereo sound.
//
// It keeps a 64-packet ring by sequence number, estimates the best-case transit (the lower of the minima of
// two 2 s windows), the jitter (RFC 3550, gain 1/16) and the sender's clock drift (a regression over one
// point a second), and plays a target delay (20 to 40 ms by the jitter, or the tile's minimum delay) behind
// the best case. A lost packet is replaced by the copy carried in the next packet, then by up to 10 blocks
// of the decoder's concealment, then by silence. Large errors are caught up by whole frames (stretched by
// concealment, or dropped); small ones are steered by resampling at a rate within 4 % of 1 (Catmull-Rom).
//
// Guarantees:
// - Only the audio thread uses a TilePlayout; everything it needs is allocated by `create`, so intake,
//   settings, fill and publish allocate nothing.
// - Late, duplicate and out-of-window packets never disturb the ring; a packet whose table of contents does
//   not describe exactly 10 ms, or that is empty or above 500 bytes, is never decoded (a decode failure,
//   concealed instead); nothing non-finite and nothing outside [-1, 1] reaches the mix.
// - Counters saturate at their largest value.
//
// Errors: `create` fails with CodecError "opus decoder setup" when the decoder cannot be made.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "media/encoder/shared_bytes.hpp"
#include "media/error.hpp"

struct OpusDecoder;

namespace qm::media {

inline constexpr std::uint32_t kPlayoutFramesPerBlock = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kPlayoutRingSlots = 64;

// One audio packet as the mixer hands it over: its payload and the previous packet's payload (the
// redundant copy, may be empty), its pts in the sender's time base and its arrival on the mixer's clock.
struct PlayoutPacket {
    std::uint32_t seq{0};
    std::uint64_t pts_us{0};
    std::uint64_t arrival_us{0};
    SharedBytes payload;
    SharedBytes previous;
};

// What the tile's settings and published numbers share with the rest of the player.
struct TileAudioShared {
    std::atomic<std::uint64_t> underruns_at_add{0};  // the mixer's underruns when the tile was added
    std::atomic<std::uint64_t> packets_accepted{0};
    std::atomic<std::uint64_t> packets_rejected{0};  // bad size or a full queue
    std::atomic<bool> failed{false};                 // the tile's playout broke down
    std::atomic<std::uint32_t> minimum_delay_us{0};
    std::atomic<bool> muted{false};
    std::atomic<std::uint8_t> volume{100};
    std::atomic<std::uint64_t> redundant{0};
    std::atomic<std::uint64_t> concealed{0};
    std::atomic<std::uint64_t> decode_failures{0};
    std::atomic<std::uint64_t> silent_frames{0};
    std::atomic<std::uint32_t> delay_us{0};
};

struct PlayoutCounters {
    std::uint64_t packets_inserted{0};
    std::uint64_t frames_played{0};
    std::uint64_t redundant{0};
    std::uint64_t concealed{0};
    std::uint64_t late_packets{0};
    std::uint64_t skipped_frames{0};
    std::uint64_t stretched_frames{0};
    std::uint64_t resyncs{0};
    std::uint64_t decode_failures{0};
    std::uint64_t silent_frames{0};
};

class TilePlayout {
  public:
    static std::expected<std::unique_ptr<TilePlayout>, MediaError> create();
    ~TilePlayout();
    TilePlayout(const TilePlayout&) = delete;
    TilePlayout& operator=(const TilePlayout&) = delete;

    // One packet of the intake: the sequence check, the ring, and the timing estimates.
    void intake(PlayoutPacket packet);
    // The ring insertion alone: a duplicate is released, another packet in the slot replaced.
    // Returns whether the packet was stored (false for a duplicate).
    bool insert_packet(PlayoutPacket& packet);
    // The tile's minimum delay, mute and volume.
    void pick_up_settings(const TileAudioShared& shared);
    // Adds `frames` stereo frames into `mix` (interleaved, 2 x frames values); `now_us` is when the first
    // of them plays.
    void fill(std::span<float> mix, std::size_t frames, std::uint64_t now_us);
    void publish(TileAudioShared& shared) const;

    const PlayoutCounters& counters() const noexcept { return counters_; }
    std::uint32_t target_delay_us() const noexcept { return target_delay_; }
    std::int64_t jitter_us() const noexcept { return jitter_ >> 4; }
    std::optional<double> drift_ppm() const noexcept { return drift_estimate_; }
    double step() const noexcept { return step_; }
    std::int64_t smoothed_error_us() const noexcept { return smoothed_error_; }
    std::int64_t delay_us() const noexcept { return delay_; }
    std::uint64_t ring_count() const noexcept { return ring_count_; }
    std::optional<std::uint32_t> expected_seq() const noexcept { return expected_seq_; }
    bool playing() const noexcept { return playing_; }

  private:
    enum class Block : std::uint8_t { Silence, Payload, Conceal };
    struct Slot {
        SharedBytes current;
        SharedBytes previous;
        std::uint64_t pts{0};
        std::uint32_t seq{0};
        bool occupied{false};
        bool holds(std::uint32_t s) const noexcept { return occupied && seq == s; }
    };
    struct DriftSecond {
        std::uint64_t start_arrival;
        std::int64_t min_transit;
        std::uint64_t arrival_at_min;
        std::uint64_t pts_at_min;
    };
    struct Frame {
        float left{0};
        float right{0};
    };

    explicit TilePlayout(OpusDecoder* decoder) : decoder_(decoder) {}
    void resync(const PlayoutPacket& packet);
    void update_timing(const PlayoutPacket& packet, std::int64_t transit);
    void add_drift_point(std::uint64_t arrival, std::uint64_t pts);
    std::optional<std::int64_t> best_case_transit() const;
    Block decide(std::uint64_t playout_time, SharedBytes& payload);
    void decode(Block block, const SharedBytes& payload);
    bool conceal_into_buffer();
    void resample();

    OpusDecoder* decoder_;
    std::optional<std::uint64_t> window_start_;
    std::optional<std::int64_t> window_min_;
    std::optional<std::int64_t> previous_min_;
    std::uint64_t window_length_{2'000'000};
    std::optional<std::int64_t> last_transit_;
    std::int64_t jitter_{0};
    std::optional<std::uint64_t> last_decay_arrival_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> drift_reference_;
    std::optional<DriftSecond> drift_second_;
    std::optional<double> drift_estimate_;
    std::optional<std::uint32_t> expected_seq_;
    std::array<Slot, kPlayoutRingSlots> ring_;
    std::uint64_t ring_count_{0};
    std::uint64_t next_pts_{0};
    std::int64_t smoothed_error_{0};
    double rate_adjust_{0};
    std::int64_t delay_{0};
    std::array<std::pair<double, double>, 120> drift_points_{};
    std::uint64_t drift_count_{0};
    std::uint64_t drift_index_{0};
    PlayoutCounters counters_;
    std::uint32_t target_delay_{20'000};
    std::uint32_t minimum_delay_{0};
    std::uint32_t consecutive_concealments_{0};
    std::uint32_t consecutive_late_{0};
    bool playing_{false};
    bool catch_up_{false};
    bool correcting_{false};
    std::array<Frame, 4> history_{};
    double ratio_{1.0};
    double step_{1.0};
    double phase_{0.0};
    float gain_current_{0.0f};
    float gain_target_{0.0f};
    float gain_step_{0.0f};
    std::uint32_t gain_remaining_{0};
    std::array<float, kPlayoutFramesPerBlock * 2> decode_buffer_{};
    std::array<Frame, 962> output_{};
    std::uint64_t output_position_{0};
    std::uint64_t output_count_{0};
};

}  // namespace qm::media
