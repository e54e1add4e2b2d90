/*
 * Turns one tile's Opus packets into 48 kHz stereo samples added to a mix. intake files packets in
 * a ring by sequence number and learns transit, jitter and clock drift from their arrivals. fill
 * pulls the other way: when its output runs out it calls decide, decode and resample for one more
 * 10 ms block, in that order, since resample uses the error and rate decide has just set. Small
 * delay errors are corrected by playing slightly faster or slower, large ones by skipping or
 * stretching blocks. The playout state has no lock; settings and counters cross over through the
 * atomics of TileAudioShared.
 */
#include "media/playback/playout.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/audio/opus_toc.hpp"

namespace qm::media {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPacketUs = 10'000;

// The helpers below compute in 128 bits, where a sum or difference of two 64-bit values cannot
// overflow, and saturate here.
std::int64_t clamp_i64(__int128 value) {
    if (value > kI64Max) return kI64Max;
    if (value < kI64Min) return kI64Min;
    return static_cast<std::int64_t>(value);
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    return clamp_i64(static_cast<__int128>(a) + b);
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    return clamp_i64(static_cast<__int128>(a) - b);
}
std::int64_t signed_diff(std::uint64_t a, std::uint64_t b) {
    return clamp_i64(static_cast<__int128>(a) - static_cast<__int128>(b));
}
std::uint64_t sat_add_u(std::uint64_t a, std::uint64_t b) {
    // Tested before adding, since the sum itself could wrap.
    return a > kU64Max - b ? kU64Max : a + b;
}
void bump(std::uint64_t& counter) {
    if (counter < kU64Max) ++counter;
}
std::int64_t abs_sat(std::int64_t v) {
    // The smallest value has no positive counterpart, and negating it would be undefined.
    return v == kI64Min ? kI64Max : (v < 0 ? -v : v);
}

// Whether a payload may be decoded: 1 to 500 bytes, describing exactly 10 ms.
bool decodable(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > 500) return false;
    const auto duration = opus_packet_duration_us(payload);
    return duration && *duration == kPacketUs;
}

bool finite_and_clamped(std::span<float> samples) {
    // The check comes first because std::clamp lets a NaN through. One bad sample rejects the
    // whole block, and the caller then replaces it.
    for (const float s : samples) {
        if (!std::isfinite(s)) return false;
    }
    for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
    return true;
}

}  // namespace

std::expected<std::unique_ptr<TilePlayout>, MediaError> TilePlayout::create() {
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (!decoder || error != OPUS_OK) {
        if (decoder) opus_decoder_destroy(decoder);
        return std::unexpected(MediaError::codec_error("opus decoder setup"));
    }
    // From here the object owns the decoder, and its destructor frees it.
    return std::unique_ptr<TilePlayout>(new TilePlayout(decoder));
}

TilePlayout::~TilePlayout() {
    opus_decoder_destroy(decoder_);
}

// Puts a packet into the slot given by its sequence number modulo the ring size. A slot holding
// another number is overwritten, and the count then stays as it is. The payloads are moved out, so
// afterwards the caller may use only the packet's number and times.
bool TilePlayout::insert_packet(PlayoutPacket& packet) {
    Slot& slot = ring_[packet.seq % kPlayoutRingSlots];
    if (slot.holds(packet.seq)) return false;  // a duplicate
    if (!slot.occupied) ++ring_count_;
    slot.occupied = true;
    slot.current = std::move(packet.payload);
    slot.previous = std::move(packet.previous);
    slot.pts = packet.pts_us;
    slot.seq = packet.seq;
    bump(counters_.packets_inserted);
    return true;
}

// Starts again at this packet: the ring, the transit windows, jitter, drift and rate correction
// are forgotten, as they describe the old timeline. The target delay, the gain ramp, the decoder
// and the resampler's history carry on. The caller inserts the packet itself afterwards.
void TilePlayout::resync(const PlayoutPacket& packet) {
    for (Slot& slot : ring_) slot = Slot{};
    ring_count_ = 0;
    expected_seq_ = packet.seq;
    next_pts_ = packet.pts_us;
    playing_ = catch_up_ = correcting_ = false;
    consecutive_concealments_ = 0;
    window_start_.reset();
    window_min_.reset();
    previous_min_.reset();
    last_transit_.reset();
    drift_reference_.reset();
    drift_second_.reset();
    drift_estimate_.reset();
    smoothed_error_ = 0;
    rate_adjust_ = 0;
    jitter_ = 0;
    window_length_ = 2'000'000;
    drift_points_.fill({0.0, 0.0});
    drift_count_ = 0;
    drift_index_ = 0;
    bump(counters_.resyncs);
}

