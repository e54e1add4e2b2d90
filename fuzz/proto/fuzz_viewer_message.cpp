// Viewer-to-streamer records as the streamer's peer task reads them, Hello included.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/envelope.hpp"
#include "proto/viewer_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::span<const std::uint8_t> record(data, size);
    auto envelope = parse_envelope(record);
    if (!envelope || !is_viewer_kind(envelope->kind)) return 0;
    auto message = decode_viewer_control_message(*envelope, record);
    if (!message) return 0;
    if (viewer_message_kind(*message) != envelope->kind) __builtin_trap();
    if (const auto* hello = std::get_if<Hello>(&*message)) {
        if (hello->is_known_version() && (hello->name.empty() || hello->name.size() > kHelloMaxNameV2)) {
            __builtin_trap();
        }
        if ((hello->caps & ~3u) != 0 || hello->caps == kCapsRelay) __builtin_trap();
        // What a streamer decoded, a viewer can send again (with the current version).
        if (hello->is_known_version()) {
            if (!encode_viewer_control_message(0, StreamId8{}, *message)) __builtin_trap();
        }
    }
    return 0;
}
