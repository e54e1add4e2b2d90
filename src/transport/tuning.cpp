/*
 * Holds the transport and admission records to fixed ranges. Each check returns at the first bad
 * key, so only the earliest of several is named, and later tests can rely on earlier ones having
 * passed. The records are only read, never clamped, and the names are string literals, so the
 * returned views stay valid.
 */
#include "transport/tuning.hpp"

#include <algorithm>

namespace qm::transport {
namespace {

bool in(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }
bool positive_at_most(Duration value, Duration high) { return value > Duration::zero() && value <= high; }

}  // namespace

std::optional<std::string_view> validate_quic_tuning(const QuicTuning& t) noexcept {
    const RoleLimits& s = t.streamer;
    const RoleLimits& v = t.viewer;
    // The built-in defaults sit exactly on the upper bounds of the stream and window limits below,
    // so raising a default means raising its bound too.
    if (s.max_concurrent_bidi_streams != 1) return "streamer.max_concurrent_bidi_streams";
    if (s.max_concurrent_uni_streams != 0) return "streamer.max_concurrent_uni_streams";
    if (!in(s.stream_receive_window, 1, 16'384)) return "streamer.stream_receive_window";
    if (!in(s.receive_window, 1, 65'536)) return "streamer.receive_window";
    if (!in(s.datagram_receive_buffer, 1, 16'384)) return "streamer.datagram_receive_buffer";
    // Room for two of the largest frames: 2 * 2097244 = 4194488 bytes.
    if (!in(s.send_window, 1, 2 * kLargestFrame)) return "streamer.send_window";
    if (v.max_concurrent_bidi_streams != 0) return "viewer.max_concurrent_bidi_streams";
    if (!in(v.max_concurrent_uni_streams, 1, 32)) return "viewer.max_concurrent_uni_streams";
    if (!in(v.stream_receive_window, 1, kLargestFrame)) return "viewer.stream_receive_window";
    if (!in(v.receive_window, 1, 8'388'608)) return "viewer.receive_window";
    if (!in(v.datagram_receive_buffer, 1, 262'144)) return "viewer.datagram_receive_buffer";
    if (!in(v.send_window, 1, 65'536)) return "viewer.send_window";
    if (!positive_at_most(t.idle_timeout, 10s)) return "idle_timeout";
    // Strictly below the idle timeout: with both at 10 s the connection could expire just as the
    // keep-alive is due.
    if (!(t.keep_alive > Duration::zero() && t.keep_alive < t.idle_timeout)) return "keep_alive";
    if (!positive_at_most(t.handshake_timeout, 3s)) return "handshake_timeout";
    if (!positive_at_most(t.frame_receive_timeout, 1s)) return "frame_receive_timeout";
    if (!positive_at_most(t.initial_rtt, 1s)) return "initial_rtt";
    // No value is accepted and means app-paced; a fixed window of 0 is refused.
    if (t.cc.fixed_window && (*t.cc.fixed_window < 1 || *t.cc.fixed_window > kMaxFixedWindow)) return "cc";
    return std::nullopt;
}

std::optional<std::string_view> validate_admission_limits(const AdmissionLimits& l) noexcept {
    if (!in(l.max_concurrent, 1, 8)) return "max_concurrent";
    if (!in(l.new_per_sec, 1, 10)) return "new_per_sec";
    if (!in(l.per_source_concurrent, 1, 2)) return "per_source_concurrent";
    if (!in(l.per_source_new_per_window, 1, 5)) return "per_source_new_per_window";
    if (!in(l.per_endpoint_per_window, 1, 3)) return "per_endpoint_per_window";
    // 0 and a value equal to max_concurrent both pass; with max_concurrent at 3, the default of 4
    // is refused.
    if (l.reserved_known > l.max_concurrent) return "reserved_known";
    if (l.rate_window <= Duration::zero()) return "rate_window";
    if (!positive_at_most(l.auth_deadline, 5s)) return "auth_deadline";
    // auth_deadline has already passed its own check. If it is 2 s, the bound is min(2 s, 3 s) = 2
    // s and the default handshake timeout of 3 s is refused. The explicit Duration is needed
    // because the two arguments have different types.
    if (!positive_at_most(l.handshake_timeout, std::min<Duration>(l.auth_deadline, 3s))) return "handshake_timeout";
    if (l.penalty_hold <= Duration::zero()) return "penalty_hold";
    return std::nullopt;
}

}  // namespace qm::transport
