// STUN messages from anyone on the network: both decoders, and a response rebuilt from what was read must
// read back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/relay/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::p2p::stun;
    std::span<const std::uint8_t> message(data, size);
    (void)looks_like_stun(message);
    if (auto id = decode_binding_request(message)) {
        if (!decode_binding_request(encode_binding_request(*id))) __builtin_trap();
    }
    if (auto response = decode_binding_response(message)) {
        auto again = decode_binding_response(encode_binding_response(response->id, response->mapped));
        // The encoder tells an IPv4-mapped IPv6 address in its IPv4 form.
        auto expected = response->mapped;
        if (expected.address().is_v6() && expected.address().to_v6().is_v4_mapped())
            expected.address(asio::ip::make_address_v4(asio::ip::v4_mapped, expected.address().to_v6()));
        if (!again || again->id != response->id || again->mapped != expected) __builtin_trap();
    }
    return 0;
}
