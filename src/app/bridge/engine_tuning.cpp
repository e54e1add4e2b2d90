/*
 * Builds the endpoint's configuration from fixed numbers, taking only the relay addresses from the
 * caller. Each call returns a fresh record, so changing one result does not affect another.
 */
#include "app/bridge/engine_tuning.hpp"

namespace qm::app::bridge {

using namespace std::chrono_literals;

transport::QuicTuning engine_quic_tuning() {
    transport::QuicTuning tuning;
    tuning.cc = transport::CongestionChoice::app_paced();
    tuning.idle_timeout = 10s;
    // Well below the 10 s idle timeout, so several keep-alives fit into a quiet spell before it
    // runs out.
    tuning.keep_alive = 2s;
    tuning.handshake_timeout = 3s;
    tuning.frame_receive_timeout = 1s;
    tuning.initial_rtt = 30ms;
    // The two roles mirror each other in streams: one bidirectional and no unidirectional here,
    // none and 32 for the viewer. Change them together.
    tuning.streamer = {.max_concurrent_bidi_streams = 1,
                       .max_concurrent_uni_streams = 0,
                       .stream_receive_window = 16'384,
                       .receive_window = 65'536,
                       .datagram_receive_buffer = 16'384,
                       .send_window = 4'194'488};
    // Four full stream windows come to 8,388,976 bytes, slightly over the shared 8,388,608, so the
    // shared window binds first.
    tuning.viewer = {.max_concurrent_bidi_streams = 0,
                     .max_concurrent_uni_streams = 32,
                     .stream_receive_window = 2'097'244,
                     .receive_window = 8'388'608,
                     .datagram_receive_buffer = 262'144,
                     .send_window = 65'536};
    return tuning;
}

transport::AdmissionLimits engine_admission_limits() {
    transport::AdmissionLimits limits;
    limits.rate_window = 10s;
    // Written separately from the tuning's own 3 s handshake timeout, so changing one does not
    // change the other.
    limits.handshake_timeout = 3s;
    limits.auth_deadline = 5s;
    limits.penalty_hold = 60s;
    limits.max_concurrent = 8;
    limits.reserved_known = 4;
    limits.new_per_sec = 10;
    limits.per_source_concurrent = 2;
    limits.per_source_new_per_window = 5;
    limits.per_endpoint_per_window = 3;
    return limits;
}

transport::EndpointConfig engine_endpoint_config(std::vector<std::string> relay_urls) {
    transport::EndpointConfig config;
    config.quic = engine_quic_tuning();
    config.relay_urls = std::move(relay_urls);
    config.admission = engine_admission_limits();
    return config;
}

}  // namespace qm::app::bridge
