#pragma once
// The viewer list the streamer shows: one row per greeted connection that waits for approval or watches,
// waiting viewers first (longest waiting first), then watching viewers (longest watching first); equal
// times keep connection order. Reading the report changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/streamer/session.hpp"

namespace qm::session::streamer {

enum class RowKind : std::uint64_t { Waiting = 0, Watching = 1 };

struct ReportRow {
    RowKind kind{RowKind::Waiting};
    std::uint64_t watching_since_us{0};
    std::optional<std::uint64_t> rtt;
    std::string name;
    PeerId peer{};
    proto::KeyFingerprint fingerprint{0};
    std::uint16_t fec_enabled{0};
    std::uint16_t fec_level{0};
    std::uint32_t frames_dropped{0};
    std::uint16_t invite_found{0};
    std::uint16_t invite_uses{0};
    std::uint16_t invite_limit{0};
    std::uint8_t counted{0};
    bool seen_before{false};
    bool mixed_script_name{false};
    bool known{false};
    bool via_parent{false};
    PeerId parent{};
    std::uint8_t relay_only{2};
    Quality quality{Quality::NotRated};
    std::uint8_t admission_kind{255};
};

std::vector<ReportRow> session_report(const StreamerSession& session);

}  // namespace qm::session::streamer
