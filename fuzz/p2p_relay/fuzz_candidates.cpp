// The candidate message decoder: never crashes, and what it accepts encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/relay/candidates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto decoded = qm::p2p::relay::decode_candidates(input);
    if (!decoded) return 0;
    auto again = qm::p2p::relay::encode_candidates(*decoded);
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
    return 0;
}
