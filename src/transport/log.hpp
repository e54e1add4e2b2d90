#pragma once
// Loggers of the transport module, one per target ("transport::timer", "transport::accept", ...): the
// application's logging facility (sys/log.hpp) under the transport's own name. Safe from any thread.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace qm::transport {

std::shared_ptr<spdlog::logger> transport_logger(const std::string& target);

}  // namespace qm::transport
