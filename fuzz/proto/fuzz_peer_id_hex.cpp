// Random texts through the peer id hex parser: whatever it accepts prints back as the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto id = parse_peer_id_hex(text);
    if (id && key_to_hex(*id) != text) __builtin_trap();
    return 0;
}