void TilePlayout::intake(PlayoutPacket packet) {
    // The two times may come from different clocks, so the value means little alone; it serves in
    // comparisons and when added back to a pts.
    const std::int64_t transit = signed_diff(packet.arrival_us, packet.pts_us);
    if (!expected_seq_) {
        expected_seq_ = packet.seq;
        next_pts_ = packet.pts_us;
    } else {
        // Unsigned subtraction read as signed survives the wrap of the numbers: expected
        // 0xFFFFFFFF and received 1 give 2.
        const auto d = static_cast<std::int32_t>(packet.seq - *expected_seq_);
        if (d < 0) {
            if (consecutive_late_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_late_;
            // Up to 49 late packets in a row are dropped, each raising the target delay by 5 ms up
            // to 40 ms. The fiftieth forces a resync; otherwise a stream whose numbering had
            // stepped back would stay silent.
            if (consecutive_late_ <= 49) {
                bump(counters_.late_packets);
                target_delay_ = std::min<std::uint32_t>(target_delay_ + 5'000, 40'000);
                return;
            }
            resync(packet);
        } else if (d > 63) {
            resync(packet);
        }
    }
    const bool stored = insert_packet(packet);
    consecutive_late_ = 0;
    // A duplicate brings no timing information, but it does end a run of late packets.
    if (stored) update_timing(packet, transit);
}

// The least transit of the current and previous windows. Using both keeps the estimate from
// jumping when a new window opens with a slow packet.
std::optional<std::int64_t> TilePlayout::best_case_transit() const {
    if (window_min_ && previous_min_) return std::min(*window_min_, *previous_min_);
    if (window_min_) return window_min_;
    return previous_min_;
}

void TilePlayout::update_timing(const PlayoutPacket& packet, std::int64_t transit) {
    const std::uint64_t arrival = packet.arrival_us;
    // Best-case transit over windows.
    std::uint64_t elapsed = 0;
    if (!window_start_) {
        window_start_ = arrival;
    } else {
        // An arrival earlier than the window's start counts as no time elapsed.
        elapsed = arrival > *window_start_ ? arrival - *window_start_ : 0;
    }
    if (elapsed < window_length_) {
        window_min_ = window_min_ ? std::min(*window_min_, transit) : transit;
    } else {
        // With a window of 2 s, a packet 3 s after its start makes the old minimum the previous
        // one. After 5 s that minimum is too old to compare with and is dropped.
        if (elapsed < 2 * window_length_) {
            previous_min_ = window_min_;
        } else {
            previous_min_.reset();
        }
        window_start_ = arrival;
        window_min_ = transit;
    }

    // Jitter, kept in sixteenths of a microsecond.
    if (last_transit_) {
        const std::int64_t d = std::min<std::int64_t>(abs_sat(sat_sub(transit, *last_transit_)), 1'000'000);
        // A running mean with weight 1/16: steady differences of 2,000 us settle at 32,000, which
        // the shift reads as 2,000. One difference counts for at most a second, so a single stall
        // cannot swamp the mean.
        jitter_ = sat_sub(sat_add(jitter_, d), jitter_ >> 4);
    }
    last_transit_ = transit;
    const std::int64_t jitter_us = jitter_ >> 4;
    // 10 ms plus three times the jitter, that part held to 10 to 30 ms, so the target lies between
    // 20 and 40 ms. A jitter of 5,000 us gives 25,000.
    const std::uint32_t jitter_target =
        jitter_us < 0 ? 20'000
                      : static_cast<std::uint32_t>(
                            10'000 + std::clamp<std::int64_t>(
                                         jitter_us > kI64Max / 3 ? kI64Max : 3 * jitter_us, 10'000, 30'000));

    // The target follows the jitter up at once and sinks by 1 us a millisecond of arrivals.
    std::uint64_t elapsed_ms = 0;
    if (last_decay_arrival_ && *last_decay_arrival_ <= arrival) {
        elapsed_ms = std::min<std::uint64_t>((arrival - *last_decay_arrival_) / 1'000,
                                             std::numeric_limits<std::uint32_t>::max());
    }
    last_decay_arrival_ = arrival;
    if (target_delay_ > jitter_target) {
        // A target of 40,000 us becomes 39,990 when the packet arrives 10 ms after the last. The
        // test against the target keeps the subtraction from wrapping.
        const std::uint32_t sunk =
            elapsed_ms >= target_delay_ ? 0 : target_delay_ - static_cast<std::uint32_t>(elapsed_ms);
        target_delay_ = std::max(sunk, jitter_target);
    } else {
        target_delay_ = jitter_target;
    }

    // Drift: one point a second, the packet of least transit in it.
    if (!drift_second_) {
        drift_second_ = DriftSecond{arrival, transit, arrival, packet.pts_us};
        return;
    }
    // The packet that ends a second also opens the next one. The least-delayed packet stands for
    // the second because queueing has disturbed it least.
    if (arrival >= drift_second_->start_arrival && arrival - drift_second_->start_arrival >= 1'000'000) {
        const DriftSecond closed = *drift_second_;
        drift_second_ = DriftSecond{arrival, transit, arrival, packet.pts_us};
        add_drift_point(closed.arrival_at_min, closed.pts_at_min);
        return;
    }
    if (transit < drift_second_->min_transit) {
        drift_second_->min_transit = transit;
        drift_second_->arrival_at_min = arrival;
        drift_second_->pts_at_min = packet.pts_us;
    }
}

