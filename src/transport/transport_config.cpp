/*
 * Turns the tuning record into the configuration object the p2p layer takes, in two steps.
 * streamer_role or viewer_role copies the shared timings and one side's limits into a
 * TransportRole; build_transport_config then checks the idle timeout, converts the durations and
 * fills the config. Limits are passed on as given, with no range check here.
 */
#include "transport/transport_config.hpp"

namespace qm::transport {
namespace {

TransportRole role_of(const QuicTuning& t, const RoleLimits& limits, bool flag) {
    // Fields not assigned below, such as time_threshold and datagram_send_buffer, keep the
    // defaults of TransportRole.
    TransportRole role;
    role.idle_timeout = t.idle_timeout;
    role.keep_alive = t.keep_alive;
    role.initial_rtt = t.initial_rtt;
    role.limits = limits;
    role.flag = flag;
    return role;
}

// The p2p layer takes whole milliseconds; a positive value below 1 ms becomes 1 ms rather than 0.
std::chrono::milliseconds to_millis(Duration d) {
    // The cast truncates toward zero: 2.9 ms gives 2, while 0.4 ms gives 0 and is lifted to 1 by
    // the next line. Zero itself stays 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms.count() == 0 && d > Duration::zero()) ms = std::chrono::milliseconds(1);
    return ms;
}

}  // namespace

TransportRole streamer_role(const QuicTuning& tuning) { return role_of(tuning, tuning.streamer, true); }
TransportRole viewer_role(const QuicTuning& tuning, bool flag) { return role_of(tuning, tuning.viewer, flag); }

TransportResult<std::shared_ptr<const p2p::TransportConfig>> build_transport_config(
    const TransportRole& role, p2p::WindowControllerFactory factory) {
    constexpr std::uint64_t kVarintLimit = std::uint64_t{1} << 62;
    const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(role.idle_timeout).count();
    // The sign is tested before the cast, which would turn a negative count into a huge unsigned
    // one.
    if (idle_ms < 0 || static_cast<std::uint64_t>(idle_ms) >= kVarintLimit) {
        return std::unexpected(TransportError::context(kConfiguringIdleTimeout, "value exceeds the varint bounds"));
    }
    auto config = std::make_shared<p2p::TransportConfig>();
    config->idle_timeout = std::chrono::milliseconds(idle_ms);
    config->keep_alive = to_millis(role.keep_alive);
    config->initial_rtt = to_millis(role.initial_rtt);
    config->max_concurrent_bidi_streams = role.limits.max_concurrent_bidi_streams;
    config->max_concurrent_uni_streams = role.limits.max_concurrent_uni_streams;
    config->stream_receive_window = role.limits.stream_receive_window;
    config->receive_window = role.limits.receive_window;
    config->send_window = role.limits.send_window;
    config->datagram_receive_buffer = role.limits.datagram_receive_buffer;
    config->datagram_send_buffer = role.datagram_send_buffer;
    config->time_threshold = role.time_threshold;
    config->value_32 = role.value_32;
    config->flag = role.flag;
    config->window_controller = std::move(factory);
    // Filled through a mutable pointer, then handed out as pointer to const, so those who share it
    // cannot change it through the result.
    return std::shared_ptr<const p2p::TransportConfig>(std::move(config));
}

}  // namespace qm::transport
