#pragma once
// The engine endpoint's built-in transport and admission records. No value comes from the settings file:
// the stream counts, windows and time limits are the largest the transport's checks accept, so the checks
// of a start pass unless a relay list is too long.

#include <string>
#include <vector>

#include "transport/endpoint/endpoint.hpp"
#include "transport/tuning.hpp"

namespace qm::app::bridge {

transport::QuicTuning engine_quic_tuning();
transport::AdmissionLimits engine_admission_limits();
// The tuning, the relay URLs (moved) and the admission limits; the port left to the p2p layer.
transport::EndpointConfig engine_endpoint_config(std::vector<std::string> relay_urls);

}  // namespace qm::app::bridge
