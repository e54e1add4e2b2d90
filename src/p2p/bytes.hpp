#pragma once
// The byte buffers the QUIC layer passes around, apart from its interface so that its data structures need
// neither Asio nor ngtcp2.

#include <cstdint>
#include <memory>
#include <vector>

namespace qm::p2p {

using Bytes = std::vector<std::uint8_t>;
// Datagram payloads and shared stream writes are shared, not copied, until the bytes are in a packet.
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace qm::p2p
