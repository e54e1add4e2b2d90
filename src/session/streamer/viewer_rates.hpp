#pragma once
// Per-viewer link statistics and error-correction state, and the two measurement events of the streamer
// session: the viewer's feedback reports (quality class, loss, RTT, rate controller) and the streamer's
// transport statistics (which viewers get forward error correction, at which level, and how parity enters
// the bitrate).

#include <cstdint>
#include <optional>

#include "session/rate/rate_stats.hpp"
#include "session/streamer/session_types.hpp"

namespace qm::session::streamer {

class SessionStep;
class StreamerSession;
struct FeedbackReceived;
struct LinkStats;

inline constexpr std::uint64_t kInitialBackoffUs = 60'000'000;
inline constexpr std::uint64_t kMaxBackoffUs = 600'000'000;
inline constexpr std::size_t kMaxFecViewers = 4;

struct ViewerRateRecord {
    rate::RateStats stats;
    std::optional<std::uint64_t> low_rtt_since_us;
    std::optional<std::uint64_t> last_switch_us;
    std::optional<std::uint64_t> retry_since_us;
    std::uint64_t path_rtt_us{0};
    std::uint64_t backoff_us{kInitialBackoffUs};
    std::uint16_t fec_enabled{0};
    std::uint16_t fec_level{0};
    bool fec_rx{false};
    bool datagrams_ok{false};
    bool failed_before{false};
};

enum class Quality : std::uint8_t { Good = 0, Fair = 1, Poor = 2, NotRated = 255 };

Quality quality_class(const PeerRecord& record, const QualityThresholds& thresholds) noexcept;

// 1000 plus the largest parity overhead among the viewers' records (1000 when there are none): the share
// of the stream's bitrate that media and parity take together, in per mille of the media.
std::uint64_t largest_parity_penalty(const StreamerSession& session, std::uint64_t now_us);

void handle_feedback(SessionStep& step, const FeedbackReceived& event);
void handle_link_stats(SessionStep& step, const LinkStats& event);

}  // namespace qm::session::streamer
