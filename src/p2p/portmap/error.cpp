/*
 * Maps each PortmapError to a string literal, so callers may keep the pointer and never free it.
 */
#include "p2p/portmap/error.hpp"

namespace qm::p2p::portmap {

const char* error_text(PortmapError error) noexcept {
    switch (error) {
        case PortmapError::InvalidPort: return "the local port to map is 0";
        case PortmapError::NoRouter: return "no router answered a port-mapping request";
        case PortmapError::Refused: return "the router refused the port mapping";
        case PortmapError::BadAnswer: return "the router's answer was malformed or unusable";
        case PortmapError::Network: return "the router could not be asked";
        case PortmapError::Closed: return "the port mapper is closed";
    }
    // Reached only by a value that names no enumerator, such as one cast from an integer.
    return "unknown port-mapping error";
}

}  // namespace qm::p2p::portmap
