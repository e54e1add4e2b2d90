// Random bytes through the signed-frame decoder: it never reads past its input, and whatever it accepts is a
// header whose fields keep every rule and whose payload length is exactly what followed the header.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/frames/frame_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::transport;
    const std::span<const std::uint8_t> bytes(data, size);
    auto frame = decode_frame(bytes);
    if (!frame) return 0;
    if (size != kFrameHeaderBytes + frame->payload_len) __builtin_trap();
    if (frame->payload_len == 0 || frame->payload_len > kMaxFramePayload) __builtin_trap();
    const auto flags = frame->flags();
    if (flags != 0 && flags != 1 && flags != 2 && flags != 3 && flags != 6) __builtin_trap();
    if (frame->temporal_layer > 3 || bytes[0] != kFrameVersion || bytes[2] != flags) __builtin_trap();
    return 0;
}