// Fits a least-squares line of pts over arrival time through the stored points; its slope is the
// sender's clock rate against the local one. A slope of 1.00005 gives 50 ppm. Both times are taken
// relative to the first point, which keeps the doubles small and precise.
void TilePlayout::add_drift_point(std::uint64_t arrival, std::uint64_t pts) {
    if (!drift_reference_) drift_reference_ = std::pair{arrival, pts};
    const double x = static_cast<double>(signed_diff(arrival, drift_reference_->first)) / 1'000'000.0;
    const double y = static_cast<double>(signed_diff(pts, drift_reference_->second)) / 1'000'000.0;
    drift_points_[drift_index_] = {x, y};
    drift_index_ = (drift_index_ + 1) % drift_points_.size();
    drift_count_ = std::min<std::uint64_t>(drift_count_ + 1, drift_points_.size());

    // Cleared first, so each early return below leaves no estimate and resample counts the drift
    // as 0.
    drift_estimate_.reset();
    if (drift_count_ < 2) return;
    double min_x = drift_points_[0].first;
    double max_x = min_x;
    double sum_x = 0;
    double sum_y = 0;
    for (std::uint64_t i = 0; i < drift_count_; ++i) {
        const auto [px, py] = drift_points_[i];
        if (!std::isfinite(px) || !std::isfinite(py)) return;
        min_x = std::min(min_x, px);
        max_x = std::max(max_x, px);
        sum_x += px;
        sum_y += py;
    }
    // Over less than 20 s the remaining jitter would outweigh the slope. The spread also ensures
    // that sxx is not 0.
    if (max_x - min_x < 20.0) return;
    const double mean_x = sum_x / static_cast<double>(drift_count_);
    const double mean_y = sum_y / static_cast<double>(drift_count_);
    double sxx = 0;
    double sxy = 0;
    for (std::uint64_t i = 0; i < drift_count_; ++i) {
        const auto [px, py] = drift_points_[i];
        sxx += (px - mean_x) * (px - mean_x);
        sxy += (px - mean_x) * (py - mean_y);
    }
    const double ppm = (sxy / sxx - 1.0) * 1'000'000.0;
    if (sxx > 0 && std::isfinite(ppm)) drift_estimate_ = ppm;
}

