#include "transport/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace qm::transport {

std::shared_ptr<spdlog::logger> transport_logger(const std::string& target) {
    // One lock around look-up and registration: two threads asking for a new target at once must not
    // both register it (spdlog throws on a second registration).
    static std::mutex registration;
    std::lock_guard lock(registration);
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    auto logger = spdlog::default_logger()->clone(target);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace qm::transport
