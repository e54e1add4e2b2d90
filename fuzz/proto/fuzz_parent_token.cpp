// Parent tokens as a viewer and a parent check them: the key and expiry rules, the binding and the
// streamer's signature.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/parent_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    if (size < kParentTokenSize) return 0;
    const ParentToken token(std::span<const std::uint8_t, kParentTokenSize>(data, kParentTokenSize));
    const bool valid = validate_token(token).has_value();
    // The token is bound to whatever it names; the check must agree with validate_token.
    if (check_token_binding(token, token.streamer_id(), token.stream_id(), token.child_id()).has_value() !=
        valid) {
        __builtin_trap();
    }
    if (auto key = parse_public_key(token.streamer_id())) {
        auto permission =
            check_parent_permission(token, *key, token.stream_id(), token.parent_id(), token.child_id());
        if (permission && !valid) __builtin_trap();
    }
    return 0;
}
