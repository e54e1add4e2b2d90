#pragma once
// Loggers of the transport module, one per target ("transport::timer", "transport::accept", ...).
//
// Each logger is made once, on first use, with the default logger's sinks, and registered with spdlog so
// that a diagnostics sink added to the registry reaches it too. Safe from any thread.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace qm::transport {

std::shared_ptr<spdlog::logger> transport_logger(const std::string& target);

}  // namespace qm::transport
