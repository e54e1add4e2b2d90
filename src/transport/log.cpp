/*
 * Passes the target name unchanged to the application's logger lookup.
 */
#include "transport/log.hpp"

#include "sys/log.hpp"

namespace qm::transport {

std::shared_ptr<spdlog::logger> transport_logger(const std::string& target) {
    return sys::logger(target);
}

}  // namespace qm::transport
