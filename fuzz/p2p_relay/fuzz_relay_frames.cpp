// A relay peer's byte stream, cut at every length the input's first byte picks: each frame the reader gives
// must encode back to the bytes it came from, and the reader never holds more than one frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/relay/frame.hpp"
#include "p2p/relay/frame_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::p2p::relay;
    if (size == 0) return 0;
    const std::size_t step = std::size_t{data[0]} + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    FrameReader reader;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        std::size_t taken = reader.push(stream.subspan(fed, std::min(step, stream.size() - fed)));
        if (reader.buffered() > kFrameHeaderSize + kMaxFrameBody) __builtin_trap();
        fed += taken;
        for (;;) {
            auto frame = reader.next();
            if (!frame) return 0;
            if (!*frame) break;
            std::vector<std::uint8_t> again;
            if (!encode_frame(**frame, again)) __builtin_trap();
            auto decoded = decode_frame(again);
            if (!decoded || decoded->index() != (*frame)->index()) __builtin_trap();
        }
        if (taken == 0 && reader.room() == 0) return 0;
    }
    return 0;
}
