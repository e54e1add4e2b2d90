#pragma once
// The port mapper's failures as values, each with a fixed text.

#include <cstdint>
#include <expected>

namespace qm::p2p::portmap {

enum class PortmapError : std::uint8_t {
    InvalidPort = 0,  // the local port to map is 0
    NoRouter = 1,     // no router answered, or none that maps ports
    Refused = 2,      // the router answered but would not map the port
    BadAnswer = 3,    // the router's answer was malformed or unusable
    Network = 4,      // a socket for asking the router could not be opened or used
    Closed = 5,       // the mapper is closing, or its runtime no longer takes work
};

const char* error_text(PortmapError error) noexcept;

template <class T>
using PortmapResult = std::expected<T, PortmapError>;

}  // namespace qm::p2p::portmap
