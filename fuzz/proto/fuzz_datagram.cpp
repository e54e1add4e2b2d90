// Datagrams on both sides: the tag table, audio, feedback, clock messages and block requests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/datagram.hpp"

// Tries the input as a datagram in both directions, then as a block request, passing over whatever
// a decoder refuses. Feedback, clock messages and block requests must encode back to exactly the
// input, while audio is checked by where its views lie.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::span<const std::uint8_t> bytes(data, size);
    for (bool to_viewer : {true, false}) {
        auto datagram = decode_datagram(bytes, to_viewer);
        if (!datagram) continue;
        // With 15 bytes of header and 64 of signature, a 100-byte datagram must leave exactly 21
        // bytes for the two Opus views together.
        if (const auto* audio = std::get_if<AudioPacket>(&*datagram)) {
            // The views stay inside the datagram and cover it with the header and signature.
            if (15 + audio->opus_cur.size() + audio->opus_prev.size() + 64 != size) __builtin_trap();
            // The sum of lengths would also hold for views that start at the wrong byte, so the
            // first one's start is pinned.
            if (audio->opus_cur.data() != data + 15) __builtin_trap();
        } else if (const auto* feedback = std::get_if<Feedback>(&*datagram)) {
            auto again = encode_feedback(*feedback);
            if (!again || !std::ranges::equal(*again, bytes)) __builtin_trap();
        } else if (const auto* ping = std::get_if<ClockPing>(&*datagram)) {
            auto again = encode_clock_ping(*ping);
            if (!again || !std::ranges::equal(*again, bytes)) __builtin_trap();
        } else if (const auto* pong = std::get_if<ClockPong>(&*datagram)) {
            auto again = encode_clock_pong(*pong);
            if (!again || !std::ranges::equal(*again, bytes)) __builtin_trap();
        }
    }
    if (auto request = decode_block_request(bytes)) {
        auto again = encode_block_request(*request);
        if (!again || !std::ranges::equal(*again, bytes)) __builtin_trap();
    }
    return 0;
}
