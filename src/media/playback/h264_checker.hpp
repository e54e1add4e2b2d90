#pragma once
// The H.264 bitstream checker: every access unit is checked before it reaches the decoder.
//
// It splits the Annex B bytes into NAL units, checks their framing (start codes, emulation prevention,
// nal_ref_idc, order), parses every parameter set (h264_params.hpp), reads the first fields of every slice
// header, and keeps the decoder on what it can handle: progressive 4:2:0 8-bit Baseline, Main or High, one
// picture per access unit, no slice groups, data partitions or redundant pictures, sizes and reference
// counts within the announced format and level.
//
// Guarantees:
// - The checker never fails by itself: every problem is a verdict.
// - On Accepted the unit's parameter sets have been committed and the active SPS updated; on every other
//   verdict the committed tables and the active SPS are exactly as before (a skipped or rejected unit's
//   parameter sets are forgotten, so the encoder has to repeat them with its next IDR picture).
// - One pass over the bytes; nothing allocates (the state is made once, by make_checker_state).
//
// Verdicts: Rejected (the structural refusals of the unit as a whole carry no reason), Skipped (nothing
// to decode before the next IDR picture), Accepted with the cropped size, IDR, the SPS status and whether
// the unit ended its sequence.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "media/playback/h264_params.hpp"

namespace qm::media {

enum class SpsStatus : std::uint8_t { New, Changed, Same };

struct AcceptedUnit {
    std::uint16_t width{0};
    std::uint16_t height{0};
    bool idr{false};
    SpsStatus sps_status{SpsStatus::New};
    bool end_of_sequence{false};
    friend bool operator==(const AcceptedUnit&, const AcceptedUnit&) = default;
};

enum class VerdictKind : std::uint8_t { Rejected, Skipped, Accepted };

struct CheckVerdict {
    VerdictKind kind{VerdictKind::Rejected};
    std::optional<CheckReason> reason;  // Rejected only
    AcceptedUnit accepted;              // Accepted only

    static CheckVerdict rejected(std::optional<CheckReason> reason = std::nullopt) {
        return {VerdictKind::Rejected, reason, {}};
    }
    static CheckVerdict skipped() { return {VerdictKind::Skipped, std::nullopt, {}}; }
};

struct CheckerState {
    ParameterSetStore store;
    std::optional<SpsEntry> active_sps;
    ParameterSetStaging staging;  // per access unit
};

// A checker for a stream of the given format, with every table entry absent.
std::unique_ptr<CheckerState> make_checker_state(const StreamLimits& limits);

CheckVerdict check_access_unit(CheckerState& state, std::span<const std::uint8_t> unit, bool synced) noexcept;

// Every table entry absent, no active SPS; the stream limits stay.
void reset_checker(CheckerState& state) noexcept;

}  // namespace qm::media