void TilePlayout::pick_up_settings(const TileAudioShared& shared) {
    const std::uint32_t minimum = shared.minimum_delay_us.load(std::memory_order_relaxed);
    if (minimum != minimum_delay_) minimum_delay_ = std::min<std::uint32_t>(minimum, 500'000);
    const float target =
        shared.muted.load(std::memory_order_relaxed)
            ? 0.0f
            : static_cast<float>(std::min<std::uint8_t>(shared.volume.load(std::memory_order_relaxed), 100)) /
                  100.0f;
    if (target != gain_target_) {
        gain_target_ = target;
        // The gain moves in a straight line over 480 frames, 10 ms, which avoids a click. A change
        // during a ramp starts from the gain reached so far: from 1.0 to 0.4 the step is -0.00125.
        gain_step_ = (target - gain_current_) / 480.0f;
        gain_remaining_ = 480;
    }
}

// Chooses what the next 10 ms block is made of and moves the sequence position and rate correction
// along. A payload is handed over through the reference only when the result is Payload. It must
// run once per block, since the smoothing and the rate steps count in blocks.
TilePlayout::Block TilePlayout::decide(std::uint64_t playout_time, SharedBytes& payload) {
    const auto best = best_case_transit();
    if (!expected_seq_ || !best) return Block::Silence;

    // The time the next packet would arrive at the best transit seen; how far playout lies behind
    // it is the delay. With next_pts_ 1,000,000, best 5,000 and playout at 1,030,000 the delay is
    // 25,000, which is 5,000 too much for a desired 20,000.
    const __int128 due = std::clamp<__int128>(static_cast<__int128>(next_pts_) + *best, 0, kU64Max);
    const std::int64_t late = clamp_i64(static_cast<__int128>(playout_time) - due);
    delay_ = late;
    const std::int64_t desired =
        std::max<std::int64_t>(target_delay_, std::min<std::int64_t>(minimum_delay_, 500'000));
    const std::int64_t e = sat_sub(late, desired);

    if (playing_) {
        smoothed_error_ = sat_add(smoothed_error_, sat_sub(e, smoothed_error_) >> 3);
    } else if (late < desired) {
        // Nothing is consumed, so packets gather until the desired delay is reached.
        return Block::Silence;  // still filling
    } else {
        playing_ = true;
        smoothed_error_ = e;
    }

    // A minimum delay above the target widens the lower bound, so raising it is met by slower
    // playing first. With a target of 20,000 and a minimum of 50,000, extra is 30,000 and
    // stretching starts only below -45,000.
    const std::int64_t extra = std::min<std::int64_t>(desired - target_delay_, 65'000);
    if (smoothed_error_ > 150'000 || smoothed_error_ < -15'000 - extra) {
        catch_up_ = true;
    } else if (smoothed_error_ >= -15'000 && smoothed_error_ <= 15'000) {
        catch_up_ = false;
    }

    const std::int64_t magnitude = abs_sat(smoothed_error_);
    // The gap between 15,000 and 2,001 keeps the correction from switching on and off around one
    // threshold.
    if (magnitude > 15'000) {
        correcting_ = true;
    } else if (magnitude < 2'001) {
        correcting_ = false;
    }
    double nudge = 0;
    if (correcting_) {
        // 4 ppm for each microsecond beyond 2,000, at most 40,000 ppm: an error of 5,000 gives
        // 12,000. A positive value plays faster and shrinks the delay.
        const double size = static_cast<double>(
            std::min<std::int64_t>(std::max<std::int64_t>(magnitude - 2'000, 0), 10'000) * 4);
        nudge = smoothed_error_ < 0 ? -size : size;
    }
    // The rate moves by at most 4,000 ppm a block, so reaching the full 40,000 takes ten blocks
    // and the pitch does not jump.
    rate_adjust_ += std::clamp(nudge - rate_adjust_, -4'000.0, 4'000.0);

    if (catch_up_) {
        if (smoothed_error_ < -15'000) {  // too little buffered: stretch by one block
            // Neither the sequence number nor next_pts_ moves, so this block adds 10 ms of delay.
            // The smoothed error is shifted by hand because smoothing would show the change only
            // slowly.
            smoothed_error_ = sat_add(smoothed_error_, 10'000);
            bump(counters_.stretched_frames);
            if (consecutive_concealments_ <= 9) {
                ++consecutive_concealments_;
                bump(counters_.concealed);
                return Block::Conceal;
            }
            return Block::Silence;
        }
        // At least two packets are required, so that one is left to play after a drop. An error of
        // 160,000 with enough packets takes 15 drops and ends at 10,000. Missing packets on the
        // way are skipped and counted as well.
        if (smoothed_error_ > 15'000 && ring_count_ >= 2) {  // too much buffered: drop frames
            for (int drops = 0; drops < 64; ++drops) {
                const std::int64_t before = smoothed_error_;
                Slot& slot = ring_[*expected_seq_ % kPlayoutRingSlots];
                if (slot.holds(*expected_seq_)) {
                    next_pts_ = sat_add_u(slot.pts, kPacketUs);
                    slot = Slot{};
                    if (ring_count_ > 0) --ring_count_;
                } else {
                    next_pts_ = sat_add_u(next_pts_, kPacketUs);
                }
                *expected_seq_ += 1;
                smoothed_error_ = sat_sub(smoothed_error_, 10'000);
                bump(counters_.skipped_frames);
                if (before < 25'001 || ring_count_ < 2) break;
            }
        }
    }

    const std::uint32_t s = *expected_seq_;
    // From here the position is used up whatever the outcome; if its packet still arrives, intake
    // treats it as late.
    expected_seq_ = s + 1;
    Slot& slot = ring_[s % kPlayoutRingSlots];
    if (slot.holds(s)) {
        if (ring_count_ > 0) --ring_count_;
        // Taking the packet's own pts corrects any error built up by the fixed 10 ms steps over
        // lost packets.
        next_pts_ = sat_add_u(slot.pts, kPacketUs);
        consecutive_concealments_ = 0;
        bump(counters_.frames_played);
        payload = std::move(slot.current);
        slot = Slot{};
        return Block::Payload;
    }
    next_pts_ = sat_add_u(next_pts_, kPacketUs);
    // The next packet may carry a copy of the missing one. Only the copy is taken out; the packet
    // stays in the ring for its own turn.
    Slot& following = ring_[(s + 1) % kPlayoutRingSlots];
    if (following.holds(s + 1) && !following.previous.empty()) {
        payload = std::move(following.previous);
        following.previous = SharedBytes{};
        consecutive_concealments_ = 0;
        bump(counters_.redundant);
        return Block::Payload;
    }
    // Ten concealed blocks in a row at most, stretched ones included, then silence until a payload
    // plays.
    if (consecutive_concealments_ <= 9) {
        ++consecutive_concealments_;
        bump(counters_.concealed);
        return Block::Conceal;
    }
    return Block::Silence;
}

// A null payload asks Opus to conceal a loss from its own state, for exactly the frames requested.
bool TilePlayout::conceal_into_buffer() {
    const int frames =
        opus_decode_float(decoder_, nullptr, 0, decode_buffer_.data(), kPlayoutFramesPerBlock, 0);
    return frames == static_cast<int>(kPlayoutFramesPerBlock) && finite_and_clamped(decode_buffer_);
}

// Leaves a full 10 ms block in decode_buffer_ in every case, as resample reads all of it. A
// payload that cannot be decoded falls back to concealment, and that to silence.
void TilePlayout::decode(Block block, const SharedBytes& payload) {
    switch (block) {
        case Block::Silence:
            decode_buffer_.fill(0.0f);
            // Silence before the first packet has played is start-up and is not counted.
            if (counters_.frames_played != 0) bump(counters_.silent_frames);
            return;
        case Block::Payload: {
            const auto bytes = payload.bytes();
            if (decodable(bytes)) {
                const int frames =
                    opus_decode_float(decoder_, bytes.data(), static_cast<opus_int32>(bytes.size()),
                                      decode_buffer_.data(), kPlayoutFramesPerBlock, 0);
                if (frames == static_cast<int>(kPlayoutFramesPerBlock) && finite_and_clamped(decode_buffer_))
                    return;
            }
            bump(counters_.decode_failures);
            if (!conceal_into_buffer()) decode_buffer_.fill(0.0f);
            return;
        }
        case Block::Conceal:
            if (!conceal_into_buffer()) {
                decode_buffer_.fill(0.0f);
                bump(counters_.decode_failures);
            }
            return;
    }
}

void TilePlayout::resample() {
    // In ppm: the drift plus a twentieth of the error in microseconds, held to 1,000, then the
    // stronger correction on top. The bounds of ratio_ are 1 / 1.04 and 1 / 0.96, matching the
    // limit of 40,000 ppm.
    double c = drift_estimate_.value_or(0.0) + (playing_ ? 0.05 * static_cast<double>(smoothed_error_) : 0.0);
    c = std::clamp(c, -1'000.0, 1'000.0);
    c = std::clamp(c + rate_adjust_, -40'000.0, 40'000.0);
    ratio_ = std::clamp(1.0 / (1.0 + c / 1'000'000.0), 0.9615384615384615, 1.0416666666666667);
    if (std::isnan(ratio_)) ratio_ = 1.0;
    step_ = 1.0 / ratio_;

    std::size_t written = 0;
    for (std::uint32_t i = 0; i < kPlayoutFramesPerBlock && written <= 960; ++i) {
        history_[0] = history_[1];
        history_[1] = history_[2];
        history_[2] = history_[3];
        history_[3] = Frame{decode_buffer_[2 * i], decode_buffer_[2 * i + 1]};
        // Each output frame is a cubic through four input frames, lying phase_ of the way from
        // history_[1] to history_[2]. History and phase carry over between blocks, so there is no
        // seam.
        while (phase_ < 1.0) {
            const float t = static_cast<float>(phase_);
            auto interpolate = [t](float x0, float x1, float x2, float x3) {
                return x1 + 0.5f * t *
                                ((x2 - x0) +
                                 t * ((2 * x0 - 5 * x1 + 4 * x2 - x3) + t * (3 * (x1 - x2) + x3 - x0)));
            };
            output_[written++] = Frame{
                interpolate(history_[0].left, history_[1].left, history_[2].left, history_[3].left),
                interpolate(history_[0].right, history_[1].right, history_[2].right, history_[3].right)};
            phase_ += step_;
            if (written == output_.size()) break;
        }
        // With a step of 1.04, a phase of 0.98 gives one frame and becomes 2.02, here 1.02. The
        // next input frame then gives none, which is how faster playing yields fewer frames.
        phase_ -= 1.0;
    }
    output_count_ = written;
    output_position_ = 0;
}

// Adds to mix rather than overwriting it, so several tiles can share a buffer; mix must hold two
// floats per frame. Output left over is kept for the next call, which lets frames be any size.
void TilePlayout::fill(std::span<float> mix, std::size_t frames, std::uint64_t now_us) {
    std::size_t added = 0;
    while (added < frames) {
        if (output_position_ < output_count_) {
            const std::size_t n = std::min<std::size_t>(frames - added, output_count_ - output_position_);
            for (std::size_t i = 0; i < n; ++i) {
                if (gain_remaining_ > 0) {
                    --gain_remaining_;
                    if (gain_remaining_ == 0) {
                        // The last step sets the target exactly, as the added steps may miss it by
                        // rounding and the tests for 0 and 1 below need exact values.
                        gain_current_ = gain_target_;
                    } else {
                        gain_current_ += gain_step_;
                    }
                }
                const Frame& f = output_[output_position_ + i];
                float* out = &mix[2 * (added + i)];
                // A muted tile is still decoded and consumed, so it is in step with its stream
                // when it is heard again.
                if (gain_remaining_ == 0 && gain_current_ == 0.0f) continue;
                if (gain_remaining_ == 0 && gain_current_ == 1.0f) {
                    out[0] += f.left;
                    out[1] += f.right;
                } else {
                    out[0] += f.left * gain_current_;
                    out[1] += f.right * gain_current_;
                }
            }
            output_position_ += n;
            added += n;
            continue;
        }
        // The time at which this block's first frame is due: 240 frames already added put it 5,000
        // us after now_us.
        const std::uint64_t playout_time =
            sat_add_u(now_us, static_cast<std::uint64_t>(added) * 1'000'000 / 48'000);
        SharedBytes payload;
        const Block block = decide(playout_time, payload);
        decode(block, payload);
        resample();
        // Without new output the loop would make no progress.
        if (output_count_ == 0) break;
    }
}

// Relaxed stores suffice as each value stands alone; a reader may see them from different moments.
// A negative delay is published as 0.
void TilePlayout::publish(TileAudioShared& shared) const {
    shared.redundant.store(counters_.redundant, std::memory_order_relaxed);
    shared.concealed.store(counters_.concealed, std::memory_order_relaxed);
    shared.decode_failures.store(counters_.decode_failures, std::memory_order_relaxed);
    shared.silent_frames.store(counters_.silent_frames, std::memory_order_relaxed);
    shared.delay_us.store(static_cast<std::uint32_t>(std::clamp<std::int64_t>(delay_, 0, 0xFFFF'FFFF)),
                          std::memory_order_relaxed);
}

}  // namespace qm::media
