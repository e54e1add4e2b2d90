#pragma once
// The endpoint's built-in transport and admission records, and the checks bind runs on them.
//
// Neither record is a user setting: the engine fills both with the defaults below. Each check gives the
// name of the first key out of range (exactly the key's name, "streamer.send_window" and so on), checked
// in a fixed order, or nothing. Durations compare exactly: 10 s passes for `idle_timeout`, 10 s + 1 ns not.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::transport {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Congestion control: the application-paced window (no value) or one fixed window in bytes.
struct CongestionChoice {
    std::optional<std::uint64_t> fixed_window;
    static CongestionChoice app_paced() { return {}; }
    static CongestionChoice fixed(std::uint64_t window) { return {window}; }
    friend bool operator==(const CongestionChoice&, const CongestionChoice&) = default;
};

inline constexpr std::uint64_t kMaxFixedWindow = 268'435'456;  // 2^28
// The largest frame on a frame stream: 2 MiB of payload and its 92-byte header.
inline constexpr std::uint32_t kLargestFrame = 2 * 1024 * 1024 + 92;

// Stream and window limits of one role. As in QUIC, a stream limit is what the other peer may open.
struct RoleLimits {
    std::uint32_t max_concurrent_bidi_streams{0};
    std::uint32_t max_concurrent_uni_streams{0};
    std::uint32_t stream_receive_window{0};
    std::uint32_t receive_window{0};
    std::uint32_t datagram_receive_buffer{0};
    std::uint32_t send_window{0};
};

struct QuicTuning {
    CongestionChoice cc{};
    Duration idle_timeout{10s};
    Duration keep_alive{2s};
    Duration handshake_timeout{3s};
    Duration frame_receive_timeout{1s};
    Duration initial_rtt{30ms};
    // Connections this peer accepts (it serves a stream): the viewer opens one control stream.
    RoleLimits streamer{1, 0, 16'384, 65'536, 16'384, 2 * kLargestFrame};
    // Connections this peer dials (it watches): the streamer opens up to 32 frame streams at a time.
    RoleLimits viewer{0, 32, kLargestFrame, 8'388'608, 262'144, 65'536};
};

struct AdmissionLimits {
    Duration rate_window{10s};
    Duration handshake_timeout{3s};
    Duration auth_deadline{5s};
    Duration penalty_hold{60s};
    std::uint32_t max_concurrent{8};
    std::uint32_t reserved_known{4};
    std::uint32_t new_per_sec{10};
    std::uint32_t per_source_concurrent{2};
    std::uint32_t per_source_new_per_window{5};
    std::uint32_t per_endpoint_per_window{3};
};

inline constexpr std::size_t kMaxRelayUrls = 8;

std::optional<std::string_view> validate_quic_tuning(const QuicTuning& tuning) noexcept;
std::optional<std::string_view> validate_admission_limits(const AdmissionLimits& limits) noexcept;

}  // namespace qm::transport
